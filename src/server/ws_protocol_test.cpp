/*
 * Drives handle_client_text against the fixture's real agent host and event bus, using a Reply
 * that parses every direct reply into JSON. Each test checks one group of message types: their
 * replies, their broadcasts and what they write to the config file. SetUp subscribes to the bus
 * before any frame is sent, so broadcasts() can drain everything published since the previous
 * call. send runs one frame through run_sync. The lock test holds the agent lock itself to show
 * which messages wait for it and in what order they resume; the chat test follows a run, its skill
 * expansion and its session files.
 */
#include "server/ws_protocol.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "runtime/run_sync.hpp"
#include "support/ws_fixture.hpp"
#include "utils/time.hpp"

namespace pelmox {
namespace {

namespace fs = std::filesystem;
using test::WsFixture;

// ---------------------------------------------------------------------------------------------------------------
// Decoding, skills, the config edit and the directory listing: pure functions.


// ---------------------------------------------------------------------------------------------------------------
// Handlers against a real agent and bus.

class WsProtocol : public WsFixture {
 protected:
  void SetUp() override {
    WsFixture::SetUp();
    // Subscribes after the fixture has built the bus and before any frame, so no broadcast is
    // missed.
    sub_.emplace(bus_->subscribe());
  }
  void TearDown() override {
    // The subscription is dropped before the fixture tears down the bus it belongs to.
    sub_.reset();
    WsFixture::TearDown();
  }

  Reply recorder() {
    return [this](std::string text) { replies_.push_back(json::parse(text)); };
  }

  // The direct replies of one frame.
  std::vector<json> send(const std::string& text) {
    // Cleared per frame, so the result holds only this frame's replies.
    replies_.clear();
    run_sync(handle_client_text(ctx_, text, recorder()));
    return replies_;
  }
  json one(const std::string& text) {
    auto r = send(text);
    EXPECT_EQ(r.size(), 1u) << text;
    // With no reply, a null JSON value is returned so the test can go on after the count failure
    // has been reported.
    return r.empty() ? json() : r.front();
  }

  // Broadcasts since the last call.
  std::vector<json> broadcasts() {
    std::vector<json> out;
    // Drains in batches until the bus holds nothing, so the result includes everything published
    // since the last call.
    while (bus_->held() > 0) {
      for (const auto& m : run_sync(sub_->recv_batch(100000))) out.push_back(json::parse(*m));
    }
    return out;
  }
  json last_task_list() {
    auto b = broadcasts();
    EXPECT_FALSE(b.empty());
    if (b.empty()) return json();
    // Only the last broadcast counts, and it must be a task list.
    EXPECT_EQ(b.back()["type"], "task_list");
    return b.back()["tasks"];
  }

  // Optional, so the subscription can be made in SetUp and dropped in TearDown.
  std::optional<EventSubscriber> sub_;
  std::vector<json> replies_;
};

TEST_F(WsProtocol, TaskMessagesReplyAndBroadcast) {
  EXPECT_EQ(one(R"({"type":"task_list"})"), json({{"type", "task_list"}, {"tasks", json::array()}}));
  // With no task yet there is no active task, so setting a workspace fails and broadcasts nothing.
  EXPECT_EQ(one(R"({"type":"task_set_workspace","workspace":"/x"})"),
            json({{"type", "error"}, {"message", "no active task"}}));
  EXPECT_TRUE(broadcasts().empty());

  // Default name and the day's default workspace, which now exists.
  json created = one(R"({"type":"task_create"})");
  EXPECT_EQ(created["type"], "task_created");
  const std::string first = created["id"];
  json tasks = last_task_list();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["name"], "新任务");
  EXPECT_EQ(tasks[0]["active"], true);
  // A task created with no name or workspace gets a dated directory under home/.pelmox, and the
  // directory is created on disk.
  const fs::path day = dir_ / "home" / ".pelmox" / local_date();
  EXPECT_EQ(tasks[0]["workspace"], day.string());
  EXPECT_TRUE(fs::is_directory(day));

