// The MCP client against a scripted fake server (for what real servers do not do on request) and against the real
// servers from npm in tests/peers.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "mcp/mcp_client.hpp"
#include "mcp/test_loop.hpp"
#include "mcp/tool_name.hpp"
#include <boost/asio/use_future.hpp>

namespace pelmox {
namespace {

using namespace std::chrono_literals;
using test::Loop;

// A directory of its own per test, removed afterwards.
class TempDir {
 public:
  // mkdtemp replaces the trailing XXXXXX in place and creates the directory, so the template must
  // be a writable buffer; tmpl.data() gives it one, and the returned pointer becomes the stored
  // path.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pelmox-mcp-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  // The error_code overload of remove_all never throws, so a failure here cannot escape the
  // destructor; anything a test wrote inside goes with the directory.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Reads a recorded wire log, one element per line; a file that was never written gives an empty
// vector, because the first getline already fails.
std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Signal 0 sends nothing; kill then only reports whether the pid exists and may be signalled,
// which the shutdown test polls.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// The fake server's behaviour is chosen only by its arguments; transport and env stay at the
// config's defaults.
McpServerConfig fake(std::vector<std::string> args) {
  McpServerConfig c;
  c.command = FAKE_MCP_SERVER_BIN;
  c.args = std::move(args);
  return c;
}

// The tool list of a server connected and shut down again, or the connect error.
Result<std::vector<McpToolDef>> connect_only(McpServerConfig config, McpLimits limits = {}) {
  Loop loop;
  auto client = loop.connect(std::move(config), limits);
  if (!client) return client.error();
  // Turning the const reference into a Result copies the list, so it outlives the client and the
  // Loop that end with this function.
  return (*client)->tool_defs();
}

// A character outside the allowed set becomes "_", one per byte, so "é" gives two. An overlong
// name is cut and given a suffix: "mcp__files__" is 12 bytes, plus 43 x's makes 55, plus "_" and 8
// characters makes 64.
TEST(McpToolName, FitsOrIsMadeToFit) {
  struct Case {
    std::string server, tool, expected;
  };
  const std::string x70(70, 'x');
  for (const auto& c : std::vector<Case>{
           {"files", "read", "mcp__files__read"},
           {"git-hub", "list_PRs-2", "mcp__git-hub__list_PRs-2"},
           {"s", "a.b", "mcp__s__a_b"},
           {"my server", "fs/read", "mcp__my_server__fs_read"},
           {"s", "é", "mcp__s____"},  // two bytes, two "_"
           {"files", x70, "mcp__files__" + std::string(43, 'x') + "_a4173f5a"},
       }) {
    std::string name = mcp_tool_name(c.server, c.tool);
    EXPECT_EQ(name, c.expected) << c.tool;
    EXPECT_TRUE(is_valid_tool_name(name)) << name;
  }
  // The suffix is "_" plus eight characters, so this 11-byte taken name becomes 20 bytes.
  EXPECT_EQ(mcp_tool_name_suffixed("mcp__s__a_b", "s", "a.b"), "mcp__s__a_b_15cc445c");
  // A taken name of 64 bytes is cut to 55 before the suffix.
  std::string long_name = mcp_tool_name("files", x70);
  // The 64-byte name from the x70 case is cut to 55, so that 55 + 1 + 8 stays at the 64 limit.
  EXPECT_EQ(mcp_tool_name_suffixed(long_name, "files", x70), long_name.substr(0, 55) + "_a4173f5a");
  // Each bad name breaks a different rule: empty, 65 bytes, a space, a dot, and a non-ASCII
  // letter.
  for (std::string bad : {std::string(), std::string(65, 'a'), std::string("a b"), std::string("a.b"), std::string("ä")}) EXPECT_FALSE(is_valid_tool_name(bad));
  // 64 bytes is the largest length still accepted.
  EXPECT_TRUE(is_valid_tool_name(std::string(64, 'a')));
}

// Connects through `loop`, failing the test when the server does not come up.
#define CONNECT(client, loop, ...)                          \
  auto client##_result = (loop).connect(__VA_ARGS__);       \
  ASSERT_TRUE(client##_result.ok()) << client##_result.error().message; \
  auto client = *client##_result

TEST(McpToolName, RegistrationKeepsEveryNameValidAndDistinct) {
  Loop loop;
  // "a.b" and "a_b" fit to the same name; a built-in name is never replaced.
  json tools = json::array({{{"name", "a.b"}}, {{"name", "a_b"}}, {{"name", std::string(80, 'y')}}});
  CONNECT(client, loop, fake({"--tools", tools.dump()}));
  ToolRegistry registry(60);
  auto names = register_mcp_tools(registry, client);
  ASSERT_EQ(names.size(), 3u);
  // The first tool to fit to "mcp__srv__a_b" keeps it; the second, "a_b", gets the suffix computed
  // from its own tool name.
  EXPECT_EQ(names[0], "mcp__srv__a_b");
  EXPECT_EQ(names[1], mcp_tool_name_suffixed("mcp__srv__a_b", "srv", "a_b"));
  EXPECT_EQ(names[2].size(), 64u);
  for (const auto& n : names) EXPECT_TRUE(is_valid_tool_name(n)) << n;
  EXPECT_EQ(registry.get(names[0])->definition().function.name, "mcp__srv__a_b");
  // The same server once more: only the tool whose fitted name is still free after its suffix gets in.
  auto again = register_mcp_tools(registry, client);
  EXPECT_EQ(again.size(), 1u);
  // Three names from the first round plus the single one from the second.
  EXPECT_EQ(registry.size(), 4u);
}

TEST(McpClient, HandshakeWireAndToolList) {
  TempDir dir;
  auto record = dir / "wire.log";
  {
    Loop loop;
    CONNECT(client, loop, fake({"--record", record.string()}));
    const auto& defs = client->tool_defs();
    ASSERT_EQ(defs.size(), 3u);
    EXPECT_EQ(defs[0].name, "echo");
    EXPECT_EQ(defs[0].description, "Echoes the message");
    EXPECT_EQ(defs[0].input_schema["required"], json::array({"message"}));
    EXPECT_EQ(defs[1].input_schema, json::parse(R"({"type":"object","properties":{}})"));
    auto tools = client->tools();
    EXPECT_EQ(tools[0]->name(), "mcp__srv__echo");
    // Tools from an MCP server are registered as not needing approval.
    EXPECT_FALSE(tools[0]->requires_approval());
    auto def = tools[0]->definition();
    EXPECT_EQ(def.type, "function");
    EXPECT_EQ(def.function.name, "mcp__srv__echo");
    EXPECT_EQ(def.function.description, "Echoes the message");
    EXPECT_EQ(def.function.parameters, defs[0].input_schema);
    auto echoed = loop.call(client, "echo", json{{"message", "hi"}});
    ASSERT_TRUE(echoed.ok()) << echoed.error().message;
    EXPECT_EQ(echoed->text, "echo: hi");
    auto mixed = loop.call(client, "mixed", json::object());
    ASSERT_TRUE(mixed.ok()) << mixed.error().message;
    EXPECT_EQ(mixed->text, "a\nb");
    EXPECT_FALSE(mixed->data);
  }
  auto lines = read_lines(record);
  // At least five lines: the handshake's three lines and one request for each of the two calls
  // made above.
  ASSERT_GE(lines.size(), 5u);
  // The recorded text has its object keys in alphabetical order, so a request is matched byte for
  // byte.
  EXPECT_EQ(lines[0],
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"pelmox","version":"0.3.0"},"protocolVersion":"2024-11-05"}})");
  // The notification carries no id and sits between the two handshake requests.
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  EXPECT_EQ(lines[2], R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  EXPECT_EQ(lines[3], R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"message":"hi"},"name":"echo"}})");
  // Ids keep counting across the handshake and the calls, so the second call, "mixed", got 4.
  EXPECT_EQ(json::parse(lines[4])["id"], 4);
}

