// GET and POST /wechat/callback: the HTTP side of the WeChat Work channel (the channel itself is in
// src/wechat_work). Never gated by the login: the platform signs what it sends.

#include <fmt/format.h>

#include "server/routes.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "wechat_work/callback.hpp"
#include "wechat_work/channel.hpp"

namespace pelmox {
namespace {

HttpReply to_reply(CallbackAnswer a) { return text_reply(static_cast<http::status>(a.status), std::move(a.body)); }

// The channel's run: a task of the service, not of the connection that delivered the message.
void start_channel_run(const std::shared_ptr<AppState>& state, asio::any_io_executor ex, ChannelRequest request) {
  auto run = process_message(state->host, state->wechat_work, std::move(request.user_id),
                             std::move(request.content));
  asio::co_spawn(std::move(ex), std::move(run), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      logger("wechat_work").error("WeChat message run failed: {}", x.what());
    } catch (...) {
      logger("wechat_work").error("WeChat message run failed");
    }
  });
}

}  // namespace

void add_wechat_routes(Router& router, std::shared_ptr<AppState> state) {
  router.add(http::verb::get, "/wechat/callback", [state](RequestContext& ctx) -> awaitable<HttpReply> {
    auto query = parse_callback_query(ctx.query.items());
    if (!query) co_return text_reply(http::status::bad_request, query.error().message);
    co_return to_reply(verify_url(state->wechat_work.get(), *query));
  });
  auto recent = std::make_shared<RecentMessageIds>();
  router.add(http::verb::post, "/wechat/callback", [state, recent](RequestContext& ctx) -> awaitable<HttpReply> {
    auto query = parse_callback_query(ctx.query.items());
    if (!query) co_return text_reply(http::status::bad_request, query.error().message);
    const std::string& body = ctx.request.body();
    if (!is_valid_utf8(body)) co_return text_reply(http::status::bad_request, "Request body didn't contain valid UTF-8");
    std::optional<ChannelRequest> run;
    CallbackAnswer answer = receive_message(state->wechat_work.get(), *query, body, *recent, run);
    if (run) {
      auto ex = co_await asio::this_coro::executor;
      start_channel_run(state, std::move(ex), std::move(*run));
    }
    co_return to_reply(std::move(answer));
  });
}

}  // namespace pelmox
