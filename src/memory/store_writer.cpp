#include "memory/store_writer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "utils/log.hpp"

namespace pelmox {

StoreWriter::StoreWriter(Capture capture, Sink sink, Launch launch)
    : capture_(std::move(capture)), sink_(std::move(sink)), launch_(std::move(launch)) {}

void StoreWriter::changed() {
  changed_.fetch_add(1);
  std::lock_guard lock(mu_);
  // A running write loops until it has covered every change; a scheduled one will take this one too.
  if (running_ || scheduled_) return;
  scheduled_ = true;
  launch_([this] { run(); });
}

void StoreWriter::run() {
  {
    std::lock_guard lock(mu_);
    scheduled_ = false;
    // flush() may have taken the write over before this job got a thread.
    if (running_ || changed_.load() <= written_) return;
    running_ = true;
  }
  for (;;) {
    write_once();
    std::lock_guard lock(mu_);
    // A change counted after the last capture found running_ set and relies on this loop, unless flush() is
    // waiting to write it.
    if (!abandon_.load() && changed_.load() > written_) continue;
    running_ = false;
    idle_.notify_all();
    return;
  }
}

bool StoreWriter::write_once() {
  std::uint64_t generation = 0;
  const TaskFileImage image = capture_(generation);
  const Status st = sink_(image, abandon_);
  if (!st && abandon_.load()) return false;
  finished(generation);
  return true;
}

void StoreWriter::finished(std::uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    if (generation > written_) written_ = generation;
    writes_.fetch_add(1);
    // Signalled and let go under the lock: a waiter takes the lock before it returns, so no signal (and no
    // executor of a run time that may end with the waiter) outlives its waiter on this thread. try_send only
    // posts the waiter's resumption, it never runs it here.
    std::erase_if(waiters_, [&](const Waiter& w) {
      if (w.generation > written_) return false;
      w.signal->try_send(boost::system::error_code{});
      return true;
    });
  }
  idle_.notify_all();
}

awaitable<void> StoreWriter::written(std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  const std::uint64_t target = changed_.load();
  auto ex = co_await asio::this_coro::executor;
  auto signal = std::make_shared<Signal>(ex, 1);
  {
    std::lock_guard lock(mu_);
    if (written_ >= target) co_return;
    waiters_.push_back(Waiter{target, signal});
  }
  asio::steady_timer timer(ex, limit);
  auto either = signal->async_receive(use_awaitable) || timer.async_wait(use_awaitable);
  const auto first = co_await std::move(either);
  {
    std::lock_guard lock(mu_);
    std::erase_if(waiters_, [&](const Waiter& w) { return w.signal == signal; });
  }
  if (first.index() == 1) {
    logger("memory").warn("task state not on disk after {} ms; going on without waiting for it", limit.count());
  }
}

void StoreWriter::flush(std::chrono::milliseconds limit) {
  const std::uint64_t target = changed_.load();
  {
    std::unique_lock lock(mu_);
    if (written_ >= target) return;
    if (running_) abandon_ = true;
    const bool settled = idle_.wait_for(lock, limit, [&] { return written_ >= target || !running_; });
    abandon_ = false;
    if (written_ >= target) return;
    if (!settled) {
      logger("memory").warn("task state flush gave up waiting for a running write after {} ms", limit.count());
      return;
    }
    // Not waiting for a scheduled job to get a thread: the pool may be busy, and the process may be ending.
    running_ = true;
  }
  write_once();
  std::lock_guard lock(mu_);
  running_ = false;
  // A change made while this thread wrote found running_ set and relied on a loop that is not running.
  if (changed_.load() > written_ && !scheduled_) {
    scheduled_ = true;
    launch_([this] { run(); });
  }
  idle_.notify_all();
}

}  // namespace pelmox
