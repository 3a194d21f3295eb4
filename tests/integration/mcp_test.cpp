// The real executable with real MCP servers from npm (started with node over stdio, no network) and the scripted
// fake server: tools listed, named and offered to the model, called end to end through --task against the fake
// provider; plugin manifests and their notices; and no server process left behind however Pelmox ends.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/fake_provider.hpp"
#include "integration/child.hpp"

extern char** environ;

namespace pelmox::test {
namespace {

using nlohmann::json;
using fake::FakeProvider;
using fake::ScriptedReply;
using fake::ScriptedToolCall;
using namespace std::chrono_literals;

// Substring test used for every check on output text.
bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Joins a relative path onto PEERS_DIR, a macro set by the build; peer("a/b.js") gives PEERS_DIR
// followed by "/a/b.js".
std::string peer(const std::string& rel) { return std::string(PEERS_DIR) + "/" + rel; }

// A TOML literal string (the values here hold no single quote).
std::string lit(const std::string& s) { return "'" + s + "'"; }

// Signal 0 only checks that the process exists; the state letter in /proc/<pid>/stat then tells a
// zombie apart, e.g. "123 (node) Z ..." gives false.
bool alive(pid_t pid) {
  // A zombie is not alive: it has ended and only waits for a parent to reap it (init does, soon).
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // rfind finds the last ')', so a command name holding ')' or spaces cannot shift the state
  // letter, which sits two characters after it.
  auto close = line.rfind(')');
  // An unreadable or too short stat line counts as alive, so gone_within keeps waiting instead of
  // reporting an end it cannot see.
  return close == std::string::npos || line.size() < close + 3 || line[close + 2] != 'Z';
}

// Polls every 20 ms and returns true as soon as the process is gone, false once the limit has
// passed with it still alive.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The server writes its pid file some time after Pelmox starts, so the file is reread every 20 ms;
// a missing or still empty file leaves 0, which is returned when the limit passes and fails the
// caller's ASSERT_GT.
pid_t read_pid(const std::filesystem::path& file, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pid_t pid = 0;
    std::ifstream(file) >> pid;
    if (pid > 0 || std::chrono::steady_clock::now() > until) return pid;
    std::this_thread::sleep_for(20ms);
  }
}

// Each test gets its own fake provider and its own temporary home and working directories.
class McpAgent : public ::testing::Test {
 protected:
  // A zero from start means the provider could not listen, and its last error is shown.
  void SetUp() override {
    ASSERT_NE(provider_.start(), 0) << provider_.last_error();
    home_.write(".keep", "");
  }

  // The extra text is appended after the [agent] table, so it has to begin with a table header of
  // its own.
  void write_config(const std::string& extra) {
    work_.write("config.toml", "[llm]\napi_base = \"" + provider_.base_url() +
                                   "\"\napi_key = \"sk-test\"\nmodel = \"fake-model\"\n[agent]\nautonomy = \"yolo\"\n" +
                                   extra);
  }

