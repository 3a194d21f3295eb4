/*
 * Tests the agent's event-emitting run end to end: a scripted model, or a real chat client talking
 * to a fake HTTP provider, supplies the replies. A sink collects every AgentEvent in order, and
 * each test checks the event kinds or their exact JSON, the history the run leaves in the task
 * store, and the returned status. The fixture gives each test its own temporary HOME and task
 * file. It builds an agent with the built-in tools plus an echo tool and two hook tools, then
 * drives one run to completion with run_sync. Hooks on the sink let a test answer approvals or
 * request a stop while the run is still in progress.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/agent.hpp"
#include "support/scripted_model.hpp"
#include "llm/llm_client.hpp"
#include "memory/summarize.hpp"
#include "runtime/run_sync.hpp"
#include "utils/text.hpp"
#include "fakes/fake_provider.hpp"

namespace pelmox {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Maps each event to its type name from event_type, the same string as the "type" field of its
// JSON, so order checks can ignore payloads.
std::vector<std::string> kinds(const std::vector<AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(event_type(e));
  return out;
}

std::vector<std::string> tail(const std::vector<std::string>& v, std::size_t n) {
  // Keeps the last n elements, or all of them when the vector is shorter: n 5 over 3 kinds yields
  // all 3, and min keeps the iterator arithmetic inside the vector.
  return {v.end() - static_cast<std::ptrdiff_t>(std::min(n, v.size())), v.end()};
}

// Providers reject a request whose history holds a tool call without its result: every call of an assistant
// turn must be answered by the tool messages right after it.
void expect_every_call_answered(const std::vector<Message>& ms) {
  // For each assistant message with tool calls, collects the call ids and strikes out the ids
  // named by the unbroken run of tool messages right after it. A result found later in the history
  // does not count. std::erase removes every equal id, so one result answers duplicate ids. gtest
  // builds the streamed failure message only when the expectation fails, so front() is read only
  // while open still holds an id.
  for (std::size_t i = 0; i < ms.size(); ++i) {
    const auto* a = std::get_if<AssistantMessage>(&ms[i]);
    if (!a || !a->tool_calls) continue;
    std::vector<std::string> open;
    for (const auto& c : *a->tool_calls) open.push_back(c.id);
    for (std::size_t j = i + 1; j < ms.size() && std::holds_alternative<ToolMessage>(ms[j]); ++j)
      std::erase(open, std::get<ToolMessage>(ms[j]).tool_call_id);
    EXPECT_TRUE(open.empty()) << "unanswered call " << open.front() << " of message " << i;
  }
}

// Splits each call into two chunks sharing index i: the first carries the id and name, the second
// carries only the arguments. The agent must reassemble calls by index. Two calls give four chunks
// with indices 0, 0, 1, 1.
std::vector<StreamChunk> streamed_calls(const std::vector<ToolCall>& cs) {
  std::vector<StreamChunk> out;
  for (std::size_t i = 0; i < cs.size(); ++i) {
    out.push_back(tool_chunk(i, cs[i].id, cs[i].function.name, std::nullopt));
    out.push_back(tool_chunk(i, std::nullopt, std::nullopt, cs[i].function.arguments));
  }
  return out;
}

// Each test gets a fresh directory, agent and scripted model. The members are public so the table
// of endings below can rebuild or reconfigure the fixture from its lambdas.
class EventRun : public ::testing::Test {
 public:  // the table of endings sets the fixture up from lambdas
  // The directory name joins the process id and the test name, so concurrent test processes and
  // different tests never share it. It is removed first to clear leftovers from a crashed run.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pelmox-events-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // HOME points into the test directory, so anything the agent resolves under the home directory
    // stays inside it and is removed in TearDown.
    setenv("HOME", dir_.c_str(), 1);
    make_agent(25);
  }
  // The flush must come before remove_all; otherwise a pending background write could land after
  // the directory is gone.
  void TearDown() override {
    if (agent_) agent_->store().flush();  // the task file is written in the background
    fs::remove_all(dir_);
  }

  // Rebuilds the model, tool registry and agent together, and always makes a new ScriptedModel,
  // even when another model is passed in. The agent uses the passed model if there is one; model_
  // then feeds nothing. The stopper hook captures this and reads agent_ at call time, so it always
  // stops the agent currently in place. In supervised mode only the "change" hook raises approval
  // requests, as the tests below show. Autonomous mode runs every tool without approval unless a
  // test switches it.
  void make_agent(std::uint64_t max_iterations, ModelClientPtr model = nullptr) {
    if (agent_) agent_->store().flush();  // the agent replaced may still be writing the task file
    model_ = std::make_shared<ScriptedModel>();
    tools_ = ToolRegistry::with_builtins(false, true, 5, std::nullopt);
    tools_->register_tool(std::make_shared<EchoTool>());
    tools_->register_tool(std::make_shared<HookTool>("change", true));
    tools_->register_tool(std::make_shared<HookTool>("stopper", false, [this] { agent_->request_stop(); }));
    // The iteration cap and a task file inside the test directory make up the agent's options.
    agent_ = std::make_unique<Agent>(model ? model : model_, tools_,
                                     AgentOptions{max_iterations, ConversationStore::open_file((dir_ / "tasks.json").string())});
    agent_->set_autonomy(Autonomy::autonomous);
  }

  // Clears the previous run's events, then passes the sink to run_events. The sink stores each
  // event before calling on_event_ with the stored copy, so a hook sees the event already
  // recorded. run_sync blocks until the run's awaitable completes. With no task given, the agent
  // picks the task itself.
  Status run(std::string request, std::optional<std::string> task = std::nullopt) {
    events_.clear();
    EventSink sink = [this](AgentEvent e) {
      events_.push_back(std::move(e));
      if (on_event_) on_event_(events_.back());
    };
    return run_sync(agent_->run_events(std::move(task), std::move(request), std::move(sink)));
  }

  // Returns the messages of the store's active task, looked up under the store lock. Tests call it
  // only after the run has returned.
  const std::vector<Message>& history() {
    return agent_->store().with([](TaskStore& s) { return s.find(s.active_id()); })->context.messages();
  }
  // Renders every recorded event as JSON, so a test can compare whole payloads as exact strings.
  std::vector<std::string> json_events() {
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(to_json(e));
    return out;
  }

  fs::path dir_;
  std::shared_ptr<ScriptedModel> model_;
  std::shared_ptr<ToolRegistry> tools_;
  std::unique_ptr<Agent> agent_;
  std::vector<AgentEvent> events_;
  // Optional reaction to each event while the run is still going, for example answering an
  // approval or requesting a stop. When null, the sink only records.
  std::function<void(const AgentEvent&)> on_event_;
};

// Fragments are forwarded as deltas in arrival order. Usage reports the total 7 + 2 = 9, and
// content is the text fragments alone, "Hel" + "lo". The files list is empty because nothing was
// written, and done comes last.
TEST_F(EventRun, StreamedAnswerEmitsEachFragmentThenCloses) {
  model_->streams.push_back({{text_chunk("Hel"), reasoning_chunk("hmm"), text_chunk("lo"), usage_chunk(7, 2)}});
  ASSERT_TRUE(run("hi").ok());
  EXPECT_EQ(json_events(), (std::vector<std::string>{
                               R"({"type":"thinking","iteration":1})",
                               R"({"type":"text_delta","delta":"Hel"})",
                               R"({"type":"reasoning_delta","delta":"hmm"})",
                               R"({"type":"text_delta","delta":"lo"})",
                               R"({"type":"usage","prompt_tokens":7,"completion_tokens":2,"total_tokens":9})",
                               R"({"type":"content","text":"Hello"})",
                               R"({"type":"files","paths":[]})",
                               R"({"type":"done"})",
                           }));
  ASSERT_EQ(history().size(), 3u);  // system prompt, request, answer (reasoning left out)
  // The stored answer holds the joined text and neither tool calls nor reasoning.
  EXPECT_EQ(std::get<AssistantMessage>(history()[2]), (AssistantMessage{std::string("Hello"), std::nullopt, std::nullopt}));
}

// With streaming turned off, the agent takes the whole reply at once. The reply is a JSON object
// with an answer key padded by spaces, and the content event carries only "wrapped". The reasoning
// arrives as a second thinking event instead of deltas.
TEST_F(EventRun, NonStreamedReplyWrappedAnswerAndReasoning) {
  model_->caps.streaming = false;
  model_->replies = {AssistantResponse{std::string(R"( {"answer": "wrapped"} )"), std::nullopt, std::string("why")}};
  ASSERT_TRUE(run("q").ok());
  EXPECT_EQ(kinds(events_), (std::vector<std::string>{"thinking", "thinking", "content", "files", "done"}));
  EXPECT_EQ(to_json(events_[1]), R"({"type":"thinking","iteration":1,"reasoning":"why"})");
  EXPECT_EQ(to_json(events_[2]), R"({"type":"content","text":"wrapped"})");
}

// The streamed reply mixes text, reasoning and two calls. The thinking event with the full
// reasoning comes only after the stream ends, and each call is bracketed by running and done step
// statuses. The create_plan call also emits a plan event with its steps. The history holds the
// system prompt, the request, the assistant turn with its text and calls, two tool results and the
// answer: six messages.
TEST_F(EventRun, ToolCallEventsInOrderWithTextAndPlan) {
  // Text beside tool calls is kept in the history and was streamed, but is no answer.
  std::vector<StreamChunk> first = {text_chunk("let me plan"), reasoning_chunk("think")};
  for (auto& c : streamed_calls({call("p", R"({"steps":["a","b"]})", "create_plan"), call("e", R"({"text":"x"})")}))
    first.push_back(std::move(c));
  model_->streams.push_back({first});
  model_->streams.push_back({{text_chunk("done")}});
  ASSERT_TRUE(run("go").ok());
  EXPECT_EQ(kinds(events_),
            (std::vector<std::string>{"thinking", "text_delta", "reasoning_delta", "thinking", "plan", "step_status",
                                      "tool_call", "tool_result", "step_status", "step_status", "tool_call",
                                      "tool_result", "step_status", "thinking", "text_delta", "content", "files",
                                      "done"}));
  EXPECT_EQ(to_json(events_[3]), R"({"type":"thinking","iteration":1,"reasoning":"think"})");
  EXPECT_EQ(to_json(events_[4]), R"({"type":"plan","steps":["a","b"]})");
  EXPECT_EQ(to_json(events_[5]), R"({"type":"step_status","label":"create_plan","status":"running"})");
  EXPECT_EQ(to_json(events_[7]),
            R"({"type":"tool_result","name":"create_plan","result":"Plan recorded. Proceeding with execution.","success":true})");
  EXPECT_EQ(to_json(events_[8]), R"({"type":"step_status","label":"create_plan","status":"done"})");
  EXPECT_EQ(to_json(events_[10]), R"({"type":"tool_call","name":"echo","args":"{\"text\":\"x\"}"})");
  const auto& ms = history();
  ASSERT_EQ(ms.size(), 6u);
  EXPECT_EQ(std::get<AssistantMessage>(ms[2]).content, std::optional<std::string>("let me plan"));
  EXPECT_EQ(std::get<ToolMessage>(ms[4]), (ToolMessage{"e", "x"}));
}

// A call written as JSON in plain text is still executed, under a synthesised id. history()[3] is
// its result. The missing file does not fail the run, because the next reply answers.
TEST_F(EventRun, ToolCallWrittenAsTextRunsWithTextcallId) {
  model_->streams.push_back({{text_chunk(R"({"name": "read_file", "arguments": {"path": "missing.txt"}})")}});
  model_->streams.push_back({{text_chunk("ok")}});
  ASSERT_TRUE(run("read").ok());
  EXPECT_EQ(std::get<ToolMessage>(history()[3]).tool_call_id, "textcall-1");
}

// Every way a run can end: its closing events, and a history every provider accepts for the next request.
TEST_F(EventRun, EveryEndingClosesAndLeavesEveryCallAnswered) {
  // The closing events are compared against the tail of the run's event kinds, and error states
  // whether the returned status is a failure.
  struct Case {
    std::string name;
    std::function<void(EventRun&)> setup;
    std::vector<std::string> closing;
    bool error;
    std::string says = {};  // the start of the task_aborted or error message, when the ending has one
  };
  // Produces n echo calls with distinct ids but identical arguments, which is what the loop
  // detector counts. Seven calls go past the sixth, where RepeatedCallsWarnThenStop shows the
  // detector stopping.
  auto repeated = [](int n) {
    std::vector<ToolCall> cs;
    for (int i = 0; i < n; ++i) cs.push_back(call("r" + std::to_string(i), R"({"text":"same"})"));
    return cs;
  };
  const std::vector<Case> cases = {
      {"answer",
       [](EventRun& t) { t.model_->streams.push_back({{text_chunk("hi")}}); },
       {"content", "files", "done"},
       false},
      {"failure limit",
       [](EventRun& t) {
         // Three failures in a row abort the run before the fourth call runs. The unrun "never"
         // call must still get a result in the history, which expect_every_call_answered checks.
         t.model_->replies = {calls({call("f1", R"({"fail":1})"), call("f2", R"({"fail":1})"),
                                     call("f3", R"({"fail":1})"), call("never", R"({"text":"x"})")})};
       },
       {"step_status", "task_aborted", "stopped", "files", "done"},
       false,
       "连续 3 个工具执行失败，任务已中断（模型可能忽略了错误，继续执行没有意义）。最后一个失败原因："},
      {"loop stop after a stream",
       [&](EventRun& t) { t.model_->streams.push_back({streamed_calls(repeated(7))}); },
       {"task_aborted", "stopped", "files", "done"},
       false,
       "检测到循环错乱，任务已中断："},
      {"loop stop after a whole reply",
       [&](EventRun& t) { t.model_->replies = {calls(repeated(7))}; },
       {"step_status", "error", "files", "done"},
       false},
      {"denied then answered",
       [](EventRun& t) {
         // Supervised mode, with every approval request denied from inside the sink. A denial is
         // not a failure, so the model's next reply ends the run with an answer.
         t.agent_->set_autonomy(Autonomy::supervised);
         t.on_event_ = [&t](const AgentEvent& e) {
           if (auto* r = std::get_if<ev::ApprovalRequest>(&e)) t.agent_->approvals()->answer(r->id, false);
         };
         t.model_->replies = {calls({call("c", "{}", "change")}), text("fine")};
       },
       {"content", "files", "done"},
       false},
      {"iteration limit",
       [](EventRun& t) {
         // The agent is replaced with one that allows a single iteration. The tool round uses it
         // up, so the run closes with an error event, yet the returned status stays ok.
         t.make_agent(1);
         t.model_->replies = {calls({call("x", R"({"text":"x"})")})};
       },
       {"step_status", "error", "files", "done"},
       false,
       "Reached maximum iterations (1) without completing the task."},
      {"stop during a tool",
       [](EventRun& t) {
         // The stopper requests a stop while it is running. The echo call after it is never run
         // but still needs an answer in the history.
         t.model_->replies = {calls({call("s", "{}", "stopper"), call("e", R"({"text":"x"})")})};
       },
       {"step_status", "stopped", "files", "done"},
       false},
      {"reasoning only",
       [](EventRun& t) {
         // A blank answer with only reasoning gives neither an answer nor a tool call. This is the
         // only ending here whose status is a failure.
         t.model_->replies = {AssistantResponse{std::string(" "), std::nullopt, std::string("r")}};
       },
       {"thinking", "error", "files", "done"},
       true,
       "模型只生成了思考链，未产出回答或工具调用（可能因上下文过长或输出截断）。请重试或缩小任务范围。"},
      // The limit holds during a model call: a slow reply is not waited out, however long the client would wait.
      {"time limit during a whole reply",
       [](EventRun& t) {
         // The timeout is 1 s and each chat takes 600 ms. The first reply returns at 0.6 s and its
         // tool runs; the second call would end near 1.2 s, so the limit fires while the second
         // call is in flight. That is why a second thinking event comes before the abort.
         t.agent_->set_task_timeout(std::chrono::seconds(1));
         t.model_->chat_delay = std::chrono::milliseconds(600);
         t.model_->replies = {calls({call("x", R"({"text":"x"})")}), text("late")};
       },
       {"step_status", "thinking", "task_aborted", "stopped", "files", "done"},
       false,
       "任务执行超过 1 秒仍未完成，已自动中断。请缩小任务范围或分步提问。"},
      {"time limit during a stream that stops sending",
       [](EventRun& t) {
         // The true flag makes the stream stop sending after its chunk without ending, as in
         // StopWhileStreamingEndsWithoutRetry. The time limit has to cut it off. The queued reply
         // would serve only a fallback request that must not happen.
         t.agent_->set_task_timeout(std::chrono::seconds(1));
         t.model_->streams.push_back({{text_chunk("never fin")}, true});
         t.model_->replies = {text("not asked")};
       },
       {"text_delta", "task_aborted", "stopped", "files", "done"},
       false,
       "任务执行超过 1 秒仍未完成，已自动中断。请缩小任务范围或分步提问。"},
  };
  // The fixture is set up once for the whole test, so each case tears down and rebuilds the
  // directory, HOME and agent. It also clears on_event_, whose lambda from an earlier case
  // captures that case's state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    on_event_ = nullptr;
    c.setup(*this);
    Status status = run("task");
    EXPECT_EQ(!status.ok(), c.error);
    EXPECT_EQ(tail(kinds(events_), c.closing.size()), c.closing);
    // The message compared is the last abort or error message seen in the run.
    if (!c.says.empty()) {
      std::string said;
      for (const auto& e : events_) {
        if (auto* a = std::get_if<ev::TaskAborted>(&e)) said = a->message;
        if (auto* x = std::get_if<ev::Error>(&e)) said = x->message;
      }
      EXPECT_TRUE(said.starts_with(c.says)) << said;
    }
    expect_every_call_answered(history());
  }
}

// Each model error is retried: attempts 1 and 2 of 3 are reported as retry events. The third
// failure ends the run with a failed status and an error event whose message carries the last
// reason.
TEST_F(EventRun, FailingModelRetriesTwiceThenFails) {
  model_->replies = {Error("boom 1"), Error("boom 2"), Error("boom 3")};
  Status status = run("q");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "LLM API error: boom 3");
  EXPECT_EQ(json_events(), (std::vector<std::string>{
                               R"({"type":"thinking","iteration":1})",
                               R"({"type":"retry","stage":"llm","attempt":1,"max":3,"reason":"boom 1"})",
                               R"({"type":"retry","stage":"llm","attempt":2,"max":3,"reason":"boom 2"})",
                               R"({"type":"error","message":"LLM API error: boom 3"})",
                               R"({"type":"files","paths":[]})",
                               R"({"type":"done"})",
                           }));
}

// The third call succeeds between two failures and resets the count. Calls 4, 5 and 6 then fail in
// a row across two replies, which triggers the abort. Six results in all. The abort sits fourth
// from the end, before stopped, files and done.
TEST_F(EventRun, ConsecutiveFailuresAbortAndASuccessResetsTheCount) {
  // Distinct arguments, so the loop detector stays out of it.
  model_->replies = {calls({call("1", R"({"fail":1})"), call("2", R"({"fail":2})"), call("3", R"({"text":"ok"})"),
                            call("4", R"({"fail":4})")}),
                     calls({call("5", R"({"fail":5})"), call("6", R"({"fail":6})")})};
  ASSERT_TRUE(run("q").ok());
  const auto all = kinds(events_);
  EXPECT_EQ(std::count(all.begin(), all.end(), "tool_result"), 6);
  EXPECT_EQ(to_json(events_[events_.size() - 4]),
            R"({"type":"task_aborted","message":"连续 3 个工具执行失败，任务已中断（模型可能忽略了错误，继续执行没有意义）。最后一个失败原因：echo failed"})");
}

// Four identical calls in one reply: the first three run and the fourth draws the warning.
// history()[6] is the fourth result, after the system prompt, the request, the assistant turn and
// three results.
TEST_F(EventRun, RepeatedCallsWarnThenStop) {
  std::vector<ToolCall> cs;
  for (int i = 0; i < 4; ++i) cs.push_back(call("c" + std::to_string(i), R"({"text":"same"})"));
  model_->replies = {calls(cs), text("changed course")};
  ASSERT_TRUE(run("q").ok());
  // The fourth is skipped: warning, failed result, error status; its history entry tells the model why.
  const auto js = json_events();
  const auto warn = std::find(js.begin(), js.end(),
                              R"({"type":"loop_warning","message":"Tool 'echo' has been called 4 times — consider trying a different approach.","repeated_count":3})");
  ASSERT_NE(warn, js.end());
  EXPECT_EQ(*(warn + 1),
            R"({"type":"tool_result","name":"echo","result":"[loop-warning] Tool 'echo' has been called 4 times — consider trying a different approach. 本次调用被跳过，请换参数或换工具。","success":false})");
  EXPECT_EQ(*(warn + 2),
            R"j({"type":"step_status","label":"echo","status":"error","detail":"repeated call skipped (loop warning)"})j");
  EXPECT_EQ(std::get<ToolMessage>(history()[6]).content.rfind("[loop-warning] Tool 'echo' has been called 4 times", 0), 0u);

  // The detector of the task key outlives the run: two more identical calls reach the stop.
  model_->streams.push_back({streamed_calls({call("d1", R"({"text":"same"})"), call("d2", R"({"text":"same"})")})});
  // The calls d1 and d2 are the fifth and sixth identical calls. The answer given between the two
  // runs did not reset the count, so the sixth reaches the stop.
  ASSERT_TRUE(run("again").ok());
  EXPECT_EQ(to_json(events_[events_.size() - 4]),
            R"({"type":"task_aborted","message":"检测到循环错乱，任务已中断：Tool 'echo' called 6 times in a row — this looks like a loop. Stopping."})");
}

// The sink joins the answering thread before it returns, so the answer is registered before the
// run goes on waiting. Only the "change" call asks for approval; the echo call runs directly. The
// request shows the arguments cut to 200 characters by truncate_str.
TEST_F(EventRun, ApprovalSequencesInSupervisedMode) {
  agent_->set_autonomy(Autonomy::supervised);
  bool approve = true;
  on_event_ = [&](const AgentEvent& e) {
    if (auto* r = std::get_if<ev::ApprovalRequest>(&e)) {
      // Answered from another thread, as a browser connection would.
      std::thread([this, id = r->id, approve] { agent_->approvals()->answer(id, approve); }).join();
    }
  };
  const std::string long_args = R"({"text":")" + std::string(300, 'a') + R"("})";
  model_->replies = {calls({call("w1", long_args, "change"), call("r", R"({"text":"x"})")}), text("ok")};
  ASSERT_TRUE(run("change it").ok());
  EXPECT_EQ(kinds(events_),
            (std::vector<std::string>{"thinking", "approval_request", "step_status", "tool_call", "tool_result",
                                      "step_status", "step_status", "tool_call", "tool_result", "step_status",
                                      "thinking", "content", "files", "done"}));
  const auto& req = std::get<ev::ApprovalRequest>(events_[1]);
  EXPECT_EQ(req.id, "w1");
  EXPECT_EQ(req.args, truncate_str(long_args, 200));
  EXPECT_EQ(req.reason, "This tool can modify your system. Approve to proceed.");

  // All approvals are now denied. Three denials in a row stay under the failure abort, and the
  // last tool message before the answer records w4's denial.
  approve = false;
  model_->replies = {calls({call("w2", "{}", "change"), call("w3", "{}", "change"), call("w4", "{}", "change")}),
                     text("gave up")};
  ASSERT_TRUE(run("again").ok());
  // Three denials are no failures: the run goes on to its answer.
  EXPECT_EQ(to_json(events_[2]),
            R"({"type":"tool_result","name":"change","result":"Denied by user — approval required in supervised mode.","success":false})");
  EXPECT_EQ(to_json(events_[3]), R"({"type":"step_status","label":"change","status":"error","detail":"denied by user"})");
  EXPECT_EQ(kinds(events_).back(), "done");
  EXPECT_EQ(to_json(events_[events_.size() - 3]), R"({"type":"content","text":"gave up"})");
  EXPECT_EQ(std::get<ToolMessage>(history()[history().size() - 2]), (ToolMessage{"w4", "[denied by user]"}));
}

// A front end where nobody sees approval requests (the WeChat Work channel): the denial comes at once, with the
// events, history and answer of a denial after the wait, and nothing is left registered.
TEST_F(EventRun, UnanswerableApprovalsAreDeniedAtOnce) {
  agent_->set_autonomy(Autonomy::supervised);
  model_->replies = {calls({call("w1", "{}", "change"), call("r", R"({"text":"x"})")}), text("could not")};
  std::vector<AgentEvent> seen;
  EventSink sink = [&](AgentEvent e) { seen.push_back(std::move(e)); };
  const auto started = std::chrono::steady_clock::now();
  // The fourth argument tells the run that no one can answer approvals. The 60 s bound shows the
  // denial did not wait for a timeout. Unlike an approved call, the denied call emits no tool_call
  // or running status.
  ASSERT_TRUE(run_sync(agent_->run_events(std::nullopt, "change it", std::move(sink), false)).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_EQ(kinds(seen), (std::vector<std::string>{"thinking", "approval_request", "tool_result", "step_status",
                                                   "step_status", "tool_call", "tool_result", "step_status",
                                                   "thinking", "content", "files", "done"}));
  EXPECT_EQ(to_json(seen[2]),
            R"({"type":"tool_result","name":"change","result":"Denied by user — approval required in supervised mode.","success":false})");
  EXPECT_EQ(to_json(seen[3]), R"({"type":"step_status","label":"change","status":"error","detail":"denied by user"})");
  EXPECT_EQ(agent_->approvals()->pending(), 0u);
  EXPECT_EQ(std::get<ToolMessage>(history()[3]), (ToolMessage{"w1", "[denied by user]"}));
}

// The stream stalls after its one chunk, and the stop is requested on the first delta. The run
// ends without a retry event and without waiting for the stream.
TEST_F(EventRun, StopWhileStreamingEndsWithoutRetry) {
  model_->streams.push_back({{text_chunk("partial")}, true});
  on_event_ = [this](const AgentEvent& e) {
    if (std::holds_alternative<ev::TextDelta>(e)) agent_->request_stop();
  };
  ASSERT_TRUE(run("q").ok());
  EXPECT_EQ(kinds(events_), (std::vector<std::string>{"thinking", "text_delta", "stopped", "files", "done"}));
  // Stopped runs still record the request.
  EXPECT_EQ(std::get<UserMessage>(history()[1]).content, "q");
}

// A task created with a workspace directory is run by its id. The relative path lands under the
// workspace, and the absolute path outside it lands as ws/b.md, as the files event shows. The
// event lists canonical paths in the order the files were written.
TEST_F(EventRun, WriteFileLandsInTheTaskWorkspace) {
  const fs::path ws = dir_ / "ws";
  std::string task;
  task = agent_->store().with([&](TaskStore& s) { return s.create_task(std::nullopt, "t", ws.string()); });
  model_->replies = {calls({call("w", R"({"path":"notes/a.md","content":"hello"})", "write_file"),
                            call("w2", R"({"path":"/elsewhere/b.md","content":"b"})", "write_file"),
                            call("s", R"({"pattern":"*.md"})", "search_files")}),
                     text("written")};
  ASSERT_TRUE(run("write", task).ok());
  const std::string written = fs::canonical(ws / "notes/a.md").string();
  EXPECT_EQ(to_json(events_[events_.size() - 2]),
            ordered_json({{"type", "files"}, {"paths", {written, fs::canonical(ws / "b.md").string()}}}).dump());
  std::ifstream in(written);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
  // The events show the call as the model made it; the search ran in the workspace.
  EXPECT_EQ(std::get<ev::ToolCall>(events_[2]).args, R"({"path":"notes/a.md","content":"hello"})");
  // Counting back from done, files, content, thinking and step_status, the sixth event from the
  // end is the search result.
  const auto& search = std::get<ev::ToolResult>(events_[events_.size() - 6]);
  EXPECT_TRUE(search.success) << search.result;
  EXPECT_NE(search.result.find("a.md"), std::string::npos) << search.result;
  EXPECT_EQ(agent_->files_written().size(), 2u);
}

// The echo returns 9000 characters. The event carries all of them, while the history keeps the
// first 8000 followed by a marker naming both sizes.
TEST_F(EventRun, LongToolResultIsShortenedOnlyInTheHistory) {
  const std::string big(9000, 'x');
  model_->replies = {calls({call("e", json({{"text", big}}).dump())}), text("ok")};
  ASSERT_TRUE(run("q").ok());
  EXPECT_EQ(std::get<ev::ToolResult>(events_[3]).result.size(), 9000u);
  EXPECT_EQ(std::get<ToolMessage>(history()[3]).content,
            std::string(8000, 'x') + "...\n[truncated: 9000 chars > 8000 kept for context]");
}

TEST_F(EventRun, LongHistoryIsSummarisedOrPruned) {
  const std::string filler(400, 'f');  // 100 tokens a message
  // Twelve older turns, and a budget the request pushes over 70% without forcing any pruning. Filled under the
  // store lock: the background writer may be serialising the task at the same time.
  auto fill = [&] {
    // Twelve filler turns go into the active task. The function returns the estimate of that
    // history plus the request about to be sent, so a budget 10 above it holds the request but
    // leaves usage over 70%.
    return agent_->store().with([&](TaskStore& s) {
      Task* task = s.find(s.ensure_active("t"));
      for (int i = 0; i < 6; ++i) {
        task->context.push(UserMessage{filler});
        task->context.push(AssistantMessage{filler, std::nullopt, std::nullopt});
      }
      return estimate(task->context.messages()) + estimate(Message(UserMessage{filler}));
    });
  };
  agent_->set_budget(fill() + 10);
  // The first reply is consumed by the summariser, whose instruction is the system message the
  // model saw first. The digest then replaces the older turns as history()[1].
  model_->replies = {text("the digest"), text("answer")};
  ASSERT_TRUE(run(filler).ok());
  ASSERT_GE(events_.size(), 2u);
  EXPECT_EQ(to_json(events_[1]).rfind(R"({"type":"info","message":"上下文较长（~)", 0), 0u) << to_json(events_[1]);
  EXPECT_EQ(history()[1], Message(SystemMessage{"【历史对话摘要】the digest"}));
  EXPECT_EQ(std::get<SystemMessage>(model_->seen[0].front()).content.rfind("你是对话历史压缩器。", 0), 0u);

  // A failing summary falls back to dropping old messages; the run goes on.
  agent_->clear_task("");
  agent_->set_budget(fill() + 10);
  model_->replies = {Error("no digest"), text("answer two")};
  ASSERT_TRUE(run(filler).ok());
  EXPECT_NE(kinds(events_)[1], "info");
  EXPECT_EQ(to_json(events_[events_.size() - 3]), R"({"type":"content","text":"answer two"})");
}

// The text is trimmed and prefixed. Blank text falls back to the trimmed reasoning under a
// different prefix, an empty reply is an error, and a model error is wrapped. In every case the
// model receives exactly three messages.
TEST(Summarize, DigestFromTextOrReasoningElseAnError) {
  struct Case {
    Result<AssistantResponse> reply;
    bool ok;
    std::string out;
  };
  const std::vector<Case> cases = {
      {text("  gist \n"), true, "【历史对话摘要】gist"},
      {AssistantResponse{std::string(" "), std::nullopt, std::string(" thought ")}, true, "【历史摘要】thought"},
      {AssistantResponse{std::nullopt, std::nullopt, std::nullopt}, false, "summarize chat returned empty digest"},
      {Error("down"), false, "summarize chat failed: down"},
  };
  for (const auto& c : cases) {
    auto model = std::make_shared<ScriptedModel>();
    model->replies = {c.reply};
    auto digest = run_sync(summarize(model, {UserMessage{"old"}}));
    ASSERT_EQ(digest.ok(), c.ok);
    EXPECT_EQ(c.ok ? digest.value() : digest.error().message, c.out);
    // The instruction, the turns to digest, then the request for the digest.
    ASSERT_EQ(model->seen[0].size(), 3u);
    EXPECT_EQ(model->seen[0][1], Message(UserMessage{"old"}));
    EXPECT_EQ(std::get<UserMessage>(model->seen[0][2]).content,
              "请基于上述历史生成压缩摘要，覆盖目标、已完成、关键产出、未完成事项。");
  }
}

// Selecting an unknown provider returns false and keeps the current client. set_model overrides
// the model name, and selecting the same provider again restores that provider's configured model.
TEST_F(EventRun, SwitchingProviderAndModel) {
  auto registry = agent_->providers();
  auto other = std::make_shared<ScriptedModel>();
  other->model_ = "other-model";
  registry->register_provider("first", std::nullopt, model_);
  registry->register_provider("second", std::string("Second"), other);
  EXPECT_FALSE(agent_->set_provider("missing"));
  EXPECT_EQ(agent_->llm(), model_);
  EXPECT_TRUE(agent_->set_provider("second"));
  EXPECT_EQ(agent_->llm()->model(), "other-model");
  EXPECT_EQ(registry->active(), "second");
  agent_->set_model("custom");
  EXPECT_EQ(agent_->llm()->model(), "custom");
  EXPECT_TRUE(agent_->set_provider("second"));  // the provider's configured model comes back
  EXPECT_EQ(agent_->llm()->model(), "other-model");
}

// Over real HTTP: the chat client's stream through the event run, including the provider's bad days.
class EventRunOverHttp : public EventRun {
 protected:
  // The base SetUp runs first. A zero return from start fails the setup with the fake's last
  // error, and the agent is then rebuilt around a real chat client aimed at the fake's address.
  void SetUp() override {
    EventRun::SetUp();
    ASSERT_NE(fake_.start(), 0) << fake_.last_error();
    client_ = LlmClient::create(fake_.base_url(), "key", "m", 256, 0.2);
    make_agent(25, client_);
  }
  fake::FakeProvider fake_;
  ModelClientPtr client_;
};

// The fake splits the text over several deltas, and usage arrives before content.
TEST_F(EventRunOverHttp, StreamedFragmentsCutStreamsAndHangingStreams) {
  fake::ScriptedReply streamed;
  streamed.text = "Hello over the wire";
  streamed.usage = json{{"prompt_tokens", 11}, {"completion_tokens", 4}, {"total_tokens", 15}};
  fake_.script({streamed});
  ASSERT_TRUE(run("hi").ok());
  const auto k = kinds(events_);
  EXPECT_GT(std::count(k.begin(), k.end(), "text_delta"), 1);
  EXPECT_EQ(tail(k, 4), (std::vector<std::string>{"usage", "content", "files", "done"}));
  EXPECT_EQ(std::get<ev::Content>(events_[events_.size() - 3]).text, "Hello over the wire");

  // Two tool calls interleaved over events with their names alone, reasoning in pieces; then a stream cut
  // halfway: what it brought was streamed, but the answer is the whole reply asked for again without streaming.
  fake::ScriptedReply tools;
  // Two calls arrive interleaved, with names sent alone, and the reasoning comes in fragments. The
  // next reply is cut after three events. Its deltas form a proper prefix of "half an answer",
  // while the content comes from the whole reply requested again without streaming.
  tools.reasoning_fragments = {"first ", "echo"};
  tools.tool_calls = {{"echo", R"({"text":"one"})", "c1"}, {"echo", R"({"text":"two"})", "c2"}};
  tools.tool_call_split = fake::ToolCallSplit::name_alone;
  tools.interleave_calls = true;
  fake::ScriptedReply cut;
  cut.text_fragments = {"half ", "an ", "answer"};
  cut.cut_after = 3;
  fake::ScriptedReply whole;
  whole.text = "half an answer, whole";
  fake_.script({tools, cut, whole});
  ASSERT_TRUE(run("tools").ok());
  std::vector<std::string> results, deltas;
  for (const auto& e : events_) {
    if (auto* r = std::get_if<ev::ToolResult>(&e)) results.push_back(r->result);
    if (auto* d = std::get_if<ev::TextDelta>(&e)) deltas.push_back(d->delta);
  }
  EXPECT_EQ(results, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(to_json(events_[1]), R"({"type":"reasoning_delta","delta":"first "})");
  ASSERT_FALSE(deltas.empty());
  std::string joined;
  for (const auto& d : deltas) joined += d;
  EXPECT_TRUE(std::string("half an answer").starts_with(joined)) << joined;
  EXPECT_NE(joined, "half an answer");
  EXPECT_EQ(std::get<ev::Content>(events_[events_.size() - 3]).text, "half an answer, whole");

  // A stream that never ends: a stop ends the run without waiting for it.
  fake::ScriptedReply hanging;
  // The stream never ends, so the stop requested on the first delta is the only thing that ends
  // the run.
  hanging.text = "never finished";
  hanging.hang = true;
  fake_.script({hanging});
  on_event_ = [this](const AgentEvent& e) {
    if (std::holds_alternative<ev::TextDelta>(e)) agent_->request_stop();
  };
  ASSERT_TRUE(run("hang").ok());
  EXPECT_EQ(tail(kinds(events_), 3), (std::vector<std::string>{"stopped", "files", "done"}));
}

// As in the service: the run on a run time of two workers, the approval answered and the stop requested from
// another thread while the run waits (the approval) or streams (the stop).
TEST_F(EventRunOverHttp, ApprovalAndStopFromAnotherThread) {
  agent_->set_autonomy(Autonomy::supervised);
  fake::ScriptedReply calling;
  calling.tool_calls = {{"change", "{}", "c1"}};
  fake::ScriptedReply hanging;
  hanging.text = "never finished";
  hanging.hang = true;
  fake_.script({calling, hanging});

  // The sink and the user thread share the seen events under mu. Each new event wakes the waiter,
  // which checks its predicate over everything seen so far for up to 30 s.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<AgentEvent> seen;
  EventSink sink = [&](AgentEvent e) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(e));
    cv.notify_all();
  };
  auto wait_for = [&](auto pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return std::any_of(seen.begin(), seen.end(), pred); });
  };
  // The user thread approves the first approval request, waits for text from the hanging stream,
  // then requests the stop.
  std::thread user([&] {
    std::string id;
    EXPECT_TRUE(wait_for([&](const AgentEvent& e) {
      auto* r = std::get_if<ev::ApprovalRequest>(&e);
      if (r) id = r->id;
      return r != nullptr;
    }));
    agent_->approvals()->answer(id, true);
    EXPECT_TRUE(wait_for([](const AgentEvent& e) { return std::holds_alternative<ev::TextDelta>(e); }));
    agent_->request_stop();  // also what ends the run when a wait above failed
  });
  // Two workers run the event run, as a service would, while approval and stop arrive from the
  // user thread.
  Runtime runtime(2);
  const int status = runtime.block_on([&]() -> awaitable<int> {
    auto r = co_await agent_->run_events(std::nullopt, "change it", sink);
    co_return r.ok() ? 0 : 1;
  });
  user.join();
  EXPECT_EQ(status, 0);
  std::lock_guard lock(mu);
  const auto k = kinds(seen);
  EXPECT_NE(std::find(k.begin(), k.end(), "tool_result"), k.end());
  EXPECT_EQ(tail(k, 3), (std::vector<std::string>{"stopped", "files", "done"}));
  // A stop during the second stream must still leave the approved call answered in the history.
  expect_every_call_answered(history());
}

}  // namespace
}  // namespace pelmox
