#include "runtime/async_mutex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/run_sync.hpp"

namespace pelmox {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

awaitable<void> hold_briefly(AsyncMutex& mutex) { auto g = co_await mutex.lock(); }

// Increments without synchronisation of its own: only the lock protects `counter`.
awaitable<void> count_under_lock(AsyncMutex& mutex, long& counter, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    auto g = co_await mutex.lock();
    const long seen = counter;
    co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
    counter = seen + 1;
  }
}

awaitable<void> take_in_turn(AsyncMutex& mutex, std::vector<int>& order, int id) {
  auto guard = co_await mutex.lock();
  order.push_back(id);
  // Yield while holding the lock, so the others really queue behind it.
  asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
  co_await t.async_wait(use_awaitable);
}

TEST(AsyncMutex, WaitersGetTheLockInTheOrderTheyAsked) {
  AsyncMutex mutex;
  std::vector<int> order;
  run_sync([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto first = co_await mutex.lock();
    for (int id = 1; id <= 5; ++id) asio::co_spawn(ex, take_in_turn(mutex, order, id), asio::detached);
    while (mutex.waiting() < 5) co_await asio::post(ex, use_awaitable);
    EXPECT_FALSE(mutex.try_lock().has_value());
    first.release();
  }());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(mutex.locked());
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, CancelledWaitersLeaveTheQueueAndNeverKeepTheLock) {
  AsyncMutex mutex;
  std::vector<int> order;
  run_sync([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto held = co_await mutex.lock();
    // A wait cut short by a race: the timer wins while the lock is held, the waiter must leave the queue.
    asio::steady_timer t(ex, 5ms);
    auto race = mutex.lock() || t.async_wait(use_awaitable);
    auto first = co_await std::move(race);
    EXPECT_EQ(first.index(), 1u);
    EXPECT_EQ(mutex.waiting(), 0u);

    // A waiter whose cancellation is under way when the lock is handed to it (it has not resumed yet) passes the
    // lock on.
    asio::cancellation_signal cancel;
    bool cancelled_got_it = false;
    auto victim = [&]() -> awaitable<void> {
      auto g = co_await mutex.lock();
      cancelled_got_it = true;
    };
    asio::co_spawn(ex, victim(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    asio::co_spawn(ex, take_in_turn(mutex, order, 2), asio::detached);
    while (mutex.waiting() < 2) co_await asio::post(ex, use_awaitable);
    cancel.emit(asio::cancellation_type::terminal);
    held.release();
    for (int i = 0; i < 100 && order.empty(); ++i) co_await asio::post(ex, use_awaitable);
    EXPECT_FALSE(cancelled_got_it);
  }());
  EXPECT_EQ(order, (std::vector<int>{2}));
  EXPECT_FALSE(mutex.locked());
  EXPECT_EQ(mutex.waiting(), 0u);
}

TEST(AsyncMutex, AbandonedFramesReleaseTheirPlace) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  {
    // An event loop destroyed while a coroutine waits on it destroys the suspended frame.
    asio::io_context io;
    asio::co_spawn(io, hold_briefly(mutex), asio::detached);
    io.run_for(10ms);
    EXPECT_EQ(mutex.waiting(), 1u);
  }
  EXPECT_EQ(mutex.waiting(), 0u);
  held.reset();
  EXPECT_FALSE(mutex.locked());
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
  AsyncMutex mutex;
  asio::io_context io;
  long counter = 0;
  constexpr int kTasks = 8, kRounds = 200;
  for (int i = 0; i < kTasks; ++i) asio::co_spawn(io, count_under_lock(mutex, counter, kRounds), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, long{kTasks} * kRounds);
  EXPECT_FALSE(mutex.locked());
}

}  // namespace
}  // namespace pelmox
