// add_capability: its definition, its argument checks, the manifest it writes and the backup it keeps, and that
// what it writes is what the plugin loader reads back.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "evolution/add_capability.hpp"
#include "plugins/plugins.hpp"
#include "runtime/run_sync.hpp"

namespace pelmox {
namespace {

namespace fs = std::filesystem;

// Makes a fresh, uniquely named directory under the system temp directory and removes it with
// everything in it when the test ends.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "pelmox-evolution-XXXXXX").string();
    // mkdtemp replaces the trailing X's inside tmpl's own buffer, so tmpl must stay writable and
    // end in exactly that pattern.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // The file is read in binary so the tests compare exact bytes, newlines included.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the tool's coroutine to completion on the calling thread and returns its result.
Result<ToolOutput> call(const ToolPtr& tool, json args) { return run_sync(tool->execute(std::move(args))); }

// Fixes the tool name, the approval flag, and the exact description and parameter schema the model
// is given.
TEST(AddCapability, DefinitionAndApproval) {
  auto tool = make_add_capability(std::nullopt);
  EXPECT_EQ(tool->name(), "add_capability");
  EXPECT_TRUE(tool->requires_approval());
  auto def = tool->definition();
  EXPECT_EQ(def.function.description,
            "Declare a new capability (an MCP server) so the agent grows new tools. The manifest is written to the "
            "plugin directory and loads on the next start. Use this when you discover a missing capability.");
  EXPECT_EQ(def.function.parameters,
            json::parse(R"({"type": "object", "properties": {"name": {"type": "string", "description": )"
                        R"("Logical name, e.g. 'git'."}, "command": {"type": "string", "description": )"
                        R"("Executable to spawn (stdio), e.g. 'npx'."}, "args": {"type": "array", "items": )"
                        R"({"type": "string"}, "description": "Arguments."}, "transport": {"type": "string", )"
                        R"("description": "Transport: 'stdio' (default)."}}, "required": ["name", "command"]})"));
}

// Each case expects one exact error text. The denylist, path and argument cases show the command
// rule's messages as they pass through write_manifest.
TEST(AddCapability, FailuresCarryTheirTexts) {
  TempDir dir;
  auto disabled = make_add_capability(std::nullopt);
  auto tool = make_add_capability(dir.path() / "plugins.d");
  struct Case {
    ToolPtr tool;
    json args;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {disabled, json::object(), "Self-evolution is disabled (no plugins.d directory configured)."},
           {disabled, json{{"name", "git"}, {"command", "npx"}}, "Self-evolution is disabled (no plugins.d directory configured)."},
           {tool, json{{"command", "npx"}}, "add_capability: missing 'name'"},
           {tool, json{{"name", 3}, {"command", "npx"}}, "add_capability: missing 'name'"},
           {tool, json{{"name", ""}, {"command", "npx"}}, "add_capability: missing 'name'"},
           {tool, json{{"name", "git"}}, "add_capability: missing 'command'"},
           {tool, json{{"name", "git"}, {"command", "bash"}},
            "Failed to write manifest: command 'bash' is on the denylist and cannot be used as a capability"},
           {tool, json{{"name", "git"}, {"command", "/usr/bin/npx"}},
            "Failed to write manifest: command must be a bare executable name (resolved via PATH), got '/usr/bin/npx'"},
           {tool, json{{"name", "git"}, {"command", "npx -y"}},
            "Failed to write manifest: command must be a single bare executable name without arguments, got 'npx -y'"},
       }) {
    auto r = call(c.tool, c.args);
    ASSERT_FALSE(r.ok()) << c.args.dump();
    EXPECT_EQ(r.error().message, c.error);
  }
  // Holds even for the cases refused by the command rule, because that rule runs before any
  // directory is created.
  EXPECT_FALSE(fs::exists(dir.path() / "plugins.d")) << "nothing is created for a refused call";

  // The directory cannot be created: a file stands in its place.
  std::ofstream(dir.path() / "file") << "x";
  // A path below a regular file cannot be created as a directory. Only the prefix is checked
  // because the system's message varies.
  auto blocked = make_add_capability(dir.path() / "file" / "plugins");
  auto r = call(blocked, json{{"name", "git"}, {"command", "npx"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("Failed to write manifest: ", 0), 0u) << r.error().message;
}

TEST(AddCapability, WritesAManifestThePluginLoaderReads) {
  TempDir dir;
  // Two levels that do not exist yet, so the write must create the whole chain.
  const fs::path plugins = dir.path() / "a" / "b";
  auto tool = make_add_capability(plugins);
  // The space and slash in the name become underscores. The number 7 is dropped from args, and the
  // embedded quotes must be escaped in the TOML.
  auto r = call(tool, json{{"name", "my tool/x"}, {"command", "npx"}, {"args", json::array({"-y", 7, "pkg \"q\""})}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  const fs::path path = plugins / "my_tool_x.toml";
  EXPECT_EQ(r->text, "Wrote capability manifest for 'my tool/x' to " + path.string() + ". It will load on the next start.");
  EXPECT_EQ(read(path), "transport = \"stdio\"\ncommand = \"npx\"\nargs = [\"-y\", \"pkg \\\"q\\\"\"]\n\n[env]\n");
  // The atomic write leaves no temporary file beside the manifest.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  std::ostringstream notices;
  // Reads the file with the plugin loader itself. An empty notice stream means the loader reported
  // nothing while reading it.
  auto back = read_manifest(path, notices);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->command, "npx");
  EXPECT_EQ(back->args, (std::vector<std::string>{"-y", "pkg \"q\""}));
  EXPECT_TRUE(back->env.empty());
  EXPECT_EQ(notices.str(), "");
}

// Unicode letters and digits stay as they are, including the Arabic-Indic digit; spaces, dots and
// slashes become underscores.
TEST(AddCapability, FileNamesKeepUnicodeLettersAndDigits) {
  for (const auto& [name, file] : std::vector<std::pair<std::string, std::string>>{
           {"git", "git.toml"},
           {"web-search_2", "web-search_2.toml"},
           {"网页 搜索", "网页_搜索.toml"},
           {"Äpfel٣", "Äpfel٣.toml"},
           {"../etc", "___etc.toml"},
           {"a.b", "a_b.toml"},
       }) {
    EXPECT_EQ(capability_file_name(name), file) << name;
  }
}

// The second call overwrites git.toml and keeps the first text as git.toml.bak. Omitting args
// yields "args = []".
TEST(AddCapability, TheSameNameTwiceKeepsTheFirstAsBackup) {
  TempDir dir;
  auto tool = make_add_capability(dir.path());
  ASSERT_TRUE(call(tool, json{{"name", "git"}, {"command", "npx"}, {"args", json::array({"first"})}}).ok());
  ASSERT_TRUE(call(tool, json{{"name", "git"}, {"command", "uvx"}, {"transport", "stdio"}}).ok());
  EXPECT_EQ(read(dir.path() / "git.toml"), "transport = \"stdio\"\ncommand = \"uvx\"\nargs = []\n\n[env]\n");
  EXPECT_EQ(read(dir.path() / "git.toml.bak"), "transport = \"stdio\"\ncommand = \"npx\"\nargs = [\"first\"]\n\n[env]\n");
  // A manifest damaged later falls back to that backup.
  std::ofstream(dir.path() / "git.toml") << "command = [";
  std::ostringstream notices;
  auto back = read_manifest(dir.path() / "git.toml", notices);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->command, "npx");
}

}  // namespace
}  // namespace pelmox
