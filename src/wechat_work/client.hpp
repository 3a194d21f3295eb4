#pragma once
// The WeChat Work message API as the channel uses it: an access token fetched with the corporation secret and
// cached until shortly before it expires, one text message sent to one user, and a reply of any length sent as
// several messages of at most 2000 bytes.
//
// Requests: GET "{api_base}/gettoken?corpid={}&corpsecret={}" and POST "{api_base}/message/send?access_token={}"
// with the JSON body {"touser":…,"msgtype":"text","agentid":…,"text":{"content":…}} (members in that order). The
// HTTP status is not examined; the JSON answer's `errcode` decides.
//
// Error texts: "Token request failed: {}", "Token response parse failed: {}", "Token API error: {} - {}",
// "No access_token in response", "Send message failed: {}", "Send response parse failed: {}",
// "Send message error: {} - {}". A send answered with 40014 or 42001 (stale token) empties the cache; nothing is
// retried. Neither the secret nor a token is ever written to the log (URLs are logged redacted, at debug level).
//
// Thread-safety: every member may be called from any coroutine on any thread. The token cache's lock is held only
// to copy or replace the entry, never across a request; two callers finding the cache stale at once may both
// fetch a token, and the last one written stays.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "utils/result.hpp"

namespace pelmox {

inline constexpr std::size_t kWeChatPartLimit = 2000;  // bytes of one message
inline constexpr std::chrono::milliseconds kWeChatPartPause{500};
inline constexpr std::chrono::seconds kWeChatTokenMargin{300};
inline constexpr std::chrono::seconds kWeChatDefaultTokenLife{7200};

// The parts a reply is sent in: cut into lines at line feeds (a CR before an LF goes with it; a final LF makes no
// empty last line), lines joined with LF while a part stays within `limit` bytes, a longer line cut at the last
// character boundary at or before `limit`. Line breaks between parts are dropped; blank parts are not sent, so a
// text of line feeds alone gives none.
std::vector<std::string> split_reply(std::string_view text, std::size_t limit = kWeChatPartLimit);

// None when the base may carry the corporation secret; else why not. Only https:// is accepted, and plain
// http:// when `is_loopback_authority` accepts its host and port (tests and local relays), never with user
// information in it.
std::optional<std::string> api_base_refusal(std::string_view api_base,
                                            const std::function<bool(std::string_view)>& is_loopback_authority);

class WeChatWorkClient {
 public:
  using Clock = std::chrono::steady_clock;

  // No network access here. `http` none: the process-wide 30-second service client.
  explicit WeChatWorkClient(WeChatWorkConfig config, HttpClientPtr http = nullptr);

  // The section as loaded at start-up (the callback builds its crypto from it).
  const WeChatWorkConfig& config() const { return config_; }

  // A token valid now: the cached one, else a fresh one (cached for expires_in - 300 s, 7200 - 300 when the
  // answer has no expires_in; a lifetime of zero or less serves this call only).
  awaitable<Result<std::string>> get_access_token();

  // One text message to one user.
  awaitable<Status> send_text(std::string to_user, std::string text);

  // `text` as one message when it fits, else as split_reply's parts in order with 500 ms between them; the first
  // failure ends the sending (later parts are not sent) and is the result.
  awaitable<Status> send_reply(std::string to_user, std::string text);

  // Whether a token is cached and still valid (for tests and diagnostics).
  bool has_valid_token() const;

 private:
  std::string url(std::string_view path) const;

  WeChatWorkConfig config_;
  std::string api_base_;  // without a trailing "/"
  HttpClientPtr http_;

  mutable std::shared_mutex cache_mu_;
  std::optional<std::pair<std::string, Clock::time_point>> token_cache_;
};

}  // namespace pelmox
