// Plugin manifests (the command rule, reading with its backup, listing) and the start-up assembly of tool servers,
// with the scripted fake server found through PATH as a manifest's bare command must be.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "mcp/test_loop.hpp"
#include "plugins/plugins.hpp"
#include "utils/log.hpp"

namespace pelmox {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Creates a unique directory with mkdtemp, and removes it with everything inside when the object
// is destroyed. Removal errors are ignored.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "pelmox-plugins-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path write(const std::string& name, const std::string& text) const {
    // Creating the parents lets names such as "sub/c.toml" or "plugins/git.toml" place files in
    // subdirectories.
    fs::create_directories((path_ / name).parent_path());
    std::ofstream(path_ / name, std::ios::binary) << text;
    return path_ / name;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The fake server's directory joins PATH once, so manifests can name it bare.
void fake_on_path() {
  // A function-local static runs the lambda once per process, so repeated calls do not prepend the
  // directory again. "/usr/bin:/bin" stands in when PATH was unset.
  static bool done = [] {
    std::string dir = fs::path(FAKE_MCP_SERVER_BIN).parent_path().string();
    const char* old = ::getenv("PATH");
    ::setenv("PATH", (dir + ":" + (old ? old : "/usr/bin:/bin")).c_str(), 1);
    return true;
  }();
  (void)done;
}

// Log lines of the plugin loader, captured for one test.
class CapturedLog {
 public:
  // The pattern keeps only level and message, which gives lines such as "info MCP server 'a'
  // loaded".
  CapturedLog() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%l %v");
    logger("plugins").sinks().push_back(sink_);
  }
  ~CapturedLog() {
    auto& sinks = logger("plugins").sinks();
    // Detaches this sink so that the shared logger does not keep writing into the destroyed
    // stream.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(out_.str());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST(CommandRule, ChecksInOrderWithTheGivenTexts) {
  struct Case {
    std::string command;
    std::optional<std::string> error;
  };
  for (const auto& c : std::vector<Case>{
           {"npx", std::nullopt},
           {"  uvx \t", std::nullopt},
           {"mcp-server_2", std::nullopt},
           {"bashful", std::nullopt},
           {"", "command must not be empty"},
           {" \t ", "command must not be empty"},
           {"/usr/bin/npx", "command must be a bare executable name (resolved via PATH), got '/usr/bin/npx'"},
           {" C:\\tools\\x.exe ", "command must be a bare executable name (resolved via PATH), got 'C:\\tools\\x.exe'"},
           {"../x", "command must be a bare executable name (resolved via PATH), got '../x'"},
           {"x..y", "command must not contain '..'"},
           {"npx -y", "command must be a single bare executable name without arguments, got 'npx -y'"},
           {"npx\xE3\x80\x80-y", "command must be a single bare executable name without arguments, got 'npx\xE3\x80\x80-y'"},
           {"RM", "command 'RM' is on the denylist and cannot be used as a capability"},
           {" Bash ", "command 'Bash' is on the denylist and cannot be used as a capability"},
       }) {
    // Comparing whole optionals checks both whether the command passes and the exact text of the
    // first failure.
    EXPECT_EQ(check_command(c.command), c.error) << c.command;
  }
  const char* denied[] = {"rm",       "rmdir", "del",   "erase", "format", "mkfs",      "dd",   "shutdown",
                          "reboot",   "halt",  "poweroff", "chmod", "chown", "mount",   "umount", "reg",
                          "sc",       "netsh", "taskkill", "kill", "pkill", "systemctl", "bash", "sh",
                          "cmd",      "powershell", "pwsh", "wscript", "cscript"};
  // The count holds the list to the 29 names of kDenylist, each of which must be refused with its
  // exact text.
  EXPECT_EQ(std::size(denied), 29u);
  for (const char* d : denied) {
    EXPECT_EQ(check_command(d), "command '" + std::string(d) + "' is on the denylist and cannot be used as a capability");
  }
}

// Each case writes an optional manifest and an optional backup, then compares notice lines by
// prefix, since parser messages after ": " are not fixed here.
TEST(Manifests, ReadingFallsBackToTheBackupAndRejectsUnsafeCommands) {
  TempDir dir;
  const std::string good = "command = \"npx\"\nargs = [\"-y\", \"x\"]\n[env]\nK = \"v\"\n";
  struct Case {
    std::string name;
    std::optional<std::string> manifest;  // none: no file
    std::optional<std::string> backup;
    bool loads;
    std::vector<std::string> notices;  // each a prefix of one line
  };
  for (const auto& c : std::vector<Case>{
           {"ok", good, std::nullopt, true, {}},
           {"absent", std::nullopt, good, false, {"[warn] cannot read plugin manifest '{}': No such file or directory"}},
           {"broken", "command = [", std::nullopt, false, {"[warn] invalid plugin manifest '{}': "}},
           {"rolled", "command = [", good, true,
            {"[warn] invalid plugin manifest '{}': ", "[info] rolled back '{}' from backup"}},
           {"both", "command = [", "args = 1", false, {"[warn] invalid plugin manifest '{}': "}},
           {"typed", "args = \"x\"\ncommand = \"npx\"\n", std::nullopt, false, {"[warn] invalid plugin manifest '{}': "}},
           {"abs", "command = \"/bin/npx\"\n", std::nullopt, false,
            {"[warn] rejecting unsafe plugin manifest '{}': command must be a bare executable name (resolved via PATH), got '/bin/npx'"}},
           {"rollunsafe", "{", "command = \"rm\"\n", false,
            {"[warn] invalid plugin manifest '{}': ", "[info] rolled back '{}' from backup",
             "[warn] rejecting unsafe plugin manifest '{}': command 'rm' is on the denylist and cannot be used as a capability"}},
           {"binary", "command = \"\xff\"\n", std::nullopt, false, {"[warn] cannot read plugin manifest '{}': "}},
       }) {
    fs::path path = dir.path() / (c.name + ".toml");
    if (c.manifest) dir.write(c.name + ".toml", *c.manifest);
    if (c.backup) dir.write(c.name + ".toml.bak", *c.backup);
    std::ostringstream notices;
    auto config = read_manifest(path, notices);
    EXPECT_EQ(config.has_value(), c.loads) << c.name;
    std::vector<std::string> lines;
    std::istringstream in(notices.str());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), c.notices.size()) << c.name << ": " << notices.str();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string expected = c.notices[i];
      // Each expected notice has one "{}", which is replaced by the path exactly as read_manifest
      // prints it.
      expected.replace(expected.find("{}"), 2, path.string());
      EXPECT_EQ(lines[i].substr(0, expected.size()), expected) << c.name;
    }
    if (c.name == "ok") {
      EXPECT_EQ(config->transport, "stdio");
      EXPECT_EQ(config->args, (std::vector<std::string>{"-y", "x"}));
      EXPECT_EQ(config->env.at("K"), "v");
    }
    if (c.name == "rolled") {
      EXPECT_EQ(config->command, "npx");
      // 11 is the length of "command = [", showing that the manifest was not rewritten from the
      // backup.
      EXPECT_EQ(fs::file_size(path), 11u);  // the damaged manifest is left as it is
    }
  }
}

