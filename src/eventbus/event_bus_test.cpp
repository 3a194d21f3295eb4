#include "eventbus/event_bus.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/run_sync.hpp"
#include "utils/log.hpp"

namespace pelmox {
namespace {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%l|%v");
    logger("eventbus").sinks().push_back(sink_);
  }
  ~LogCapture() { std::erase(logger("eventbus").sinks(), sink_); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Reads exactly `n` messages (the test publishes them all before), in batches.
std::vector<std::string> read_n(EventSubscriber& sub, std::size_t n) {
  return run_sync([&sub, n]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    while (got.size() < n) {
      auto batch = co_await sub.recv_batch(n - got.size());
      if (batch.empty()) break;
      for (auto& m : batch) got.push_back(*m);
    }
    co_return got;
  }());
}

std::string recv_one(EventSubscriber& sub) {
  auto got = run_sync(sub.recv());
  return got ? **got : std::string("<end>");
}

TEST(EventBus, PublishWithoutSubscribersKeepsNothingAndLateSubscribersStartAtTheEnd) {
  auto bus = EventBus::create();
  bus->publish("before anyone");
  EXPECT_EQ(bus->held(), 0u);

  auto sub = bus->subscribe();
  bus->publish("first seen");
  EXPECT_EQ(recv_one(sub), "first seen");

  auto late = bus->subscribe();  // joins after "first seen": never gets it
  bus->publish("second");
  EXPECT_EQ(recv_one(late), "second");
  EXPECT_EQ(recv_one(sub), "second");
  EXPECT_EQ(bus->held(), 0u);
}

TEST(EventBus, EverySubscriberGetsEveryMessageInOneOrderAndEachIsReleasedAfterTheLastRead) {
  auto bus = EventBus::create();
  auto a = bus->subscribe();
  auto b = bus->subscribe();
  std::vector<std::string> sent;
  for (int i = 0; i < 300; ++i) {
    sent.push_back("{\"n\":" + std::to_string(i) + "}");
    bus->publish(sent.back());
  }
  EXPECT_EQ(bus->held(), 300u);
  EXPECT_EQ(read_n(a, 300), sent);
  EXPECT_EQ(bus->held(), 300u);  // b has still to read them all
  EXPECT_EQ(read_n(b, 200), std::vector<std::string>(sent.begin(), sent.begin() + 200));
  EXPECT_EQ(bus->held(), 100u);

  // The last reader holds the only reference: the ring let go of it.
  auto last = run_sync(b.recv());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(**last, sent[200]);
  EXPECT_EQ(last->use_count(), 1);

  // Without waiting: what is there, in order, and then nothing.
  auto now = b.try_recv_batch(64);
  ASSERT_EQ(now.size(), 64u);
  EXPECT_EQ(*now.front(), sent[201]);
  EXPECT_EQ(b.try_recv_batch(1000).size(), 35u);
  EXPECT_TRUE(b.try_recv_batch().empty());
  bus->publish(sent[0]);
  EXPECT_EQ(*b.try_recv_batch().at(0), sent[0]);

  // A subscriber that goes away gives up its share of what it never read.
  a.try_recv_batch();
  bus->publish(sent[1]);
  { auto gone = std::move(b); }
  EXPECT_EQ(bus->held(), 1u);  // a has still to read it
  EXPECT_EQ(bus->subscriber_count(), 1u);
}

TEST(EventBus, LaggingSubscriberLogsOnceAndGoesOnWithTheOldestHeldMessage) {
  struct Case {
    std::size_t published;
    bool lag;
  };
  for (const Case c : {Case{2048, false}, Case{2049, true}, Case{5000, true}}) {
    SCOPED_TRACE(c.published);
    LogCapture log;
    auto bus = EventBus::create();
    auto slow = bus->subscribe();
    auto other = bus->subscribe();
    for (std::size_t i = 0; i < c.published; ++i) bus->publish(std::to_string(i));
    // The ring never holds more than its capacity, however far behind its readers are.
    EXPECT_EQ(bus->held(), std::min(c.published, EventBus::kCapacity));

    const std::size_t first = c.published - std::min(c.published, EventBus::kCapacity);
    auto got = read_n(slow, c.published - first);
    ASSERT_EQ(got.size(), c.published - first);
    EXPECT_EQ(got.front(), std::to_string(first));
    EXPECT_EQ(got.back(), std::to_string(c.published - 1));
    const std::string line = "warning|event bus subscriber lagged; skipping missed events";
    EXPECT_EQ(count_of(log.text(), line), c.lag ? 1u : 0u) << log.text();

    // It keeps working afterwards, without another report.
    bus->publish("after");
    EXPECT_EQ(recv_one(slow), "after");
    EXPECT_EQ(count_of(log.text(), line), c.lag ? 1u : 0u);

    // Dropping the other lagging reader releases everything.
    { auto gone = std::move(other); }
    EXPECT_EQ(bus->held(), 0u);
  }
}

TEST(EventBus, WaitingReceiveEndsCleanlyOnCancellationOnDestructionAndOnClose) {
  asio::io_context io;
  auto bus = EventBus::create();
  auto sub = std::make_optional(bus->subscribe());

  // Cancelled while waiting: ends with nothing and consumes nothing.
  asio::cancellation_signal cancel;
  std::optional<std::optional<BusMessage>> got;
  asio::co_spawn(io, [&]() -> awaitable<void> { got = co_await sub->recv(); },
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();
  EXPECT_FALSE(got.has_value());
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  io.restart();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());

  bus->publish("after the cancel");
  got.reset();
  asio::co_spawn(io, [&]() -> awaitable<void> { got = co_await sub->recv(); }, asio::detached);
  io.run();
  io.restart();
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(***got, "after the cancel");

  // The subscriber destroyed under a waiting receive.
  got.reset();
  asio::co_spawn(io, [&]() -> awaitable<void> { got = co_await sub->recv(); }, asio::detached);
  io.poll();
  sub.reset();
  io.run();
  io.restart();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(bus->subscriber_count(), 0u);

  // Close: what was published is still read, then the end.
  auto last = bus->subscribe();
  bus->publish("x");
  bus->publish("y");
  bus->close();
  bus->publish("dropped");
  std::vector<std::string> seen;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        while (auto m = co_await last.recv()) seen.push_back(**m);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "y"}));
}

