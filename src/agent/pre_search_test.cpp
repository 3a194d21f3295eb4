/*
 * Checks knowledge_block against a table of answers, pre_search against a fake knowledge service,
 * and the agent's event run placing the block. The fixture starts the fake before each test,
 * builds a client on its base address and records every event the search emits as JSON. Replies
 * are scripted per endpoint and consumed in order, so each scripted list decides how many attempts
 * succeed or fail.
 */
#include "agent/pre_search.hpp"

#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "support/scripted_model.hpp"
#include "fakes/fake_tovira.hpp"
#include "runtime/run_sync.hpp"

namespace pelmox {
namespace {

using fake::FakeTovira;
using fake::ToviraReply;

// Builds one hit with only the fields the block uses.
KbHit hit(std::string title, std::string path, std::string content, float score, std::vector<std::string> cats) {
  KbHit h;
  h.doc_title = std::move(title);
  h.doc_path = std::move(path);
  h.chunk_content = std::move(content);
  h.score = score;
  h.category_path = std::move(cats);
  return h;
}

TEST(KnowledgeBlock, ContextFirstThenOneLinePerHit) {
  const std::string header = "[知识库检索结果，仅在与问题相关时参考，不要编造其中没有的信息]\n";
  // The first hit has no title, so the path stands in. The second shows a score of 0.855f printed
  // as 0.86 and content with a newline copied unchanged.
  std::vector<KbHit> two = {hit("", "notes/a.md", "abc", 0.5f, {"X", "Y"}), hit("标题", "p.md", "多\n行", 0.855f, {})};
  struct Case {
    const char* name;
    KbSearchResp resp;
    std::string block;
  } cases[] = {
      {"context as received", {two, std::string("  上下文\n")}, "  上下文\n"},
      {"blank context: the hits", {two, std::string(" \n ")},
       header + "【1】notes/a.md：abc（0.50） [分类: X/Y]\n【2】标题：多\n行（0.86）\n"},
      {"no context", {two, std::nullopt}, header + "【1】notes/a.md：abc（0.50） [分类: X/Y]\n【2】标题：多\n行（0.86）\n"},
      {"nothing", {{}, std::nullopt}, ""},
      {"blank context, no hits", {{}, std::string("   ")}, ""},
      {"one category", {{hit("T", "", "c", 1.0f, {"Only"})}, std::nullopt}, header + "【1】T：c（1.00） [分类: Only]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(knowledge_block(c.resp), c.block) << c.name;
}

class PreSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops the test early when the fake service fails to start, since every request below needs
    // it.
    ASSERT_NE(kb_.start(), 0);
    client_ = make_tovira_client(kb_.base_url(), "");
  }
  std::optional<std::string> search(std::string query) {
    // Cleared so that each call's events are checked on their own.
    events_.clear();
    return run_sync(pre_search(client_, std::move(query), [this](AgentEvent e) { events_.push_back(to_json(e)); }));
  }
  FakeTovira kb_;
  ToviraClientPtr client_;
  std::vector<std::string> events_;
};

TEST_F(PreSearch, AsksOnceWithTheRequestTextAndTopKFive) {
  auto block = search("  年度 报告 ");
  ASSERT_TRUE(block);
  EXPECT_TRUE(block->starts_with("[知识库检索结果"));
  EXPECT_NE(block->find("【1】2026 年度市场报告："), std::string::npos) << *block;
  ASSERT_EQ(kb_.request_count(), 1u);
  // The query is sent untrimmed, with top_k 5 and graph expansion on.
  EXPECT_EQ(kb_.requests()[0].body, R"({"expand_graph":true,"query":"  年度 报告 ","top_k":5})");
  EXPECT_TRUE(events_.empty());

  // A blank context with an empty hit list yields no block.
  kb_.script("POST /api/v1/search", {{.body = R"({"hits":[],"context":"  "})"}});
  EXPECT_FALSE(search("x"));
}

TEST_F(PreSearch, AFailedAttemptIsReportedOnceAndTriedAgain) {
  kb_.script("POST /api/v1/search", {{.status = 500, .body = "x", .content_type = "text/plain"},
                                     {.body = R"({"context":"ctx"})"}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(search("q"), "ctx");
  // The elapsed time proves the pause between the attempts happened.
  EXPECT_GE(std::chrono::steady_clock::now() - started, kPreSearchPause);
  EXPECT_EQ(events_, (std::vector<std::string>{
                         R"({"type":"retry","stage":"tovira","attempt":1,"max":2,)"
                         R"("reason":"tovira search failed (500 Internal Server Error): x"})"}));

  // Twice wrong (an unreadable answer counts): one retry event, no block, no third request.
  kb_.clear_requests();
  // Neither an HTML body nor a string score parses, so both attempts fail. That gives one retry
  // event, since only a failed first attempt reports one.
  kb_.script("POST /api/v1/search", {{.body = "<html>"}, {.body = R"({"hits":[{"score":"high"}]})"}});
  EXPECT_FALSE(search("q"));
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_EQ(kb_.request_count(), 2u);
}

TEST_F(PreSearch, NothingWithoutAService) {
  EXPECT_FALSE(run_sync(pre_search(nullptr, "q", [](AgentEvent) { ADD_FAILURE(); })));
  // A base of only slashes leaves no address: no request.
  EXPECT_FALSE(run_sync(pre_search(std::make_shared<ToviraClient>("///", ""), "q", [](AgentEvent) { ADD_FAILURE(); })));
  EXPECT_EQ(kb_.request_count(), 0u);
}

TEST_F(PreSearch, TheEventRunPutsTheBlockAfterTheRequest) {
  auto model = std::make_shared<testing_support::ScriptedModel>();
  model->caps.streaming = false;
  model->replies = {AssistantResponse{std::string("first"), std::nullopt, std::nullopt},
                    AssistantResponse{std::string("second"), std::nullopt, std::nullopt}};
  Agent agent(model, ToolRegistry::with_builtins(false, false, 5, std::nullopt), AgentOptions{});
  agent.set_knowledge_base(client_);
  auto history = [&agent] {
    return agent.store().with([](TaskStore& s) { return s.find(s.active_id())->context.messages(); });
  };
  kb_.script("POST /api/v1/search", {{.body = R"({"context":"KNOWN"})"}, {.body = R"({"hits":[]})"}});
  ASSERT_TRUE(run_sync(agent.run_events(std::nullopt, "年度报告", nullptr)));
  auto ms = history();
  // The block sits directly after the user's request in the stored history.
  ASSERT_EQ(ms.size(), 4u);
  EXPECT_EQ(std::get<UserMessage>(ms[1]).content, "年度报告");
  EXPECT_EQ(std::get<SystemMessage>(ms[2]).content, "KNOWN");
  ASSERT_EQ(model->seen.size(), 1u);
  // The model's only call already included the block.
  EXPECT_EQ(model->seen[0].size(), 3u);  // the model saw the block with the request

  // A search with nothing to add adds no message.
  ASSERT_TRUE(run_sync(agent.run_events(std::nullopt, "again", nullptr)));
  // The second search returns no hits, so only the request and the reply are added.
  EXPECT_EQ(history().size(), 6u);
}

}  // namespace
}  // namespace pelmox
