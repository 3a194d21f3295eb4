#include "runtime/child_process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>

extern char** environ;

namespace pelmox {

Error system_error_text(int err) { return Error(std::system_category().message(err)); }

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---- ProcessGroup ----

ProcessGroup::~ProcessGroup() {
  {
    std::lock_guard lock(mu_);
    if (reaped_) return;
    if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
  }
  // A killed process takes a moment to die; wait for it off the event loop. Nobody else waits for this pid.
  asio::post(blocking_pool(), [pid = pid_] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  });
}

Result<std::optional<int>> ProcessGroup::try_reap() {
  std::lock_guard lock(mu_);
  if (reaped_) {
    if (exit_code_) return exit_code_;
    return system_error_text(ECHILD);
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::optional<int>{};
  if (r < 0) {
    // The pid is not ours any more (reaped elsewhere); never signal it again.
    reaped_ = true;
    return system_error_text(errno);
  }
  reaped_ = true;
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exit_code_;
}

bool ProcessGroup::signal_group(int sig) {
  std::lock_guard lock(mu_);
  if (::kill(-pid_, sig) == 0) return true;
  // The group may be gone while the leader, unreaped, is not (it left its group): signal the leader alone.
  return !reaped_ && ::kill(pid_, sig) == 0;
}

bool ProcessGroup::reaped() const {
  std::lock_guard lock(mu_);
  return reaped_;
}

UniqueFd ProcessGroup::open_pidfd() {
  std::lock_guard lock(mu_);
  if (reaped_) return UniqueFd();
  // Through the system call itself: the C library's declaration of it lacks C linkage on this platform.
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
}

awaitable<Result<int>> wait_for_exit(ProcessGroup& group) {
  auto ex = co_await asio::this_coro::executor;
  UniqueFd pidfd = group.open_pidfd();
  if (pidfd.get() >= 0) {
    asio::posix::stream_descriptor exit_watch(ex, pidfd.release());
    for (;;) {
      auto reaped = group.try_reap();
      if (!reaped) co_return reaped.error();
      if (*reaped) co_return **reaped;
      auto [ec] = co_await exit_watch.async_wait(asio::posix::descriptor_base::wait_read,
                                                 asio::as_tuple(use_awaitable));
      if (ec) co_return Error(ec.message());
    }
  }
  // Without process descriptors (an old kernel), look again every few milliseconds.
  asio::steady_timer timer(ex);
  for (;;) {
    auto reaped = group.try_reap();
    if (!reaped) co_return reaped.error();
    if (*reaped) co_return **reaped;
    timer.expires_after(std::chrono::milliseconds(10));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(use_awaitable));
    if (ec) co_return Error(ec.message());
  }
}

// ---- ChildProcess ----

