/*
 * Exercises the sub-agent registry, the delegate_task tool and the researcher as
 * register_researcher builds it. The registry and tool tests use RecordingSubAgent, which answers
 * from a fixed outcome and logs each task. The Delegation fixture instead registers a
 * ScriptedModel as the start-up model under the provider name "start", builds the full main tool
 * registry and registers the researcher into it. Delegations go either through
 * main_tools_->execute, where the main registry's time limit and error wrapping apply, or through
 * a main Agent whose own scripted model emits delegate_task calls.
 */
#include "subagent/subagent.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "agent/agent.hpp"
#include "support/scripted_model.hpp"
#include "runtime/run_sync.hpp"
#include "subagent/delegate_task.hpp"
#include "subagent/local_subagent.hpp"
#include "subagent/researcher.hpp"

namespace pelmox {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// A sub-agent that records what it was asked and answers from a fixed outcome.
class RecordingSubAgent : public SubAgent {
 public:
  // The same outcome is returned on every call, so one instance can serve many cases; `tasks`
  // keeps every task in arrival order.
  explicit RecordingSubAgent(Result<std::string> outcome) : outcome_(std::move(outcome)) {}
  awaitable<Result<std::string>> run(std::string task) override {
    tasks.push_back(std::move(task));
    co_return outcome_;
  }
  std::vector<std::string> tasks;

 private:
  Result<std::string> outcome_;
};

std::vector<std::string> tool_names(const ToolRegistry& tools) {
  std::vector<std::string> names;
  // Names come back in whatever order definitions() yields them, and the researcher test compares
  // against that order directly.
  for (const auto& d : tools.definitions()) names.push_back(d.function.name);
  return names;
}

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  // The timer runs on the caller's executor, so while one coroutine sleeps, others on the same
  // loop get to run; the ordering tests rely on this.
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_awaitable);
}

// Texts of the messages of `history` in order, whatever their role (a tool call shows as its arguments).
std::vector<std::string> texts(const std::vector<Message>& history) {
  // An assistant message contributes its text first and then one "name arguments" entry per tool
  // call; every other role contributes just its content.
  std::vector<std::string> out;
  for (const auto& m : history) {
    std::visit(
        [&](const auto& msg) {
          using M = std::decay_t<decltype(msg)>;
          if constexpr (std::is_same_v<M, AssistantMessage>) {
            if (msg.content) out.push_back(*msg.content);
            if (msg.tool_calls)
              for (const auto& c : *msg.tool_calls) out.push_back(c.function.name + " " + c.function.arguments);
          } else {
            out.push_back(msg.content);
          }
        },
        m);
  }
  return out;
}

bool has_text(const std::vector<Message>& history, const std::string& text) {
  // Matches whole message texts exactly, not substrings, so a partial or prefixed text does not
  // count.
  auto all = texts(history);
  return std::find(all.begin(), all.end(), text) != all.end();
}

// Registering a second instance under "researcher" replaces the first, and the null "ghost" is
// dropped, so the count stays at 1. Every near-miss name (other case, trailing space, empty,
// prefix) finds nothing.
TEST(SubAgentRegistry, NamesAreExactAndRegisteringReplaces) {
  SubAgentRegistry registry;
  EXPECT_EQ(registry.len(), 0u);
  auto first = std::make_shared<RecordingSubAgent>(std::string("1"));
  auto second = std::make_shared<RecordingSubAgent>(std::string("2"));
  registry.register_agent("researcher", first);
  registry.register_agent("researcher", second);
  registry.register_agent("ghost", nullptr);
  EXPECT_EQ(registry.len(), 1u);
  EXPECT_EQ(registry.get("researcher"), second);
  for (const char* other : {"Researcher", "researcher ", "", "research", "ghost"})
    EXPECT_EQ(registry.get(other), nullptr) << other;
}

