#pragma once
// The knowledge-base client slot: the one place that says which Tovira service the process talks to now. It
// holds a client or nothing; the web service replaces it when the user changes the address, and everyone who
// needs the knowledge base takes the client from it when they need it, so a change applies to the next call.
//
// Two ways to read it:
//  - lease(): a read lock held as long as the Lease lives. The knowledge-base tools hold one for their whole
//    call, so a replacement waits until calls already using the old client have finished with it.
//  - current(): a copy of the client taken in passing, for callers that must never wait for a replacement (the
//    browsing endpoints, the status report). The copy stays usable after a replacement: clients never change.
// replace() takes the write lock: it waits for the leases taken before it; leases asked for after it wait for
// it (so a stream of tool calls cannot hold a replacement off for ever).
//
// Thread-safety: every member may be used from any coroutine on any thread. The slot must outlive its leases.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "runtime/runtime.hpp"
#include "tovira/tovira_client.hpp"

namespace pelmox {

class KbSlot {
 public:
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    // The client the slot held when the lease was granted; none: not configured.
    const ToviraClientPtr& client() const { return client_; }
    void release();

   private:
    friend class KbSlot;
    Lease(KbSlot* slot, ToviraClientPtr client) : slot_(slot), client_(std::move(client)) {}
    KbSlot* slot_ = nullptr;
    ToviraClientPtr client_;
  };

  // `api_key`: the key of the clients configure() makes (the configured [tovira].api_key).
  explicit KbSlot(std::string api_key = {}, ToviraClientPtr initial = nullptr);
  KbSlot(const KbSlot&) = delete;
  KbSlot& operator=(const KbSlot&) = delete;

  // A client for `base_api` with the slot's key; none when the address is blank.
  ToviraClientPtr make_client(std::string_view base_api) const { return make_tovira_client(base_api, api_key_); }

  // Waits for the read lock. A cancelled wait throws asio::error::operation_aborted and holds nothing.
  awaitable<Lease> lease();
  // The client now, without waiting.
  ToviraClientPtr current() const;
  // The base address of the client now; "" when there is none.
  std::string base_url() const;
  // Waits until no lease is held, then puts `client` (or nothing) in the slot.
  awaitable<void> replace(ToviraClientPtr client);

  // For tests: leases held and callers waiting.
  std::size_t readers() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex, bool w) : ready(std::move(ex), 1), writer(w) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> ready;
    bool writer;
    std::list<std::shared_ptr<Waiter>>::iterator place;  // in queue_ until granted; under mu_
    bool granted = false;                                 // under mu_
  };

  awaitable<void> acquire(bool writer);
  void release_read();
  void release_write();
  void grant_locked(std::vector<std::shared_ptr<Waiter>>& woken);  // under mu_
  void leave(const std::shared_ptr<Waiter>& waiter);

  const std::string api_key_;
  mutable std::mutex mu_;
  ToviraClientPtr client_;   // under mu_
  std::size_t readers_ = 0;  // under mu_
  bool writer_ = false;      // under mu_
  std::list<std::shared_ptr<Waiter>> queue_;
};

using KbSlotPtr = std::shared_ptr<KbSlot>;

}  // namespace pelmox