namespace {

// The thread every long-lived child is started from. It must outlive every child: the kernel delivers the
// parent-death signal when the thread that forked ends, not when the process does. Never destroyed.
asio::thread_pool& spawner_thread() {
  static auto* pool = new asio::thread_pool(1);
  return *pool;
}

// Moves a descriptor out of the range 0-2, so that putting the pipes in place in the child cannot overwrite one
// with the other when this process runs with a standard stream closed.
Result<UniqueFd> above_stdio(int fd) {
  UniqueFd owned(fd);
  if (fd > 2) return owned;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return system_error_text(errno);
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  // Close-on-exec from the start, so a child spawned concurrently elsewhere inherits none of these.
  if (::pipe2(fds, O_CLOEXEC) != 0) return system_error_text(errno);
  auto r = above_stdio(fds[0]);
  auto w = above_stdio(fds[1]);
  if (!r) return r.error();
  if (!w) return w.error();
  return Pipe{std::move(*r), std::move(*w)};
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The search execvp would make, done before forking (the child may only make system calls). A name found but
// not executable gives EACCES, as execvp reports it.
Result<std::string> find_program(const std::string& name, const std::optional<std::string>& search_path) {
  if (name.empty()) return system_error_text(ENOENT);
  if (name.find('/') != std::string::npos) return name;
  std::string path = search_path ? *search_path : "/usr/local/bin:/usr/bin:/bin";
  bool denied = false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    if (::access(candidate.c_str(), F_OK) == 0) denied = true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return system_error_text(denied ? EACCES : ENOENT);
}

// Only async-signal-safe calls from here on: the parent has other threads, whose locks the child inherits held.
[[noreturn]] void exec_child(pid_t parent, int in_fd, int out_fd, int report_fd, const char* program,
                             char* const* argv, char* const* envp, const char* working_dir) {
  auto fail = [report_fd](int err) {
    ssize_t ignored = ::write(report_fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  };
  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  // The parent may have died before the line above; the signal would then never come.
  if (::getppid() != parent) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  // This process ignores SIGPIPE, and an ignored signal stays ignored across exec.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  if (::dup2(in_fd, STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0) fail(errno);
  // Nothing else of this process reaches the child: not the service's sockets, not another child's pipes.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (working_dir && ::chdir(working_dir) != 0) fail(errno);
  ::execve(program, argv, envp);
  fail(errno);
  ::_exit(127);
}

Result<pid_t> fork_exec(const ChildProcess::Options& options, int in_fd, int out_fd) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  for (const auto& [k, v] : options.env) env[k] = v;
  std::optional<std::string> search_path;
  if (auto it = env.find("PATH"); it != env.end()) search_path = it->second;
  if (options.argv.empty()) return system_error_text(ENOENT);
  auto program = find_program(options.argv[0], search_path);
  if (!program) return program.error();

  std::vector<std::string> env_strings;
  env_strings.reserve(env.size());
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  auto report = make_pipe();
  if (!report) return report.error();
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return system_error_text(errno);
  if (pid == 0) {
    exec_child(parent, in_fd, out_fd, report->write.get(), program->c_str(), argv.data(), envp.data(),
               options.working_dir ? options.working_dir->c_str() : nullptr);
  }
  report->write.reset();
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report->read.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return pid;  // the exec closed the report pipe: the program runs
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return system_error_text(n == static_cast<ssize_t>(sizeof err) ? err : EIO);
}

}  // namespace

awaitable<Result<std::unique_ptr<ChildProcess>>> ChildProcess::start(Options options, asio::any_io_executor ex) {
  using Started = Result<std::unique_ptr<ChildProcess>>;
  auto job = [options = std::move(options), ex]() -> awaitable<Started> {
    try {
      auto in = make_pipe();
      if (!in) co_return in.error();
      auto out = make_pipe();
      if (!out) co_return out.error();
      auto pid = fork_exec(options, in->read.get(), out->write.get());
      if (!pid) co_return pid.error();
      in->read.reset();
      out->write.reset();
      asio::posix::stream_descriptor input(ex, in->write.release());
      asio::posix::stream_descriptor output(ex, out->read.release());
      input.non_blocking(true);
      output.non_blocking(true);
      co_return std::unique_ptr<ChildProcess>(new ChildProcess(*pid, std::move(input), std::move(output)));
    } catch (const std::exception& e) {
      co_return Error(e.what());
    }
  };
  // Named first: g++ 12 mishandles temporaries inside a co_await expression.
  auto started = asio::co_spawn(spawner_thread().get_executor(), std::move(job), use_awaitable);
  co_return co_await std::move(started);
}

ChildProcess::~ChildProcess() = default;  // the group's owner kills and reaps a child still running

void ChildProcess::finish_stop(std::chrono::steady_clock::time_point kill_at) {
  using namespace std::chrono;
  auto gone = [this] {
    auto reaped = group_.try_reap();
    if (reaped && !*reaped) return false;
    // Reaped: what is left is the group's other members, if any.
    return ::kill(-group_.pid(), 0) != 0;
  };
  while (!gone()) {
    if (steady_clock::now() >= kill_at) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  if (gone()) return;
  group_.signal_group(SIGKILL);
  const auto limit = steady_clock::now() + seconds(1);
  while (!gone() && steady_clock::now() < limit) std::this_thread::sleep_for(milliseconds(5));
}

}  // namespace pelmox
