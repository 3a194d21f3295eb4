/*
 * Assembles the service's router and holds the handlers for login and for the WebSocket handshake,
 * along with the token and upgrade checks shared with other route files. Each handler captures the
 * shared AppState by shared_ptr, so the state lives as long as any route holding it. Each handler
 * returns the first refusal it meets as a finished reply.
 */
#include "server/routes.hpp"

#include "server/kb_api.hpp"
#include "utils/text.hpp"

namespace pelmox {
namespace {

std::string_view header(const ServerRequest& r, http::field f) {
  auto it = r.find(f);
  // An absent header reads as empty, so the upgrade checks below fail on it with their own
  // message.
  return it == r.end() ? std::string_view() : std::string_view(it->value());
}

HttpReply origin_refused() { return text_reply(http::status::forbidden, "origin not allowed"); }

awaitable<HttpReply> login(std::shared_ptr<AppState> state, RequestContext& ctx) {
  if (!origin_allowed(ctx.request, state->allowed_origins)) co_return origin_refused();
  auto body = json_body(ctx.request);
  // json_body yields either the parsed JSON or a ready refusal reply, and that refusal is returned
  // unchanged.
  if (auto* refused = std::get_if<HttpReply>(&body)) co_return std::move(*refused);
  auto request = decode_login_request(std::get<nlohmann::json>(body));
  if (!request) co_return unfit_json_reply(request.error().message);
  auto attempting = state->auth->attempt(std::move(*request), state->env, ctx.client_address);
  auto outcome = co_await std::move(attempting);
  // An error from the attempt becomes a 500 with its message; a busy outcome (429) is told apart
  // from wrong credentials (401), and both of those bodies carry only ok: false.
  if (!outcome) co_return text_reply(http::status::internal_server_error, outcome.error().message);
  if (outcome->busy) co_return json_reply(http::status::too_many_requests, nlohmann::json{{"ok", false}});
  if (!outcome->grant) co_return json_reply(http::status::unauthorized, nlohmann::json{{"ok", false}});
  const LoginGrant& grant = *outcome->grant;
  nlohmann::json user{{"id", grant.user.id}, {"name", grant.user.name}, {"initials", grant.user.initials}};
  co_return json_reply(http::status::ok, nlohmann::json{{"ok", true}, {"token", grant.token}, {"user", user}});
}

awaitable<HttpReply> websocket(std::shared_ptr<AppState> state, RequestContext& ctx) {
  // The handshake's shape is checked before the origin and the token, so a malformed upgrade gets
  // its 400 or 405 even from a refused origin.
  if (auto bad = malformed_upgrade(ctx.request)) co_return std::move(*bad);
  if (!origin_allowed(ctx.request, state->allowed_origins)) co_return origin_refused();
  if (auto refused = token_gate(*state, ctx)) co_return std::move(*refused);
  HttpReply r;
  r.status = http::status::switching_protocols;
  r.upgrade = state->ws_handler;
  co_return r;
}

}  // namespace

std::optional<HttpReply> token_gate(const AppState& state, const RequestContext& ctx) {
  // A missing token is passed on as empty text, and a state without auth refuses every request.
  const std::string token = ctx.query.get("token").value_or("");
  if (state.auth && state.auth->admits(token)) return std::nullopt;
  return text_reply(http::status::unauthorized, "unauthorized");
}

std::optional<HttpReply> malformed_upgrade(const ServerRequest& r) {
  if (r.method() != http::verb::get) return text_reply(http::status::method_not_allowed, "Request method must be `GET`");
  // Connection may list several tokens, so it is searched for upgrade; Upgrade itself is compared
  // after trimming, without regard to case.
  if (!header_has_token(header(r, http::field::connection), "upgrade"))
    return text_reply(http::status::bad_request, "Connection header did not include 'upgrade'");
  if (ascii_lower(trim(header(r, http::field::upgrade))) != "websocket")
    return text_reply(http::status::bad_request, "`Upgrade` header did not include 'websocket'");
  if (trim(header(r, http::field::sec_websocket_version)) != "13")
    return text_reply(http::status::bad_request, "`Sec-WebSocket-Version` header did not include '13'");
  if (r.find(http::field::sec_websocket_key) == r.end())
    return text_reply(http::status::bad_request, "`Sec-WebSocket-Key` header missing");
  return std::nullopt;
}

std::shared_ptr<Router> build_router(std::shared_ptr<AppState> state, std::shared_ptr<const AssetSource> assets) {
  auto router = std::make_shared<Router>();
  for (const AssetInfo& a : web_assets()) {
    // The lambda holds its own copy of the asset entry and a share of the asset source, so both
    // outlive this loop.
    router->add(http::verb::get, a.route, [assets, a](RequestContext&) {
      return serve_asset(*assets, std::string(a.name), std::string(a.content_type));
    });
  }
  router->add(http::verb::get, "/api/build", [](RequestContext&) -> awaitable<HttpReply> {
    co_return json_reply(http::status::ok, build_info());
  });
  router->add(http::verb::get, "/api/auth-status", [state](RequestContext&) -> awaitable<HttpReply> {
    co_return json_reply(http::status::ok, nlohmann::json{{"required", state->auth->login_required()}});
  });
  router->add(http::verb::post, "/api/login", [state](RequestContext& ctx) { return login(state, ctx); });
  // /ws exists only when a WebSocket handler was supplied; without one, that path answers the
  // table's 404.
  if (state->ws_handler)
    router->add(http::verb::get, "/ws", [state](RequestContext& ctx) { return websocket(state, ctx); });
  add_content_routes(*router, state);
  add_wechat_routes(*router, state);
  add_kb_routes(*router, state);
  return router;
}

}  // namespace pelmox
