#pragma once
// The in-process broadcast of the web service: every text published here (a finished JSON object) reaches every
// subscriber, in one order that all subscribers share. A bounded ring with skip-on-lag, not a queue with
// back-pressure: publishing never waits for a slow reader, and a reader that falls more than `capacity`
// messages behind loses the oldest ones, logs "event bus subscriber lagged; skipping missed events" once, and
// goes on with the oldest message still held.
//
// Memory: a message is held only while some subscriber still has to read it. Once every subscriber has read it
// (or was skipped past it, or went away) it is released, and with no subscriber a publish keeps nothing at all.
//
// Thread-safety: publish, close and subscribe may be called from any thread. Each Subscriber is read by one
// coroutine at a time; that coroutine may run on any executor of a multi-threaded io_context and is woken by
// publishes from any thread. A Subscriber must not outlive the execution context its reading coroutine ran on
// (like any Asio I/O object).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace pelmox {

// One published text, shared by every subscriber that reads it.
using BusMessage = std::shared_ptr<const std::string>;

class EventBus : public std::enable_shared_from_this<EventBus> {
  struct Private {};

 public:
  static constexpr std::size_t kCapacity = 2048;

  // A capacity of 0 is taken as 1.
  static std::shared_ptr<EventBus> create(std::size_t capacity = kCapacity);
  EventBus(Private, std::size_t capacity);
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Never blocks on readers and never fails; with no subscriber the text is dropped. After close() it is
  // dropped too.
  void publish(std::string text);

  // Ends the stream: readers get what they have not read yet, then the end. Publishes after it are dropped.
  void close();

  class Subscriber;
  // Starts at the current end: nothing published before this call is ever seen by the new subscriber.
  Subscriber subscribe();

  std::size_t capacity() const { return ring_.size(); }
  // How many messages the ring holds right now (the ones some subscriber has still to read).
  std::size_t held() const;
  std::size_t subscriber_count() const;

 private:
  struct Slot {
    BusMessage msg;
    std::size_t unread = 0;  // subscribers that have still to read it
  };
  struct Reader;

  // Moves up to `max` messages for `r` into `out`; true when `r` had lagged and was moved to the oldest held
  // message first. Requires mu_.
  bool drain_locked(Reader& r, std::size_t max, std::vector<BusMessage>& out);
  void unsubscribe(const std::shared_ptr<Reader>& r);
  static boost::asio::awaitable<std::vector<BusMessage>> receive(std::shared_ptr<EventBus> bus,
                                                                 std::shared_ptr<Reader> reader, std::size_t max);
  static boost::asio::awaitable<std::optional<BusMessage>> receive_one(std::shared_ptr<EventBus> bus,
                                                                       std::shared_ptr<Reader> reader);

  mutable std::mutex mu_;
  std::vector<Slot> ring_;                       // message number n sits at n % capacity
  std::uint64_t next_ = 0;                       // number of the next message to publish
  std::size_t held_ = 0;                         // slots with a message
  std::size_t subscribers_ = 0;
  bool closed_ = false;
  std::vector<std::shared_ptr<Reader>> waiters_;  // readers suspended until the next publish
};

// One receiving end. Move-only; unsubscribes on destruction, which also ends a receive still waiting on it.
class EventBus::Subscriber {
 public:
  Subscriber(Subscriber&& other) noexcept = default;
  Subscriber& operator=(Subscriber&& other) noexcept;
  ~Subscriber();

  // The next message, or none at the end: the bus was closed and everything read, this subscriber was
  // destroyed, or the awaiting coroutine was cancelled. A cancelled receive consumes nothing.
  boost::asio::awaitable<std::optional<BusMessage>> recv();
  // Everything available up to `max` messages (at least one), waiting only when nothing is; empty at the end as
  // above. Lets a connection forward a burst with one wake-up.
  boost::asio::awaitable<std::vector<BusMessage>> recv_batch(std::size_t max = 256);
  // What is available now, up to `max` messages, without waiting (a lag is skipped and logged as above). Not
  // while a receive of this subscriber runs on another thread.
  std::vector<BusMessage> try_recv_batch(std::size_t max = 256);

 private:
  friend class EventBus;
  Subscriber(std::shared_ptr<EventBus> bus, std::shared_ptr<Reader> reader)
      : bus_(std::move(bus)), reader_(std::move(reader)) {}
  void reset();

  std::shared_ptr<EventBus> bus_;
  std::shared_ptr<Reader> reader_;
};

using EventSubscriber = EventBus::Subscriber;

}  // namespace pelmox
