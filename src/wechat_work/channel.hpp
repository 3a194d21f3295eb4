#pragma once
// The channel as the service runs it: its start at service start-up, and the background run that turns one
// employee's message into an agent run in the active task and sends the answer back.
//
// Log lines (target pelmox::wechat_work):
//   start: warn "WeChat Work enabled but missing configuration fields" (corp_id, secret, token or
//          encoding_aes_key empty); warn "WeChat Work API base {} refused: {}" (redacted); info "WeChat Work
//          integration enabled"
//   run:   info "Processing WeChat message from {}: {}"; error "Agent error for WeChat user {}: {}"; info "Agent
//          response for {} ({} chars), sending via WeChat Work API"; error "Failed to send WeChat reply to {}: {}";
//          info "WeChat reply sent to {}"
//
// Thread-safety: start_wechat_channel runs once at start-up; process_message runs as its own task.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/agent_host.hpp"
#include "runtime/async_mutex.hpp"
#include "wechat_work/client.hpp"

namespace pelmox {

inline constexpr const char* kWeChatNoAnswer = "Agent processed the request but produced no text response.";

// The client when the section is enabled, complete and its API base acceptable (`is_loopback_authority` judges a
// plain http:// base); none otherwise (nothing logged when it is not enabled).
std::shared_ptr<WeChatWorkClient> start_wechat_channel(const WeChatWorkConfig& config,
                                                       const std::function<bool(std::string_view)>& is_loopback_authority);

// The sink of a channel run: keeps the text of the last `content` event, drops everything else.
EventSink last_content_sink(std::shared_ptr<std::string> last);

// One message's run through the host, holding the agent lock to the end, the reply's sending included: the agent
// works on the active task with `content` as the request (the stop flag is not cleared; a call needing approval
// is denied at once, since nobody on this channel sees approval requests); the last answer — or the no-answer or
// error text — goes to `user_id` with send_reply. Failures reach the log only.
awaitable<void> process_message(std::shared_ptr<AgentHost> host, std::shared_ptr<WeChatWorkClient> client,
                                std::string user_id, std::string content);

}  // namespace pelmox