TEST(DelegateTask, DefinitionIsExact) {
  DelegateTaskTool tool(std::make_shared<SubAgentRegistry>());
  EXPECT_EQ(tool.name(), "delegate_task");
  EXPECT_FALSE(tool.requires_approval());
  // The definition is built without any registered sub-agent, so its text does not depend on which
  // sub-agents exist.
  ApiTool def = tool.definition();
  EXPECT_EQ(def.type, "function");
  EXPECT_EQ(def.function.name, "delegate_task");
  EXPECT_EQ(def.function.description,
            "Delegate a self-contained sub-task to a specialist sub-agent (e.g. 'researcher'). Use for "
            "parallelizable or scoped research work. Returns the sub-agent's result.");
  // Compared as parsed JSON first, then as its serialized text, which also pins key order and
  // spacing.
  EXPECT_EQ(def.function.parameters, json::parse(R"({"type": "object", "properties": {"agent": {"type": "string",
      "description": "Name of the sub-agent to delegate to (see available sub-agents)."}, "task": {"type": "string",
      "description": "The sub-task description for the sub-agent."}}, "required": ["agent", "task"]})"));
  // Objects are written with their keys in ascending order.
  EXPECT_EQ(def.function.parameters.dump(),
            R"({"properties":{"agent":{"description":"Name of the sub-agent to delegate to (see available )"
            R"(sub-agents).","type":"string"},"task":{"description":"The sub-task description for the sub-agent.",)"
            R"("type":"string"}},"required":["agent","task"],"type":"object"})");
}

TEST(DelegateTask, ArgumentChecksAndResultTexts) {
  auto registry = std::make_shared<SubAgentRegistry>();
  auto ok = std::make_shared<RecordingSubAgent>(std::string("line one\nline two"));
  // A sub-agent that fails still produces a successful tool result, with the error text after a
  // "failed" header; only argument and lookup problems become tool errors.
  auto failing = std::make_shared<RecordingSubAgent>(Error("API error (500 Internal Server Error): boom"));
  registry->register_agent("researcher", ok);
  registry->register_agent("broken", failing);
  DelegateTaskTool tool(registry);

  struct Case {
    const char* args;
    bool succeeds;
    std::string text;  // the result text, or the error message
  };
  // A value that is not a JSON string counts as missing, and so does anything when the arguments
  // are not an object. Checks run in order: 'agent' present, then 'task' present, then the
  // registry lookup. An empty task is still passed through.
  const Case cases[] = {
      {R"({"agent": "researcher", "task": "list the files under docs"})", true,
       "[sub-agent 'researcher']\nline one\nline two"},
      {R"({"agent": "researcher", "task": ""})", true, "[sub-agent 'researcher']\nline one\nline two"},
      {R"({"agent": "broken", "task": "x"})", true,
       "[sub-agent 'broken' failed] API error (500 Internal Server Error): boom"},
      {R"({"agent": "Researcher", "task": "x"})", false, "No such sub-agent: 'Researcher'"},
      {R"({"agent": "", "task": "x"})", false, "No such sub-agent: ''"},
      {R"({"task": "x"})", false, "delegate_task: missing 'agent'"},
      {R"({})", false, "delegate_task: missing 'agent'"},
      {R"({"agent": 5, "task": 5})", false, "delegate_task: missing 'agent'"},
      {R"({"agent": null, "task": "x"})", false, "delegate_task: missing 'agent'"},
      {R"(["researcher", "x"])", false, "delegate_task: missing 'agent'"},
      {R"("researcher")", false, "delegate_task: missing 'agent'"},
      {R"({"agent": "researcher"})", false, "delegate_task: missing 'task'"},
      {R"({"agent": "researcher", "task": 5})", false, "delegate_task: missing 'task'"},
      {R"({"agent": "researcher", "task": ["a"]})", false, "delegate_task: missing 'task'"},
      {R"({"agent": "nobody"})", false, "delegate_task: missing 'task'"},  // the task is checked before the name
  };
  for (const auto& c : cases) {
    auto result = run_sync(tool.execute(json::parse(c.args)));
    ASSERT_EQ(result.ok(), c.succeeds) << c.args;
    if (c.succeeds) {
      EXPECT_EQ(result->text, c.text) << c.args;
      // A delegation result carries text only, never structured data.
      EXPECT_FALSE(result->data.has_value()) << c.args;
    } else {
      EXPECT_EQ(result.error().message, c.text) << c.args;
    }
  }
  // Only the well-formed calls reached a sub-agent, with the task as given.
  EXPECT_EQ(ok->tasks, (std::vector<std::string>{"list the files under docs", ""}));
  // Only the single well-formed "broken" call got through; every malformed case stopped before any
  // sub-agent was reached.
  EXPECT_EQ(failing->tasks, (std::vector<std::string>{"x"}));
}

