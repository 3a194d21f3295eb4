#pragma once
// A fake's listening and connected sockets must not reach the programs a test starts: a child holding the
// listener keeps the port open after the fake stops (connections queue there unanswered instead of being
// refused), and a child holding a connection keeps it from closing. Test-only.

#include <fcntl.h>

namespace pelmox::fake {

inline void not_inherited(int fd) {
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace pelmox::fake
