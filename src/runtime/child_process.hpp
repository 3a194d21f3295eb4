#pragma once
// Child processes: the pieces every user of one shares (descriptors that close themselves, ownership of a
// process group until its leader is reaped, waiting for an exit without blocking a thread), and a long-lived
// child whose standard input and output are pipes driven by the run time (a tool server the agent talks to for
// as long as it runs).
//
// Every child started here runs in a process group of its own, so ending it ends whatever it started too.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "runtime/runtime.hpp"
#include "utils/result.hpp"

namespace pelmox {

// The system's text for an errno value ("No such file or directory").
Error system_error_text(int err);

// Closes a descriptor that has not been handed on. Not thread-safe.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// Owns a child and its process group until the child has been reaped. Until then the child, at worst a zombie,
// keeps its pid and with it the group id, so signalling the group can never reach an unrelated process. When the
// owner goes first, every process of the group is sent SIGKILL and the child is reaped off the event loop.
//
// Thread-safety: every member may be called from any thread; reaping and signalling are serialised, so a signal
// is never sent to a pid that has just been reaped.
class ProcessGroup {
 public:
  explicit ProcessGroup(pid_t pid) : pid_(pid) {}
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;
  ~ProcessGroup();

  pid_t pid() const { return pid_; }

  // The exit code once the child has exited (it is then reaped; -1 when a signal ended it), none while it still
  // runs. Asking again after the reap returns the same code.
  Result<std::optional<int>> try_reap();
  // Sends `sig` to every process of the group while the child is unreaped; afterwards only to members the group
  // may still have (a grandchild that outlived its parent). False when nothing was signalled.
  bool signal_group(int sig);
  bool reaped() const;
  // A process descriptor for the child, opened only while it is unreaped (so it names this child and no other);
  // an empty one otherwise or when the kernel has none.
  UniqueFd open_pidfd();

 private:
  pid_t pid_;
  mutable std::mutex mu_;
  bool reaped_ = false;
  std::optional<int> exit_code_;
};

// Waits, without blocking a thread, until the child has exited, and returns its exit code (-1 for a signal).
// Uses a process descriptor where the kernel offers one, else looks again every 10 ms.
awaitable<Result<int>> wait_for_exit(ProcessGroup& group);

// A child that lives as long as its owner wants: standard input and output are non-blocking pipes read and
// written through the run time, standard error is this process's own. The child is told to die with this
// process (PR_SET_PDEATHSIG, SIGKILL): the kernel sends that signal when the spawning *thread* ends, so every
// such child is started from one thread that lives as long as the process.
//
// Thread-safety: input() and output() belong to one owner, which uses them from one strand. stop() and
// terminate() may be called from any thread, any number of times.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;             // argv[0] searched in PATH unless it holds a "/"
    std::map<std::string, std::string> env;    // added to (or replacing in) the inherited environment
    std::optional<std::string> working_dir;    // none: this process's current directory
  };

  // Starts the program. Errors carry the system's text: "No such file or directory" for a program that is not
  // found, "Permission denied" for one that cannot be executed.
  static awaitable<Result<std::unique_ptr<ChildProcess>>> start(Options options, asio::any_io_executor ex);

  ~ChildProcess();  // a child still running is killed (its whole group) and reaped
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  asio::posix::stream_descriptor& input() { return in_; }
  asio::posix::stream_descriptor& output() { return out_; }
  pid_t pid() const { return group_.pid(); }
  ProcessGroup& group() { return group_; }

  // Forcibly: SIGKILL to the whole group. The exit is then observed with wait_for_exit(group()).
  void kill() { group_.signal_group(SIGKILL); }

  // Shutdown in two halves, so that many children can be ended in the time of one: request_stop sends SIGTERM
  // to the group; finish_stop waits until the child has exited and its group is empty, sends SIGKILL to what is
  // left once `kill_at` has passed, and waits at most one more second for the reap. Both are synchronous and
  // bounded. Closing the child's input first is the owner's part, since only the owner touches input().
  void request_stop() { group_.signal_group(SIGTERM); }
  void finish_stop(std::chrono::steady_clock::time_point kill_at);

 private:
  ChildProcess(pid_t pid, asio::posix::stream_descriptor in, asio::posix::stream_descriptor out)
      : group_(pid), in_(std::move(in)), out_(std::move(out)) {}

  ProcessGroup group_;
  asio::posix::stream_descriptor in_;
  asio::posix::stream_descriptor out_;
};

}  // namespace pelmox
