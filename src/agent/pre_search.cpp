/*
 * Builds the knowledge text placed before a model call and fetches it with a bounded retry.
 * pre_search asks the client for hits and passes a successful answer to knowledge_block. On
 * failure it logs, reports a retry event through the sink and waits kPreSearchPause before the
 * next attempt.
 */
#include "agent/pre_search.hpp"

#include <fmt/format.h>

#include "utils/log.hpp"
#include "utils/redact.hpp"
#include "utils/text.hpp"

namespace pelmox {

std::string knowledge_block(const KbSearchResp& response) {
  // A non-blank context wins even when hits exist; a blank one falls through to the hits.
  if (response.context && !is_blank(*response.context)) return *response.context;
  if (response.hits.empty()) return {};
  std::string out = "[知识库检索结果，仅在与问题相关时参考，不要编造其中没有的信息]\n";
  for (std::size_t i = 0; i < response.hits.size(); ++i) {
    const KbHit& h = response.hits[i];
    std::string category;
    // Joins the path with "/", so {"X","Y"} gives "X/Y".
    for (const auto& part : h.category_path) category += (category.empty() ? "" : "/") + part;
    if (!h.category_path.empty()) category = " [分类: " + category + "]";
    // An empty title falls back to the path; the score is printed with two decimals.
    out += fmt::format("【{}】{}：{}（{:.2f}）{}\n", i + 1, h.doc_title.empty() ? h.doc_path : h.doc_title,
                       h.chunk_content, h.score, category);
  }
  return out;
}

awaitable<std::optional<std::string>> pre_search(ToviraClientPtr kb, std::string query, EventSink sink) {
  if (!kb || kb->base_url().empty()) co_return std::nullopt;
  auto& log = logger("agent");
  for (std::uint64_t attempt = 1; attempt <= kPreSearchAttempts; ++attempt) {
    auto searching = kb->search(query, kPreSearchTopK);
    auto found = co_await std::move(searching);
    if (found) {
      std::string block = knowledge_block(*found);
      // A blank block, such as one from an answer with no hits, adds nothing to the conversation.
      if (is_blank(block)) co_return std::nullopt;
      co_return block;
    }
    log.warn("tovira search failed ({}/{}): {}", attempt, kPreSearchAttempts, escape_control(found.error().message));
    // The last failure ends the loop without a retry event or a pause.
    if (attempt == kPreSearchAttempts) break;
    if (sink) sink(ev::Retry{"tovira", attempt, kPreSearchAttempts, found.error().message});
    asio::steady_timer pause(co_await asio::this_coro::executor);
    pause.expires_after(kPreSearchPause);
    co_await pause.async_wait(use_awaitable);
  }
  co_return std::nullopt;
}

}  // namespace pelmox
