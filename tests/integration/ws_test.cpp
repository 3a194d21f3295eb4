// The real executable in service mode driven through /ws as browser tabs drive it, with the fake provider behind
// it: streamed chats seen by every tab, approvals answered from another tab, stop, the task messages, the session
// log, choices written into config.toml, and tabs closed in the middle of a run.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "fakes/fake_provider.hpp"
#include "integration/child.hpp"
#include "integration/service_process.hpp"
#include "utils/time.hpp"

namespace pelmox::test {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using nlohmann::json;
using fake::FakeProvider;
using fake::ScriptedReply;
using fake::ScriptedToolCall;

// One browser tab: a WebSocket to /ws. Every read waits at most 60 s, so a missing message fails the test
// instead of hanging it.
class Tab {
 public:
  // Connects, sets the receive timeout on the raw socket, then performs the handshake with a
  // loopback Host. The timeout is set before the handshake, so a stalled handshake is bounded too.
  explicit Tab(unsigned short port) : ws_(io_) {
    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
    ws_.next_layer().connect(at);
    // SO_RCVTIMEO on the underlying socket makes a blocking read return an error after 60 s, which
    // the read helpers turn into a test failure.
    timeval limit{60, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
  }

  void send(const json& message) { send_text(message.dump()); }
  void send_text(const std::string& text) {
    // Every message is sent as a single text frame.
    ws_.text(true);
    boost::system::error_code ec;
    ws_.write(asio::buffer(text), ec);
    if (ec) ADD_FAILURE() << "write failed: " << ec.message();
  }

  // A failed read records a failure and returns a marker of type "read failed". read_through
  // treats the marker as an end, so its loop cannot spin on a dead socket.
  json read() {
    beast::flat_buffer buf;
    boost::system::error_code ec;
    ws_.read(buf, ec);
    if (ec) {
      ADD_FAILURE() << "read failed: " << ec.message();
      return json{{"type", "read failed"}};
    }
    // json::parse throws on a frame that is not JSON, and gtest reports that as a failure of the
    // test.
    return json::parse(beast::buffers_to_string(buf.data()));
  }
  // Everything up to and including the first message of `type`.
  std::vector<json> read_through(const std::string& type) {
    std::vector<json> out;
    for (;;) {
      out.push_back(read());
      const std::string t = out.back()["type"];
      if (t == type || t == "read failed") return out;
    }
  }
  // The first message of `type`, skipping others.
  json read_until(const std::string& type) { return read_through(type).back(); }

  // The error that ends the next read, and the close code the service gave.
  std::pair<boost::system::error_code, int> read_error() {
    beast::flat_buffer buf;
    boost::system::error_code ec;
    while (!ec) ws_.read(buf, ec);
    return {ec, ws_.reason().code};
  }

  void close() {
    boost::system::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }
  // Gone without a close frame, as when a browser process dies.
  void drop() {
    boost::system::error_code ec;
    // Closing the TCP socket directly sends no close frame, so the service sees the connection
    // simply end.
    ws_.next_layer().close(ec);
  }

 private:
  // io_ is declared before ws_, so it is built first and outlives the stream that uses it.
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

std::vector<std::string> types(const std::vector<json>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m["type"]);
  return out;
}

// Concatenates only the streamed text deltas, so tool events and other messages in between don't
// change the result.
std::string text_of(const std::vector<json>& messages) {
  std::string out;
  for (const auto& m : messages)
    if (m["type"] == "text_delta") out += m["delta"].get<std::string>();
  return out;
}

class WebSocketService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(provider_.start(), 0) << provider_.last_error();
    home_.write(".keep", "");
    port_ = unused_port();
    // A second provider, alt, has its own model for the switch test. The one skill's template
    // takes {input} from the chat, so "/summarize notes.txt" becomes "Summarise notes.txt
    // briefly".
    config_ = "[llm]\napi_base = \"" + provider_.base_url() + "\"\napi_key = \"sk-test\"\nmodel = \"fake-model\"\n\n"
              "[llm.providers.alt]\nname = \"Alt Provider\"\napi_base = \"" + provider_.base_url() +
              "\"\napi_key = \"sk-alt\"\nmodel = \"alt-model\"\n\n[server]\nauto_open_browser = false\nport = " +
              std::to_string(port_) + "\n\n[[skills]]\nname = \"summarize\"\ndescription = \"d\"\n"
              "prompt = \"Summarise {input} briefly\"\n";
  }

