/*
 * Relays the knowledge-base explorer's operations to the client currently held in the application
 * state and wraps each answer as an HTTP reply. The route handler takes the operation from the
 * first path parameter and validates its query parameters before any call. A failed call becomes a
 * 502, and a success becomes a 200 carrying the JSON unchanged.
 */
#include "server/kb_api.hpp"

#include <charconv>

#include "server/routes.hpp"

namespace pelmox {
namespace {

using nlohmann::json;

constexpr std::uint64_t kDefaultTopK = 8;

// A decimal integer of the whole text, or none.
template <class T>
std::optional<T> whole_number(std::string_view text) {
  T v{};
  // from_chars accepts no leading "+" or whitespace and, for an unsigned type, no "-"; overflow
  // and trailing text such as "12abc" both give none.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

awaitable<HttpReply> knowledge_base(std::shared_ptr<AppState> state, RequestContext& ctx) {
  if (auto refused = token_gate(*state, ctx)) co_return std::move(*refused);
  // A copy of the client in passing: a request in flight keeps the client it started with.
  ToviraClientPtr client = state->kb ? state->kb->current() : nullptr;
  if (!client) co_return text_reply(http::status::bad_request, "tovira 未配置");

  const std::string op = ctx.params.empty() ? std::string() : ctx.params.front();
  // A placeholder; each branch either assigns the call's result or returns before the check below.
  Result<json> answer = Error("");
  if (op == "tree") {
    auto calling = client->categories();
    answer = co_await std::move(calling);
  } else if (op == "stats" || op == "domains") {
    auto calling = client->get("/api/v1/" + op, "");
    answer = co_await std::move(calling);
  } else if (op == "doc") {
    auto id = ctx.query.get("id");
    if (!id) co_return text_reply(http::status::bad_request, "missing id");
    auto calling = client->get("/api/v1/documents/" + *id, "");
    answer = co_await std::move(calling);
  } else if (op == "docs") {
    std::optional<std::int64_t> numbers[2];
    const char* names[2] = {"limit", "offset"};
    for (int i = 0; i < 2; ++i) {
      auto given = ctx.query.get(names[i]);
      if (!given) continue;
      numbers[i] = whole_number<std::int64_t>(*given);
      // The parse is signed, so "-1" is accepted and forwarded, while "ten" returns 400 "invalid
      // limit: ten".
      if (!numbers[i])
        co_return text_reply(http::status::bad_request, std::string("invalid ") + names[i] + ": " + *given);
    }
    auto calling = client->get("/api/v1/documents",
                               document_list_query(ctx.query.get("category_id"), ctx.query.get("domain_id"),
                                                   ctx.query.get("q"), numbers[0], numbers[1]));
    answer = co_await std::move(calling);
  } else if (op == "search") {
    auto q = ctx.query.get("q");
    if (!q) co_return text_reply(http::status::bad_request, "missing q");
    auto calling = client->search_json(*q, explorer_top_k(ctx.query.get("top_k")));
    answer = co_await std::move(calling);
  } else {
    co_return text_reply(http::status::not_found, "unknown kb endpoint: " + op);
  }
  if (!answer) co_return text_reply(http::status::bad_gateway, "tovira: " + answer.error().message);
  co_return json_reply(http::status::ok, *answer);
}

}  // namespace

std::uint64_t explorer_top_k(const std::optional<std::string>& given) {
  std::uint64_t k = kDefaultTopK;
  if (given)
    if (auto n = whole_number<std::uint64_t>(*given)) k = *n;
  // For example, "0" gives 1, "abc" or "-3" gives 8, and "1000" is cut down to
  // ToviraClient::kSearchMaxTopK.
  return k == 0 ? 1 : std::min<std::uint64_t>(k, ToviraClient::kSearchMaxTopK);
}

void add_kb_routes(Router& router, std::shared_ptr<AppState> state) {
  // The lambda holds a shared_ptr to the state, which keeps it alive for every request the route
  // serves.
  router.add(http::verb::get, "/api/kb/:path", [state](RequestContext& ctx) { return knowledge_base(state, ctx); });
}

}  // namespace pelmox
