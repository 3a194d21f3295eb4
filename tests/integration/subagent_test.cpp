// Delegation through the real executable: the model calls delegate_task, the researcher asks the same provider
// with its own conversation and tools, and the main agent gets the answer; the researcher's conversation never
// reaches the main task file.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "fakes/fake_provider.hpp"
#include "integration/child.hpp"

namespace pelmox::test {
namespace {

using fake::FakeProvider;
using fake::ScriptedReply;
using fake::ScriptedToolCall;
using nlohmann::json;

// Defined here in the unnamed namespace, because this file does not include the header that
// declares the shared one.
bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// Gathers the function names from a request's tools array, sorted so the lists compare regardless
// of the order in which they were sent. A body without tools gives an empty list.
std::vector<std::string> tool_names(const json& body) {
  std::vector<std::string> names;
  for (const auto& t : body.value("tools", json::array())) names.push_back(t["function"]["name"]);
  std::sort(names.begin(), names.end());
  return names;
}

class Delegation : public ::testing::Test {
 protected:
  void SetUp() override {
    // A zero from start() fails the test and prints the provider's last error.
    ASSERT_NE(provider_.start(), 0) << provider_.last_error();
    home_.write(".keep", "");
    // Every test starts from a config pointing at the fake provider. A test may call configure
    // again to add tables, which rewrites the file.
    configure("");
  }

  void configure(const std::string& extra) {
    work_.write("config.toml", "[llm]\napi_base = \"" + provider_.base_url() +
                                   "\"\napi_key = \"sk-test\"\nmodel = \"fake-model\"\n" + extra);
  }

  // The proxy variables are unset so that a proxy setting in the developer's shell cannot sit
  // between the executable and the local fake provider.
  ChildResult pelmox(std::vector<std::string> args) {
    ChildSpec spec;
    spec.args = std::move(args);
    spec.cwd = work_.path();
    spec.env_set = {{"HOME", home_.path().string()}, {"NO_COLOR", "1"}};
    spec.env_unset = {"OPENAI_API_KEY", "PELMOX_API_KEY", "PELMOX_LOG", "http_proxy", "https_proxy",
                      "HTTP_PROXY",     "HTTPS_PROXY",    "all_proxy",  "ALL_PROXY"};
    return run_child(PELMOX_BIN, spec);
  }

  // Parses the recorded request bodies in the order the provider received them.
  std::vector<json> request_bodies() {
    std::vector<json> out;
    for (const auto& r : provider_.requests()) out.push_back(json::parse(r.body));
    return out;
  }

