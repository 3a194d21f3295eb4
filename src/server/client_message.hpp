#pragma once
// The messages a web client sends over /ws: one JSON object tagged by `type`, decoded into a ClientMessage.
//
// Thread-safety: pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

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

}  // namespace pelmox
