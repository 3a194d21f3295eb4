#pragma once
// The two callbacks of the channel at /wechat/callback, apart from HTTP: the URL verification (GET) answers the
// decrypted echo text; a message delivery (POST) is checked, decrypted and read, answers "success" at once, and
// names the agent run to start when the message carries text (or recognised speech).
//
// Answers (status, body; log line):
//   both  no channel                    404 "WeChat Work not configured"
//   both  key unusable                  500 "Crypto init: {}"
//   GET   no echostr                    400 "Missing echostr"
//   GET   bad signature or payload      400 "Verification failed: {}"; warn "WeChat Work URL verification failed: {}"
//   GET   verified                      200 the echo text; info "WeChat Work URL verification succeeded"
//   POST  bad XML, empty Encrypt, bad signature or payload
//                                       400 "Decrypt failed: {}"; error "WeChat message decrypt failed: {}"
//   POST  decrypted                     200 "success", whatever the inner message is
// A message whose MsgId was seen within the last 10 minutes (the last 4,096 kept) is a repeated delivery: the
// platform sends a callback again when the answer is late, and running it twice would repeat what the run did.
// It answers "success", logs "Ignoring repeated WeChat message {}" and starts nothing.
//
// Values from outside are logged with control characters escaped.
//
// Thread-safety: the functions are safe from any thread; RecentMessageIds locks itself.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "utils/result.hpp"
#include "wechat_work/client.hpp"

namespace pelmox {

struct CallbackQuery {
  std::string msg_signature;
  std::string timestamp;
  std::string nonce;
  std::optional<std::string> echostr;
};

// The query's decoded pairs read as a CallbackQuery: the three required keys present, no key twice (other keys
// are ignored). The error is the refusal's text, answered with 400 before the handler runs.
Result<CallbackQuery> parse_callback_query(const std::vector<std::pair<std::string, std::string>>& items);

struct CallbackAnswer {
  int status = 200;
  std::string body;
};

// The MsgIds of recent deliveries.
class RecentMessageIds {
 public:
  static constexpr std::size_t kCapacity = 4096;
  static constexpr std::chrono::minutes kWindow{10};
  using Clock = std::chrono::steady_clock;

  // True when `id` was remembered within the window (it is not renewed); otherwise remembers it (the oldest goes
  // first when full) and returns false.
  bool seen_before(std::int64_t id, Clock::time_point now = Clock::now());

 private:
  std::mutex mu_;
  std::deque<std::pair<std::int64_t, Clock::time_point>> order_;
  std::unordered_set<std::int64_t> ids_;
};

// What a delivery asks the channel to do besides answering.
struct ChannelRequest {
  std::string user_id;  // FromUserName: who receives the reply
  std::string content;  // as received, untrimmed
};

// GET. `client` none: the channel is off.
CallbackAnswer verify_url(const WeChatWorkClient* client, const CallbackQuery& query);

// POST. `body` is the request body (the caller has refused one that is not UTF-8). When the answer is "success"
// and the message carries content, `run` names the run to start.
CallbackAnswer receive_message(const WeChatWorkClient* client, const CallbackQuery& query, std::string_view body,
                               RecentMessageIds& recent, std::optional<ChannelRequest>& run);

}  // namespace pelmox
