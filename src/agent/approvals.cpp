#include "agent/approvals.hpp"

#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>

namespace pelmox {

namespace detail {

// The shared state of one approval: written once by the answering side (or by closing), read by the waiter.
struct ApprovalSlot {
  using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  std::mutex mu;
  std::optional<bool> outcome;  // the answer, or false once the sending end is dropped
  // Exists only while a wait runs, on the waiter's executor, so nothing here outlives the waiter's event loop.
  std::optional<Wake> wake;
  bool waiter_left = false;  // the waiter stopped waiting (or never began); nobody takes the answer now

  void leave() {
    std::lock_guard lock(mu);
    waiter_left = true;
  }
  bool left() {
    std::lock_guard lock(mu);
    return waiter_left;
  }

  // The first delivery wins; later ones (a late answer after a replacement, say) are ignored.
  void deliver(bool approved) {
    std::lock_guard lock(mu);
    if (outcome) return;
    outcome = approved;
    if (wake) wake->try_send(boost::system::error_code{});
  }
};

}  // namespace detail

namespace {

// Ends the wake channel however the wait ends, cancellation and frame destruction included.
struct WakeGuard {
  detail::ApprovalSlot& slot;
  ~WakeGuard() {
    std::lock_guard lock(slot.mu);
    slot.wake.reset();
    slot.waiter_left = true;
  }
};

}  // namespace

ApprovalRegistry::~ApprovalRegistry() {
  for (auto& [id, slot] : senders_) slot->deliver(false);
}

ApprovalRegistry::Receiver::~Receiver() {
  if (slot_) slot_->leave();
}

ApprovalRegistry::Receiver ApprovalRegistry::register_waiter(const std::string& id) {
  auto slot = std::make_shared<detail::ApprovalSlot>();
  std::shared_ptr<detail::ApprovalSlot> replaced;
  {
    std::lock_guard lock(mu_);
    std::erase_if(senders_, [](const auto& entry) { return entry.second->left(); });
    auto& entry = senders_[id];
    replaced = std::exchange(entry, slot);
  }
  // Dropping the old sending end closes its channel: that waiter is denied.
  if (replaced) replaced->deliver(false);
  return Receiver(std::move(slot));
}

void ApprovalRegistry::answer(const std::string& id, bool approved) {
  std::shared_ptr<detail::ApprovalSlot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = senders_.find(id);
    if (it == senders_.end()) return;
    slot = std::move(it->second);
    senders_.erase(it);
  }
  slot->deliver(approved);
}

awaitable<bool> ApprovalRegistry::wait(Receiver receiver, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  std::shared_ptr<detail::ApprovalSlot> slot = std::move(receiver.slot_);
  if (!slot) co_return false;
  auto ex = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(slot->mu);
    if (slot->outcome) co_return *slot->outcome;
    slot->wake.emplace(ex, 1);
  }
  WakeGuard guard{*slot};
  asio::steady_timer timer(ex, limit);
  // Error codes as values: a cancelled wait is a denial, not an exception.
  auto woken = slot->wake->async_receive(asio::as_tuple(use_awaitable));
  auto expired = timer.async_wait(asio::as_tuple(use_awaitable));
  auto either = std::move(woken) || std::move(expired);
  auto first = co_await std::move(either);
  if (first.index() != 0 || std::get<0>(std::get<0>(first))) co_return false;
  std::lock_guard lock(slot->mu);
  co_return slot->outcome.value_or(false);
}

std::size_t ApprovalRegistry::pending() const {
  std::lock_guard lock(mu_);
  return senders_.size();
}

}  // namespace pelmox
