/*
 * Backs the add_capability tool, which turns the agent's JSON arguments into an McpServerConfig
 * and writes it as a TOML manifest in the plugin directory. execute checks the directory, name and
 * command in that order, then runs write_manifest through run_blocking so the disk work stays off
 * the coroutine. write_manifest checks the command before creating anything, copies any existing
 * manifest to its backup, writes the new text atomically, then reads and parses it again. A
 * manifest that fails to parse, or whose parsed command fails the command rule, becomes an error.
 */
#include "evolution/add_capability.hpp"

#include <cstdio>
#include <system_error>

#include "config/config_writeback.hpp"
#include "plugins/plugins.hpp"
#include "utils/atomic_file.hpp"
#include "utils/text.hpp"

namespace pelmox {

namespace {

const char* const kDescription =
    "Declare a new capability (an MCP server) so the agent grows new tools. The manifest is written to the plugin "
    "directory and loads on the next start. Use this when you discover a missing capability.";

// Only name and command are required; the tests compare this object to an exact JSON text, so any
// change here must change them too.
json parameters() {
  return json{{"type", "object"},
              {"properties",
               {{"name", {{"type", "string"}, {"description", "Logical name, e.g. 'git'."}}},
                {"command", {{"type", "string"}, {"description", "Executable to spawn (stdio), e.g. 'npx'."}}},
                {"args", {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "Arguments."}}},
                {"transport", {{"type", "string"}, {"description", "Transport: 'stdio' (default)."}}}}},
              {"required", json::array({"name", "command"})}};
}


// Steps that touch the disk; any failure becomes the text inside "Failed to write manifest: {}".
Result<std::string> write_manifest(const std::filesystem::path& dir, const std::string& name,
                                   const McpServerConfig& config) {
  // The command rule runs before create_directories, so a refused command leaves no plugin
  // directory behind.
  if (auto unsafe = check_command(config.command)) return Error(*unsafe);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error(ec.message());
  // For example, "my tool/x" is written to "my_tool_x.toml".
  const std::filesystem::path path = dir / capability_file_name(name);
  const std::string text = manifest_toml(config);
  // The previous manifest of this name stays as the backup a damaged manifest falls back to. A failed copy does
  // not stop the write.
  if (std::filesystem::exists(path, ec)) {
    // The error_code overload of exists returns false on failure, so a path whose existence cannot
    // be checked gets no backup.
    if (auto previous = read_manifest_text(path)) (void)write_file_atomic(backup_path(path).string(), *previous);
  }
  // Errors are returned bare; execute adds the "Failed to write manifest: " prefix.
  if (auto written = write_file_atomic(path.string(), text); !written) return written.error();
  auto back = read_manifest_text(path);
  if (!back) return back.error();
  auto parsed = parse_mcp_server_config(*back);
  if (!parsed) return Error("manifest write verification failed (invalid TOML): " + parsed.error().message);
  // The command is checked again on what was parsed back, so the file on disk passes the rule and
  // not only the input.
  if (auto unsafe = check_command(parsed->command)) return Error(*unsafe);
  return path.string();
}

class AddCapability final : public Tool {
 public:
  explicit AddCapability(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {}

  std::string name() const override { return "add_capability"; }
  ApiTool definition() const override { return make_definition("add_capability", kDescription, parameters()); }
  bool requires_approval() const override { return true; }

  awaitable<Result<ToolOutput>> execute(json args) override {
    // This check comes before the argument checks, so a tool without a directory answers with the
    // disabled text even for empty arguments.
    if (!dir_) co_return Error("Self-evolution is disabled (no plugins.d directory configured).");
    // A non-string name, such as 3, counts as missing here.
    auto name = string_arg(args, "name");
    // An empty name would make the hidden file ".toml", which is never loaded as a manifest.
    if (!name || is_blank(*name)) co_return Error("add_capability: missing 'name'");
    auto command = string_arg(args, "command");
    if (!command) co_return Error("add_capability: missing 'command'");
    McpServerConfig config;
    config.command = *command;
    // A non-array "args" is ignored, and non-string items are dropped without error: ["-y", 7,
    // "x"] becomes ["-y", "x"].
    if (auto list = args.find("args"); list != args.end() && list->is_array()) {
      for (const auto& a : *list) {
        if (a.is_string()) config.args.push_back(a.get<std::string>());
      }
    }
    config.transport = string_arg(args, "transport").value_or("stdio");
    // The lambda captures copies of the directory, name and config, so the blocking job refers to
    // nothing in the coroutine frame.
    auto writing = run_blocking([dir = *dir_, name = *name, config] { return write_manifest(dir, name, config); });
    auto path = co_await std::move(writing);
    if (!path) co_return Error("Failed to write manifest: " + path.error().message);
    co_return ToolOutput{.text = "Wrote capability manifest for '" + *name + "' to " + *path +
                                 ". It will load on the next start."};
  }

 private:
  std::optional<std::filesystem::path> dir_;
};

}  // namespace

// With args {"-y"} this gives transport = "stdio", command = "npx", args = ["-y"], each on its own
// line, then a blank line and "[env]". No args gives "args = []".
std::string manifest_toml(const McpServerConfig& config) {
  std::string out = "transport = " + toml_basic_string(config.transport) + "\n";
  out += "command = " + toml_basic_string(config.command) + "\n";
  out += "args = [";
  for (std::size_t i = 0; i < config.args.size(); ++i) {
    if (i) out += ", ";
    out += toml_basic_string(config.args[i]);
  }
  out += "]\n\n[env]\n";
  return out;
}

// Dots and slashes are replaced too, so "../etc" becomes "___etc.toml" and "a.b" becomes
// "a_b.toml".
std::string capability_file_name(const std::string& name) { return replace_non_alnum(name, "-", '_') + ".toml"; }

ToolPtr make_add_capability(std::optional<std::filesystem::path> plugin_dir) {
  return std::make_shared<AddCapability>(std::move(plugin_dir));
}

}  // namespace pelmox
