/*
 * Builds replies and vets requests for the HTTP handlers. The reply helpers set the status,
 * content type and body, and json_body returns either the parsed value or the 415 or 400 reply
 * that refuses it. The Host and Origin checks split header text by hand, compare trimmed
 * lower-case strings, and leave address parsing to Boost.Asio.
 */
#include "server/http_types.hpp"

#include <boost/asio/ip/address.hpp>

#include "utils/text.hpp"

namespace pelmox {
namespace {

constexpr const char* kTextPlain = "text/plain; charset=utf-8";

// "application/json" or "application/<anything>+json", any letter case, parameters after ";" allowed.
bool is_json_content_type(std::string_view value) {
  std::string mime = ascii_lower(trim(value.substr(0, value.find(';'))));
  if (mime == "application/json") return true;
  // "application/" has twelve characters and "+json" five, making 17, so the size test demands a
  // subtype name between them: "application/+json" is refused and "application/ld+json" passes.
  return mime.starts_with("application/") && mime.ends_with("+json") && mime.size() > 17;
}

bool digits_only(std::string_view s) {
  // One to five ASCII digits, the form of a port; empty text, a sixth digit or a sign fails.
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_loopback_address(std::string_view text, bool v6) {
  boost::system::error_code ec;
  if (v6) {
    auto a = asio::ip::make_address_v6(std::string(text), ec);
    if (ec) return false;
    return a.is_loopback() || (a.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, a).is_loopback());
  }
  auto a = asio::ip::make_address_v4(std::string(text), ec);
  return !ec && a.is_loopback();
}

std::string normal_origin(std::string_view origin) {
  std::string o = ascii_lower(trim(origin));
  while (o.ends_with('/')) o.pop_back();
  return o;
}

}  // namespace

HttpReply text_reply(http::status status, std::string text) {
  HttpReply r;
  r.status = status;
  r.headers.set(http::field::content_type, kTextPlain);
  r.body = std::move(text);
  return r;
}

HttpReply json_reply(http::status status, const nlohmann::json& value) {
  HttpReply r;
  r.status = status;
  r.headers.set(http::field::content_type, "application/json");
  // Compact output; invalid UTF-8 in a string becomes U+FFFD instead of making dump throw.
  r.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

HttpReply empty_reply(http::status status) {
  HttpReply r;
  r.status = status;
  return r;
}

std::variant<nlohmann::json, HttpReply> json_body(const ServerRequest& request) {
  auto type = request.find(http::field::content_type);
  if (type == request.end() || !is_json_content_type(type->value()))
    return text_reply(http::status::unsupported_media_type,
                      "Expected request with `Content-Type: application/json`");
  try {
    // Any parse error, an empty body included, becomes a 400 that carries the parser's message.
    return nlohmann::json::parse(request.body());
  } catch (const nlohmann::json::exception& e) {
    return text_reply(http::status::bad_request, std::string("Failed to parse the request body as JSON: ") + e.what());
  }
}

HttpReply unfit_json_reply(std::string_view problem) {
  return text_reply(http::status::unprocessable_entity,
                    "Failed to deserialize the JSON body into the target type: " + std::string(problem));
}

bool is_loopback_host(std::string_view host) {
  // A bracketed IPv6 literal may be followed only by ":" and digits: "[::1]:8080" passes and
  // "[::1]x" is refused.
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.starts_with(':') && digits_only(rest.substr(1)))) return false;
    return is_loopback_address(host.substr(1, close - 1), true);
  }
  auto colon = host.find(':');
  // The first colon splits off the port, so unbracketed IPv6 text such as "::1" leaves ":1", fails
  // the digits check and is refused.
  if (colon != std::string_view::npos) {
    if (!digits_only(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  if (ascii_lower(host) == "localhost") return true;
  return is_loopback_address(host, false);
}

bool header_has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    // Each comma-separated piece is trimmed and lowered before the comparison, so "keep-alive,
    // Upgrade" matches "upgrade"; the token itself is not lowered.
    if (ascii_lower(trim(value.substr(0, comma))) == token) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool origin_allowed(const ServerRequest& request, const std::vector<std::string>& allowed) {
  auto origin = request.find(http::field::origin);
  if (origin == request.end()) return true;
  const std::string given = normal_origin(origin->value());
  auto host = request.find(http::field::host);
  if (host != request.end() && !host->value().empty()) {
    // https too: behind a TLS-terminating proxy that forwards Host, the page's origin is https://<Host>.
    const std::string h = ascii_lower(trim(host->value()));
    if (given == "http://" + h || given == "https://" + h) return true;
  }
  for (const auto& a : allowed)
    if (given == normal_origin(a)) return true;
  return false;
}

}  // namespace pelmox