// A list with any entry lacking a string name gives no tools at all, not merely one fewer. Input
// that is not an array gives none as well. In every case connect still succeeds.
TEST(McpClient, ToolListReadingRules) {
  struct Case {
    std::string tools;
    std::size_t expected;
  };
  for (const auto& c : std::vector<Case>{
           {R"([{"name":"a"},{"description":"no name"}])", 0},
           {R"([{"name":"a"},{"name":7}])", 0},
           {R"({"name":"a"})", 0},
           {R"([])", 0},
           {R"([{"name":"a","description":5,"inputSchema":{"type":"object"}},{"name":"b"}])", 2},
       }) {
    auto defs = connect_only(fake({"--tools", c.tools}));
    ASSERT_TRUE(defs.ok()) << defs.error().message;
    EXPECT_EQ(defs->size(), c.expected) << c.tools;
    if (c.expected == 2) {
      EXPECT_EQ((*defs)[0].description, "");
    }
  }
}

TEST(McpClient, LogLinesStrayRepliesAndANewerProtocolDoNotDisturb) {
  Loop loop;
  // Log text on stdout, stray replies and a later protocol version than ours must neither fail the
  // handshake nor disturb the calls that follow.
  CONNECT(client, loop, fake({"--log-stdout", "--version", "2099-01-01"}));
  EXPECT_EQ(client->tool_defs().size(), 3u);
  auto echoed = loop.call(client, "echo", json{{"message", "still fine"}});
  ASSERT_TRUE(echoed.ok()) << echoed.error().message;
  EXPECT_EQ(echoed->text, "echo: still fine");
}