// The researcher as start-up builds it, beside a main agent that delegates to it.
class Delegation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep concurrent test processes and separate tests out of each
    // other's directories.
    dir_ = std::filesystem::temp_directory_path() / ("pelmox-subagent-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    old_cwd_ = std::filesystem::current_path();
    // Moving both the working directory and HOME into dir_ means any task or settings file an
    // agent writes lands there and is removed in TearDown.
    std::filesystem::current_path(dir_);
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", dir_.c_str(), 1);
    startup_model_ = std::make_shared<ScriptedModel>();
    providers_ = std::make_shared<ProviderRegistry>();
    providers_->register_provider("start", std::nullopt, startup_model_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    setenv("HOME", old_home_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }

  // The main registry as with every tool enabled, and the researcher registered into it.
  void build(std::uint64_t tool_timeout = 60, AgentConfig agent_config = {}) {
    // tool_timeout sets the main registry's limit, which is the one that times out delegate_task
    // (build(1) yields "timed out after 1s"). The researcher's own limit stays 60 regardless.
    main_tools_ = ToolRegistry::with_builtins(true, true, tool_timeout, std::nullopt);
    // EchoTool is added only to the main registry, so the read-only test can show it does not leak
    // into the researcher.
    main_tools_->register_tool(std::make_shared<EchoTool>());
    subagents_ = register_researcher(*main_tools_, startup_model_, providers_, agent_config);
    researcher_ = std::dynamic_pointer_cast<LocalSubAgent>(subagents_->get("researcher"));
    // ASSERT in a helper returns from build only, so the calling test still continues and must not
    // assume researcher_ is set.
    ASSERT_NE(researcher_, nullptr);
    researcher_->agent()->set_output(out_, err_);
  }

  std::shared_ptr<Agent> main_agent(ModelClientPtr model, ConversationStorePtr store = nullptr) {
    auto agent = std::make_shared<Agent>(std::move(model), main_tools_,
                                         AgentOptions{.store = std::move(store), .providers = providers_});
    agent->set_output(out_, err_);
    return agent;
  }

  Result<ToolOutput> delegate(std::string task) {
    // The call goes through the main registry, so its timeout and its error text ("Tool
    // 'delegate_task' timed out…") apply, as for a model-issued call.
    ToolCall c = call("d", json{{"agent", "researcher"}, {"task", std::move(task)}}.dump(), "delegate_task");
    return run_sync(main_tools_->execute(c));
  }

  std::vector<Message> researcher_history() {
    // Reads the researcher's active task under the store's lock and yields an empty history when
    // no task is active yet.
    return researcher_->agent()->store().with([](TaskStore& s) {
      const Task* t = s.find(s.active_id());
      return t ? t->context.messages() : std::vector<Message>{};
    });
  }

  std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_, old_cwd_;
  std::string old_home_;
  std::shared_ptr<ScriptedModel> startup_model_;
  ProviderRegistryPtr providers_;
  std::shared_ptr<ToolRegistry> main_tools_;
  SubAgentRegistryPtr subagents_;
  std::shared_ptr<LocalSubAgent> researcher_;
  std::ostringstream out_, err_;
};

TEST_F(Delegation, TheResearcherIsReadOnlyWithItsOwnEmptyMemoryStore) {
  build();
  EXPECT_EQ(subagents_->len(), 1u);
  ASSERT_NE(main_tools_->get("delegate_task"), nullptr);
  // Checks that write_file exists for the main agent, so its absence from the researcher comes
  // from register_researcher itself.
  ASSERT_NE(main_tools_->get("write_file"), nullptr);  // the main agent may write; the researcher still may not

  const auto& agent = researcher_->agent();
  // Exactly the five reading and planning tools, whatever the main registry holds, and with the
  // default 60-second limit of its own.
  EXPECT_EQ(tool_names(*agent->tools()),
            (std::vector<std::string>{"create_plan", "list_directory", "read_file", "search_content", "search_files"}));
  EXPECT_EQ(agent->tools()->timeout_secs(), 60u);
  const std::string& prompt = agent->system_prompt();
  for (const char* name : {"read_file", "list_directory", "search_files", "search_content", "create_plan"})
    EXPECT_NE(prompt.find("- " + std::string(name) + ": "), std::string::npos) << name;
  // (The fixed guidelines mention write_file and run_command in passing; the tool list does not.)
  for (const char* name : {"write_file", "run_command", "delegate_task", "echo"})
    EXPECT_EQ(prompt.find("- " + std::string(name) + ": "), std::string::npos) << name;
  // The whole prompt, not just its tool list, must never name delegate_task, so the researcher
  // cannot delegate further.
  EXPECT_EQ(prompt.find("delegate_task"), std::string::npos);
  EXPECT_EQ(agent->llm(), startup_model_);
  EXPECT_EQ(agent->providers(), providers_);
  EXPECT_FALSE(agent->store().persistent());
  // The in-memory store starts with no tasks at all.
  EXPECT_TRUE(agent->store().with([](TaskStore& s) { return s.order().empty(); }));

  // Asked to write, it finds no write_file.
  startup_model_->replies = {calls({call("w", R"({"path":"out.txt","content":"x"})", "write_file")}),
                             text("could not write")};
  // The script makes the researcher call write_file and then give up. The second model call's last
  // message must be the tool-not-found error, and no file may appear.
  auto result = delegate("write out.txt");
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->text, "[sub-agent 'researcher']\ncould not write");
  ASSERT_EQ(startup_model_->seen.size(), 2u);
  EXPECT_EQ(std::get<ToolMessage>(startup_model_->seen[1].back()),
            (ToolMessage{"w", "Tool error: Tool not found: write_file"}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out.txt"));
  // Its conversation is held in memory only: nothing appeared in the working directory.
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".pelmox_tasks.json"));
}

