#include "agent/approvals.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/run_sync.hpp"

namespace pelmox {
namespace {

using namespace std::chrono_literals;

// Long enough never to be reached in a passing run; a lost wake-up shows as a false result, not a hang.
constexpr auto kGenerous = 30s;

// Answers `id` from another coroutine on the same loop once the waiter has suspended.
awaitable<void> answer_later(ApprovalRegistry& reg, std::string id, bool approved) {
  asio::steady_timer tick(co_await asio::this_coro::executor, 0ms);
  co_await tick.async_wait(use_awaitable);
  reg.answer(id, approved);
}

TEST(ApprovalRegistry, AnswerReachesTheWaiter) {
  struct Case {
    const char* name;
    bool approved;
    bool before_wait;  // answered before the wait starts, or while it runs
  };
  const Case cases[] = {
      {"approved while waiting", true, false},
      {"denied while waiting", false, false},
      {"approved before waiting", true, true},
      {"denied before waiting", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApprovalRegistry reg;
    auto rx = reg.register_waiter("call_1");
    EXPECT_EQ(reg.pending(), 1u);
    const bool got = run_sync([&]() -> awaitable<bool> {
      if (c.before_wait) {
        reg.answer("call_1", c.approved);
      } else {
        auto answering = answer_later(reg, "call_1", c.approved);
        asio::co_spawn(co_await asio::this_coro::executor, std::move(answering), asio::detached);
      }
      auto waiting = ApprovalRegistry::wait(std::move(rx), kGenerous);
      co_return co_await std::move(waiting);
    }());
    EXPECT_EQ(got, c.approved);
    EXPECT_EQ(reg.pending(), 0u);
  }
}

TEST(ApprovalRegistry, NoAnswerInTimeIsADenialAndTheEntryDoesNotOutliveTheNextRequest) {
  ApprovalRegistry reg;
  auto rx = reg.register_waiter("call_1");
  EXPECT_FALSE(run_sync(ApprovalRegistry::wait(std::move(rx), 10ms)));
  // The expired entry stays until answered or replaced.
  EXPECT_EQ(reg.pending(), 1u);
  reg.answer("call_1", true);
  EXPECT_EQ(reg.pending(), 0u);
  // The same id used again afterwards waits afresh.
  auto again = reg.register_waiter("call_1");
  reg.answer("call_1", true);
  EXPECT_TRUE(run_sync(ApprovalRegistry::wait(std::move(again), kGenerous)));

  // Entries nobody waits on any more (expired, or a receiver dropped unused) go with the next registration;
  // the one still waiting stays and gets its answer.
  EXPECT_FALSE(run_sync(ApprovalRegistry::wait(reg.register_waiter("expired"), 1ms)));
  EXPECT_EQ(reg.pending(), 1u);
  { auto unused = reg.register_waiter("dropped"); }  // clears "expired"
  EXPECT_EQ(reg.pending(), 1u);
  auto waiting = reg.register_waiter("call_2");  // clears "dropped"
  EXPECT_EQ(reg.pending(), 1u);
  reg.answer("call_2", true);
  EXPECT_EQ(reg.pending(), 0u);
  EXPECT_TRUE(run_sync(ApprovalRegistry::wait(std::move(waiting), kGenerous)));
}

TEST(ApprovalRegistry, ReplacementDeniesTheEarlierWaiter) {
  ApprovalRegistry reg;
  // Replaced before its wait started: the wait ends at once with a denial.
  auto first = reg.register_waiter("dup");
  auto second = reg.register_waiter("dup");
  EXPECT_EQ(reg.pending(), 1u);
  EXPECT_FALSE(run_sync(ApprovalRegistry::wait(std::move(first), kGenerous)));

  // Replaced while waiting: the waiter wakes with a denial; the answer then goes to the newer one only.
  const auto [old_result, new_result] = run_sync([&]() -> awaitable<std::pair<bool, bool>> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<ApprovalRegistry::Receiver> third;
    auto replacing = [&]() -> awaitable<void> {
      asio::steady_timer tick(ex, 0ms);
      co_await tick.async_wait(use_awaitable);
      third.emplace(reg.register_waiter("dup"));
      reg.answer("dup", true);
    };
    asio::co_spawn(ex, replacing(), asio::detached);
    auto waiting_second = ApprovalRegistry::wait(std::move(second), kGenerous);
    const bool second_got = co_await std::move(waiting_second);
    auto waiting_third = ApprovalRegistry::wait(std::move(*third), kGenerous);
    const bool third_got = co_await std::move(waiting_third);
    co_return std::pair{second_got, third_got};
  }());
  EXPECT_FALSE(old_result);
  EXPECT_TRUE(new_result);
  EXPECT_EQ(reg.pending(), 0u);
}

TEST(ApprovalRegistry, AnswerForUnknownIdChangesNothing) {
  ApprovalRegistry reg;
  reg.answer("nobody", true);
  EXPECT_EQ(reg.pending(), 0u);
  auto rx = reg.register_waiter("call_1");
  reg.answer("call_2", true);
  EXPECT_EQ(reg.pending(), 1u);
  EXPECT_FALSE(run_sync(ApprovalRegistry::wait(std::move(rx), 10ms)));
}

TEST(ApprovalRegistry, RegistryGoneWhileWaitingIsADenial) {
  auto reg = std::make_unique<ApprovalRegistry>();
  auto rx = reg->register_waiter("call_1");
  const bool got = run_sync([&]() -> awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto dropping = [&]() -> awaitable<void> {
      asio::steady_timer tick(ex, 0ms);
      co_await tick.async_wait(use_awaitable);
      reg.reset();
    };
    asio::co_spawn(ex, dropping(), asio::detached);
    auto waiting = ApprovalRegistry::wait(std::move(rx), kGenerous);
    co_return co_await std::move(waiting);
  }());
  EXPECT_FALSE(got);
}

// The answer comes from another connection's thread while the run waits on its own event loop. Many rounds
// so that answers land both before and during the wait.
TEST(ApprovalRegistry, AnswersFromAnotherThread) {
  ApprovalRegistry reg;
  constexpr int kRounds = 200;
  std::atomic<int> next_id{-1};  // the id the waiter has registered, published for the answering thread
  std::thread answerer([&] {
    for (int i = 0; i < kRounds; ++i) {
      while (next_id.load() != i) std::this_thread::yield();
      reg.answer("call_" + std::to_string(i), i % 3 != 0);
    }
  });
  asio::io_context io;
  std::vector<bool> results;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        for (int i = 0; i < kRounds; ++i) {
          auto rx = reg.register_waiter("call_" + std::to_string(i));
          next_id.store(i);
          auto waiting = ApprovalRegistry::wait(std::move(rx), kGenerous);
          results.push_back(co_await std::move(waiting));
        }
      },
      asio::detached);
  std::thread loop([&] { io.run(); });
  loop.join();
  answerer.join();
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kRounds));
  for (int i = 0; i < kRounds; ++i) EXPECT_EQ(results[i], i % 3 != 0) << i;
  EXPECT_EQ(reg.pending(), 0u);
}

}  // namespace
}  // namespace pelmox
