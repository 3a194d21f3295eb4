/*
 * Applies the checks every request meets whichever protocol carried it, and wraps route dispatch
 * so that a handler that throws still produces a reply. check_head judges the head alone: the Host
 * test first, then the announced body length. The fixed refusal replies keep their status and text
 * in one place so both protocols answer alike.
 */
#include "server/request_gate.hpp"

#include <exception>

#include "utils/log.hpp"

namespace pelmox {

std::optional<HttpReply> RequestGate::check_head(const ServerRequest& head,
                                                 std::optional<std::uint64_t> content_length) const {
  if (check_host) {
    const std::string_view path = Router::target_path(head.target());
    bool exempt = false;
    // The path is compared as sent, with the query cut off, so only an exact match of a listed
    // path is spared.
    for (const auto& p : host_check_exempt) exempt = exempt || p == path;
    auto host = head.find(http::field::host);
    // A request with no Host header at all passes; only a Host that is present and not loopback is
    // refused.
    if (!exempt && host != head.end() && !is_loopback_host(host->value()))
      return text_reply(http::status::misdirected_request, "unexpected Host header");
  }
  // Only an announced length is judged here; a body sent without a length header is not checked by
  // this function.
  if (content_length && *content_length > body_limit) return body_too_long_reply();
  return std::nullopt;
}

HttpReply body_too_long_reply() {
  return text_reply(http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
}

HttpReply malformed_request_reply() {
  return empty_reply(http::status::bad_request);
}

HttpReply header_too_large_reply() {
  return empty_reply(http::status::request_header_fields_too_large);
}

awaitable<HttpReply> answer_request(const Router& router, const ServerRequest& request, std::string client_address) {
  try {
    auto dispatching = router.dispatch(request, std::move(client_address));
    // The dispatch is both created and awaited inside the try, so a throw from matching or from
    // the handler's body lands in the catch.
    co_return co_await std::move(dispatching);
  } catch (const std::exception& e) {
    logger("server").error("request handler failed: {}", e.what());
  }
  // Reached only after the catch has logged the exception.
  co_return text_reply(http::status::internal_server_error, "internal error");
}

}  // namespace pelmox
