/*
 * Drives an Agent through ScriptedModel, whose replies are queued in `replies` and which records
 * in `seen` each history it is sent, with an EchoTool registered, and checks the returned answer,
 * the lines written to the output streams and the history kept in the task store. The PlainRun
 * fixture gives each test its own temporary directory, set as HOME, and a task file in it.
 * TearDown waits for the background write of that file before removing the directory.
 * Free-standing tests cover pulling tool calls out of plain model text and the layout of the built
 * system prompt.
 */
#include "agent/agent.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <sstream>

#include "agent/system_prompt.hpp"
#include "agent/text_tool_calls.hpp"
#include "support/scripted_model.hpp"
#include "runtime/run_sync.hpp"

namespace pelmox {
namespace {

using namespace testing_support;

class PlainRun : public ::testing::Test {
 protected:
  // gtest calls this before each test, and IterationLimitAndFailureAbort calls it again by hand to
  // get a fresh agent with the default limit and the echo tool.
  void SetUp() override {
    // A test that sets up again replaces its agent: that one's background write ends first.
    if (agent_) agent_->store().flush();
    // The process id and the running test's name keep the directories of separate tests and
    // parallel processes apart.
    dir_ = std::filesystem::temp_directory_path() / ("pelmox-agent-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // The third argument 1 overwrites any existing HOME for the whole process, so code reading
    // HOME during the test sees the temporary directory.
    setenv("HOME", dir_.c_str(), 1);
    model_ = std::make_shared<ScriptedModel>();
    auto tools = std::make_shared<ToolRegistry>(5);
    tools->register_tool(std::make_shared<EchoTool>());
    // max_iterations_ is read only here, so a test that wants another limit builds its own Agent,
    // as IterationLimitAndFailureAbort does.
    agent_ = std::make_unique<Agent>(model_, tools, AgentOptions{max_iterations_, ConversationStore::open_file((dir_ / "tasks.json").string())});
    // Output goes to string streams so the tests can compare the exact printed lines.
    agent_->set_output(out_, err_);
  }
  void TearDown() override {
    agent_->store().flush();  // the task file is written in the background
    std::filesystem::remove_all(dir_);
  }

  // run_sync blocks until the coroutine from Agent::run completes, so each test reads its result
  // synchronously.
  Result<std::string> run(std::string request) { return run_sync(agent_->run(std::move(request))); }

  std::uint64_t max_iterations_ = 25;
  std::filesystem::path dir_;
  std::shared_ptr<ScriptedModel> model_;
  std::unique_ptr<Agent> agent_;
  std::ostringstream out_, err_;
};

// The model first asks for one echo call, then replies with a JSON object whose answer field is
// the text to return, plus reasoning. The agent must run the tool, unwrap the answer and print
// each step.
TEST_F(PlainRun, ToolRoundThenAnswerBuildsTheHistory) {
  model_->replies = {calls({call("a", R"({"text":"pong"})")}),
                     AssistantResponse{std::string("{\"answer\": \"wrapped\"}"), std::nullopt, std::string("why")}};
  auto answer = run("ping");
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer.value(), "wrapped");
  // A tool call prints its raw arguments, then its result; the reasoning of the final reply is
  // printed followed by "...".
  EXPECT_EQ(out_.str(), "[Tool] echo ({\"text\":\"pong\"})\n[Result] pong\n[Reasoning] why...\n");

  // One model call per reply: the tool round and the answer.
  ASSERT_EQ(model_->seen.size(), 2u);
  const auto& second = model_->seen[1];
  // The second request holds the system prompt first and the tool result last, at index 3.
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(std::get<SystemMessage>(second[0]).content, agent_->system_prompt());
  EXPECT_EQ(std::get<ToolMessage>(second[3]), (ToolMessage{"a", "pong"}));
  // Reasoning is left out of the history unless asked for.
  const Task* task = agent_->store().with([](TaskStore& s) { return s.find(s.active_id()); });
  ASSERT_NE(task, nullptr);
  // The stored final turn keeps only the unwrapped text, with no tool calls and no reasoning.
  EXPECT_EQ(std::get<AssistantMessage>(task->context.messages().back()),
            (AssistantMessage{std::string("wrapped"), std::nullopt, std::nullopt}));
}

// The model writes a call as JSON inside ordinary text; the agent finds it, numbers it textcall-1,
// runs it, and its result reaches the next request.
TEST_F(PlainRun, ToolCallsWrittenAsTextAreRun) {
  model_->replies = {text(R"(I will call {"name": "echo", "arguments": {"text": "from text"}} now)"), text("done")};
  ASSERT_TRUE(run("go").ok());
  EXPECT_EQ(std::get<ToolMessage>(model_->seen[1].back()), (ToolMessage{"textcall-1", "from text"}));
}

// Three outcomes: whitespace content with reasoning yields a fixed notice as a successful answer,
// a model error comes back as a failed result with its message unchanged, and a stop requested
// before the run yields "Stopped by user.".
TEST_F(PlainRun, OutcomesThatAreAnswersAndErrors) {
  model_->replies = {AssistantResponse{std::string("  "), std::nullopt, std::string("thinking only")}};
  EXPECT_EQ(run("a").value(), "模型只生成了思考链，未产出回答或工具调用。请重试或缩小任务范围。");

  model_->replies = {Result<AssistantResponse>(Error("API error (500 Internal Server Error): boom"))};
  auto failed = run("b");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "API error (500 Internal Server Error): boom");

