/*
 * Implements KbSlot's first-come, first-served reader/writer lock over the held client. acquire
 * grants at once when the queue is empty and the request is compatible. Otherwise it queues a
 * Waiter and suspends on the Waiter's one-slot channel. release_read, release_write and leave
 * grant from the front of the queue under the mutex, then wake the granted waiters after
 * unlocking. lease and replace are built on acquire; a Lease gives its read back when it is
 * released, assigned over or destroyed.
 */
#include "tovira/kb_slot.hpp"

#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace pelmox {

// The source's slot is set to null, so only one of the two leases ever releases the read.
KbSlot::Lease::Lease(Lease&& other) noexcept
    : slot_(std::exchange(other.slot_, nullptr)), client_(std::move(other.client_)) {}

KbSlot::Lease& KbSlot::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The held read is given back before another is taken over, so assigning one lease to another
    // does not leave a reader counted.
    release();
    slot_ = std::exchange(other.slot_, nullptr);
    client_ = std::move(other.client_);
  }
  return *this;
}

void KbSlot::Lease::release() {
  // exchange makes release idempotent: a second call, or the destructor after an explicit release,
  // does nothing.
  if (slot_) std::exchange(slot_, nullptr)->release_read();
}

KbSlot::KbSlot(std::string api_key, ToviraClientPtr initial) : api_key_(std::move(api_key)), client_(std::move(initial)) {}

ToviraClientPtr KbSlot::current() const {
  std::lock_guard lock(mu_);
  return client_;
}

std::string KbSlot::base_url() const {
  auto c = current();
  return c ? c->base_url() : std::string();
}

std::size_t KbSlot::readers() const {
  std::lock_guard lock(mu_);
  return readers_;
}

std::size_t KbSlot::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

awaitable<void> KbSlot::acquire(bool writer) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    // First come, first served: nobody passes a waiter, so a waiting replacement holds off new leases.
    const bool free = queue_.empty() && !writer_ && (!writer || readers_ == 0);
    // A reader joins other readers, but a writer needs zero readers; both need an empty queue, so
    // nobody jumps ahead of a waiter.
    if (free) {
      if (writer) writer_ = true;
      else ++readers_;
      co_return;
    }
    // Shared ownership keeps the Waiter alive for both the queue and the guard; place lets leave
    // erase it without a search.
    waiter = std::make_shared<Waiter>(ex, writer);
    waiter->place = queue_.insert(queue_.end(), waiter);
  }
  // Leaving without the lock in any way (an error, cancellation, the frame destroyed) gives back what may have
  // been granted at that very moment.
  struct LeaveGuard {
    KbSlot* slot;
    std::shared_ptr<Waiter> waiter;
    bool armed = true;
    // This runs on every exit while armed, including destruction of the coroutine frame by a
    // timeout.
    ~LeaveGuard() {
      if (armed) slot->leave(waiter);
    }
  } leave{this, waiter};
  auto wait = waiter->ready.async_receive(asio::as_tuple(use_awaitable));
  auto [ec] = co_await std::move(wait);
  // The guard stays armed on this path, so leave either dequeues the waiter or gives back a grant
  // that raced with the error.
  if (ec) throw boost::system::system_error(asio::error::operation_aborted, "KbSlot wait");
  // Disarmed only after a successful receive; from here on the grant belongs to the caller.
  leave.armed = false;
}

awaitable<KbSlot::Lease> KbSlot::lease() {
  auto acquiring = acquire(false);
  co_await std::move(acquiring);
  // The client is read after the grant, and with the read held no replace can change it until the
  // lease is released.
  co_return Lease(this, current());
}

awaitable<void> KbSlot::replace(ToviraClientPtr client) {
  auto acquiring = acquire(true);
  co_await std::move(acquiring);
  {
    std::lock_guard lock(mu_);
    client_ = std::move(client);
  }
  // The write is released only after the swap, so leases queued behind the replacement see the new
  // client.
  release_write();
}

void KbSlot::grant_locked(std::vector<std::shared_ptr<Waiter>>& woken) {
  // Grants run in queue order until a writer meets held readers; with no holder, the queue [R, R,
  // W, R] grants both R and stops at W.
  while (!queue_.empty() && !writer_) {
    auto& next = queue_.front();
    if (next->writer) {
      if (readers_ != 0) return;
      writer_ = true;
    } else {
      ++readers_;
    }
    // Set under the mutex, so leave can tell whether the waiter owns a grant it must give back.
    next->granted = true;
    woken.push_back(std::move(next));
    // The pointer was moved into woken, so pop_front removes only the empty entry left behind.
    queue_.pop_front();
  }
}

void KbSlot::release_read() {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mu_);
    --readers_;
    grant_locked(woken);
  }
  // Sends happen outside the mutex; each channel holds one message and each waiter is granted
  // once, so try_send does not block.
  for (auto& w : woken) w->ready.try_send(boost::system::error_code{});
}

void KbSlot::release_write() {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mu_);
    writer_ = false;
    grant_locked(woken);
  }
  for (auto& w : woken) w->ready.try_send(boost::system::error_code{});
}

void KbSlot::leave(const std::shared_ptr<Waiter>& waiter) {
  std::vector<std::shared_ptr<Waiter>> woken;
  bool was_granted = false;
  {
    std::lock_guard lock(mu_);
    // A waiter granted just before it left may have been sent a wake-up it will never read, so its
    // grant is given back below.
    was_granted = waiter->granted;
    if (!was_granted) {
      queue_.erase(waiter->place);
      // A waiting replacement that leaves may have been what held the leases behind it.
      grant_locked(woken);
    }
  }
  for (auto& w : woken) w->ready.try_send(boost::system::error_code{});
  // An ungranted waiter holds nothing, so nothing more is released.
  if (!was_granted) return;
  if (waiter->writer) release_write();
  else release_read();
}

}  // namespace pelmox
