/*
 * Starts the channel and handles one message. start_wechat_channel returns a client only for an
 * enabled, complete configuration whose API base is not refused. process_message runs the agent on
 * a message's text, collects the last Content event through last_content_sink, and sends one reply
 * to the sender. A failed send is only logged and is not retried.
 */
#include "wechat_work/channel.hpp"

#include "utils/log.hpp"
#include "utils/redact.hpp"

namespace pelmox {
namespace {

spdlog::logger& log() { return logger("wechat_work"); }

}  // namespace

std::shared_ptr<WeChatWorkClient> start_wechat_channel(const WeChatWorkConfig& config,
                                                       const std::function<bool(std::string_view)>& is_loopback_authority) {
  // A null result means the channel is off. The channel also stays off when a configuration field
  // is missing or the API base is refused; the API base is logged with its URL redacted.
  if (!config.enable) return nullptr;
  auto client = std::make_shared<WeChatWorkClient>(config);
  if (config.corp_id.empty() || config.secret.empty() || config.token.empty() || config.encoding_aes_key.empty()) {
    log().warn("WeChat Work enabled but missing configuration fields");
    return nullptr;
  }
  if (auto refusal = api_base_refusal(config.api_base, is_loopback_authority)) {
    log().warn("WeChat Work API base {} refused: {}", redact_url(config.api_base), *refusal);
    return nullptr;
  }
  log().info("WeChat Work integration enabled");
  return client;
}

EventSink last_content_sink(std::shared_ptr<std::string> last) {
  return [last = std::move(last)](AgentEvent e) {
    // Each Content event overwrites the one before, so only the last is kept in the string shared
    // with the reply step.
    if (auto* content = std::get_if<ev::Content>(&e)) *last = std::move(content->text);
  };
}

awaitable<void> process_message(std::shared_ptr<AgentHost> host, std::shared_ptr<WeChatWorkClient> client,
                                std::string user_id, std::string content) {
  const std::string who = escape_control(user_id);
  log().info("Processing WeChat message from {}: {}", who, escape_control(content));
  auto last = std::make_shared<std::string>();
  AgentHost::ChatRun request{.text = std::move(content), .approvals_answerable = false, .clear_stop = false};
  auto reply_with = [client, user_id, who, last](Status ran) -> awaitable<void> {
    std::string reply;
    // A failed run is still answered: the user gets the error text unescaped, while the log line
    // escapes it.
    if (!ran) {
      log().error("Agent error for WeChat user {}: {}", who, escape_control(ran.error().message));
      reply = "Agent encountered an error: " + ran.error().message;
    } else {
      // When no Content event arrived, the user gets kWeChatNoAnswer instead of an empty message.
      reply = last->empty() ? std::string(kWeChatNoAnswer) : std::move(*last);
      log().info("Agent response for {} ({} chars), sending via WeChat Work API", who, reply.size());
    }
    auto sending = client->send_reply(user_id, std::move(reply));
    Status sent = co_await std::move(sending);
    if (!sent) {
      log().error("Failed to send WeChat reply to {}: {}", who, escape_control(sent.error().message));
    } else {
      log().info("WeChat reply sent to {}", who);
    }
  };
  auto running = host->run_events_then(std::move(request), last_content_sink(last), std::move(reply_with));
  co_await std::move(running);
}

}  // namespace pelmox