TEST_F(Delegation, ConversationCarriesOverAndIterationLimitIsAnAnswer) {
  // With one iteration allowed, the first delegation still finishes because a plain-text reply
  // ends it in that iteration.
  build(60, AgentConfig{.max_iterations = 1});
  startup_model_->replies = {text("first answer")};
  ASSERT_EQ(delegate("first question")->text, "[sub-agent 'researcher']\nfirst answer");

  // A tool call uses up the only iteration, so the limit message comes back as an ordinary
  // successful answer.
  startup_model_->replies = {calls({call("r", R"({"path":"."})", "list_directory")})};
  auto limited = delegate("second question");
  ASSERT_TRUE(limited.ok());
  EXPECT_EQ(limited->text, "[sub-agent 'researcher']\nReached maximum iterations (1) without completing the task.");

  // The second delegation's model call saw the first delegation's question and answer.
  ASSERT_EQ(startup_model_->seen.size(), 2u);
  // The second delegation reached the model only once (the limit stopped it before a second call).
  // That single call already held the first exchange, but not yet its own tool call.
  EXPECT_EQ(texts(startup_model_->seen[1]),
            (std::vector<std::string>{researcher_->agent()->system_prompt(), "first question", "first answer",
                                      "second question"}));
}

TEST_F(Delegation, FailedResearcherIsAResultAndResetsTheMainFailureCount) {
  build();
  auto main_model = std::make_shared<ScriptedModel>();
  auto main = main_agent(main_model);
  // The researcher's single model call fails, so the delegation ends in a failed-sub-agent result
  // rather than a tool error.
  startup_model_->replies = {Result<AssistantResponse>(Error("API error (502 Bad Gateway): upstream"))};
  // Two failed calls, the failed delegation, two more failed calls: an abort would come at the third failure in
  // a row, so the run gets through only when the delegation counted as a success.
  main_model->replies = {calls({call("f1", R"({"fail":1})"), call("f2", R"({"fail":1})"),
                                call("d", R"({"agent":"researcher","task":"look"})", "delegate_task"),
                                call("f3", R"({"fail":1})"), call("f4", R"({"fail":1})")}),
                         text("survived")};
  // Success here means the delegation reset the main agent's run of consecutive failures, as the
  // comment above the script explains.
  auto answer = run_sync(main->run("go"));
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer.value(), "survived");
  ASSERT_EQ(main_model->seen.size(), 2u);
  EXPECT_TRUE(has_text(main_model->seen[1], "[sub-agent 'researcher' failed] API error (502 Bad Gateway): upstream"));
}