  const fs::path deep = dir_ / "ws" / "a" / "b";
  // A blank name falls back to a different default from the one above; a nested workspace is
  // created with all its parents.
  json second_created = one(R"({"type":"task_create","name":"   ","workspace":")" + deep.string() + R"("})");
  const std::string second = second_created["id"];
  tasks = last_task_list();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[1]["name"], "未命名任务");
  EXPECT_EQ(tasks[1]["workspace"], deep.string());
  EXPECT_TRUE(fs::is_directory(deep));

  // Renames: blank refused; a long name cut at a character boundary at or below 80 bytes.
  EXPECT_EQ(one(R"({"type":"task_rename","id":")" + first + R"(","name":"  "})")["message"],
            "Cannot rename task '" + first + "'");
  // The long name is "a" plus 41 two-byte characters (83 bytes). The expected result keeps 39 of
  // them and appends "...", after the surrounding spaces have been trimmed.
  std::string long_name = "a";
  for (int i = 0; i < 41; ++i) long_name += "é";
  std::string cut = "a";
  for (int i = 0; i < 39; ++i) cut += "é";
  cut += "...";
  EXPECT_EQ(one(R"({"type":"task_rename","id":")" + first + R"(","name":"  )" + long_name + R"( "})"),
            json({{"type", "task_renamed"}, {"id", first}, {"name", cut}}));
  EXPECT_EQ(last_task_list()[0]["name"], cut);
  // A valid name for an unknown id still fails.
  EXPECT_EQ(one(R"({"type":"task_rename","id":"nope","name":"x"})")["message"], "Cannot rename task 'nope'");

  EXPECT_EQ(one(R"({"type":"task_switch","id":"nope"})"), json({{"type", "error"}, {"message", "Unknown task 'nope'"}}));
  EXPECT_EQ(one(R"({"type":"task_switch","id":")" + first + R"("})"), json({{"type", "task_switched"}, {"id", first}}));
  EXPECT_EQ(last_task_list()[0]["active"], true);

  // The workspace path is trimmed before it is stored.
  EXPECT_EQ(one(R"({"type":"task_set_workspace","workspace":"  /tmp/picked  "})"),
            json({{"type", "task_workspace_updated"}}));
  EXPECT_EQ(last_task_list()[0]["workspace"], "/tmp/picked");
  // A null workspace clears the active task's workspace.
  one(R"({"type":"task_set_workspace","workspace":null})");
  EXPECT_TRUE(last_task_list()[0]["workspace"].is_null());

  // Deleting the active task makes the newest remaining one active.
  EXPECT_EQ(one(R"({"type":"task_delete","id":"nope"})")["message"], "Cannot delete task 'nope'");
  EXPECT_EQ(one(R"({"type":"task_delete","id":")" + first + R"("})"), json({{"type", "task_deleted"}, {"id", first}}));
  tasks = last_task_list();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["id"], second);
  EXPECT_EQ(tasks[0]["active"], true);

  // task_clear: no broadcast; clear_context: broadcast when the task exists.
  EXPECT_EQ(one(R"({"type":"task_clear","id":"nope"})"), json({{"type", "error"}, {"message", "Task not found"}}));
  // Without an id, task_clear acts on the active task and replies with its id.
  EXPECT_EQ(one(R"({"type":"task_clear"})"), json({{"type", "task_cleared"}, {"id", second}}));
  EXPECT_TRUE(broadcasts().empty());
  EXPECT_EQ(one(R"({"type":"clear_context","task_id":")" + second + R"("})"), json({{"type", "context_cleared"}}));
  EXPECT_EQ(last_task_list().size(), 1u);
  // An unknown id still gets context_cleared, but nothing is broadcast.
  EXPECT_EQ(one(R"({"type":"clear_context","task_id":"nope"})"), json({{"type", "context_cleared"}}));
  EXPECT_TRUE(broadcasts().empty());

  // With no task left, clear_context makes one to clear.
  one(R"({"type":"task_delete","id":")" + second + R"("})");
  broadcasts();
  // No task is left at this point, so clear_context first creates one with the blank-name default.
  EXPECT_EQ(one(R"({"type":"clear_context"})"), json({{"type", "context_cleared"}}));
  tasks = last_task_list();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["name"], "未命名任务");
  EXPECT_EQ(tasks[0]["active"], true);
}

