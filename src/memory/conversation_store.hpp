#pragma once
// The conversations an agent works on, with the lock that guards them and the place their changes go: the task
// file for the main agent, nowhere for a sub-agent whose conversations live in memory only. The agent never
// knows which: it reports changes and, where a caller must see them on disk, waits until they are written.
//
// Thread-safety: every access to the tasks goes through `with`, which holds the store lock for that one
// operation; the lock is never held across a wait. written() may be awaited from any coroutine, flush() called
// from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "memory/store_writer.hpp"
#include "memory/task_store.hpp"
#include "runtime/runtime.hpp"

namespace pelmox {

class ConversationStore : public std::enable_shared_from_this<ConversationStore> {
 public:
  // Empty at start; nothing is ever written.
  static std::shared_ptr<ConversationStore> in_memory();
  // The task file at `path`, loaded now (a missing file gives an empty store; an unreadable or corrupt one is
  // moved aside to "<path>.bak-<seconds>"); every change is written back to it by one writer on the blocking
  // pool, as soon as the write before it has ended.
  static std::shared_ptr<ConversationStore> open_file(std::string path);

  ConversationStore(const ConversationStore&) = delete;
  ConversationStore& operator=(const ConversationStore&) = delete;

  // Runs `op(TaskStore&)` under the store lock and returns what it returns. `op` must not wait.
  template <class Op>
  decltype(auto) with(Op&& op) {
    std::lock_guard lock(mu_);
    return std::forward<Op>(op)(store_);
  }

  bool persistent() const { return persistent_; }

  // Resolves once every change made before the call is in the file (at once for a store in memory).
  awaitable<void> written();
  // Writes what is pending now and returns when it is on disk; for the last moments of the process. Not to be
  // called inside `with`.
  void flush();

  // Writes of the task file ended so far (0 for a store in memory).
  std::uint64_t writes() const { return writer_ ? writer_->writes() : 0; }

 private:
  ConversationStore(std::string path, bool persistent);

  std::mutex mu_;
  TaskStore store_;
  bool persistent_;
  std::unique_ptr<StoreWriter> writer_;  // only for the task file
};

using ConversationStorePtr = std::shared_ptr<ConversationStore>;

}  // namespace pelmox