  void start() {
    // config.toml is written only once, so a restart keeps whatever the service has written into
    // it. Tests that extend config_ must do so before their first start().
    if (!fs::exists(work_.path() / "config.toml")) work_.write("config.toml", config_);
    // The old process is reset first so that it releases port_ before the new process binds the
    // same port.
    service_.reset();
    service_ = std::make_unique<ServiceProcess>(work_.path(), home_.path());
    ASSERT_TRUE(service_->wait_for("Press Ctrl+C to stop.")) << service_->output();
  }

  // A tab whose subscription is in place (it has been answered once).
  std::unique_ptr<Tab> tab() {
    // The function returns a value, so it checks with EXPECT instead of ASSERT; gtest's ASSERT can
    // only return from void functions.
    auto t = std::make_unique<Tab>(port_);
    t->send({{"type", "task_list"}});
    EXPECT_EQ(t->read()["type"], "task_list");
    return t;
  }

  std::vector<json> session_lines() {
    std::vector<json> out;
    // Gathers the lines of every session file. Each line must be a complete JSON object, or parse
    // throws.
    for (const auto& f : fs::directory_iterator(work_.path() / ".pelmox_sessions")) {
      std::ifstream in(f.path());
      for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    }
    return out;
  }

  // The default task workspace is a per-day directory under the home, named by local_date().
  fs::path workspace() const { return home_.path() / ".pelmox" / local_date(); }

