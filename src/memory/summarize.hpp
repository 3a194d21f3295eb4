#pragma once
// Asks a model for a digest of older turns of a conversation, so the context manager can replace them by one
// message instead of dropping them.

#include <string>
#include <vector>

#include "llm/model_client.hpp"

namespace pelmox {

// The digest ("【历史对话摘要】…", or "【历史摘要】…" from reasoning when the reply has no text), or
// "summarize chat failed: {}" / "summarize chat returned empty digest".
awaitable<Result<std::string>> summarize(ModelClientPtr client, std::vector<Message> messages);

}  // namespace pelmox
