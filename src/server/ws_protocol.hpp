#pragma once
// What the web client's WebSocket messages do: the handler of every message type with its direct replies and
// broadcasts. Transport-free: a handler reaches its connection only through a Reply function, so it can be driven
// by a recording connection. Everything a handler does to the agent goes through the agent host, whose lock rules
// decide what waits for a run: chat without a task id (task creation), status, provider, model, autonomy,
// knowledge-base and context clearing wait; stop, approve, the task operations and list_dirs are answered during
// a run.
//
// Thread-safety: handle_client_text may run for many connections at once on any threads; one connection calls
// it for one frame at a time. A chat run is started on its own task and outlives the connection that asked.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent_host.hpp"
#include "config/config.hpp"
#include "runtime/runtime.hpp"
#include "server/client_message.hpp"
#include "eventbus/event_bus.hpp"
#include "sessionlog/session_log.hpp"
#include "tovira/kb_slot.hpp"

namespace pelmox {

// Everything the handlers share with the rest of the service. Built once at service start.
struct WsContext {
  std::string config_path;  // where choices are written back: --config, else "config.toml"
  std::shared_ptr<AgentHost> host;
  std::shared_ptr<EventBus> bus;
  std::shared_ptr<SessionLog> session_log;   // none: runs write no session files
  std::vector<SkillDef> skills;
  KbSlotPtr kb;  // the knowledge-base client slot; none: set_tovira changes only the agent
  // Where runs are started; none: the executor of the handler that starts them, outside any strands.
  std::optional<asio::any_io_executor> run_executor;
  // The OS name reported as `platform`.
  std::string platform = default_platform();

  static std::string default_platform();
};

// Queues one finished JSON text as a direct reply of the asking connection.
using Reply = std::function<void(std::string)>;

// Handles one client text frame: decodes it, runs its handler and returns once the handler has finished (a
// chat returns as soon as its run has been started).
awaitable<void> handle_client_text(std::shared_ptr<const WsContext> ctx, std::string text, Reply reply);

// The runtime status object (`type` "status") from the host's snapshot.
nlohmann::json runtime_status(const WsContext& ctx, const AgentHost::Snapshot& snapshot);

}  // namespace pelmox
