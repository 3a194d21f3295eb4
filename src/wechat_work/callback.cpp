/*
 * Implements the two callback handlers and their helpers. parse_callback_query turns the decoded
 * query pairs into a CallbackQuery. verify_url and receive_message each build a WeChatCrypto from
 * the client's config on every call, check the signature and decrypt. receive_message then hands
 * the decrypted message to handle, which filters it into an optional ChannelRequest.
 * RecentMessageIds is the only state kept between deliveries, so repeated MsgIds are caught only
 * when the same instance is passed to each call. Failures up to decryption become 400 answers;
 * anything after it is only logged.
 */
#include "wechat_work/callback.hpp"

#include <fmt/format.h>

#include "utils/log.hpp"
#include "utils/redact.hpp"
#include "utils/text.hpp"
#include "wechat_work/crypto.hpp"
#include "wechat_work/messages.hpp"

namespace pelmox {
namespace {

// Every log line of the channel goes to the logger named "wechat_work", which is the name the
// tests capture.
spdlog::logger& log() { return logger("wechat_work"); }

CallbackAnswer answer(int status, std::string body) { return CallbackAnswer{status, std::move(body)}; }

CallbackAnswer not_configured() { return answer(404, "WeChat Work not configured"); }

// The message's run, or none (with the reason logged) when it carries no text to run.
std::optional<ChannelRequest> handle(const WeChatMessage& m, RecentMessageIds& recent) {
  log().info("WeChat message from user={}, type={}, content_len={}", escape_control(m.from_user_name),
             escape_control(m.msg_type), m.content.size());
  if (m.msg_id && recent.seen_before(*m.msg_id)) {
    log().info("Ignoring repeated WeChat message {}", *m.msg_id);
    return std::nullopt;
  }
  std::string content;
  if (m.msg_type == "text") {
    content = m.content;
  } else if (m.msg_type == "voice" && !m.recognition.empty()) {
    content = m.recognition;
  } else if (m.msg_type == "event") {
    log().info("Ignoring WeChat event: {}", escape_control(m.event));
    return std::nullopt;
  } else {
    log().info("Unsupported message type: {}", escape_control(m.msg_type));
    return std::nullopt;
  }
  // Content made only of Unicode White_Space starts nothing and logs nothing further. Content that
  // passes is kept untrimmed.
  if (is_blank(content)) return std::nullopt;
  return ChannelRequest{m.from_user_name, std::move(content)};
}

}  // namespace

Result<CallbackQuery> parse_callback_query(const std::vector<std::pair<std::string, std::string>>& items) {
  CallbackQuery q;
  // One flag per known key, in the order msg_signature, timestamp, nonce, echostr. A second
  // occurrence of any of these keys, echostr included, is refused.
  bool have[4] = {false, false, false, false};
  for (const auto& [key, value] : items) {
    int slot = -1;
    if (key == "msg_signature") slot = 0;
    else if (key == "timestamp") slot = 1;
    else if (key == "nonce") slot = 2;
    else if (key == "echostr") slot = 3;
    if (slot < 0) continue;
    if (have[slot]) return Error(fmt::format("Failed to deserialize query string: duplicate field `{}`", key));
    have[slot] = true;
    switch (slot) {
      case 0: q.msg_signature = value; break;
      case 1: q.timestamp = value; break;
      case 2: q.nonce = value; break;
      default: q.echostr = value; break;
    }
  }
  // The keys are checked in this order, so the first absent one is named. For example, a query
  // with only timestamp and nonce gives "missing field `msg_signature`".
  const char* names[3] = {"msg_signature", "timestamp", "nonce"};
  for (int i = 0; i < 3; ++i)
    if (!have[i]) return Error(fmt::format("Failed to deserialize query string: missing field `{}`", names[i]));
  return q;
}

bool RecentMessageIds::seen_before(std::int64_t id, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Entries sit in insertion order, so expiry pops from the front and stops at the first entry
  // still inside the window; this relies on `now` not going backwards between calls. An entry
  // exactly 10 minutes old counts as expired.
  while (!order_.empty() && now - order_.front().second >= kWindow) {
    ids_.erase(order_.front().first);
    order_.pop_front();
  }
  // A hit returns before the append, so its time is not renewed and it expires 10 minutes after it
  // was first remembered.
  if (ids_.contains(id)) return true;
  order_.emplace_back(id, now);
  ids_.insert(id);
  // Each call adds at most one id, so a single eviction keeps the size at kCapacity or below.
  if (order_.size() > kCapacity) {
    ids_.erase(order_.front().first);
    order_.pop_front();
  }
  return false;
}

CallbackAnswer verify_url(const WeChatWorkClient* client, const CallbackQuery& query) {
  // The order of checks is no client, then key, then missing echostr, so a bad key answers 500
  // even when echostr is absent.
  if (client == nullptr) return not_configured();
  auto crypto = WeChatCrypto::create(client->config());
  if (!crypto) return answer(500, "Crypto init: " + crypto.error().message);
  if (!query.echostr) return answer(400, "Missing echostr");
  std::string failure;
  // The signature covers echostr itself. Only a signed echostr is decrypted, and its decrypted
  // message becomes the 200 body.
  if (!crypto->verify_signature(query.msg_signature, query.timestamp, query.nonce, *query.echostr)) {
    failure = "Signature verification failed";
  } else {
    auto opened = crypto->decrypt(*query.echostr);
    if (opened) {
      log().info("WeChat Work URL verification succeeded");
      return answer(200, std::move(opened->message));
    }
    failure = opened.error().message;
  }
  log().warn("WeChat Work URL verification failed: {}", failure);
  return answer(400, "Verification failed: " + failure);
}

CallbackAnswer receive_message(const WeChatWorkClient* client, const CallbackQuery& query, std::string_view body,
                               RecentMessageIds& recent, std::optional<ChannelRequest>& run) {
  // Cleared first so that every early return, including the 400s, leaves no run from an earlier
  // call.
  run.reset();
  if (client == nullptr) return not_configured();
  auto crypto = WeChatCrypto::create(client->config());
  if (!crypto) return answer(500, "Crypto init: " + crypto.error().message);

  // The four failures before decryption are gathered into one Result so they share the single 400
  // answer and error log line. The signature is checked over the Encrypt text, not over the whole
  // body.
  auto opened = [&]() -> Result<DecryptedPayload> {
    auto envelope = parse_encrypted_callback(body);
    if (!envelope) return Error("XML parse failed: " + envelope.error().message);
    if (envelope->encrypt.empty()) return Error("Empty Encrypt field in callback XML");
    if (!crypto->verify_signature(query.msg_signature, query.timestamp, query.nonce, envelope->encrypt))
      return Error("Signature verification failed");
    return crypto->decrypt(envelope->encrypt);
  }();
  if (!opened) {
    log().error("WeChat message decrypt failed: {}", opened.error().message);
    return answer(400, "Decrypt failed: " + opened.error().message);
  }
  log().info("WeChat message decrypted successfully");

  // Once decryption has succeeded the answer is 200 "success" whatever follows. An unreadable
  // inner message is only logged and starts nothing.
  auto message = parse_wechat_message(opened->message);
  if (!message) {
    log().error("Failed to parse WeChat message XML: {}", message.error().message);
  } else {
    run = handle(*message, recent);
  }
  return answer(200, "success");
}

}  // namespace pelmox
