/*
 * Reads a whole regular file into a string under a byte limit: it opens without blocking, refuses
 * anything fstat does not report as a regular file, checks the reported size before reading, then
 * reads in 64 KiB chunks and checks the limit again as bytes arrive.
 */
#include "utils/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace pelmox {

namespace {

std::string size_text(std::size_t limit) {
  // Whole mebibytes read as such: a limit of 2097152 gives "2 MiB", while 1500000 gives "1500000
  // bytes".
  if (limit >= (1u << 20) && limit % (1u << 20) == 0) return fmt::format("{} MiB", limit >> 20);
  return fmt::format("{} bytes", limit);
}

}  // namespace

Result<std::string> read_file_bounded(const std::string& path, std::size_t limit) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; regular files ignore the flag.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // When fstat itself fails, st stays zeroed, so dir is false and the message is "not a regular
    // file".
    const bool dir = S_ISDIR(st.st_mode);
    ::close(fd);
    return Error(dir ? std::strerror(EISDIR) : "not a regular file");
  }
  if (static_cast<std::uintmax_t>(st.st_size) > limit) {
    ::close(fd);
    return Error("file is larger than " + size_text(limit));
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Error(std::strerror(e));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (text.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return Error("file is larger than " + size_text(limit));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace pelmox