  FakeProvider provider_;
  TempDir home_, work_;
};

TEST_F(Delegation, RoundTripLeavesTheMainTaskFileToTheMainConversation) {
  provider_.script({ScriptedReply{.text = "first answer"}});
  // The first run leaves one stored task with three messages; the third is later seen as "first
  // answer".
  auto first = pelmox({"--task", "first request"});
  ASSERT_EQ(first.status, 0) << first.err;
  const json before = json::parse(work_.read(".pelmox_tasks.json"));
  ASSERT_EQ(before["tasks"].size(), 1u);
  const json earlier = before["tasks"][0]["context"]["messages"];
  ASSERT_EQ(earlier.size(), 3u);
  // Clearing the recorded requests makes bodies[0] the first request of the second run.
  provider_.clear_requests();

  // The four replies are consumed in order: main, researcher, researcher, main. So bodies[1] and
  // bodies[2] are the researcher's requests.
  provider_.script({
      // the main agent delegates
      ScriptedReply{.tool_calls = {ScriptedToolCall{
                        "delegate_task", R"({"agent":"researcher","task":"where are the docs?"})", "call_d"}}},
      // the researcher looks around, then answers
      ScriptedReply{.tool_calls = {ScriptedToolCall{"list_directory", R"({"path":"."})", "call_r"}}},
      ScriptedReply{.text = "The docs are in docs/."},
      // the main agent answers
      ScriptedReply{.text = "All done."},
  });
  // Gives list_directory something to find, so its result contains "docs".
  work_.write("docs/index.md", "# docs\n");
  auto r = pelmox({"--task", "find the docs"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "[Tool] delegate_task ({\"agent\":\"researcher\",\"task\":\"where are the docs?\"})\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "[Tool] list_directory ({\"path\":\".\"})\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "[Result] [sub-agent 'researcher']\nThe docs are in docs/.\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "\nAll done.\n")) << r.out;

  auto bodies = request_bodies();
  ASSERT_EQ(bodies.size(), 4u);
  // The main agent offers delegate_task; the researcher only its five reading and planning tools.
  auto main_tools = tool_names(bodies[0]);
  EXPECT_TRUE(std::find(main_tools.begin(), main_tools.end(), "delegate_task") != main_tools.end());
  EXPECT_TRUE(std::find(main_tools.begin(), main_tools.end(), "write_file") != main_tools.end());
  const std::vector<std::string> five = {"create_plan", "list_directory", "read_file", "search_content",
                                         "search_files"};
  EXPECT_EQ(tool_names(bodies[1]), five);
  EXPECT_EQ(tool_names(bodies[2]), five);
  EXPECT_EQ(bodies[1]["model"], "fake-model");

  // The researcher starts from nothing stored: its system prompt (its own tools) and the task.
  const auto& researcher_first = bodies[1]["messages"];
  // Only the system prompt and the task: none of the main task's stored messages reach the
  // researcher.
  ASSERT_EQ(researcher_first.size(), 2u);
  EXPECT_EQ(researcher_first[0]["role"], "system");
  const std::string researcher_prompt = researcher_first[0]["content"];
  EXPECT_FALSE(contains(researcher_prompt, "delegate_task")) << researcher_prompt;
  EXPECT_FALSE(contains(researcher_prompt, "- write_file: ")) << researcher_prompt;
  EXPECT_TRUE(contains(researcher_prompt, "- list_directory: ")) << researcher_prompt;
  EXPECT_EQ(researcher_first[1], (json{{"role", "user"}, {"content", "where are the docs?"}}));
  const auto& researcher_second = bodies[2]["messages"];
  // Four messages: system, task, the assistant's list_directory call, and its result for call_r.
  ASSERT_EQ(researcher_second.size(), 4u);
  EXPECT_EQ(researcher_second[3]["tool_call_id"], "call_r");
  EXPECT_TRUE(contains(researcher_second[3]["content"].get<std::string>(), "docs")) << researcher_second[3];

  // The main agent continued its own conversation and got the delegation's result.
  const auto& main_last = bodies[3]["messages"];
  // Six messages: the three stored ones, "find the docs", the delegate_task call, and the
  // delegation result for call_d.
  ASSERT_EQ(main_last.size(), 6u);
  EXPECT_EQ(main_last[2]["content"], "first answer");
  EXPECT_EQ(main_last[5], (json{{"role", "tool"},
                                {"tool_call_id", "call_d"},
                                {"content", "[sub-agent 'researcher']\nThe docs are in docs/."}}));

  // The task file holds the main conversation only: the earlier messages as they were, then this request's
  // four; nothing of the researcher's own conversation, no second task.
  const json after = json::parse(work_.read(".pelmox_tasks.json"));
  ASSERT_EQ(after["tasks"].size(), 1u);
  EXPECT_EQ(after["tasks"][0]["id"], before["tasks"][0]["id"]);
  EXPECT_EQ(after["active_task_id"], before["active_task_id"]);
  const json& messages = after["tasks"][0]["context"]["messages"];
  // Seven messages: the six from the main agent's last request plus its final answer.
  ASSERT_EQ(messages.size(), 7u) << messages.dump(1);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(messages[i], earlier[i]) << i;
  EXPECT_EQ(messages[3]["content"], "find the docs");
  EXPECT_EQ(messages[4]["tool_calls"][0]["function"]["name"], "delegate_task");
  EXPECT_EQ(messages[5]["content"], "[sub-agent 'researcher']\nThe docs are in docs/.");
  EXPECT_EQ(messages[6]["content"], "All done.");
  // The stored system prompt is the main agent's, which lists delegate_task.
  EXPECT_TRUE(contains(messages[0]["content"].get<std::string>(), "- delegate_task: "));
  for (const auto& m : messages) EXPECT_NE(m.value("content", json()), "where are the docs?") << m;
  // The researcher's tool call id appears nowhere in the file, not only in the messages.
  EXPECT_FALSE(contains(work_.read(".pelmox_tasks.json"), "call_r"));
}

TEST_F(Delegation, TimeLimitAbandonsTheDelegationAndTheNextOneRuns) {
  // tool_timeout = 1 bounds delegate_task to one second. The researcher's reply delayed by 5000 ms
  // outlasts it.
  configure("[tools]\ntool_timeout = 1\n");
  provider_.script({
      ScriptedReply{
          .tool_calls = {ScriptedToolCall{"delegate_task", R"({"agent":"researcher","task":"slow"})", "call_1"}}},
      ScriptedReply{.text = "too late", .delay_ms = 5000},  // the researcher's first reply outlasts the limit
      ScriptedReply{
          .tool_calls = {ScriptedToolCall{"delegate_task", R"({"agent":"researcher","task":"quick"})", "call_2"}}},
      ScriptedReply{.text = "quick answer"},
      ScriptedReply{.text = "All done."},
  });
  auto r = pelmox({"--task", "delegate twice"});
  // The timeout is reported as a tool error; the process still exits 0.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "[Error] Tool error: Tool 'delegate_task' timed out after 1s\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "[Result] [sub-agent 'researcher']\nquick answer\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "\nAll done.\n")) << r.out;

  auto bodies = request_bodies();
  // Five requests: the delayed one still reached the provider and is counted, although its answer
  // was abandoned.
  ASSERT_EQ(bodies.size(), 5u);
  // The abandoned delegation's question stays in the researcher's conversation, without an answer.
  const auto& quick = bodies[3]["messages"];
  // The second delegation's request carries system, "slow" and "quick": the researcher's
  // conversation persists across delegations, and the abandoned question has no reply after it.
  ASSERT_EQ(quick.size(), 3u) << quick.dump(1);
  EXPECT_EQ(quick[1]["content"], "slow");
  EXPECT_EQ(quick[2]["content"], "quick");
  const auto& main_last = bodies[4]["messages"];
  // In the main conversation, the timeout text becomes the tool result for call_1, right after the
  // system prompt, the user request and the assistant's call.
  EXPECT_EQ(main_last[3]["content"], "Tool error: Tool 'delegate_task' timed out after 1s");
}

}  // namespace
}  // namespace pelmox::test