TEST_F(WsProtocol, StatusAndTheSwitchesThatChangeIt) {
  json status = one(R"({"type":"get_status"})");
  std::set<std::string> keys;
  for (const auto& [k, v] : status.items()) keys.insert(k);
  // The status object must have exactly these keys, no more and no fewer.
  EXPECT_EQ(keys, (std::set<std::string>{"type", "providers", "autonomy", "model", "active_provider", "platform",
                                         "tool_count", "tools", "mcp_tools", "tovira_base_api", "active_task",
                                         "task_count"}));
  EXPECT_EQ(status["providers"], json::parse(R"([{"id":"fake-model","name":"fake-model"},{"id":"alt","name":"Alt Provider"}])"));
  EXPECT_EQ(status["active_provider"], "fake-model");
  EXPECT_EQ(status["model"], "fake-model");
  EXPECT_EQ(status["autonomy"], "autonomous");
  EXPECT_EQ(status["tool_count"], status["tools"].size());
  EXPECT_NE(std::find(status["tools"].begin(), status["tools"].end(), "read_file"), status["tools"].end());
  EXPECT_EQ(status["mcp_tools"], json::array());
  EXPECT_EQ(status["tovira_base_api"], "");
  EXPECT_EQ(status["active_task"], "");
  EXPECT_EQ(status["task_count"], 0);
  EXPECT_EQ(status["platform"], WsContext::default_platform());

  struct Case {
    std::string frame, info, key, value;
  };
  const std::vector<Case> cases = {
      {R"({"type":"set_autonomy","level":"YOLO"})", "Autonomy → YOLO", "autonomy", "yolo"},
      {R"({"type":"set_autonomy","level":" yolo"})", "Autonomy →  yolo", "autonomy", "supervised"},
      {R"({"type":"set_model","model":"m-2"})", "Model → m-2", "model", "m-2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(one(c.frame), json({{"type", "info"}, {"message", c.info}})) << c.frame;
    EXPECT_EQ(one(R"({"type":"get_status"})")[c.key], c.value) << c.frame;
  }
  // Neither persists anything.
  EXPECT_EQ(read(config_path_), config_text());
  EXPECT_TRUE(broadcasts().empty());

  EXPECT_EQ(one(R"({"type":"set_provider","name":"nope"})"),
            json({{"type", "error"}, {"message", "未知的模型服务 'nope'"}}));
  EXPECT_TRUE(broadcasts().empty());
  // A known provider gives one info reply and exactly one status broadcast, which carries the
  // provider's model.
  EXPECT_EQ(one(R"({"type":"set_provider","name":"alt"})"), json({{"type", "info"}, {"message", "已切换到 Alt Provider"}}));
  auto b = broadcasts();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]["type"], "status");
  EXPECT_EQ(b[0]["active_provider"], "alt");
  EXPECT_EQ(b[0]["model"], "alt-model");
  const std::string config = read(config_path_);
  EXPECT_NE(config.find("[llm]\ndefault_provider = \"alt\"\napi_base"), std::string::npos) << config;
  EXPECT_NE(config.find("# chosen in the web client\n"), std::string::npos);

  // The knowledge-base address: reported, persisted, disabled.
  EXPECT_EQ(one(R"({"type":"set_tovira","base_api":"  http://kb:9000  "})"),
            json({{"type", "info"}, {"message", "tovira 已配置: http://kb:9000"}}));
  EXPECT_EQ(one(R"({"type":"get_status"})")["tovira_base_api"], "http://kb:9000");
  EXPECT_NE(read(config_path_).find("\n[tovira]\nbase_api = \"http://kb:9000\"\n"), std::string::npos);
  // A blank address disables the knowledge base and stores an empty base_api. The old address
  // disappears from the file, which still parses.
  EXPECT_EQ(one(R"({"type":"set_tovira","base_api":" "})"), json({{"type", "info"}, {"message", "tovira 已禁用"}}));
  EXPECT_EQ(one(R"({"type":"get_status"})")["tovira_base_api"], "");
  const std::string after = read(config_path_);
  EXPECT_NE(after.find("\n[tovira]\nbase_api = \"\"\n"), std::string::npos) << after;
  EXPECT_EQ(after.find("http://kb:9000"), std::string::npos);
  EXPECT_TRUE(parse_config(after).ok());
}

