/*
 * Runs a command as a child process and captures its output. spawn starts it in its own process
 * group with stdout and stderr on fresh pipes. run_captured then reads both pipes concurrently to
 * end of stream, keeping at most `keep_bytes` of each while counting every byte. Only after both
 * reach their end does it wait for the exit code. Cancellation and read errors are checked between
 * those two steps, and any exception becomes an Error.
 */
#include "tools/builtin/child_process.hpp"

#include "runtime/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

// Passed to posix_spawnp so the child inherits this process's environment.
extern char** environ;

namespace pelmox {
namespace {

// Only the pid and the two read ends; the caller takes ownership of both descriptors.
struct Spawned {
  pid_t pid;
  int out_fd;
  int err_fd;
};

Result<Spawned> spawn(const std::vector<std::string>& argv, const std::optional<std::string>& working_dir) {
  // An empty argv has no program to look up, so it fails with EINVAL before any pipe is made.
  if (argv.empty()) return system_error_text(EINVAL);
  int out[2];
  int err[2];
  // Close-on-exec from the start, so a child spawned concurrently by another call inherits none of these.
  if (::pipe2(out, O_CLOEXEC) != 0) return system_error_text(errno);
  UniqueFd out_r(out[0]), out_w(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return system_error_text(errno);
  UniqueFd err_r(err[0]), err_w(err[1]);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return system_error_text(rc);
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return system_error_text(rc);
  }
  // Steps chain through rc: the first failure skips the rest, and the action and attribute objects
  // are destroyed on every path below.
  int rc = posix_spawn_file_actions_adddup2(&actions, out_w.get(), STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, err_w.get(), STDERR_FILENO);
  if (rc == 0 && working_dir) rc = posix_spawn_file_actions_addchdir_np(&actions, working_dir->c_str());
  // SETPGROUP with group 0 puts the child in a new group whose id is its own pid. SETSIGMASK with
  // an empty mask starts it with nothing blocked, whatever the calling thread blocks.
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                        POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
  sigset_t mask;
  sigemptyset(&mask);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &mask);
  // A server process usually ignores SIGPIPE; a shell pipeline such as `yes | head` relies on it.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);

  pid_t pid = -1;
  if (rc == 0) {
    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    // cargv points into argv's strings, which outlive the call; the trailing nullptr ends the
    // array as exec requires. posix_spawnp searches PATH for argv[0].
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, cargv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return system_error_text(rc);
  // Only the read ends are released to the caller; the write ends stay with their local wrappers
  // and are never handed out.
  return Spawned{pid, out_r.release(), err_r.release()};
}

// Reads one stream to its end, keeping its first `keep` bytes.
awaitable<void> drain(asio::posix::stream_descriptor& stream, std::string& kept, std::uint64_t& total,
                      std::size_t keep, boost::system::error_code& failure) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    total += n;
    // The prefix is capped while `total` counts everything. With keep 100, reads of 80 and then 50
    // bytes keep 80 + min(50, 20) = 100 bytes, and total is 130.
    if (kept.size() < keep) kept.append(buf.data(), std::min(n, keep - kept.size()));
    // Bytes delivered together with end of stream were already counted above, so none are lost.
    if (ec == asio::error::eof) co_return;
    if (ec) {
      // Read errors are recorded rather than thrown, so one failing stream does not cut short the
      // other under the && operator.
      failure = ec;
      co_return;
    }
  }
}

bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

awaitable<Result<CapturedOutput>> run_captured(std::vector<std::string> argv,
                                               std::optional<std::string> working_dir, std::size_t keep_bytes) {
  using namespace asio::experimental::awaitable_operators;
  try {
    auto ex = co_await asio::this_coro::executor;
    auto spawned = spawn(argv, working_dir);
    if (!spawned) co_return spawned.error();
    // The pid is wrapped before anything below can fail or throw.
    ProcessGroup owner(spawned->pid);
    UniqueFd out_fd(spawned->out_fd), err_fd(spawned->err_fd);
    asio::posix::stream_descriptor out(ex, out_fd.get());
    // stream_descriptor now owns each descriptor and closes it itself, so the UniqueFd releases it
    // to avoid a second close.
    out_fd.release();
    asio::posix::stream_descriptor err(ex, err_fd.get());
    err_fd.release();

    CapturedOutput result;
    boost::system::error_code out_failure, err_failure;
    // Operands of co_await are named first: g++ 12 destroys temporaries there twice.
    auto both = drain(out, result.out, result.out_total, keep_bytes, out_failure) &&
                drain(err, result.err, result.err_total, keep_bytes, err_failure);
    // The && operator runs both drains concurrently and resumes once both have finished.
    co_await std::move(both);
    // Cancellation is checked before read failures, so a cancelled run reports "cancelled" even if
    // a read also failed.
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return Error("cancelled");
    if (out_failure) co_return Error(out_failure.message());
    if (err_failure) co_return Error(err_failure.message());

    // Waiting only after both pipes are drained matters: a child blocked on a full pipe would
    // never exit if the wait came first.
    auto exited = wait_for_exit(owner);
    auto code = co_await std::move(exited);
    if (!code) co_return code.error();
    result.exit_code = *code;
    co_return result;
  } catch (const std::exception& e) {
    co_return Error(e.what());
  }
}

}  // namespace pelmox
