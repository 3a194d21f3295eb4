#include "memory/conversation_store.hpp"

namespace pelmox {

ConversationStore::ConversationStore(std::string path, bool persistent)
    : store_(std::move(path)), persistent_(persistent) {}

std::shared_ptr<ConversationStore> ConversationStore::in_memory() {
  return std::shared_ptr<ConversationStore>(new ConversationStore("", false));
}

std::shared_ptr<ConversationStore> ConversationStore::open_file(std::string path) {
  auto store = std::shared_ptr<ConversationStore>(new ConversationStore(std::move(path), true));
  store->with([](TaskStore& s) { s.load(); });
  return store;
}

awaitable<void> ConversationStore::written() { co_return; }

void ConversationStore::flush() {}

}  // namespace pelmox