TEST_F(Delegation, TimeLimitAbandonsTheRunAndReleasesTheLock) {
  build(1);
  // Hour-long model delay against a one-second tool limit forces the timeout; the reply stays
  // queued.
  startup_model_->chat_delay = std::chrono::hours(1);
  startup_model_->replies = {text("the only answer")};
  auto timed_out = delegate("slow question");
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().message, "Tool 'delegate_task' timed out after 1s");
  // run_sync returned, so the abandoned run has unwound: the lock is free and nobody waits.
  EXPECT_FALSE(researcher_->lock().locked());

  // The next delegation takes the still-unconsumed reply, showing the abandoned run never reached
  // the model's answer.
  startup_model_->chat_delay = 0ms;
  auto next = delegate("next question");
  ASSERT_TRUE(next.ok()) << next.error().message;
  // The abandoned call never took its reply; what the abandoned run appended stays in the conversation.
  EXPECT_EQ(next->text, "[sub-agent 'researcher']\nthe only answer");
  EXPECT_TRUE(has_text(researcher_history(), "slow question"));
  EXPECT_TRUE(has_text(researcher_history(), "next question"));
}

TEST_F(Delegation, TimeLimitInsideOneRunTimeDoesNotBlockTheNextDelegation) {
  build(1);
  startup_model_->chat_delay = std::chrono::hours(1);
  startup_model_->replies = {text("a")};
  // Both delegations on one event loop, the second started as soon as the first timed out, while the abandoned
  // one may still be unwinding.
  auto both = [&]() -> awaitable<std::pair<Result<ToolOutput>, Result<ToolOutput>>> {
    // Each execute result is named before co_await, as in run_captured.
    ToolCall slow = call("1", R"({"agent":"researcher","task":"slow"})", "delegate_task");
    auto first_call = main_tools_->execute(slow);
    auto first = co_await std::move(first_call);
    // Clearing the delay only after the first call returns means the second call could pass only
    // if the lock was already free.
    startup_model_->chat_delay = 0ms;
    ToolCall quick = call("2", R"({"agent":"researcher","task":"quick"})", "delegate_task");
    auto second_call = main_tools_->execute(quick);
    auto second = co_await std::move(second_call);
    co_return std::make_pair(std::move(first), std::move(second));
  };
  auto [first, second] = run_sync(both());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message, "Tool 'delegate_task' timed out after 1s");
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(second->text, "[sub-agent 'researcher']\na");
}

