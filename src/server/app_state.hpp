#pragma once
// The web service's shared state, built once at service start and handed to every handler and connection.
// Nothing here is replaced after start; members that change are shared objects with locks of their own.
//
// The agent lock: `agent` is used only while `agent_lock` is held — a run holds it for the whole run, status and
// switching operations briefly — except for what Agent itself declares callable from anywhere (request_stop,
// the approval registry). When the task store is needed too, the agent lock is taken first.

#include <memory>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "config/config.hpp"
#include "runtime/async_mutex.hpp"
#include "server/auth.hpp"
#include "server/event_bus.hpp"
#include "server/http_types.hpp"
#include "server/session_log.hpp"
#include "tovira/kb_slot.hpp"

namespace pelmox {

struct AppState {
  std::string config_path;  // where choices are written back (--config, else "config.toml")
  std::shared_ptr<Agent> agent;
  std::shared_ptr<AsyncMutex> agent_lock = std::make_shared<AsyncMutex>();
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
};

}  // namespace pelmox