  // HOME points at the test's temporary home and NO_COLOR is set; API keys, the log variable and
  // proxy variables are removed so the inherited environment cannot change what Pelmox does.
  ChildSpec spec(std::vector<std::string> args) {
    ChildSpec s;
    s.args = std::move(args);
    s.cwd = work_.path();
    s.env_set = {{"HOME", home_.path().string()}, {"NO_COLOR", "1"}};
    s.env_unset = {"OPENAI_API_KEY", "PELMOX_API_KEY", "PELMOX_LOG", "http_proxy", "https_proxy",
                   "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    return s;
  }

  // Blocks until Pelmox exits or run_child's 60-second limit kills it.
  ChildResult pelmox(std::vector<std::string> args) { return run_child(PELMOX_BIN, spec(std::move(args))); }

  // One parsed body per model request, in the order the provider received them.
  std::vector<json> request_bodies() {
    std::vector<json> out;
    for (const auto& r : provider_.requests()) out.push_back(json::parse(r.body));
    return out;
  }

  // The names of the functions offered in a request's "tools" array.
  static std::vector<std::string> tool_names(const json& body) {
    std::vector<std::string> out;
    for (const auto& t : body["tools"]) out.push_back(t["function"]["name"]);
    return out;
  }

  // The command and args lines for the npm everything server over stdio, used both under an
  // [mcp_servers.*] table and as a whole plugin manifest.
  std::string everything_server() {
    return "command = \"node\"\nargs = [" + lit(peer("@modelcontextprotocol/server-everything/dist/index.js")) +
           ", \"stdio\"]\n";
  }

  FakeProvider provider_;
  TempDir home_, work_;
};

TEST_F(McpAgent, RealServersToolsAreOfferedAndCalledThroughTask) {
  // Resolving symlinks makes the directory given to the filesystem server and the file path the
  // model sends name the same real directory.
  auto root = std::filesystem::canonical(work_.path());
  work_.write("shared/note.txt", "a note for the model\n");
  write_config("[mcp_servers.everything]\n" + everything_server() +
               "[mcp_servers.files]\ncommand = \"node\"\nargs = [" +
               lit(peer("@modelcontextprotocol/server-filesystem/dist/index.js")) + ", " +
               lit((root / "shared").string()) + "]\n");
  // One scripted reply per model request: the echo call, the file read, then the final text, which
  // is why exactly three requests are expected.
  provider_.script({
      ScriptedReply{.tool_calls = {ScriptedToolCall{"mcp__everything__echo", R"({"message":"hi there"})", "call_1"}}},
      ScriptedReply{.tool_calls = {ScriptedToolCall{"mcp__files__read_text_file",
                                                    json{{"path", (root / "shared/note.txt").string()}}.dump(),
                                                    "call_2"}}},
      ScriptedReply{.text = "All done."},
  });
  auto r = pelmox({"--task", "use the servers"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_TRUE(contains(r.out, "MCP server 'everything' loaded")) << r.out;
  EXPECT_TRUE(contains(r.out, "MCP server 'files' loaded")) << r.out;
  EXPECT_TRUE(contains(r.out, "[Result] Echo: hi there")) << r.out;
  EXPECT_TRUE(contains(r.out, "All done.")) << r.out;

  auto bodies = request_bodies();
  // Each tool result goes back to the model in a new request, so the third body holds both
  // results.
  ASSERT_EQ(bodies.size(), 3u);
  auto names = tool_names(bodies[0]);
  // Every offered name must be 1 to 64 letters, digits, underscores or hyphens.
  const std::regex valid("^[A-Za-z0-9_-]{1,64}$");
  for (const auto& n : names) EXPECT_TRUE(std::regex_match(n, valid)) << n;
  for (const char* expected : {"mcp__everything__echo", "mcp__everything__get-sum", "mcp__files__read_text_file",
                               "add_capability", "run_command"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
  // The system prompt lists them too.
  EXPECT_TRUE(contains(bodies[0]["messages"][0]["content"].get<std::string>(), "mcp__everything__echo"));
  // The last request's messages carry the two tool results with role "tool", in the order the
  // calls were made.
  const auto& msgs = bodies[2]["messages"];
  std::vector<std::string> tool_results;
  for (const auto& m : msgs) {
    if (m["role"] == "tool") tool_results.push_back(m["content"]);
  }
  ASSERT_EQ(tool_results.size(), 2u);
  EXPECT_EQ(tool_results[0], "Echo: hi there");
  EXPECT_TRUE(contains(tool_results[1], "a note for the model")) << tool_results[1];
}

TEST_F(McpAgent, AwkwardNamesReachTheModelValidAndCallsSendTheServersOwnName) {
  // 70 characters, six more than the 64 that an offered name may hold.
  std::string long_name(70, 'n');
  json tools = json::array({{{"name", "read.file"}}, {{"name", long_name}}, {{"name", "echo"}}});
  work_.write("tools.json", tools.dump());
  // The quoted key puts a space in the server name; the expected names show it offered as
  // "my_server", and "read.file" as "read_file".
  write_config("[mcp_servers.'my server']\ncommand = " + lit(FAKE_MCP_SERVER_BIN) + "\nargs = ['--tools', " +
               lit(tools.dump()) + ", '--record', 'wire.log']\n");
  // The model calls the offered name; the wire log below must still show the server's own
  // "read.file".
  provider_.script({
      ScriptedReply{.tool_calls = {ScriptedToolCall{"mcp__my_server__read_file", R"({"message":"x"})", "call_1"}}},
      ScriptedReply{.text = "ok"},
  });
  auto r = pelmox({"--task", "t"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto names = tool_names(request_bodies()[0]);
  EXPECT_NE(std::find(names.begin(), names.end(), "mcp__my_server__read_file"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "mcp__my_server__echo"), names.end());
  // The 70-character tool is found by its prefix, since its offered name is cut to fit.
  std::string fitted_long;
  for (const auto& n : names) {
    if (n.rfind("mcp__my_server__nnn", 0) == 0) fitted_long = n;
  }
  EXPECT_EQ(fitted_long.size(), 64u) << fitted_long;
  EXPECT_TRUE(contains(r.out, "[Result] echo: x")) << r.out;
  // The wire carried the server's own name.
  EXPECT_TRUE(contains(work_.read("wire.log"), R"("name":"read.file")")) << work_.read("wire.log");
}

TEST_F(McpAgent, PluginManifestsLoadWithTheirNotices) {
  write_config("[plugins]\ndir = \"plugins.d\"\n");
  work_.write("plugins.d/everything.toml", everything_server());
  // The manifest does not parse, but a backup beside it does, so it is rolled back and loads as
  // 'broken' with the everything server's tools.
  work_.write("plugins.d/broken.toml", "command = [");
  work_.write("plugins.d/broken.toml.bak", everything_server());
  // A path as command is rejected: only bare executable names resolved via PATH are accepted.
  work_.write("plugins.d/unsafe.toml", "command = \"/bin/sh\"\n");
  // A bare name that is not on PATH passes the check but fails to spawn, and is reported as
  // unavailable without stopping the run.
  work_.write("plugins.d/missing.toml", "command = \"no-such-server-xyz\"\n");
  work_.write("plugins.d/readme.txt", "not a manifest");
  provider_.script({ScriptedReply{.text = "ok"}});
  auto r = pelmox({"--task", "t"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Warnings and rollback notices go to standard error, while loaded and unavailable notices go to
  // standard output.
  EXPECT_TRUE(contains(r.err, "[warn] invalid plugin manifest 'plugins.d/broken.toml': ")) << r.err;
  EXPECT_TRUE(contains(r.err, "[info] rolled back 'plugins.d/broken.toml' from backup\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "[warn] rejecting unsafe plugin manifest 'plugins.d/unsafe.toml': command must be a "
                              "bare executable name (resolved via PATH), got '/bin/sh'\n"))
      << r.err;
  EXPECT_TRUE(contains(r.out, "Plugin manifest 'broken' loaded")) << r.out;
  EXPECT_TRUE(contains(r.out, "Plugin manifest 'everything' loaded")) << r.out;
  EXPECT_TRUE(contains(r.out, "Plugin 'missing' unavailable: Failed to spawn MCP server 'missing' "
                              "(no-such-server-xyz): No such file or directory"))
      << r.out;
  auto names = tool_names(request_bodies()[0]);
  EXPECT_NE(std::find(names.begin(), names.end(), "mcp__broken__echo"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "mcp__everything__echo"), names.end());
}

TEST_F(McpAgent, AddCapabilityWritesAManifestTheNextStartLoads) {
  write_config("[plugins]\ndir = \"plugins.d\"\n");
  json args{{"name", "every thing"}, {"command", "node"},
            {"args", json::array({peer("@modelcontextprotocol/server-everything/dist/index.js"), "stdio"})}};
  provider_.script({
      ScriptedReply{.tool_calls = {ScriptedToolCall{"add_capability", args.dump(), "call_1"}}},
      ScriptedReply{.text = "added"},
  });
  // The first run only writes the manifest, with the space in "every thing" turned into an
  // underscore for the file name; it loads on the next start.
  auto first = pelmox({"--task", "grow"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(contains(first.out, "[Result] Wrote capability manifest for 'every thing' to plugins.d/every_thing.toml. "
                                  "It will load on the next start."))
      << first.out;
  // Clearing the recorded requests makes request_bodies()[0] the second run's first request.
  provider_.clear_requests();
  provider_.script({ScriptedReply{.text = "ok"}});
  auto second = pelmox({"--task", "again"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(contains(second.out, "Plugin manifest 'every_thing' loaded")) << second.out;
  auto names = tool_names(request_bodies()[0]);
  EXPECT_NE(std::find(names.begin(), names.end(), "mcp__every_thing__echo"), names.end());
}

// One server exits during initialize and one cannot be spawned; both are reported and the task
// still finishes.
TEST_F(McpAgent, ABrokenServerNeverStopsStartUp) {
  write_config("[mcp_servers.early]\ncommand = " + lit(FAKE_MCP_SERVER_BIN) +
               "\nargs = ['--exit-at-init']\n[mcp_servers.nothing]\ncommand = 'no-such-server-xyz'\n");
  provider_.script({ScriptedReply{.text = "fine"}});
  auto r = pelmox({"--task", "t"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "MCP server 'early' unavailable: MCP call 'initialize' cancelled (transport closed)"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "MCP server 'nothing' unavailable: Failed to spawn MCP server 'nothing' "
                              "(no-such-server-xyz): No such file or directory"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "fine")) << r.out;
}

// Starts pelmox without waiting for it; output goes to files in the working directory.
pid_t start_pelmox(const ChildSpec& spec) {
  // Spawns like run_child but without pipes or a time limit, and does not wait; the caller reaps
  // the pid itself.
  std::vector<std::string> env_strings = child_environment(spec);
  std::vector<char*> envp = c_strings(env_strings);
  const std::string prog = PELMOX_BIN;
  std::vector<std::string> arg_strings = {prog};
  arg_strings.insert(arg_strings.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv = c_strings(arg_strings);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in order, so the chdir comes first and out.log and err.log are created in the
  // working directory.
  posix_spawn_file_actions_addchdir_np(&fa, spec.cwd.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "out.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, "err.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // -1 when the spawn failed, so the caller's ASSERT_GT stops the case.
  return rc == 0 ? pid : -1;
}

TEST_F(McpAgent, NoServerOutlivesPelmox) {
  // A run that waits on the model forever, so Pelmox is still running when the signal comes.
  struct Case {
    int signal;  // 0: the run ends normally
    bool ignores_term;
  };
  // Five cases: two normal ends, one with a server that ignores SIGTERM, then SIGTERM, SIGINT and
  // SIGKILL sent to Pelmox during its run.
  for (const auto& c : std::vector<Case>{{0, false}, {0, true}, {SIGTERM, false}, {SIGINT, false}, {SIGKILL, false}}) {
    SCOPED_TRACE("signal " + std::to_string(c.signal) + (c.ignores_term ? " (server ignores SIGTERM)" : ""));
    // Stale pid files from the previous case are removed, or read_pid would return pids that have
    // already ended.
    std::filesystem::remove(work_.path() / "server.pid");
    std::filesystem::remove(work_.path() / "grandchild.pid");
    write_config("[mcp_servers.fake]\ncommand = " + lit(FAKE_MCP_SERVER_BIN) +
                 "\nargs = ['--pidfile', 'server.pid', '--grandchild', 'grandchild.pid'" +
                 (c.ignores_term ? ", '--ignore-term'" : "") + "]\n" + "[mcp_servers.everything]\n" +
                 everything_server());
    provider_.clear_requests();
    if (c.signal == 0) {
      provider_.script({ScriptedReply{.text = "done"}});
    } else {
      // A hanging reply keeps Pelmox inside its run until the signal arrives.
      provider_.script({ScriptedReply{.hang = true}});
    }
    pid_t pelmox_pid = start_pelmox(spec({"--task", "t"}));
    ASSERT_GT(pelmox_pid, 0);
    pid_t server = read_pid(work_.path() / "server.pid");
    pid_t grandchild = read_pid(work_.path() / "grandchild.pid");
    ASSERT_GT(server, 0);
    ASSERT_GT(grandchild, 0);
    if (c.signal != 0) {
      // Wait for the model request, so the servers are connected and Pelmox is in its run.
      for (int i = 0; i < 1000 && provider_.requests().empty(); ++i) std::this_thread::sleep_for(20ms);
      ASSERT_FALSE(provider_.requests().empty());
      ::kill(pelmox_pid, c.signal);
    }
    int status = 0;
    // Pelmox is this process's own child, so waitpid reaps it and gives its real status.
    ASSERT_EQ(::waitpid(pelmox_pid, &status, 0), pelmox_pid);
    if (c.signal == 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << work_.read("err.log");
    } else {
      // Ended by the signal itself, with its usual status.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    }
    EXPECT_TRUE(gone_within(server, 3s));
    // A grandchild in the server's group goes with it, except after SIGKILL, when nothing of Pelmox is left to end
    // the group: the server itself is killed by the kernel, and the grandchild is the server's own to end.
    if (c.signal != SIGKILL) {
      EXPECT_TRUE(gone_within(grandchild, 3s)) << work_.read("out.log") << work_.read("err.log");
    } else {
      ::kill(grandchild, SIGKILL);
    }
    // Restarting the provider drops the hanging request of a signalled case; the next case's
    // write_config reads base_url() again, so it points at the provider as restarted.
    provider_.stop();
    ASSERT_NE(provider_.start(), 0);
  }
}

}  // namespace
}  // namespace pelmox::test
