/*
 * Turns a request target into a handler call. The target is split into path and query, the path is
 * matched segment by segment against the patterns in registration order, and the matching route's
 * method list picks the handler. A single decoding helper serves both query pairs and route
 * parameters, with '+' read as a space only in queries. The query is parsed only after a handler
 * is found, so 404 and 405 replies skip parsing it.
 */
#include "server/router.hpp"

#include "utils/text.hpp"

namespace pelmox {
namespace {

std::vector<std::string> split_pattern(std::string_view pattern) {
  std::vector<std::string> out;
  // Patterns split like paths: "/api/kb/:path" gives api, kb and :path, while "/" gives no
  // segments at all, which match only the root path.
  if (pattern.starts_with('/')) pattern.remove_prefix(1);
  if (pattern.empty()) return out;
  for (;;) {
    auto slash = pattern.find('/');
    out.emplace_back(pattern.substr(0, slash));
    if (slash == std::string_view::npos) break;
    pattern.remove_prefix(slash + 1);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A malformed escape ("%zz", a lone "%") stays as it was written, as form decoders do.
std::string decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // Decoded bytes that do not form UTF-8 are replaced, so "%FF" comes out as the replacement
  // character and never as a raw byte.
  return is_valid_utf8(out) ? out : lossy_utf8(out);
}

}  // namespace

std::string percent_decode(std::string_view text) { return decode(text, false); }

QueryParams QueryParams::parse(std::string_view query) {
  QueryParams q;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs from "&&" or a trailing '&' are dropped; a key with no '=' gets an empty value.
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    q.items_.emplace_back(decode(key, true), decode(value, true));
  }
  return q;
}

std::optional<std::string> QueryParams::get(std::string_view key) const {
  // Searching from the end makes the last of several repeated keys win: token=x&token=y gives y.
  for (auto it = items_.rbegin(); it != items_.rend(); ++it)
    if (it->first == key) return it->second;
  return std::nullopt;
}

std::string_view Router::target_path(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto authority = target.find("//") + 2;
    auto slash = target.find_first_of("/?", authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.starts_with('?')) return "/";
  }
  return target.substr(0, target.find('?'));
}

std::string_view Router::target_query(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

Router& Router::add(http::verb method, std::string_view pattern, Handler handler) {
  auto segments = split_pattern(pattern);
  for (auto& r : routes_) {
    // Routes are keyed by their split segments, so "/x" and "x" are the same pattern; a new method
    // on a known pattern is appended to that route.
    if (r.segments != segments) continue;
    for (auto& [m, h] : r.methods) {
      if (m == method) {
        h = std::move(handler);
        return *this;
      }
    }
    r.methods.emplace_back(method, std::move(handler));
    return *this;
  }
  routes_.push_back(Route{std::move(segments), {}});
  routes_.back().methods.emplace_back(method, std::move(handler));
  return *this;
}

const Router::Route* Router::match(std::string_view path, std::vector<std::string>& params) const {
  if (!path.starts_with('/')) return nullptr;
  path.remove_prefix(1);
  for (const auto& r : routes_) {
    params.clear();
    std::string_view rest = path;
    bool ok = true;
    if (r.segments.empty()) {
      ok = rest.empty();
    } else {
      for (std::size_t i = 0; i < r.segments.size() && ok; ++i) {
        const bool last = i + 1 == r.segments.size();
        auto slash = rest.find('/');
        // Every segment but the last must be followed by a slash and the last must not be, which
        // is why "/api/kb/a/b" fails against "/api/kb/:path" and "/api/build/" fails against
        // "/api/build".
        if (last ? slash != std::string_view::npos : slash == std::string_view::npos) {
          ok = false;
          break;
        }
        std::string_view seg = rest.substr(0, slash);
        rest = last ? std::string_view() : rest.substr(slash + 1);
        const std::string& want = r.segments[i];
        if (want.starts_with(':')) {
          // A parameter segment must be non-empty, so "/api/kb/" does not match "/api/kb/:path".
          if (seg.empty()) ok = false;
          else params.push_back(percent_decode(seg));
        } else if (seg != want) {
          ok = false;
        }
      }
    }
    // Routes are tried in registration order, so an earlier pattern wins over a later one that
    // also matches.
    if (ok) return &r;
  }
  // Clearing here means a failed match leaves no parameters from the last route tried.
  params.clear();
  return nullptr;
}

awaitable<HttpReply> Router::dispatch(const ServerRequest& request, std::string client_address) const {
  const std::string_view target = request.target();
  RequestContext ctx{request, target_path(target), {}, {}, std::move(client_address)};
  const Route* route = match(ctx.path, ctx.params);
  if (!route) co_return empty_reply(http::status::not_found);
  const http::verb method = request.method();
  const Handler* handler = nullptr;
  for (const auto& [m, h] : route->methods)
    if (m == method || (method == http::verb::head && m == http::verb::get && !handler)) handler = &h;
  if (!handler) {
    HttpReply r = empty_reply(http::status::method_not_allowed);
    std::string allow;
    for (const auto& [m, h] : route->methods) {
      if (!allow.empty()) allow += ',';
      allow += http::to_string(m);
      // Each GET adds HEAD, mirroring the fallback above: a GET-only route answers "GET,HEAD".
      if (m == http::verb::get) allow += ",HEAD";
    }
    r.headers.set(http::field::allow, allow);
    co_return r;
  }
  ctx.query = QueryParams::parse(target_query(target));
  auto handling = (*handler)(ctx);
  co_return co_await std::move(handling);
}

}  // namespace pelmox