TEST_F(Delegation, WaitingDelegationsAreAdmittedInOrderOneAtATime) {
  build();
  // A 20 ms model delay keeps t1 holding the lock while t2 and t3 arrive.
  startup_model_->chat_delay = 20ms;
  startup_model_->replies = {text("a1"), text("a2"), text("a3")};
  std::vector<std::string> answers;
  auto three = [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    int done = 0;
    for (const char* task : {"t1", "t2", "t3"}) {
      // Spawned detached, so completion is tracked by `done`. The lambdas capture locals by
      // reference, which holds only because the outer coroutine polls until all three finish.
      asio::co_spawn(
          ex,
          [&, task]() -> awaitable<void> {
            auto running = researcher_->run(task);
            auto r = co_await std::move(running);
            answers.push_back(std::string(task) + "=" + (r ? r.value() : r.error().message));
            ++done;
          },
          asio::detached);
      // Each spawn starts running before the next one, so t1, t2 and t3 reach the lock in that
      // order.
      co_await sleep_for(1ms);  // each begins to wait after the previous one
    }
    while (done < 3) co_await sleep_for(5ms);
  };
  run_sync(three());
  EXPECT_EQ(answers, (std::vector<std::string>{"t1=a1", "t2=a2", "t3=a3"}));
  // The third model call saw both earlier questions, each followed by its own answer, which proves
  // the runs did not overlap.
  ASSERT_EQ(startup_model_->seen.size(), 3u);
  // Without the lock the second question would have joined the first run's history before its answer.
  EXPECT_EQ(texts(startup_model_->seen[2]),
            (std::vector<std::string>{researcher_->agent()->system_prompt(), "t1", "a1", "t2", "a2", "t3"}));
}

TEST_F(Delegation, StopOfTheMainAgentDoesNotReachARunningDelegation) {
  build();
  auto main_model = std::make_shared<ScriptedModel>();
  auto main = main_agent(main_model);
  // The 300 ms research outlasts the stop request at 100 ms.
  startup_model_->chat_delay = 300ms;
  startup_model_->replies = {text("researched")};
  main_model->replies = {calls({call("d", R"({"agent":"researcher","task":"dig"})", "delegate_task")}),
                         text("not reached")};
  auto scenario = [&]() -> awaitable<Result<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          co_await sleep_for(100ms);
          // Stops only the main agent; the researcher has its own stop flag, checked afterwards.
          main->request_stop();
        },
        asio::detached);
    auto running = main->run("research something");
    co_return co_await std::move(running);
  };
  auto answer = run_sync(scenario());
  ASSERT_TRUE(answer.ok());
  // The stop is reported as an answer, and the main model was called once: the stop was seen after
  // the tool result was recorded, before a second model call.
  EXPECT_EQ(answer.value(), "Stopped by user.");
  EXPECT_FALSE(researcher_->agent()->stop_flag().load());
  // The delegation ran to its answer, which the main agent recorded before it stopped at its next check.
  ASSERT_EQ(main_model->seen.size(), 1u);
  auto history = main->store().with([](TaskStore& s) { return s.find(s.active_id())->context.messages(); });
  EXPECT_EQ(std::get<ToolMessage>(history.back()), (ToolMessage{"d", "[sub-agent 'researcher']\nresearched"}));
}

// The web service's road: the event run, stopped from elsewhere while the delegation works.
TEST_F(Delegation, StopDuringAnEventRunWaitsForTheDelegation) {
  build();
  auto main_model = std::make_shared<ScriptedModel>();
  auto main = main_agent(main_model);
  // Supervised autonomy would raise approval_request for tools that need approval; delegate_task
  // must not produce one.
  main->set_autonomy(Autonomy::supervised);  // delegate_task asks for no approval even here
  startup_model_->chat_delay = 300ms;
  startup_model_->replies = {text("researched")};
  // One streamed model turn: the first chunk names the call, the second supplies its arguments.
  main_model->streams.push_back(
      {{tool_chunk(0, std::string("d"), std::string("delegate_task"), std::nullopt),
        tool_chunk(0, std::nullopt, std::nullopt, std::string(R"({"agent":"researcher","task":"dig"})"))}});
  std::vector<AgentEvent> events;
  auto scenario = [&]() -> awaitable<Status> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          co_await sleep_for(100ms);
          main->request_stop();
        },
        asio::detached);
    auto running = main->run_events(std::nullopt, "research something", [&](AgentEvent e) { events.push_back(e); });
    co_return co_await std::move(running);
  };
  const Status ended = run_sync(scenario());
  // run_events reports a stop as an ok Status; the "stopped" event marks it instead.
  EXPECT_TRUE(ended.ok()) << ended.error().message;  // a stop is an ending, not a failure
  EXPECT_FALSE(researcher_->agent()->stop_flag().load());
  std::vector<std::string> kinds;
  const ev::ToolResult* result = nullptr;
  for (const auto& e : events) {
    kinds.emplace_back(event_type(e));
    if (auto* r = std::get_if<ev::ToolResult>(&e)) result = r;
  }
  // Only the last ToolResult event is kept. It must be the successful delegation, delivered
  // despite the stop.
  EXPECT_TRUE(std::find(kinds.begin(), kinds.end(), "approval_request") == kinds.end());
  EXPECT_TRUE(std::find(kinds.begin(), kinds.end(), "stopped") != kinds.end());
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->name, "delegate_task");
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->result, "[sub-agent 'researcher']\nresearched");
  EXPECT_EQ(main_model->seen.size(), 1u);
}