  // The flag is set before the run starts, so the run ends before any model call.
  agent_->request_stop();
  EXPECT_EQ(run("c").value(), "Stopped by user.");
}

// With a limit of 1 and an empty registry, the single iteration is spent on the tool round and the
// limit message is returned as an ok answer.
TEST_F(PlainRun, IterationLimitAndFailureAbort) {
  agent_ = std::make_unique<Agent>(model_, std::make_shared<ToolRegistry>(5),
                                   AgentOptions{1, ConversationStore::open_file((dir_ / "tasks1.json").string())});
  agent_->set_output(out_, err_);
  model_->replies = {calls({call("x", "{}")})};
  EXPECT_EQ(run("loop").value(), "Reached maximum iterations (1) without completing the task.");

  SetUp();
  // Arguments with a fail key make EchoTool fail. Trace: call 1 fails (count 1), call 2 succeeds
  // (count back to 0), calls 3, 4 and 5 fail (count 3), so the run aborts and call 6 is never run.
  model_->replies = {calls({call("1", R"({"fail":1})")}), calls({call("2", R"({"text":"ok"})")}),
                     calls({call("3", R"({"fail":1})"), call("4", R"({"fail":1})"), call("5", R"({"fail":1})"),
                            call("6", R"({"text":"never"})")})};
  auto aborted = run("fail");
  ASSERT_TRUE(aborted.ok());
  EXPECT_EQ(aborted.value(), "⛔ 连续 3 个工具执行失败，已中断。最后一个失败原因：echo failed");
  EXPECT_EQ(err_.str(), "[Abort] 连续 3 个工具执行失败，已中断。最后一个失败原因：echo failed\n");
  // A success in between reset the count; every call of the last turn still has its result.
  const Task* task = agent_->store().with([](TaskStore& s) { return s.find(s.active_id()); });
  const auto& ms = task->context.messages();
  // The last four messages are the results for calls 3 to 6, so this one belongs to call 3.
  EXPECT_EQ(std::get<ToolMessage>(ms[ms.size() - 4]).content, "Tool error: echo failed");
  EXPECT_EQ(std::get<ToolMessage>(ms.back()).tool_call_id, "6");
  EXPECT_NE(std::get<ToolMessage>(ms.back()).content.find("not executed"), std::string::npos);
}

// Only names accepted by the predicate count. Arguments given as a nested object or as a JSON
// string holding one both end up as argument text. A call without arguments, an unknown name and
// unbalanced text yield nothing, and found calls are numbered in order.
TEST(TextToolCalls, FindsOnlyRegisteredBalancedCalls) {
  auto registered = [](const std::string& n) { return n == "read_file"; };
  auto found = tool_calls_from_text(
      R"(x {"name":"read_file","arguments":{"path":"a}"}} {"name":"nope","arguments":{}} )"
      R"({"name":"read_file","arguments":"{\"path\":\"b\"}"} {"name":"read_file"} {broken)",
      registered);
  ASSERT_EQ(found.size(), 2u);
  // The brace inside the string "a}" does not close the arguments object.
  EXPECT_EQ(found[0], (ToolCall{"textcall-1", "function", {"read_file", R"({"path":"a}"})"}}));
  EXPECT_EQ(found[1], (ToolCall{"textcall-2", "function", {"read_file", R"({"path":"b"})"}}));
  EXPECT_TRUE(tool_calls_from_text("", registered).empty());
}

TEST(TextToolCalls, StringsEscapesAndUnclosedBracesDoNotHideCalls) {
  auto registered = [](const std::string& n) { return n == "ls"; };
  const std::string call = R"({"name":"ls","arguments":{}})";
  // Each case pairs a text with the number of calls expected in it.
  const struct {
    std::string text;
    std::size_t found;
  } cases[] = {
      {"{ {  " + call, 1},                         // braces that never close before it
      {R"({"s":"{"} )" + call, 1},                 // a brace inside a string closes nothing
      {R"({"s":"\"}"} )" + call, 1},               // nor one after an escaped quote
      {R"({"s":"}\\"} )" + call, 1},               // an escaped backslash ends no string
      {R"(x {"a":"\)", 0},                         // a backslash as the very last character
      {R"({ "k": )" + call + " }", 0},             // inside an object that is no call: skipped with it
      {std::string(200000, '{') + " " + call, 1},  // a flood of unclosed braces costs one pass, not one per brace
  };
  for (const auto& c : cases) {
    const auto found = tool_calls_from_text(c.text, registered);
    // Only the first 80 characters go into a failure message, keeping the 200000-brace case
    // readable.
    EXPECT_EQ(found.size(), c.found) << c.text.substr(0, 80);
    if (!found.empty()) {
      EXPECT_EQ(found[0], (ToolCall{"textcall-1", "function", {"ls", "{}"}}));
    }
  }
}

// The prompt starts with fixed text and ends with a tools section holding one "- name:
// description" line per registered tool.
TEST(SystemPrompt, ListsEveryToolAfterTheFixedText) {
  ToolRegistry registry(60);
  registry.register_tool(std::make_shared<EchoTool>());
  const std::string prompt = build_system_prompt(registry);
  // rfind from position 0 returns 0 only when the prompt begins with the text, making this a
  // prefix test.
  EXPECT_EQ(prompt.rfind("You are a local workflow agent running on the user's machine", 0), 0u);
  EXPECT_TRUE(prompt.ends_with("## Available tools\n\n- echo: Echo text back."));
}

}  // namespace
}  // namespace pelmox
