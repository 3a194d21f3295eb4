#pragma once
// An asynchronous mutual-exclusion lock for coroutines: a coroutine that finds it held waits without blocking its
// thread, and waiters receive the lock one by one in the order in which they asked for it (a release hands it to
// the first waiter directly, so nobody can barge in between). A waiter that is cancelled, or whose coroutine frame
// is destroyed while it waits, leaves the queue; when the lock was handed to it at that very moment, it passes the
// lock on to the next waiter, so a cancellation never loses the lock.
//
// Thread-safety: lock, try_lock and releasing a Guard may happen on any thread and any executor. The mutex must
// outlive its guards and its waiters.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/runtime.hpp"

namespace pelmox {

class AsyncMutex {
 public:
  // Ownership of the lock; releases it when destroyed. An empty Guard (default-constructed or moved from) owns
  // nothing.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    bool owns_lock() const { return mutex_ != nullptr; }
    void release() {
      if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // The lock at once when it is free, else nothing.
  std::optional<Guard> try_lock() {
    std::lock_guard lock(mu_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

  // Waits for the lock. A cancelled wait ends with asio::error::operation_aborted thrown, as every cancelled
  // Asio operation awaited with use_awaitable does, and holds nothing.
  awaitable<Guard> lock() {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mu_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
      waiter = std::make_shared<Waiter>(ex);
      waiter->place = queue_.insert(queue_.end(), waiter);
    }
    // Covers every way of leaving without the lock: an error from the wait, an exception thrown by co_await
    // itself when the coroutine was cancelled before it suspended, and destruction of the suspended frame.
    LeaveGuard leave{this, waiter};
    auto wait = waiter->ready.async_receive(asio::as_tuple(use_awaitable));
    auto [ec] = co_await std::move(wait);
    if (ec) throw boost::system::system_error(asio::error::operation_aborted, "AsyncMutex::lock");
    leave.armed = false;
    co_return Guard(this);
  }

  // For diagnostics and tests; the answers may be stale by the time they are read.
  bool locked() const {
    std::lock_guard lock(mu_);
    return locked_;
  }
  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : ready(std::move(ex), 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> ready;
    std::list<std::shared_ptr<Waiter>>::iterator place;  // in queue_ until granted; under mu_
    bool granted = false;                                 // under mu_
  };

  struct LeaveGuard {
    AsyncMutex* mutex;
    std::shared_ptr<Waiter> waiter;
    bool armed = true;
    ~LeaveGuard() {
      if (armed) mutex->leave(waiter);
    }
  };

  // Hands the lock to the first waiter, or frees it when nobody waits. The channel holds one message, so the
  // send never waits; a waiter that is being cancelled at the same time finds `granted` set and passes it on.
  void unlock() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
      next->granted = true;
    }
    next->ready.try_send(boost::system::error_code{});
  }

  void leave(const std::shared_ptr<Waiter>& waiter) {
    {
      std::lock_guard lock(mu_);
      if (!waiter->granted) {
        queue_.erase(waiter->place);
        return;
      }
    }
    unlock();
  }

  mutable std::mutex mu_;
  bool locked_ = false;
  std::list<std::shared_ptr<Waiter>> queue_;
};

}  // namespace pelmox