TEST_F(WsProtocol, ApprovalsAndInvalidFrames) {
  auto approvals = agent_->approvals();
  auto receiver = approvals->register_waiter("call_7");
  // An approval sends no direct reply; the registered waiter receives true.
  EXPECT_TRUE(send(R"({"type":"approve","id":"call_7","approved":true})").empty());
  EXPECT_TRUE(run_sync(ApprovalRegistry::wait(std::move(receiver), std::chrono::seconds(5))));
  EXPECT_EQ(approvals->pending(), 0u);

  auto denied = approvals->register_waiter("call_8");
  EXPECT_EQ(one(R"({"type":"approve","id":"call_8","approved":false})"),
            json({{"type", "info"}, {"message", "Tool execution denied."}}));
  EXPECT_FALSE(run_sync(ApprovalRegistry::wait(std::move(denied), std::chrono::seconds(5))));
  // Nobody waits for this one: still the notice.
  EXPECT_EQ(one(R"({"type":"approve","id":"ghost","approved":false})")["message"], "Tool execution denied.");

  // An unknown type, non-JSON text and a chat without a message each get one "Invalid message: "
  // error.
  for (const char* frame : {R"({"type":"nope"})", "not json", R"({"type":"chat"})"}) {
    auto r = send(frame);
    ASSERT_EQ(r.size(), 1u) << frame;
    EXPECT_EQ(r[0]["type"], "error");
    EXPECT_EQ(r[0]["message"].get<std::string>().rfind("Invalid message: ", 0), 0u) << r[0];
  }
  EXPECT_TRUE(broadcasts().empty());
}

// While something holds the agent lock (a run), only the messages that need the agent wait; the rest are
// answered at once, and stop reaches the agent.
TEST_F(WsProtocol, OnlyAgentMessagesWaitForTheAgentLock) {
  std::vector<std::string> order;
  auto record = [&](std::string text) { order.push_back(json::parse(text)["type"]); };
  auto body = [&]() -> awaitable<void> {
    // The test takes the agent lock the way a run does, so the agent-bound messages below cannot
    // finish yet.
    auto held = ctx_->host->agent_lock_for_tests().try_lock();
    EXPECT_TRUE(held.has_value());
    auto ex = co_await asio::this_coro::executor;
    for (const char* waits : {R"({"type":"get_status"})", R"({"type":"set_model","model":"x"})",
                              R"({"type":"clear_context"})", R"({"type":"task_clear"})",
                              R"({"type":"set_autonomy","level":"yolo"})", R"({"type":"chat","message":"hi"})"}) {
      // Detached spawns: each of these handlers waits for the lock and sends nothing while it is
      // held.
      asio::co_spawn(ex, handle_client_text(ctx_, waits, record), asio::detached);
    }
    for (const char* answered :
         {R"({"type":"task_list"})", R"({"type":"task_create","name":"during"})", R"({"type":"list_dirs"})",
          R"({"type":"approve","id":"x","approved":false})", R"({"type":"stop"})",
          R"({"type":"task_switch","id":"nope"})", R"({"type":"task_set_workspace"})"}) {
      // Each of these is awaited in turn and must finish without the lock.
      auto handling = handle_client_text(ctx_, answered, record);
      co_await std::move(handling);
    }
    // stop sends no reply, so seven frames give six entries; task_switch to an unknown id gives
    // the error.
    EXPECT_EQ(order, (std::vector<std::string>{"task_list", "task_created", "dir_list", "info", "error",
                                               "task_workspace_updated"}));
    EXPECT_TRUE(agent_->stop_flag().load());
    order.clear();
    // Releasing the lock lets the waiting handlers proceed, in the order in which they asked for
    // it.
    held->release();
  };
  provider_.set_fallback(fake::ScriptedReply{.text = "fine"});
  run_sync(body());
  // The waiting ones in the order they asked for the lock; the chat's run cleared the stop flag.
  EXPECT_EQ(order, (std::vector<std::string>{"status", "info", "context_cleared", "task_cleared", "info"}));
  EXPECT_FALSE(agent_->stop_flag().load());
}

