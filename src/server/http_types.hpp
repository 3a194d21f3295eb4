#pragma once
// What the web service's handlers see of a request and give back: the parsed request, its decoded query and path
// parameters, and a reply that is either built for this request or points at bytes in the program image (the
// embedded web client), so serving an asset copies nothing. A reply may instead ask for a WebSocket upgrade.
//
// Thread-safety: plain values, owned by one connection at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>
#include <nlohmann/json.hpp>

#include "runtime/runtime.hpp"
#include "utils/result.hpp"

namespace pelmox {

namespace beast = boost::beast;
namespace http = boost::beast::http;

using ServerRequest = http::request<http::string_body>;
using WsStream = beast::websocket::stream<beast::tcp_stream>;
// Takes over an upgraded connection for as long as it lives. The stream's executor is the connection's own
// strand, so tasks that the handler starts on it (a reader and a writer) never touch the stream at once.
using WsHandler = std::function<awaitable<void>(WsStream)>;

// The request bodies the service reads whole (login, the WeChat Work callback) are bounded by this.
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

// Query parameters decoded as an HTML form encodes them ("+" is a space, %XX escapes; bytes that are not UTF-8
// become U+FFFD), in their order. A key given twice means its last value.
class QueryParams {
 public:
  QueryParams() = default;
  static QueryParams parse(std::string_view query);
  std::optional<std::string> get(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// %XX escapes decoded (no "+" rule: that belongs to forms); bytes that are not UTF-8 become U+FFFD.
std::string percent_decode(std::string_view text);

struct RequestContext {
  const ServerRequest& request;
  std::string_view path;           // the target's path, as sent
  QueryParams query;
  std::vector<std::string> params;  // the ":name" segments of the matched route, decoded, in order
  std::string client_address;       // the peer's IP address as text; empty when not known (tests)
};

// A body sent in pieces as it is produced (a file streamed from disk), so that no reply has to sit in memory
// whole. The head announces `length()`; the pieces must add up to exactly that, and an error or an empty piece
// before then ends the connection (the client sees a short body, never a padded or a wrong one).
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::uint64_t length() const = 0;
  // The next piece, at most `max` bytes.
  virtual awaitable<Result<std::string>> next(std::size_t max) = 0;
};

struct HttpReply {
  http::status status = http::status::ok;
  http::fields headers;
  std::string body;
  // Bytes that outlive every connection (the program image); sent instead of `body` when set.
  std::optional<std::string_view> static_body;
  // Sent instead of `body` when set.
  std::shared_ptr<BodySource> streamed_body;
  // Set by the WebSocket route once admission has passed: the connection upgrades and hands the stream over.
  WsHandler upgrade;

  std::string_view payload() const { return static_body ? *static_body : std::string_view(body); }
};

// Plain text, "text/plain; charset=utf-8".
HttpReply text_reply(http::status status, std::string text);
// A JSON value written compactly, "application/json".
HttpReply json_reply(http::status status, const nlohmann::json& value);
// No body and no content type (the route table's 404 and 405).
HttpReply empty_reply(http::status status);

// The JSON body of a request whose handler needs one, or the reply that refuses it before the handler runs:
// 415 without `Content-Type: application/json` (parameters such as a charset allowed, "application/*+json"
// too), 400 when the body is not JSON. Whether the value has the expected shape (422) is the handler's check.
std::variant<nlohmann::json, HttpReply> json_body(const ServerRequest& request);
// The 422 reply for a JSON body that does not fit the expected shape.
HttpReply unfit_json_reply(std::string_view problem);

// A `Host` value that names this machine's loopback interface: "localhost" (any letter case), an IPv4 address in
// 127.0.0.0/8 or the IPv6 address [::1] (also as ::ffff:127.x.y.z), each with or without a port. A service
// bound to loopback refuses other names: a page whose own host name was re-pointed at 127.0.0.1 (DNS rebinding)
// still sends its own name.
bool is_loopback_host(std::string_view host);

// One of the comma-separated tokens of a header value equals `token` (given in lower case), letter case ignored.
bool header_has_token(std::string_view value, std::string_view token);

// The request's `Origin` is absent, equals this service's own origin ("http://" or "https://" and the request's
// `Host`), or is one of `allowed` (letter case and a trailing "/" do not matter). Browsers send Origin on every
// WebSocket handshake and cross-site POST, so this is what keeps another site's page from driving the agent.
bool origin_allowed(const ServerRequest& request, const std::vector<std::string>& allowed);

}  // namespace pelmox
