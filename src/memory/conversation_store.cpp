/*
 * Builds the two kinds of conversation store: one in memory with no writer, and one bound to a
 * task file. The file store's StoreWriter captures the state under the store lock and writes it
 * atomically on the blocking pool, and the task store's change listener tells it of each change.
 */
#include "memory/conversation_store.hpp"

#include "utils/atomic_file.hpp"
#include "utils/log.hpp"

namespace pelmox {

ConversationStore::ConversationStore(std::string path, bool persistent)
    : store_(std::move(path)), persistent_(persistent) {}

std::shared_ptr<ConversationStore> ConversationStore::in_memory() {
  return std::shared_ptr<ConversationStore>(new ConversationStore("", false));
}

std::shared_ptr<ConversationStore> ConversationStore::open_file(std::string path) {
  auto store = std::shared_ptr<ConversationStore>(new ConversationStore(path, true));
  ConversationStore* self = store.get();
  // Reads the count and the image under the same lock the changes take, so the generation a write
  // reports is the one of the state it carries.
  auto capture = [self](std::uint64_t& generation) {
    std::lock_guard lock(self->mu_);
    generation = self->writer_->generation();
    return self->store_.image();
  };
  auto sink = [path](const TaskFileImage& image, const std::atomic<bool>& abandon) {
    Status st = write_file_atomic(path, image.pieces(), &abandon);
    // A failure after flush() has asked the running write to give up is expected, so it is not
    // logged.
    if (!st && !abandon.load()) logger("memory").warn("persist task state failed: {}", st.error().message);
    return st;
  };
  // The job holds the store, so a write in progress or pending always has a store to take its state from.
  auto launch = [self](std::function<void()> job) {
    asio::post(blocking_pool(), [owner = self->shared_from_this(), job = std::move(job)] { job(); });
  };
  store->writer_ = std::make_unique<StoreWriter>(std::move(capture), std::move(sink), std::move(launch));
  // Loading and setting the listener both happen under the store lock, which the listener's call
  // to changed() expects its caller to hold.
  store->with([self](TaskStore& s) {
    s.load();
    s.set_change_listener([self] { self->writer_->changed(); });
  });
  return store;
}

awaitable<void> ConversationStore::written() {
  // A store in memory has no writer, so there is nothing to wait for and this returns at once.
  if (writer_) co_await writer_->written();
}

void ConversationStore::flush() {
  if (writer_) writer_->flush();
}

}  // namespace pelmox
