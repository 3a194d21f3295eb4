#pragma once
// The web service's shared state, built once at service start and handed to every handler and connection.
// Nothing here is replaced after start; members that change are shared objects with locks of their own.
//
// The agent is reached only through its host, whose lock rules apply to every handler.

#include <memory>
#include <string>
#include <vector>

#include "agent/agent_host.hpp"
#include "config/config.hpp"
#include "server/auth.hpp"
#include "eventbus/event_bus.hpp"
#include "server/http_types.hpp"
#include "sessionlog/session_log.hpp"
#include "tovira/kb_slot.hpp"
#include "wechat_work/client.hpp"

namespace pelmox {

struct AppState {
  std::string config_path;  // where choices are written back (--config, else "config.toml")
  std::shared_ptr<AgentHost> host;
  std::shared_ptr<EventBus> events;
  std::shared_ptr<SessionLog> session_log;  // none when the session directory could not be made
  std::shared_ptr<AuthState> auth;
  std::vector<SkillDef> skills;
  std::vector<std::string> allowed_origins;  // [server].allowed_origins
  EnvLookup env;                              // USER and USERNAME for login identities
  // The knowledge-base client slot ([tovira] at start, then set_tovira), shared with the knowledge-base tools.
  KbSlotPtr kb = std::make_shared<KbSlot>();
  // The WebSocket protocol; while none is set, /ws is not a route (404).
  WsHandler ws_handler;
  // The WeChat Work channel's client, when that channel is enabled and complete; none: its routes answer 404.
  std::shared_ptr<WeChatWorkClient> wechat_work;
};

}  // namespace pelmox
