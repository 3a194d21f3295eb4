#pragma once
// add_capability: the tool through which the agent declares a tool server it lacks. It writes a plugin manifest
// into the plugin directory (the previous manifest of that name kept beside it as "<name>.toml.bak"); the server
// is connected at the next start, nothing changes in the running process. It can change the system, so a call
// needs the user's approval in supervised mode.
//
// Results (exact texts): "Wrote capability manifest for '{}' to {}. It will load on the next start.";
// "Self-evolution is disabled (no plugins.d directory configured)." without a plugin directory;
// "add_capability: missing 'name'" / "add_capability: missing 'command'"; "Failed to write manifest: {}" around
// the command rule's message, the system's error, or "manifest write verification failed (invalid TOML): {}".
//
// Thread-safety: calls are independent; two calls writing the same name at once are not coordinated (the last
// complete write wins, and each write is atomic).

#include <filesystem>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "tools/tool.hpp"

namespace pelmox {

// The manifest text of a server configuration: `transport`, `command`, `args` and an empty `env` table.
std::string manifest_toml(const McpServerConfig& config);

// The file name a capability named `name` is written to: every character that is neither a Unicode letter, a
// Unicode digit nor "-" replaced by "_", then ".toml".
std::string capability_file_name(const std::string& name);

// The tool, writing into `plugin_dir` (none: every call fails with the disabled text).
ToolPtr make_add_capability(std::optional<std::filesystem::path> plugin_dir);

}  // namespace pelmox
