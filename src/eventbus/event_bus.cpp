#include "eventbus/event_bus.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/log.hpp"

namespace pelmox {

namespace asio = boost::asio;
using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct EventBus::Reader {
  // Guarded by the bus lock.
  std::uint64_t pos = 0;  // number of the next message this reader wants
  bool waiting = false;   // listed in waiters_
  bool gone = false;      // its Subscriber was destroyed
  // Made under the bus lock by the first receive that has to wait, with that coroutine's executor; from then on
  // used without the lock (the channel is thread-safe). One slot: a wake-up that arrives while the reader is not
  // yet suspended is kept, never lost.
  std::optional<Wake> wake;
};

std::shared_ptr<EventBus> EventBus::create(std::size_t capacity) {
  return std::make_shared<EventBus>(Private{}, capacity);
}

EventBus::EventBus(Private, std::size_t capacity) : ring_(std::max<std::size_t>(capacity, 1)) {}

EventBus::~EventBus() = default;

void EventBus::publish(std::string text) {
  // Built before the lock so that the critical section is a few assignments.
  auto msg = std::make_shared<const std::string>(std::move(text));
  // Reused per thread, so that waking readers allocates nothing in the steady state.
  thread_local std::vector<std::shared_ptr<Reader>> woken;
  BusMessage overwritten;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    Slot& slot = ring_[next_ % ring_.size()];
    ++next_;
    if (slot.msg) {
      overwritten = std::move(slot.msg);  // only readers that lagged had still to read it
      --held_;
    }
    if (subscribers_ > 0) {
      slot.msg = std::move(msg);
      slot.unread = subscribers_;
      ++held_;
    }
    woken.swap(waiters_);
    for (auto& r : woken) r->waiting = false;
  }
  // Outside the lock: the channel takes its own lock and posts the resumption.
  for (auto& r : woken) r->wake->try_send(boost::system::error_code{});
  woken.clear();
  // `overwritten` and an unused `msg` are freed here, outside the lock too.
}

void EventBus::close() {
  std::vector<std::shared_ptr<Reader>> woken;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    woken.swap(waiters_);
    for (auto& r : woken) r->waiting = false;
  }
  for (auto& r : woken) r->wake->try_send(boost::system::error_code{});
}

EventBus::Subscriber EventBus::subscribe() {
  auto reader = std::make_shared<Reader>();
  {
    std::lock_guard lock(mu_);
    reader->pos = next_;
    ++subscribers_;
  }
  return Subscriber(shared_from_this(), std::move(reader));
}

std::size_t EventBus::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::size_t EventBus::subscriber_count() const {
  std::lock_guard lock(mu_);
  return subscribers_;
}

bool EventBus::drain_locked(Reader& r, std::size_t max, std::vector<BusMessage>& out) {
  const std::uint64_t cap = ring_.size();
  const std::uint64_t oldest = next_ > cap ? next_ - cap : 0;
  bool lagged = false;
  if (r.pos < oldest) {
    // Everything before `oldest` was overwritten and so already released.
    r.pos = oldest;
    lagged = true;
  }
  while (r.pos < next_ && out.size() < max) {
    Slot& slot = ring_[r.pos % cap];
    ++r.pos;
    // Every reader that subscribed before this message was counted in `unread`, so the slot is filled.
    if (--slot.unread == 0) {
      out.push_back(std::move(slot.msg));
      --held_;
    } else {
      out.push_back(slot.msg);
    }
  }
  return lagged;
}

void EventBus::unsubscribe(const std::shared_ptr<Reader>& r) {
  std::vector<BusMessage> released;  // freed outside the lock
  {
    std::lock_guard lock(mu_);
    r->gone = true;
    --subscribers_;
    if (r->waiting) {
      std::erase(waiters_, r);
      r->waiting = false;
    }
    // Give up this reader's share of everything it has not read.
    const std::uint64_t cap = ring_.size();
    for (std::uint64_t n = std::max(r->pos, next_ > cap ? next_ - cap : 0); n < next_; ++n) {
      Slot& slot = ring_[n % cap];
      if (--slot.unread == 0) {
        released.push_back(std::move(slot.msg));
        --held_;
      }
    }
    r->pos = next_;
    // Ends a receive suspended on it; later receives see `gone`.
    if (r->wake) r->wake->close();
  }
}

asio::awaitable<std::vector<BusMessage>> EventBus::receive(std::shared_ptr<EventBus> bus,
                                                           std::shared_ptr<Reader> reader, std::size_t max) {
  if (!bus || !reader) co_return std::vector<BusMessage>{};  // a moved-from Subscriber
  if (max == 0) max = 1;
  std::vector<BusMessage> out;
  for (;;) {
    bool lagged = false;
    bool end = false;
    {
      auto ex = co_await asio::this_coro::executor;
      std::lock_guard lock(bus->mu_);
      if (reader->gone) {
        end = true;
      } else {
        lagged = bus->drain_locked(*reader, max, out);
        if (out.empty() && bus->closed_) {
          end = true;
        } else if (out.empty()) {
          if (!reader->wake) reader->wake.emplace(ex, 1);
          if (!reader->waiting) {
            reader->waiting = true;
            bus->waiters_.push_back(reader);
          }
        }
      }
    }
    if (lagged) logger("eventbus").warn("event bus subscriber lagged; skipping missed events");
    if (!out.empty() || end) co_return out;
    // A cancellation that came while this loop was running ends it here rather than as an exception.
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) co_return out;
    // Nothing is taken from the ring while suspended here, so a cancellation loses nothing. A wake-up left over
    // from an earlier cancelled wait only costs one more look at the ring.
    auto [ec] = co_await reader->wake->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return out;  // cancelled, or the subscriber was destroyed
  }
}

EventBus::Subscriber& EventBus::Subscriber::operator=(Subscriber&& other) noexcept {
  if (this != &other) {
    reset();
    bus_ = std::move(other.bus_);
    reader_ = std::move(other.reader_);
  }
  return *this;
}

EventBus::Subscriber::~Subscriber() { reset(); }

void EventBus::Subscriber::reset() {
  if (bus_ && reader_) bus_->unsubscribe(reader_);
  reader_.reset();
  bus_.reset();
}

asio::awaitable<std::optional<BusMessage>> EventBus::receive_one(std::shared_ptr<EventBus> bus,
                                                                std::shared_ptr<Reader> reader) {
  auto op = receive(std::move(bus), std::move(reader), 1);
  auto got = co_await std::move(op);
  if (got.empty()) co_return std::nullopt;
  co_return std::move(got.front());
}

asio::awaitable<std::optional<BusMessage>> EventBus::Subscriber::recv() {
  // The coroutine frames own what they touch: the Subscriber may be destroyed while a receive is suspended.
  return receive_one(bus_, reader_);
}

asio::awaitable<std::vector<BusMessage>> EventBus::Subscriber::recv_batch(std::size_t max) {
  return receive(bus_, reader_, max);
}

std::vector<BusMessage> EventBus::Subscriber::try_recv_batch(std::size_t max) {
  std::vector<BusMessage> out;
  if (!bus_ || !reader_) return out;
  bool lagged = false;
  {
    std::lock_guard lock(bus_->mu_);
    if (!reader_->gone) lagged = bus_->drain_locked(*reader_, std::max<std::size_t>(max, 1), out);
  }
  if (lagged) logger("eventbus").warn("event bus subscriber lagged; skipping missed events");
  return out;
}

}  // namespace pelmox
