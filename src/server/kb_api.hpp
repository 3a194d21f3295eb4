#pragma once
// GET /api/kb/:path: the workbench's knowledge-base explorer, relayed to the Tovira service through the
// knowledge-base slot, so the browser never needs the service's address or key.
//
//   tree      the category tree            stats    /api/v1/stats         domains  /api/v1/domains
//   doc       /api/v1/documents/<id>       (id required: 400 "missing id")
//   docs      /api/v1/documents?category_id&domain_id&q&limit&offset (all optional)
//   search    POST /api/v1/search          (q required: 400 "missing q"; top_k absent or not a number: 8,
//                                           then 1..50)
//
// Behind the token gate (401). An empty slot answers 400 "tovira 未配置" whatever the operation; an unknown one
// 404 "unknown kb endpoint: <name>"; a failed call 502 "tovira: <error>"; success 200 with the service's JSON.
// The slot is only looked at, never waited on, and the agent lock is not taken: browsing works during a run
// and while a change of address waits for running tool calls.
//
// Thread-safety: the handler runs concurrently with itself and with everything else.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "server/app_state.hpp"
#include "server/router.hpp"

namespace pelmox {

void add_kb_routes(Router& router, std::shared_ptr<AppState> state);

// The search `top_k` of the explorer: a decimal number, else 8; then 0 as 1 and above 50 as 50.
std::uint64_t explorer_top_k(const std::optional<std::string>& given);

}  // namespace pelmox