  FakeProvider provider_;
  TempDir home_, work_;
  unsigned short port_ = 0;
  std::string config_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(WebSocketService, StreamedChatsReachEveryTabInTurnAndAreLogged) {
  provider_.script({ScriptedReply{.text_fragments = {"Hel", "lo ", "world"}}, ScriptedReply{.text = "second"}});
  start();
  auto a = tab();
  auto b = tab();
  // Two chats sent at once: the second (no task named) waits for the first run, then both run in turn.
  a->send({{"type", "chat"}, {"message", "/summarize notes.txt"}});
  a->send({{"type", "chat"}, {"message", "and again"}});
  std::vector<json> seen_a = a->read_through("done");
  std::vector<json> seen_b = b->read_through("done");
  EXPECT_EQ(seen_a, seen_b);  // the asking tab got no direct reply, only the broadcasts
  ASSERT_GE(seen_a.size(), 5u);
  // Each run opens with a task_list broadcast, whose first task is named after the chat text.
  EXPECT_EQ(seen_a.front()["type"], "task_list");
  EXPECT_EQ(seen_a.front()["tasks"][0]["name"], "/summarize notes.txt");
  EXPECT_EQ(text_of(seen_a), "Hello world");
  // The message just before done is the files update.
  EXPECT_EQ(seen_a[seen_a.size() - 2]["type"], "files");
  std::vector<json> second_a = a->read_through("done");
  EXPECT_EQ(second_a, b->read_through("done"));
  EXPECT_EQ(second_a.front()["type"], "task_list");
  EXPECT_EQ(second_a.front()["tasks"].size(), 2u);
  EXPECT_EQ(text_of(second_a), "second");

  auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The skill template was applied before the model was called.
  EXPECT_EQ(json::parse(requests[0].body)["messages"].back()["content"], "Summarise notes.txt briefly");
  EXPECT_EQ(json::parse(requests[1].body)["messages"].back()["content"], "and again");

  // One session file per run; each line the event as broadcast, numbered from 1 without gaps.
  std::vector<json> lines = session_lines();
  std::map<std::string, std::vector<json>> by_session;
  for (auto& l : lines) by_session[l["session"]].push_back(l);
  ASSERT_EQ(by_session.size(), 2u);
  // The session log holds no task_list entry, so the first run's events are compared from its
  // second message through done.
  std::vector<json> first_events(seen_a.begin() + 1, seen_a.end());
  bool matched = false;
  for (auto& [session, ls] : by_session) {
    // seq must run 1, 2, 3 and so on in file order.
    for (std::size_t i = 0; i < ls.size(); ++i) EXPECT_EQ(ls[i]["seq"], i + 1);
    std::vector<json> events;
    for (auto& l : ls) events.push_back(l["event"]);
    // The sessions are not told apart by name, so it is enough that either one equals the first
    // run.
    matched = matched || events == first_events;
  }
  EXPECT_TRUE(matched);
}

TEST_F(WebSocketService, ApprovalAndDenialFromAnotherTab) {
  // The first write is approved, the second is denied, and the last reply ends the run with text.
  provider_.script({
      ScriptedReply{.tool_calls = {ScriptedToolCall{.name = "write_file",
                                                    .arguments = R"({"path":"approved.txt","content":"yes"})"}}},
      ScriptedReply{.tool_calls = {ScriptedToolCall{.name = "write_file",
                                                    .arguments = R"({"path":"denied.txt","content":"no"})"}}},
      ScriptedReply{.text = "finished"},
  });
  start();
  auto asking = tab();
  auto phone = tab();
  asking->send({{"type", "chat"}, {"message", "write two files"}});
  // phone never sent the chat, yet it receives the approval request, and its answer is the one
  // that counts.
  json first = phone->read_until("approval_request");
  EXPECT_EQ(first["tool_name"], "write_file");
  EXPECT_EQ(first["reason"], "This tool can modify your system. Approve to proceed.");
  phone->send({{"type", "approve"}, {"id", first["id"]}, {"approved", true}});
  json second = phone->read_until("approval_request");
  phone->send({{"type", "approve"}, {"id", second["id"]}, {"approved", false}});
  std::vector<json> rest = phone->read_through("done");
  std::vector<std::string> notices;
  for (const auto& m : rest)
    if (m["type"] == "info") notices.push_back(m["message"]);
  EXPECT_NE(std::find(notices.begin(), notices.end(), "Tool execution denied."), notices.end());

  std::vector<json> run = asking->read_through("done");
  std::vector<std::string> tool_events;
  for (const auto& m : run) {
    const std::string t = m["type"];
    if (t == "approval_request" || t == "tool_call" || t == "tool_result" || t == "step_status") tool_events.push_back(t);
  }
  // The denied call has no tool_call event: its second approval_request is followed directly by
  // its tool_result.
  EXPECT_EQ(tool_events, (std::vector<std::string>{"approval_request", "step_status", "tool_call", "tool_result",
                                                   "step_status", "approval_request", "tool_result", "step_status"}));
  // Only the denied call fails, and its result is the fixed denial text.
  for (const auto& m : run) {
    if (m["type"] == "tool_result" && m["success"] == false) {
      EXPECT_EQ(m["result"], "Denied by user — approval required in supervised mode.");
    }
  }
  // The denial notice went to the tab that denied, not to the others.
  for (const auto& m : run) EXPECT_FALSE(m["type"] == "info" && m["message"] == "Tool execution denied.");
  EXPECT_EQ(text_of(run), "finished");
  // write_file paths resolve against the task workspace, not the work directory.
  EXPECT_TRUE(fs::exists(workspace() / "approved.txt"));
  EXPECT_FALSE(fs::exists(workspace() / "denied.txt"));
}

TEST_F(WebSocketService, StopEndsTheRunAndAnEarlierStopDoesNotEndTheNext) {
  // The first reply streams its fragments and then leaves the response open, so that run can only
  // end through stop. Later requests get the fallback.
  provider_.script({ScriptedReply{.text_fragments = {"never ", "ends"}, .hang = true}});
  provider_.set_fallback(ScriptedReply{.text = "fresh run"});
  start();
  auto t = tab();
  t->send({{"type", "chat"}, {"message", "talk forever"}});
  // Waiting for the first delta ensures the stop arrives while the run is in progress.
  t->read_until("text_delta");
  t->send({{"type", "stop"}});
  const auto stopped = types(t->read_through("done"));
  EXPECT_NE(std::find(stopped.begin(), stopped.end(), "stopped"), stopped.end());

  // A stop while nothing runs stays set until the next run clears it at its start.
  t->send({{"type", "stop"}});
  t->send({{"type", "chat"}, {"message", "again"}});
  std::vector<json> next = t->read_through("done");
  const auto kinds = types(next);
  // The earlier stop was cleared when this run started, so there is no stopped event.
  EXPECT_EQ(std::find(kinds.begin(), kinds.end(), "stopped"), kinds.end());
  EXPECT_EQ(text_of(next), "fresh run");
}

// A run goes on when the tab that started it goes, and a tab that opens during the run watches it live; its
// get_status waits for the run to end.
TEST_F(WebSocketService, ClosingTheAskingTabDoesNotStopTheRun) {
  provider_.script({
      ScriptedReply{.tool_calls = {ScriptedToolCall{.name = "write_file",
                                                    .arguments = R"({"path":"kept.txt","content":"on"})"}}},
      ScriptedReply{.text = "all done"},
  });
  start();
  auto asking = tab();
  auto other = tab();
  asking->send({{"type", "chat"}, {"message", "write while I leave"}});
  json request = asking->read_until("approval_request");
  // The asking tab leaves without a close frame while the approval is pending; other still has the
  // request to answer.
  asking->drop();
  other->read_until("approval_request");

  auto late = tab();  // answered during the run: subscribed before the run goes on
  late->send({{"type", "get_status"}});
  other->send({{"type", "approve"}, {"id", request["id"]}, {"approved", true}});
  std::vector<json> rest = other->read_through("done");
  EXPECT_EQ(text_of(rest), "all done");
  EXPECT_TRUE(fs::exists(workspace() / "kept.txt"));

  std::vector<json> late_seen = late->read_through("status");
  const auto kinds = types(late_seen);
  const auto done_at = std::find(kinds.begin(), kinds.end(), "done");
  ASSERT_NE(done_at, kinds.end());
  EXPECT_NE(std::find(kinds.begin(), done_at, "tool_call"), done_at);  // live, before its own reply
  // task_count is 1: the run used the single task created for it.
  EXPECT_EQ(late_seen.back()["task_count"], 1);
}

TEST_F(WebSocketService, TaskMessagesThroughTheService) {
  start();
  auto t = tab();
  // A direct reply and the broadcast it causes may arrive in either order.
  auto pair_of = [&](const std::string& direct) {
    std::map<std::string, json> got;
    for (int i = 0; i < 2; ++i) {
      json m = t->read();
      got[m["type"]] = m;
    }
    EXPECT_EQ(got.count(direct), 1u) << direct;
    EXPECT_EQ(got.count("task_list"), 1u) << direct;
    // Returns the direct reply together with the task array from the broadcast.
    return std::make_pair(got[direct], got["task_list"]["tasks"]);
  };
  t->send({{"type", "task_create"}, {"name", "Alpha"}});
  auto [created, tasks] = pair_of("task_created");
  const std::string alpha = created["id"];
  EXPECT_EQ(tasks[0]["name"], "Alpha");
  // A new task's workspace defaults to today's directory under the home.
  EXPECT_EQ(tasks[0]["workspace"], workspace().string());

  fs::create_directories(work_.path() / "projects" / "one");
  t->send({{"type", "list_dirs"}, {"path", work_.path().string()}});
  json dirs = t->read();
  EXPECT_EQ(dirs["type"], "dir_list");
  // Only directories are listed, in this order; files such as config.toml are left out.
  EXPECT_EQ(dirs["dirs"], json::array({".pelmox_sessions", "projects"}));
  const std::string picked = (work_.path() / "projects" / "one").string();
  t->send({{"type", "task_set_workspace"}, {"workspace", picked}});
  // Without an id, the change lands on Alpha, the first task in the list.
  EXPECT_EQ(pair_of("task_workspace_updated").second[0]["workspace"], picked);

  t->send({{"type", "task_create"}});
  const std::string beta = pair_of("task_created").first["id"];
  t->send({{"type", "task_rename"}, {"id", alpha}, {"name", "  Alpha two  "}});
  // Names are trimmed: "  Alpha two  " is stored as "Alpha two".
  EXPECT_EQ(pair_of("task_renamed").first, json({{"type", "task_renamed"}, {"id", alpha}, {"name", "Alpha two"}}));
  t->send({{"type", "task_switch"}, {"id", alpha}});
  EXPECT_EQ(pair_of("task_switched").second[0]["active"], true);
  t->send({{"type", "task_clear"}, {"id", beta}});
  // task_clear gets a direct reply and no task_list broadcast, so a single read is enough.
  EXPECT_EQ(t->read(), json({{"type", "task_cleared"}, {"id", beta}}));
  t->send({{"type", "clear_context"}, {"task_id", beta}});
  // Clearing the context keeps both tasks.
  EXPECT_EQ(pair_of("context_cleared").second.size(), 2u);
  t->send({{"type", "task_delete"}, {"id", beta}});
  EXPECT_EQ(pair_of("task_deleted").second.size(), 1u);
  t->send({{"type", "task_switch"}, {"id", beta}});
  // An unknown id gets only a direct error, with no broadcast.
  EXPECT_EQ(t->read(), json({{"type", "error"}, {"message", "Unknown task '" + beta + "'"}}));

  // The store was written as it went, and a restart brings it back.
  json file = json::parse(work_.read(".pelmox_tasks.json"));
  EXPECT_EQ(file["active_task_id"], alpha);
  ASSERT_EQ(file["tasks"].size(), 1u);
  EXPECT_EQ(file["tasks"][0]["workspace"], picked);
  // start() keeps the existing config and restarts the process on the same port. The task store is
  // read back from the file.
  start();
  auto again = tab();
  again->send({{"type", "get_status"}});
  json status = again->read();
  EXPECT_EQ(status["active_task"], alpha);
  EXPECT_EQ(status["task_count"], 1);
}

TEST_F(WebSocketService, ChoicesArePersistedIntoConfigAndHoldAfterARestart) {
  provider_.set_fallback(ScriptedReply{.text = "ok"});
  start();
  auto t = tab();
  auto watcher = tab();
  t->send({{"type", "set_provider"}, {"name", "alt"}});
  // The asking tab's info message names the provider by its display name "Alt Provider", not by
  // its key.
  EXPECT_EQ(t->read_until("info")["message"], "已切换到 Alt Provider");
  // The status with the new provider is also broadcast to watcher.
  json status = watcher->read_until("status");
  EXPECT_EQ(status["active_provider"], "alt");
  EXPECT_EQ(status["model"], "alt-model");

  // Surrounding spaces are trimmed before the value is stored.
  t->send({{"type", "set_tovira"}, {"base_api", "  http://kb.local:8080  "}});
  EXPECT_EQ(t->read_until("info")["message"], "tovira 已配置: http://kb.local:8080");
  // The model given with the chat is used for this request and is also written into the config.
  t->send({{"type", "chat"}, {"message", "hi"}, {"model", "alt-2"}});
  t->read_until("done");
  EXPECT_EQ(json::parse(provider_.requests().back().body)["model"], "alt-2");

  const std::string config = work_.read("config.toml");
  // default_provider is written directly after the [llm] header.
  EXPECT_NE(config.find("[llm]\ndefault_provider = \"alt\"\napi_base"), std::string::npos) << config;
  // The chat's model replaced the model line of [llm], while alt keeps its own model.
  EXPECT_NE(config.find("\nmodel = \"alt-2\"\n\n[llm.providers.alt]"), std::string::npos) << config;
  EXPECT_NE(config.find("model = \"alt-model\""), std::string::npos) << config;
  EXPECT_NE(config.find("\n[tovira]\nbase_api = \"http://kb.local:8080\"\n"), std::string::npos) << config;
  // The skills table survives the rewrite.
  EXPECT_NE(config.find("[[skills]]"), std::string::npos);

  start();
  // The startup summary shows tovira read back from the config.
  EXPECT_NE(service_->output().find("tovira:    enabled (http://kb.local:8080)"), std::string::npos);
  auto after = tab();
  after->send({{"type", "get_status"}});
  status = after->read();
  EXPECT_EQ(status["active_provider"], "alt");
  EXPECT_EQ(status["tovira_base_api"], "http://kb.local:8080");
}

TEST_F(WebSocketService, OversizedMessageClosesOnlyThatConnection) {
  start();
  auto big = tab();
  auto small = tab();
  // A 16 MiB message, which the service closes with too_big.
  big->send_text(R"({"type":"chat","message":")" + std::string(16u << 20, 'x') + "\"}");
  auto [ec, code] = big->read_error();
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(code, static_cast<int>(websocket::close_code::too_big));
  // The other connection is unaffected and still answers.
  small->send({{"type", "get_status"}});
  EXPECT_EQ(small->read()["type"], "status");
  // Never a direct reply for the invalid, nor a broadcast: the oversized frame was not handled at all.
  EXPECT_FALSE(fs::exists(work_.path() / ".pelmox_tasks.json"));
}