// With --reverse-pairs the server answers two requests in reverse order. The && operator runs both
// executes at once, so each reply has to be matched by its id, not by its arrival order.
TEST(McpClient, RepliesOutOfOrderReachTheirOwnCallers) {
  Loop loop;
  CONNECT(client, loop, fake({"--reverse-pairs"}));
  auto tool = client->tools()[0];
  auto both = [&]() -> awaitable<std::tuple<Result<ToolOutput>, Result<ToolOutput>>> {
    using namespace asio::experimental::awaitable_operators;
    auto pair = tool->execute(json{{"message", "one"}}) && tool->execute(json{{"message", "two"}});
    co_return co_await std::move(pair);
  };
  auto [a, b] = loop.run(both());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->text, "echo: one");
  EXPECT_EQ(b->text, "echo: two");
}

TEST(McpClient, RequestsFromTheServerAreAnsweredAndNeverTakenForReplies) {
  TempDir dir;
  auto record = dir / "wire.log";
  {
    // The server's ping carries id 2, the id of our tools/list; it waits for both answers before it lists.
    Loop loop;
    CONNECT(client, loop, fake({"--server-request", "--record", record.string()}));
    EXPECT_EQ(client->tool_defs().size(), 3u);
  }
  std::vector<json> answers;
  for (const auto& l : read_lines(record)) {
    auto j = json::parse(l);
    // Every request and notification we send has a method, so the lines without one are our
    // answers to the server's requests.
    if (!j.contains("method")) answers.push_back(j);
  }
  ASSERT_EQ(answers.size(), 2u);
  // The ping shares id 2 with our tools/list, yet it got its own empty result instead of being
  // taken for the list's reply.
  EXPECT_EQ(answers[0], json::parse(R"({"jsonrpc":"2.0","id":2,"result":{}})"));
  EXPECT_EQ(answers[1],
            json::parse(R"({"jsonrpc":"2.0","id":"r1","error":{"code":-32601,"message":"Method not found"}})"));
}

