#pragma once
// Tool servers known at start-up: the [mcp_servers] tables of the configuration and the plugin manifests of
// [plugins].dir (one TOML file per server, holding one McpServerConfig at top level; the server is named after
// the file's stem). Every manifest's command must pass the command rule; the configuration's servers are the
// user's own and are exempt.
//
// All servers connect at once, so start-up waits for the slowest of them rather than for the sum; their tools are
// then registered, and "loaded"/"unavailable" logged, in a fixed order: the configuration's servers by name, then
// the manifests by file name. A server that fails is reported and skipped; start-up always continues.
//
// Manifest notices go to standard error, each one line: "[warn] cannot read plugin manifest '{}': {}",
// "[warn] invalid plugin manifest '{}': {}", "[info] rolled back '{}' from backup",
// "[warn] rejecting unsafe plugin manifest '{}': {}".
// Log lines (target pelmox::plugins): INFO "MCP server '{}' loaded", WARN "MCP server '{}' unavailable: {}",
// INFO "Plugin manifest '{}' loaded", WARN "Plugin '{}' unavailable: {}".

#include <atomic>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "mcp/mcp_client.hpp"
#include "runtime/runtime.hpp"
#include "tools/registry.hpp"

namespace pelmox {

// The command rule, checked in this order on the trimmed command; none when it passes, else the first failure:
// "command must not be empty", "command must be a bare executable name (resolved via PATH), got '{}'",
// "command must not contain '..'", "command must be a single bare executable name without arguments, got '{}'",
// "command '{}' is on the denylist and cannot be used as a capability" ({} the trimmed command as given).
std::optional<std::string> check_command(std::string_view command);

// The plugin directory of the configuration: none without [plugins].dir; a leading "~/" means the home directory.
std::optional<std::filesystem::path> plugin_dir(const Config& config);

// "name.toml" -> "name.toml.bak".
std::filesystem::path backup_path(const std::filesystem::path& manifest);

// A manifest is a few hundred bytes; a larger file than this is not read.
inline constexpr std::size_t kMaxManifestBytes = 1u << 20;

// The text of a manifest (or its backup). Errors: the system's text, "the file is larger than 1 MiB", "stream did
// not contain valid UTF-8". Blocking.
Result<std::string> read_manifest_text(const std::filesystem::path& path);

// A manifest's configuration, from its backup when the manifest itself does not parse, or none. Notices are
// written to `notices`. Blocking (reads files).
std::optional<McpServerConfig> read_manifest(const std::filesystem::path& path, std::ostream& notices);

// The manifests of a plugin directory: its entries (not those of subdirectories) whose extension is exactly
// "toml", sorted by file name so the order is the same at every start. A directory that cannot be listed has
// none. Blocking.
std::vector<std::filesystem::path> list_manifests(const std::filesystem::path& dir);

// The owner of every connected server, kept for the life of the process.
class Extensions {
 public:
  explicit Extensions(std::vector<std::shared_ptr<McpClient>> clients) : clients_(std::move(clients)) {}
  const std::vector<std::shared_ptr<McpClient>>& clients() const { return clients_; }

  // Ends every server at once: input closed, SIGTERM to each process group, SIGKILL to what is left after
  // `grace`. Synchronous and bounded (grace plus about a second); the first call does it, later ones return at
  // once. Callable from any thread.
  void shutdown(std::chrono::milliseconds grace = std::chrono::seconds(2));

 private:
  std::vector<std::shared_ptr<McpClient>> clients_;
  std::atomic<bool> shut_down_{false};
};

struct ExtensionOptions {
  McpLimits limits;
  std::ostream* notices = nullptr;  // none: standard error
};

// Connects the configuration's servers and the plugin manifests and registers their tools in `registry`, as
// described at the top. Never fails.
awaitable<std::shared_ptr<Extensions>> load_extensions(ToolRegistry& registry, const Config& config,
                                                       ExtensionOptions options = {});

}  // namespace pelmox