TEST_F(WsProtocol, ChatRunsTheExpandedSkillInANewTaskAndLogsTheSession) {
  // Two scripted replies; the first chat consumes only the first.
  provider_.script({fake::ScriptedReply{.text = "first answer"}, fake::ScriptedReply{.text = "second answer"}});
  // A chat sends no direct reply: all of its output arrives as broadcasts.
  EXPECT_TRUE(send(R"({"type":"chat","message":"/summarize notes.txt"})").empty());
  auto b = broadcasts();
  ASSERT_GE(b.size(), 3u);
  EXPECT_EQ(b.front()["type"], "task_list");
  ASSERT_EQ(b.front()["tasks"].size(), 1u);
  EXPECT_EQ(b.front()["tasks"][0]["name"], "/summarize notes.txt");
  const std::string task = b.front()["tasks"][0]["id"];
  EXPECT_EQ(b.back(), json({{"type", "done"}}));
  std::string text;
  for (const auto& e : b)
    if (e["type"] == "text_delta") text += e["delta"].get<std::string>();
  EXPECT_EQ(text, "first answer");
  auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 1u);
  json body = json::parse(requests[0].body);
  // The provider received the skill's expanded text, while the task above kept the raw message as
  // its name.
  EXPECT_EQ(body["messages"].back()["content"], "Summarise notes.txt briefly");
  EXPECT_EQ(body["model"], "fake-model");

  // A chat naming its task, provider and model: no new task, the choice persisted and used.
  EXPECT_TRUE(send(R"({"type":"chat","message":"again","task_id":")" + task +
                   R"(","provider":"alt","model":"alt-2"})")
                  .empty());
  b = broadcasts();
  ASSERT_FALSE(b.empty());
  for (const auto& e : b) EXPECT_NE(e["type"], "task_list");
  EXPECT_EQ(b.back()["type"], "done");
  requests = provider_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(json::parse(requests[1].body)["model"], "alt-2");
  const std::string config = read(config_path_);
  EXPECT_NE(config.find("default_provider = \"alt\""), std::string::npos);
  EXPECT_NE(config.find("model = \"alt-2\""), std::string::npos);

  // Two runs, two session files, each numbered from 1.
  std::vector<fs::path> files;
  // One file per run, each named by a 36-character id, each starting at seq 1.
  for (const auto& e : fs::directory_iterator(dir_ / "sessions")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) {
    std::ifstream in(f);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(json::parse(line)["seq"], 1);
    EXPECT_EQ(f.stem().string().size(), 36u);
  }

  // A message of white space only names its task "新对话".
  provider_.set_fallback(fake::ScriptedReply{.text = "ok"});
  // A message of white space only still starts a run in a new task, with the default name checked
  // below.
  send(R"({"type":"chat","message":"   "})");
  b = broadcasts();
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(b.front()["tasks"].back()["name"], "新对话");
}

}  // namespace
}  // namespace pelmox
