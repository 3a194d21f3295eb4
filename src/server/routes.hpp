#pragma once
// The web service's route table over its shared state: the client's pages and scripts, build information, login
// and its status, the WebSocket admission, skills, generated files and the knowledge-base endpoints.
//
// Thread-safety: the router is built once; its handlers share the state as AppState describes.

#include <memory>
#include <optional>

#include "server/app_state.hpp"
#include "server/assets.hpp"
#include "server/router.hpp"

namespace pelmox {

// Every route of the service. `assets` says where the client files come from (the program image and web/).
std::shared_ptr<Router> build_router(std::shared_ptr<AppState> state, std::shared_ptr<const AssetSource> assets);

// The token gate of /ws, /api/files and /api/kb: none when the request may proceed, else the 401 "unauthorized"
// reply. The token is the query parameter `token`.
std::optional<HttpReply> token_gate(const AppState& state, const RequestContext& ctx);

// The refusal of a WebSocket handshake that is not one, or none when it is well-formed: 405 for a method other
// than GET, 400 for a missing or wrong Connection, Upgrade, Sec-WebSocket-Version or Sec-WebSocket-Key header.
std::optional<HttpReply> malformed_upgrade(const ServerRequest& request);

// Content routes: GET /api/skills and /api/files (files_api.cpp); /api/kb/:path is add_kb_routes (kb_api.hpp).
void add_content_routes(Router& router, std::shared_ptr<AppState> state);

// GET and POST /wechat/callback (wechat_routes.cpp): 404 "WeChat Work not configured" while the state holds no
// channel client.
void add_wechat_routes(Router& router, std::shared_ptr<AppState> state);

}  // namespace pelmox
