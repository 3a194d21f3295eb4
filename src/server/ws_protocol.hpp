#pragma once
// What the web client's WebSocket messages do: decoding a client frame into a ClientMessage, skill expansion,
// and the handler of every message type with its direct replies and broadcasts. Transport-free: a handler
// reaches its connection only through a Reply function, so it can be driven by a recording connection.
//
// Lock rules. The agent lock serialises everything that touches the agent: chat without a task id (task
// creation), the run itself, status, provider, model, autonomy, knowledge-base and context clearing wait for a
// running run. stop, approve, task_list, task_create, task_switch, task_delete, task_rename, task_set_workspace
// and list_dirs never take it, so they are answered during a run. The task-store lock is taken after the agent
// lock when both are needed, and only for one store operation.
//
// Thread-safety: handle_client_text may run for many connections at once on any threads; one connection calls
// it for one frame at a time. A chat run is started on its own task and outlives the connection that asked.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent.hpp"
#include "config/config.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "server/event_bus.hpp"
#include "tovira/kb_slot.hpp"
#include "server/session_log.hpp"
#include "utils/result.hpp"

namespace pelmox {

namespace cm {
struct Chat {
  std::string message;
  std::optional<std::string> provider, model, task_id;
};
struct Stop {};
struct SetTovira {
  std::string base_api;
};
struct ClearContext {
  std::optional<std::string> task_id;
};
struct TaskCreate {
  std::optional<std::string> name, workspace;
};
struct TaskList {};
struct TaskSetWorkspace {
  std::optional<std::string> workspace;
};
struct ListDirs {
  std::optional<std::string> path;
};
struct TaskSwitch {
  std::string id;
};
struct TaskDelete {
  std::string id;
};
struct TaskRename {
  std::string id, name;
};
struct TaskClear {
  std::optional<std::string> id;
};
struct Approve {
  std::string id;
  bool approved = false;
};
struct SetProvider {
  std::string name;
};
struct SetModel {
  std::string model;
};
struct SetAutonomy {
  std::string level;
};
struct GetStatus {};
}  // namespace cm

using ClientMessage =
    std::variant<cm::Chat, cm::Stop, cm::SetTovira, cm::ClearContext, cm::TaskCreate, cm::TaskList,
                 cm::TaskSetWorkspace, cm::ListDirs, cm::TaskSwitch, cm::TaskDelete, cm::TaskRename, cm::TaskClear,
                 cm::Approve, cm::SetProvider, cm::SetModel, cm::SetAutonomy, cm::GetStatus>;

// One JSON object tagged by `type`. Unknown members are ignored; optional members may be absent or null. The
// error describes what is wrong (bad JSON, not an object, unknown type, a missing or mistyped member). Nested
// values of unknown members are skipped without being built, so a large frame costs no more than its text.
Result<ClientMessage> decode_client_message(std::string_view text);

// The text a chat message runs: "/name input" with a configured skill `name` (the first of that name) becomes
// its prompt with every "{input}" replaced by the input; anything else is the message exactly as received.
std::string expand_skill(const std::string& message, const std::vector<SkillDef>& skills);

// Everything the handlers share with the rest of the service. Built once at service start.
struct WsContext {
  std::string config_path;  // where choices are written back: --config, else "config.toml"
  std::shared_ptr<Agent> agent;
  std::shared_ptr<AsyncMutex> agent_lock;    // held by a run for its whole duration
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

// The runtime status object (`type` "status"). The caller holds the agent lock.
nlohmann::json runtime_status(const WsContext& ctx);

// The sub-directories for the workspace picker, as the `dir_list` reply: the drive roots A:\ to Z:\ that exist
// when `path` is absent or blank, else at most 500 sub-directories of `path` (trimmed), links followed, sorted
// by byte order; a directory that cannot be read gives none. Blocking: call it on the blocking pool.
nlohmann::json list_dirs(const std::optional<std::string>& path);

// Writes base_api into [tovira] of the configuration text: the key is set in an existing section, or a
// "[tovira]" section is appended. None when nothing should be written: the text is not valid TOML, or the
// section could not be added without breaking it.
std::optional<std::string> tovira_config_text(std::string_view text, std::string_view base_api);

}  // namespace pelmox
