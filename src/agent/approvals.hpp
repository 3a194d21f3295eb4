#pragma once
// Where a run that needs the user's yes waits for it: a call that can change the system registers under its
// tool-call id, the run waits (bounded), and whichever connection the user answers on delivers the answer.
//
// Thread-safety: every member may be called from any thread. The registry's lock is held only while an entry
// is inserted or removed, never across a wait; answers cross threads through a one-shot channel per entry.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/runtime.hpp"

namespace pelmox {

inline constexpr std::chrono::seconds kApprovalWait{600};
inline constexpr const char* kApprovalReason = "This tool can modify your system. Approve to proceed.";

namespace detail {
struct ApprovalSlot;
}

// One shared registry of waiting calls; answers come from other threads/connections.
class ApprovalRegistry {
 public:
  // Move-only receiving end of a one-shot channel carrying one bool.
  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    // A receiver dropped without waiting leaves its entry to be cleared like an expired one.
    ~Receiver();

   private:
    friend class ApprovalRegistry;
    explicit Receiver(std::shared_ptr<detail::ApprovalSlot> slot) : slot_(std::move(slot)) {}
    std::shared_ptr<detail::ApprovalSlot> slot_;
  };

  ApprovalRegistry() = default;
  // Entries still waiting are closed: their waiters see a denial.
  ~ApprovalRegistry();
  ApprovalRegistry(const ApprovalRegistry&) = delete;
  ApprovalRegistry& operator=(const ApprovalRegistry&) = delete;

  // Replaces (and thereby denies) an earlier waiter under the same id. Entries whose waiters have stopped
  // waiting unanswered (the limit, a cancelled run) are cleared here, so they live until the next request.
  Receiver register_waiter(const std::string& id);
  // Removes the entry and delivers the answer; unknown id: nothing happens. An answer that arrives after its
  // waiter gave up is harmless: it only removes the stale entry.
  void answer(const std::string& id, bool approved);
  // True only when `true` arrives within `limit`; false, a dropped sender (replaced), or the limit give false.
  // An entry whose wait ran out stays registered until answered, replaced or cleared by the next registration.
  static awaitable<bool> wait(Receiver receiver, std::chrono::steady_clock::duration limit = kApprovalWait);
  // Entries in the map (for tests/diagnostics).
  std::size_t pending() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<detail::ApprovalSlot>> senders_;
};

}  // namespace pelmox
