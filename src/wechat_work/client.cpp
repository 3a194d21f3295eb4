/*
 * Talks to the WeChat Work message API. It builds the gettoken and message/send requests, reads
 * each JSON answer's errcode and errmsg before anything else, and caches one access token under a
 * shared mutex. send_reply sits on send_text, and send_text first takes a token from
 * get_access_token, so any send can cost an extra token request when the cache is empty or stale.
 * split_reply and api_base_refusal keep no state: the first cuts long replies into parts, the
 * second judges a configured API base.
 */
#include "wechat_work/client.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/service_http.hpp"
#include "utils/log.hpp"
#include "utils/redact.hpp"
#include "utils/text.hpp"

namespace pelmox {
namespace {

// The API answers with a few hundred bytes; anything near this is not the API.
constexpr std::size_t kAnswerLimit = 1024 * 1024;

// Every line logged here goes to the "wechat_work" logger, which the log test taps by that name.
spdlog::logger& log() { return logger("wechat_work"); }

// Query values as the API expects them: its ids, secrets and tokens are letters, digits, "-" and "_", which pass
// unchanged; anything else is escaped so that it cannot end the value or the query.
std::string query_value(std::string_view v) {
  // Each byte outside the plain set becomes "%XX" in upper-case hex; for example a space becomes
  // "%20" and "&" becomes "%26", so a secret cannot add a query parameter.
  std::string out;
  for (unsigned char c : v) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '~';
    if (plain) out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// errcode and errmsg are copied out of the answer; body keeps the whole parsed object so that
// callers can look up members of their own, such as access_token.
struct ApiAnswer {
  std::int64_t errcode = 0;
  std::string errmsg;
  nlohmann::json body;
};

// The members every answer has; other members stay in `body` for the caller.
Result<ApiAnswer> read_answer(const std::string& text) {
  // Parsing without exceptions gives a discarded value on bad text, and the error then tells an
  // empty body apart from non-JSON text such as an HTML gateway page.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Error("expected a JSON object, found " + std::string(text.empty() ? "nothing" : "other text"));
  if (!j.is_object()) return Error("expected a JSON object");
  auto code = j.find("errcode");
  if (code == j.end()) return Error("missing field `errcode`");
  if (!code->is_number_integer()) return Error("invalid type for `errcode`: expected an integer");
  auto msg = j.find("errmsg");
  if (msg == j.end()) return Error("missing field `errmsg`");
  if (!msg->is_string()) return Error("invalid type for `errmsg`: expected a string");
  ApiAnswer a;
  a.errcode = code->get<std::int64_t>();
  a.errmsg = msg->get<std::string>();
  a.body = std::move(j);
  return a;
}

// The two codes after which send_text drops the cached token; other error codes keep it.
bool is_stale_token(std::int64_t errcode) { return errcode == 40014 || errcode == 42001; }

}  // namespace

// A line is appended to the current part only while part, line and one joining LF fit. Otherwise
// the current part is closed, a too-long line is cut into limit-sized pieces at character
// boundaries, and its remainder starts the next part. Example with limit 2000: lines of 1000 and
// 999 bytes give 1000+999+1 = 2000 and share a part; a following 5-byte line would need 2006, so
// it opens a new part.
std::vector<std::string> split_reply(std::string_view text, std::size_t limit) {
  std::vector<std::string> parts;
  std::string current;
  auto add_line = [&](std::string_view line) {
    // An empty line with an empty current part adds nothing, because no LF is pushed before the
    // first line; this is why blank leading lines vanish and a text of line feeds alone yields no
    // parts.
    if (current.size() + line.size() + 1 <= limit) {
      if (!current.empty()) current.push_back('\n');
      current.append(line);
      return;
    }
    if (!current.empty()) parts.push_back(std::exchange(current, {}));
    while (line.size() > limit) {
      // For 700 three-byte characters (2100 bytes), the floor at 2000 is 1998, which is 666 whole
      // characters; the remaining 102 bytes carry on as the current part.
      std::size_t cut = utf8_floor(line, limit);
      if (cut == 0) cut = limit;  // not UTF-8 at all: still make progress
      parts.emplace_back(line.substr(0, cut));
      line.remove_prefix(cut);
    }
    // The last piece of a cut line stays open, so later short lines can still join it.
    current.assign(line);
  };
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t lf = text.find('\n', from);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(from, end - from);
    // A CR is dropped only when an LF follows it; a CR at the very end of the text stays in the
    // last line.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    add_line(line);
    from = lf == std::string_view::npos ? text.size() : lf + 1;
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

std::optional<std::string> api_base_refusal(std::string_view api_base,
                                            const std::function<bool(std::string_view)>& is_loopback_authority) {
  const std::string lower = ascii_lower(api_base);
  if (lower.starts_with("https://") && api_base.size() > 8) return std::nullopt;
  if (!lower.starts_with("http://"))
    return "the API base must be an https:// URL (or http:// for a loopback host)";
  std::string_view authority = api_base.substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') == std::string_view::npos && !authority.empty() && is_loopback_authority(authority))
    return std::nullopt;
  return "plain http:// is accepted only for a loopback host (the corporation secret travels in its query)";
}

// A null `http` falls back to the shared service client.
WeChatWorkClient::WeChatWorkClient(WeChatWorkConfig config, HttpClientPtr http)
    : config_(std::move(config)), http_(http ? std::move(http) : service_http_client()) {
  // Trailing slashes are stripped so that url("/gettoken") never yields "//"; a base ending
  // "/cgi-bin/" gives "/cgi-bin/gettoken".
  api_base_ = config_.api_base;
  while (api_base_.ends_with('/')) api_base_.pop_back();
}

std::string WeChatWorkClient::url(std::string_view path) const { return api_base_ + std::string(path); }

bool WeChatWorkClient::has_valid_token() const {
  // A shared lock is enough for reading, and readers never block one another.
  std::shared_lock lock(cache_mu_);
  return token_cache_ && Clock::now() < token_cache_->second;
}

awaitable<Result<std::string>> WeChatWorkClient::get_access_token() {
  {
    // The token is copied out under the shared lock, which is released before any request is made.
    std::shared_lock lock(cache_mu_);
    if (token_cache_ && Clock::now() < token_cache_->second) co_return token_cache_->first;
  }
  HttpRequest request;
  request.url = url("/gettoken") + "?corpid=" + query_value(config_.corp_id) +
                "&corpsecret=" + query_value(config_.secret);
  // The URL carries the corporation secret, so it is logged only through redact_url.
  log().debug("GET {}", redact_url(request.url));
  auto fetching = http_->fetch(std::move(request), kAnswerLimit);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return Error("Token request failed: " + fetched.error().message);
  auto answer = read_answer(fetched->body);
  if (!answer) co_return Error("Token response parse failed: " + answer.error().message);
  const nlohmann::json& body = answer->body;
  auto token = body.find("access_token");
  auto expires = body.find("expires_in");
  // The type checks come before the errcode check, so an answer with a wrongly typed access_token
  // or expires_in reports that even when errcode is non-zero.
  if (token != body.end() && !token->is_null() && !token->is_string())
    co_return Error("Token response parse failed: invalid type for `access_token`: expected a string");
  if (expires != body.end() && !expires->is_null() && !expires->is_number_integer())
    co_return Error("Token response parse failed: invalid type for `expires_in`: expected an integer");
  if (answer->errcode != 0) co_return Error(fmt::format("Token API error: {} - {}", answer->errcode, answer->errmsg));
  if (token == body.end() || token->is_null()) co_return Error("No access_token in response");

  std::string value = token->get<std::string>();
  // Example: an expires_in of 7200 gives 7200 - 300 = 6900 s of caching; an expires_in of 300
  // gives 0 and an expires_in of 10 gives -290, and neither is cached.
  const std::int64_t lifetime = (expires == body.end() || expires->is_null()
                                     ? std::int64_t{kWeChatDefaultTokenLife.count()}
                                     : expires->get<std::int64_t>()) -
                                kWeChatTokenMargin.count();
  // A token that would be stale at once serves this call and is not kept for the next.
  if (lifetime > 0) {
    // Bounded so that the instant cannot overflow whatever the API claims.
    const auto life = std::chrono::seconds(std::min<std::int64_t>(lifetime, 100LL * 365 * 24 * 3600));
    std::unique_lock lock(cache_mu_);
    // The unique lock covers only this write; a concurrent fetch may overwrite the entry, and
    // whichever write comes last stays.
    token_cache_.emplace(value, Clock::now() + life);
  }
  co_return value;
}

awaitable<Status> WeChatWorkClient::send_text(std::string to_user, std::string text) {
  auto getting = get_access_token();
  auto token = co_await std::move(getting);
  if (!token) co_return token.error();

  nlohmann::ordered_json body;
  body["touser"] = std::move(to_user);
  body["msgtype"] = "text";
  // The ordered_json keeps insertion order, so the body's members come out as touser, msgtype,
  // agentid, text, which the request test compares byte for byte.
  body["agentid"] = config_.agent_id;
  body["text"] = nlohmann::ordered_json{{"content", std::move(text)}};
  HttpRequest request;
  request.method = "POST";
  request.url = url("/message/send") + "?access_token=" + query_value(*token);
  request.headers = {{"Content-Type", "application/json"}};
  // With the replace handler, invalid UTF-8 in the text becomes U+FFFD instead of throwing;
  // ensure_ascii is off, so other non-ASCII text is sent as raw UTF-8.
  request.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  log().debug("POST {}", redact_url(request.url));
  auto fetching = http_->fetch(std::move(request), kAnswerLimit);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return Error("Send message failed: " + fetched.error().message);
  auto answer = read_answer(fetched->body);
  if (!answer) co_return Error("Send response parse failed: " + answer.error().message);
  // Only errcode decides; an HTTP error status with errcode 0 still counts as sent.
  if (answer->errcode == 0) co_return ok_status();

  // errmsg is escaped for the log line only; the returned error carries it unchanged.
  log().warn("WeChat Work send message error: {} - {}", answer->errcode, escape_control(answer->errmsg));
  if (is_stale_token(answer->errcode)) {
    log().info("Token expired, clearing cache for retry");
    std::unique_lock lock(cache_mu_);
    // The cache is cleared but the message is not resent; the caller's next send fetches a fresh
    // token.
    token_cache_.reset();
  }
  co_return Error(fmt::format("Send message error: {} - {}", answer->errcode, answer->errmsg));
}

awaitable<Status> WeChatWorkClient::send_reply(std::string to_user, std::string text) {
  // Only texts longer than one part go through split_reply, so a short text made of line feeds
  // alone is still sent as one message.
  if (text.size() <= kWeChatPartLimit) {
    auto sending = send_text(std::move(to_user), std::move(text));
    co_return co_await std::move(sending);
  }
  std::vector<std::string> parts = split_reply(text);
  log().info("Splitting message into {} parts for WeChat Work (total {} bytes)", parts.size(), text.size());
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // to_user is copied for each part because every part needs it.
    auto sending = send_text(to_user, std::move(parts[i]));
    Status sent = co_await std::move(sending);
    if (!sent) co_return sent;
    // The pause falls only between parts: three parts take two pauses, at least 1000 ms in all.
    if (i + 1 < parts.size()) {
      asio::steady_timer pause(ex, kWeChatPartPause);
      co_await pause.async_wait(use_awaitable);
    }
  }
  co_return ok_status();
}

}  // namespace pelmox
