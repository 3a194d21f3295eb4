#pragma once
// The knowledge pre-search of the event run: before the model is asked, the knowledge base is searched with
// the request text and what it finds goes into the conversation as a system message marked as optional
// reference material. A service that fails twice costs the run one `retry` event and a pause, never the run.
//
// Thread-safety: pure functions and one coroutine that uses only what it is given.

#include <optional>
#include <string>

#include "agent/events.hpp"
#include "runtime/runtime.hpp"
#include "tovira/tovira_client.hpp"

namespace pelmox {

inline constexpr std::uint64_t kPreSearchTopK = 5;
inline constexpr std::uint64_t kPreSearchAttempts = 2;
inline constexpr std::chrono::milliseconds kPreSearchPause{600};

// The text added to the conversation for one search answer: its `context` exactly as received when that is not
// blank; else, when there are hits, the header line and one line per hit
// "【n】title-or-path：content（score with two decimals） [分类: A/B]\n"; else "".
std::string knowledge_block(const KbSearchResp& response);

// Searches `kb` (none, or an empty base address: nothing happens) for `query` with top_k 5, up to two
// attempts: a failed first one is logged as a warning, reported through `sink` as `retry` (stage "tovira",
// attempt 1, max 2, the error) and followed by a 600 ms pause; a failed second one is logged and ends the
// search without knowledge. The knowledge block when it is not blank, else none.
awaitable<std::optional<std::string>> pre_search(ToviraClientPtr kb, std::string query, EventSink sink);

}  // namespace pelmox