TEST(McpClient, ConnectFailuresAreClear) {
  McpServerConfig sse;
  sse.transport = "sse";
  sse.url = "http://localhost/sse";
  McpServerConfig empty;
  McpServerConfig missing;
  missing.command = "no-such-mcp-server-xyz";
  TempDir dir;
  // The file is created without an execute bit, so spawning it fails with EACCES, which strerror
  // reports as "Permission denied".
  std::ofstream(dir / "plain") << "not a program\n";
  McpServerConfig not_executable;
  not_executable.command = (dir / "plain").string();
  struct Case {
    McpServerConfig config;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {sse, "MCP transport 'sse' not supported yet (only 'stdio')"},
           {empty, "MCP server 'srv' has no command"},
           {missing, "Failed to spawn MCP server 'srv' (no-such-mcp-server-xyz): No such file or directory"},
           {not_executable, "Failed to spawn MCP server 'srv' (" + (dir / "plain").string() + "): Permission denied"},
           {fake({"--exit-at-init"}), "MCP call 'initialize' cancelled (transport closed)"},
       }) {
    auto r = connect_only(c.config);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(McpClient, ANeverAnsweringServerTimesOutAndIsKilled) {
  TempDir dir;
  auto record = dir / "wire.log";
  McpLimits limits;
  // The time limit is lowered to 300 ms so that the silent server's initialize times out quickly.
  limits.request_timeout = 300ms;
  {
    Loop loop;
    auto r = loop.connect(fake({"--silent", "--record", record.string()}), limits);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "MCP call 'initialize' timed out");
  }
  // The loop ended, so the client's I/O task did: the server's output ended because it was killed.
  EXPECT_EQ(read_lines(record).size(), 1u);
}

TEST(McpClient, AServerThatGoesAwayFailsItsCallsClearly) {
  Loop loop;
  CONNECT(client, loop, fake({"--exit-on-call"}));
  auto first = loop.call(client, "echo", json{{"message", "x"}});
  ASSERT_FALSE(first.ok());
  // The server exits on receiving the call, so the pending call fails through the transport
  // closing.
  EXPECT_EQ(first.error().message, "MCP call 'tools/call' cancelled (transport closed)");
  // Polls for up to 200 × 10 ms = 2 s until the client reports closed, so the next call meets a
  // closed transport and fails without waiting for a reply.
  for (int i = 0; i < 200 && !client->closed(); ++i) std::this_thread::sleep_for(10ms);
  auto later = loop.call(client, "echo", json{{"message", "y"}});
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message, "MCP transport closed");
}

TEST(McpClient, ErrorRepliesCarryTheErrorValue) {
  Loop loop;
  CONNECT(client, loop, fake({}));
  auto r = loop.run(client->request("bogus/method", json::object()));
  ASSERT_FALSE(r.ok());
  // The server's error object is put into the message as compact JSON.
  EXPECT_EQ(r.error().message, R"(MCP error on 'bogus/method': {"code":-32601,"message":"Method not found"})");
}

TEST(McpClient, OverlongAndNonUtf8LinesEndTheConnection) {
  struct Case {
    std::vector<std::string> args;
    std::size_t max_line;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {{"--long-line", "5000"}, 4096, false},
           {{"--long-line", "5000"}, 5000, true},  // a line of exactly the limit is read
           {{"--long-line", std::to_string((16u << 20) + 1)}, 16u << 20, false},
           {{"--bad-utf8"}, 16u << 20, false},
       }) {
    Loop loop;
    McpLimits limits;
    limits.max_line = c.max_line;
    CONNECT(client, loop, fake(c.args), limits);
    auto r = loop.call(client, "echo", json{{"message", "x"}});
    EXPECT_EQ(r.ok(), c.ok) << c.args[0] << " " << c.max_line;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message, "MCP call 'tools/call' cancelled (transport closed)");
    }
  }
}

TEST(McpClient, EnvironmentIsAddedToTheInheritedOne) {
  auto config = fake({});
  config.env["PELMOX_MCP_TEST_VAR"] = "from config";
  ::setenv("PELMOX_MCP_INHERITED", "inherited", 1);
  Loop loop;
  CONNECT(client, loop, config);
  auto own = loop.call(client, "env", json{{"name", "PELMOX_MCP_TEST_VAR"}});
  auto inherited = loop.call(client, "env", json{{"name", "PELMOX_MCP_INHERITED"}});
  ASSERT_TRUE(own.ok() && inherited.ok());
  EXPECT_EQ(own->text, "from config");
  EXPECT_EQ(inherited->text, "inherited");
}