TEST_F(Delegation, ProviderSwitchOfTheMainAgentDoesNotReachTheResearcher) {
  auto other_model = std::make_shared<ScriptedModel>();
  // The second provider is registered before build, so the researcher could see it through the
  // shared provider registry yet must not use it.
  providers_->register_provider("other", std::nullopt, other_model);
  build();
  auto main = main_agent(startup_model_);
  // The main agent switches its model after the researcher is built; the researcher keeps
  // startup_model_.
  ASSERT_TRUE(main->set_provider("other"));
  ASSERT_EQ(main->llm(), other_model);
  other_model->replies = {calls({call("d", R"({"agent":"researcher","task":"dig"})", "delegate_task")}),
                          text("main done")};
  startup_model_->replies = {text("from the start-up model")};
  auto answer = run_sync(main->run("go"));
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer.value(), "main done");
  // The start-up model answered only the delegation, seeing just the researcher's prompt and the
  // task; the main agent's two calls went to other_model.
  ASSERT_EQ(startup_model_->seen.size(), 1u);
  EXPECT_EQ(texts(startup_model_->seen[0]), (std::vector<std::string>{researcher_->agent()->system_prompt(), "dig"}));
  ASSERT_EQ(other_model->seen.size(), 2u);
  EXPECT_TRUE(has_text(other_model->seen[1], "[sub-agent 'researcher']\nfrom the start-up model"));
}

TEST_F(Delegation, TheMainTaskFileIsUntouchedByADelegation) {
  build();
  auto main_model = std::make_shared<ScriptedModel>();
  // The main agent alone gets a file-backed store, in the same working directory the researcher
  // would write to if it persisted.
  auto main = main_agent(main_model, ConversationStore::open_file(".pelmox_tasks.json"));
  main_model->replies = {text("main answer")};
  ASSERT_TRUE(run_sync(main->run("main question")).ok());
  // Awaits pending writes, so the byte snapshot reflects the finished first run.
  run_sync(main->store().written());
  const std::string before = read_file(dir_ / ".pelmox_tasks.json");
  ASSERT_NE(before.find("main question"), std::string::npos);

  startup_model_->replies = {calls({call("r", R"({"path":"."})", "list_directory")}), text("researched")};
  ASSERT_TRUE(delegate("a research question").ok());
  startup_model_->replies = {text("again")};
  ASSERT_TRUE(delegate("another").ok());
  run_sync(main->store().written());
  // After two delegations, one with a tool call, the file is byte-identical and the research
  // landed only in the researcher's memory.
  EXPECT_EQ(read_file(dir_ / ".pelmox_tasks.json"), before);
  EXPECT_TRUE(has_text(researcher_history(), "a research question"));
  // Checks that no file named after the task file plus a further dot suffix appears in the
  // directory.
  for (const auto& entry : std::filesystem::directory_iterator(dir_))
    EXPECT_EQ(entry.path().filename().string().find(".pelmox_tasks.json."), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace pelmox
