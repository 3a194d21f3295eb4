#include "utils/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

namespace pelmox {

namespace {

Error sys_error(const char* what, const std::string& path, int err) {
  return Error(std::string(what) + " '" + path + "': " + std::strerror(err));
}

// The directory whose entry the rename changes.
std::string parent_dir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writers of one file in this process take turns: they share its temporary name, and two of them writing it at
// once would publish a text spliced from both (or fail to rename a file the other already renamed). Striped, so
// the set of locks stays fixed however many files are written.
std::mutex& lock_for(const std::string& path) {
  static std::array<std::mutex, 32> locks;
  return locks[std::hash<std::string>{}(path) % locks.size()];
}

// The file a rewrite lands in. A symbolic link (a configuration kept among the user's dotfiles) is followed, so
// that the link stays and the file it names is replaced; a link that leads nowhere is replaced itself.
std::string landing_path(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

bool write_all(int fd, std::string_view content) {
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {  // a regular file that takes nothing will not take more on the next try
      errno = ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Status write_file_atomic(const std::string& path, const std::string& content) {
  const std::string_view whole(content);
  return write_file_atomic(path, std::span<const std::string_view>(&whole, 1));
}

Status write_file_atomic(const std::string& given_path, std::span<const std::string_view> pieces,
                         const std::atomic<bool>* abandon) {
  const std::string path = landing_path(given_path);
  std::lock_guard turn(lock_for(path));
  const std::string tmp = path + ".tmp";
  struct stat target {};
  bool keep_mode = ::stat(path.c_str(), &target) == 0;

  // Whatever a crash (or anybody else) left under the temporary name goes first: writing through it could follow
  // a symbolic link out of the directory, or keep a stranger's mode or owner.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return sys_error("cannot remove", tmp, errno);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return sys_error("cannot create", tmp, errno);
  auto fail = [&](const char* what, const std::string& name, int err) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return sys_error(what, name, err);
  };
  // The new file gets the default mode less the umask; the target's own bits are what the user chose.
  if (keep_mode && ::fchmod(fd, target.st_mode & 07777) != 0) return fail("cannot set permissions of", tmp, errno);
  // Written in slices, so that a write given up is noticed soon even in a large piece.
  constexpr std::size_t kSlice = 1 << 20;
  const auto abandoned = [&] { return abandon != nullptr && abandon->load(); };
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      if (abandoned()) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return Error("abandoned");
      }
      const std::string_view slice = piece.substr(0, kSlice);
      if (!write_all(fd, slice)) return fail("cannot write", tmp, errno);
      piece.remove_prefix(slice.size());
    }
  }
  if (abandoned()) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Error("abandoned");
  }
  if (::fsync(fd) != 0) return fail("cannot flush", tmp, errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail("cannot close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("cannot rename to", path, errno);

  // The rename is only durable once the directory itself reaches the disk.
  const std::string dir = parent_dir(path);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return sys_error("cannot open directory", dir, errno);
  rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  if (rc != 0 && err != EINVAL) return sys_error("cannot flush directory", dir, err);
  return ok_status();
}

}  // namespace pelmox