TEST(McpClient, ShutdownEndsTheWholeGroupWithinItsBound) {
  TempDir dir;
  auto pidfile = dir / "grandchild.pid";
  McpLimits limits;
  limits.stop_grace = 500ms;
  Loop loop;
  // The fake ignores SIGTERM and starts a grandchild that writes its pid to the file, so only the
  // SIGKILL sent to the process group ends both.
  CONNECT(client, loop, fake({"--ignore-term", "--grandchild", pidfile.string()}), limits);
  auto start = std::chrono::steady_clock::now();
  client->shutdown();
  client->shutdown();  // a second call does nothing
  auto took = std::chrono::steady_clock::now() - start;
  // SIGTERM was ignored: SIGKILL came after the grace period, and took the grandchild too.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 3s);
  pid_t grandchild = 0;
  std::ifstream(pidfile) >> grandchild;
  ASSERT_GT(grandchild, 0);
  // Waits up to 1 s, because the grandchild is not reaped by this test and may take a moment to
  // disappear.
  for (int i = 0; i < 100 && alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(grandchild));
  for (int i = 0; i < 200 && !client->closed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(client->closed());
}

// ---- real servers from npm ----

std::string peer(const std::string& rel) { return std::string(PEERS_DIR) + "/" + rel; }

// system returns 0 only when "node --version" ran and exited successfully; its output is
// discarded.
bool have_node() { return ::system("node --version > /dev/null 2>&1") == 0; }

TEST(McpRealServers, EverythingServerListsAndCallsEcho) {
  if (!have_node()) GTEST_SKIP() << "node is not installed";
  McpServerConfig c;
  c.command = "node";
  c.args = {peer("@modelcontextprotocol/server-everything/dist/index.js"), "stdio"};
  Loop loop;
  CONNECT(client, loop, c);
  ToolRegistry registry(60);
  auto names = register_mcp_tools(registry, client);
  // Only a lower bound, since the exact tool count is up to the real server.
  EXPECT_GE(names.size(), 5u);
  for (const auto& n : names) EXPECT_TRUE(is_valid_tool_name(n)) << n;
  auto out = loop.execute(registry, "mcp__srv__echo", json{{"message", "hi"}});
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(out->text, "Echo: hi");
  // A dash stays in the name.
  auto sum = loop.execute(registry, "mcp__srv__get-sum", json{{"a", 2}, {"b", 3}});
  ASSERT_TRUE(sum.ok()) << sum.error().message;
  // The sum's exact wording is up to the server, so only the digit is searched for.
  EXPECT_NE(sum->text.find('5'), std::string::npos) << sum->text;
}

TEST(McpRealServers, FilesystemServerReadsAFileInItsRoot) {
  if (!have_node()) GTEST_SKIP() << "node is not installed";
  TempDir dir;
  // The root is made canonical, so the root argument and the file path built from it are written
  // the same way.
  auto root = std::filesystem::canonical(dir.path());
  std::ofstream(root / "note.txt") << "hello from the file\n";
  McpServerConfig c;
  c.command = "node";
  c.args = {peer("@modelcontextprotocol/server-filesystem/dist/index.js"), root.string()};
  Loop loop;
  CONNECT(client, loop, c);
  ToolRegistry registry(60);
  auto names = register_mcp_tools(registry, client);
  // Accepts either reader tool, whichever name the server lists.
  std::string reader = registry.get("mcp__srv__read_text_file") ? "mcp__srv__read_text_file" : "mcp__srv__read_file";
  ASSERT_TRUE(registry.get(reader)) << names.size();
  auto out = loop.execute(registry, reader, json{{"path", (root / "note.txt").string()}});
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_NE(out->text.find("hello from the file"), std::string::npos) << out->text;
  // A path outside its root is refused by the server; the refusal comes back as text, not as a failed call.
  auto outside = loop.execute(registry, reader, json{{"path", "/etc/hostname"}});
  ASSERT_TRUE(outside.ok()) << outside.error().message;
  // The refusal's text is only searched for "denied", leaving the rest of its wording open.
  EXPECT_NE(outside->text.find("denied"), std::string::npos) << outside->text;
}

}  // namespace
}  // namespace pelmox
