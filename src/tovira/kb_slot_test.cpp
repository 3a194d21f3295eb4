#include "tovira/kb_slot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/run_sync.hpp"

namespace pelmox {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(use_awaitable);
}

TEST(KbSlot, AReplacementWaitsForLeasesAndLaterLeasesWaitForIt) {
  KbSlot slot("key", make_tovira_client("http://old/", "key"));
  EXPECT_EQ(slot.base_url(), "http://old");
  std::vector<std::string> seen;
  run_sync([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto first = co_await slot.lease();
    EXPECT_TRUE(first.client());
    bool replaced = false;
    asio::co_spawn(ex, [&]() -> awaitable<void> {
      co_await slot.replace(slot.make_client("http://new"));
      replaced = true;
    }, asio::detached);
    std::optional<std::string> later;
    asio::co_spawn(ex, [&]() -> awaitable<void> {
      co_await pause(5ms);  // asks after the replacement began to wait
      auto l = co_await slot.lease();
      later = l.client() ? l.client()->base_url() : "none";
    }, asio::detached);
    co_await pause(30ms);
    // The call in progress keeps its client; the replacement and the lease behind it wait; a look in passing
    // does not.
    EXPECT_FALSE(replaced);
    EXPECT_FALSE(later);
    EXPECT_EQ(slot.waiting(), 2u);
    EXPECT_EQ(slot.base_url(), "http://old");
    EXPECT_EQ(first.client()->base_url(), "http://old");
    first.release();
    co_await pause(10ms);
    EXPECT_TRUE(replaced);
    EXPECT_EQ(later, "http://new");
    EXPECT_EQ(slot.readers(), 0u);
    co_await slot.replace(nullptr);
    auto empty = co_await slot.lease();
    EXPECT_EQ(empty.client(), nullptr);
  }());
}

TEST(KbSlot, LeasesShareAndAnAbandonedWaitGivesNothingAway) {
  KbSlot slot("", make_tovira_client("http://a", ""));
  run_sync([&]() -> awaitable<void> {
    auto a = co_await slot.lease();
    auto b = co_await slot.lease();  // readers do not wait for each other
    EXPECT_EQ(slot.readers(), 2u);
    // A replacement given up at a time limit leaves the queue, and the leases asked behind it go ahead.
    auto raced = co_await (slot.replace(nullptr) || pause(20ms));
    EXPECT_EQ(raced.index(), 1u);
    EXPECT_EQ(slot.waiting(), 0u);
    auto c = co_await slot.lease();
    EXPECT_EQ(c.client()->base_url(), "http://a");
    KbSlot::Lease moved = std::move(a);
    EXPECT_EQ(slot.readers(), 3u);
    moved.release();
    b.release();
    c.release();
    EXPECT_EQ(slot.readers(), 0u);
    co_await slot.replace(nullptr);
    EXPECT_EQ(slot.current(), nullptr);
  }());
}

TEST(KbSlot, UnderLoadALeasedClientIsNeverSwappedAway) {
  // Leases and replacements from four threads at once: while a lease is held, the slot holds the leased client.
  KbSlot slot("", make_tovira_client("http://c0", ""));
  asio::io_context io;
  std::atomic<int> violations{0}, leases{0}, replaced{0};
  for (int i = 0; i < 200; ++i) {
    asio::co_spawn(io, [&, i]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      for (int round = 0; round < 20; ++round) {
        if (i % 10 == 0) {
          auto replacing = slot.replace(slot.make_client("http://c" + std::to_string(i * 100 + round)));
          co_await std::move(replacing);
          ++replaced;
          continue;
        }
        auto leasing = slot.lease();
        auto lease = co_await std::move(leasing);
        ++leases;
        for (int step = 0; step < 3; ++step) {
          auto yielding = asio::post(ex, use_awaitable);
          co_await std::move(yielding);
          if (slot.current() != lease.client()) ++violations;
        }
      }
    }, asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(leases.load(), 180 * 20);
  EXPECT_EQ(replaced.load(), 20 * 20);
  EXPECT_EQ(slot.readers(), 0u);
  EXPECT_EQ(slot.waiting(), 0u);
}

}  // namespace
}  // namespace pelmox