TEST(Manifests, OnlyTomlFilesOfTheDirectoryItselfInNameOrder) {
  TempDir dir;
  // Only a.toml and b.toml qualify. The others have another or differently cased extension, no
  // extension, or sit in a subdirectory.
  for (const char* f : {"b.toml", "a.toml", "notes.txt", "old.toml.bak", "sub/c.toml", "x.TOML", "toml"}) {
    dir.write(f, "command = \"npx\"\n");
  }
  auto found = list_manifests(dir.path());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].filename(), "a.toml");
  EXPECT_EQ(found[1].filename(), "b.toml");
  // A missing directory gives an empty list, not an exception.
  EXPECT_TRUE(list_manifests(dir.path() / "missing").empty());
}

// Uses the fake server's full path, which configuration servers may use but manifests may not.
McpServerConfig fake_server(std::vector<std::string> args) {
  McpServerConfig c;
  c.command = FAKE_MCP_SERVER_BIN;
  c.args = std::move(args);
  return c;
}

TEST(LoadExtensions, ConnectsAtOnceAndRegistersInOrder) {
  fake_on_path();
  test::Loop loop;  // first: it outlives the clients the registry holds
  TempDir dir;
  Config config;
  // b_slow and also_slow run with --silent and never answer, so each fails on the 1500 ms request
  // limit.
  config.mcp_servers["b_slow"] = fake_server({"--silent"});
  config.mcp_servers["a"] = fake_server({});
  // The user's own servers are not held to the command rule.
  config.mcp_servers["c_shell"] = McpServerConfig{.command = "sh", .args = {"-c", "exec fake_mcp_server"}};
  // A command that cannot be spawned fails on its own without stopping the others.
  config.mcp_servers["d_missing"] = McpServerConfig{.command = "no-such-server-xyz"};
  config.plugins.dir = (dir.path() / "plugins").string();
  // The --tools argument gives this server a "status" tool, registered as mcp__git__status.
  dir.write("plugins/git.toml", "command = \"fake_mcp_server\"\nargs = [\"--tools\", \"[{\\\"name\\\":\\\"status\\\"}]\"]\n");
  dir.write("plugins/also_slow.toml", "command = \"fake_mcp_server\"\nargs = [\"--silent\"]\n");
  // bash is on the denylist, so this manifest yields only a notice and never becomes a candidate.
  // notes.txt is not a manifest at all.
  dir.write("plugins/unsafe.toml", "command = \"bash\"\n");
  dir.write("plugins/notes.txt", "command = \"fake_mcp_server\"\n");

  CapturedLog log;
  std::ostringstream notices;
  ToolRegistry registry(60);
  ExtensionOptions options;
  options.limits.request_timeout = 1500ms;
  options.notices = &notices;
  auto started = std::chrono::steady_clock::now();
  auto extensions = loop.run(load_extensions(registry, config, options));
  auto took = std::chrono::steady_clock::now() - started;
  loop.at_end([extensions] { extensions->shutdown(); });

  // Two servers that never answer, each waited for at once: about one time limit, not two.
  EXPECT_GE(took, 1400ms);
  // 2900 ms is under two limits (3000 ms), so the two silent servers must have been waited for
  // concurrently.
  EXPECT_LT(took, 2900ms);
  // a, c_shell and git connected. b_slow, d_missing and also_slow did not.
  EXPECT_EQ(extensions->clients().size(), 3u);
  EXPECT_TRUE(registry.get("mcp__a__echo"));
  EXPECT_TRUE(registry.get("mcp__c_shell__mixed"));
  EXPECT_TRUE(registry.get("mcp__git__status"));
  EXPECT_EQ(registry.size(), 7u);
  EXPECT_EQ(notices.str(), "[warn] rejecting unsafe plugin manifest '" + (dir.path() / "plugins/unsafe.toml").string() +
                               "': command 'bash' is on the denylist and cannot be used as a capability\n");
  auto lines = log.lines();
  // The order follows the candidates, not the completion times. Configuration servers come by name
  // (a, b_slow, c_shell, d_missing), then manifests by file name (also_slow, git).
  std::vector<std::string> expected = {
      "info MCP server 'a' loaded",
      "warning MCP server 'b_slow' unavailable: MCP call 'initialize' timed out",
      "info MCP server 'c_shell' loaded",
      "warning MCP server 'd_missing' unavailable: Failed to spawn MCP server 'd_missing' (no-such-server-xyz): No such file or directory",
      "warning Plugin 'also_slow' unavailable: MCP call 'initialize' timed out",
      "info Plugin manifest 'git' loaded",
  };
  EXPECT_EQ(lines, expected);

  // Every server ends at once, within the grace period.
  auto stopping = std::chrono::steady_clock::now();
  // Called explicitly here. The at_end call later returns at once, since shutdown acts only on its
  // first call.
  extensions->shutdown();
  // 2500 ms allows the default 2 s grace plus a margin, which shows the servers were stopped
  // together rather than one after another.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2500ms);
  for (const auto& c : extensions->clients()) {
    // closed() may lag behind shutdown, so each client is polled for up to 2 s.
    for (int i = 0; i < 200 && !c->closed(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(c->closed()) << c->name();
  }
}

TEST(LoadExtensions, WithoutAPluginDirectoryOnlyTheConfigurationsServers) {
  test::Loop loop;
  Config config;
  config.mcp_servers["fs"] = fake_server({});
  ToolRegistry registry(60);
  // Without plugins.dir only the one configuration server is loaded. The default options send
  // notices to standard error.
  auto extensions = loop.run(load_extensions(registry, config));
  loop.at_end([extensions] { extensions->shutdown(); });
  EXPECT_EQ(extensions->clients().size(), 1u);
  EXPECT_EQ(registry.size(), 3u);
  EXPECT_FALSE(plugin_dir(config));
}

TEST(LoadExtensions, ATildePluginDirectoryIsTheHomeDirectorys) {
  Config config;
  config.plugins.dir = "~/plugins.d";
  const char* home = ::getenv("HOME");
  // The expansion depends on HOME, so the test is skipped where HOME is unset.
  if (!home) GTEST_SKIP() << "no HOME";
  EXPECT_EQ(plugin_dir(config), fs::path(std::string(home) + "/plugins.d"));
  // A path without a leading "~/" is kept as given.
  config.plugins.dir = "rel/plugins";
  EXPECT_EQ(plugin_dir(config), fs::path("rel/plugins"));
}

}  // namespace
}  // namespace pelmox