// A real MCP server from npm joins the service's tools: offered in the status, called from a chat like any tool.
TEST_F(WebSocketService, McpServerToolsThroughTheService) {
  // Extended before start(), which writes config.toml only once. PEERS_DIR is where the npm
  // package is installed.
  config_ += "\n[mcp_servers.everything]\ncommand = \"node\"\nargs = ['" + std::string(PEERS_DIR) +
             "/@modelcontextprotocol/server-everything/dist/index.js', 'stdio']\n";
  provider_.script({
      ScriptedReply{.tool_calls = {ScriptedToolCall{"mcp__everything__echo", R"({"message":"over the web"})", "c1"}}},
      ScriptedReply{.text = "echoed"},
  });
  start();
  // Waited for before the status is read, so that the tool list already includes the server's
  // tools.
  EXPECT_TRUE(service_->wait_for("MCP server 'everything' loaded")) << service_->output();
  auto t = tab();
  t->send({{"type", "get_status"}});
  json status = t->read_until("status");
  std::vector<std::string> mcp_tools = status["mcp_tools"];
  // The server's tool is listed under its mcp__everything__ name, the same name the script calls.
  EXPECT_NE(std::find(mcp_tools.begin(), mcp_tools.end(), "mcp__everything__echo"), mcp_tools.end());
  t->send({{"type", "chat"}, {"message", "echo it"}});
  auto seen = t->read_through("done");
  bool echoed = false;
  for (const auto& m : seen) {
    if (m["type"] == "tool_result" && m["name"] == "mcp__everything__echo") {
      // The result is the echo tool's own text, passed through unchanged.
      EXPECT_EQ(m["result"], "Echo: over the web");
      EXPECT_EQ(m["success"], true);
      echoed = true;
    }
  }
  EXPECT_TRUE(echoed);
  EXPECT_EQ(text_of(seen), "echoed");
}

}  // namespace
}  // namespace pelmox::test