// Publishers on several threads, readers suspended on two other threads: every reader is woken and sees every
// message, all readers in the same order, each publisher's messages in the order it sent them.
TEST(EventBus, ConcurrentPublishersAndReadersAgreeOnOneOrder) {
  constexpr int kPublishers = 4, kPerPublisher = 500, kReaders = 3;
  constexpr std::size_t kTotal = kPublishers * kPerPublisher;  // below the capacity: nobody can lag
  auto bus = EventBus::create();
  asio::io_context io;
  std::vector<EventSubscriber> subs;
  for (int r = 0; r < kReaders; ++r) subs.push_back(bus->subscribe());
  std::vector<std::vector<std::string>> seen(kReaders);
  std::atomic<int> waiting{0};
  for (int r = 0; r < kReaders; ++r) {
    asio::co_spawn(
        io,
        [&, r]() -> awaitable<void> {
          ++waiting;
          while (seen[r].size() < kTotal) {
            auto batch = co_await subs[r].recv_batch(64);
            if (batch.empty()) co_return;
            for (auto& m : batch) seen[r].push_back(*m);
          }
        },
        asio::detached);
  }
  std::vector<std::thread> loop;
  for (int t = 0; t < 2; ++t) loop.emplace_back([&] { io.run(); });
  while (waiting.load() < kReaders) std::this_thread::yield();

  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      for (int i = 0; i < kPerPublisher; ++i) bus->publish(std::to_string(p) + ":" + std::to_string(i));
    });
  }
  for (auto& t : publishers) t.join();
  for (auto& t : loop) t.join();  // the loop ends once every reader has all messages

  ASSERT_EQ(seen[0].size(), kTotal);
  for (int r = 1; r < kReaders; ++r) EXPECT_EQ(seen[r], seen[0]);
  std::map<std::string, int> next;
  for (const auto& m : seen[0]) {
    const auto colon = m.find(':');
    EXPECT_EQ(std::stoi(m.substr(colon + 1)), next[m.substr(0, colon)]++) << m;
  }
  EXPECT_EQ(bus->held(), 0u);
}

}  // namespace
}  // namespace pelmox
