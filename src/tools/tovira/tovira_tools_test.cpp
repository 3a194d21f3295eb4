/*
 * Tests the two tools against a fake Tovira HTTP service that serves scripted replies and records
 * requests. The fixture starts the fake, puts a client for its address into a fresh slot, and
 * builds both tools on that slot. call runs one execute to completion, and text_of flattens an
 * Error into text. The cases cover the definitions the model sees, answer and source rendering,
 * argument handling and failure texts, category rendering fallbacks, the slot being read at each
 * call, and lease release when the registry abandons a timed-out call.
 */
#include "tools/tovira/tovira_tools.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_tovira.hpp"
#include "runtime/run_sync.hpp"

namespace pelmox {
namespace {

using fake::FakeTovira;
using fake::ToviraReply;

// A copy of the tool's text, so any change to the wording must be made in both places.
constexpr const char* kNotConfigured =
    "[tovira 未配置] 请在知识库面板配置 base_api，或设置 [tovira] base_api 后重启。";

class ToviraToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(kb_.start(), 0) << kb_.last_error();
    // An empty key here means no Authorization header is sent to the fake.
    slot_ = std::make_shared<KbSlot>("", make_tovira_client(kb_.base_url(), ""));
    ask_ = make_tovira_ask_tool(slot_);
    categories_ = make_tovira_categories_tool(slot_);
  }
  Result<ToolOutput> call(const ToolPtr& tool, json args) { return run_sync(tool->execute(std::move(args))); }
  std::string text_of(const ToolPtr& tool, json args) {
    auto r = call(tool, std::move(args));
    // Turning an Error into "error: ..." text lets one string comparison cover both outcomes.
    return r ? r->text : "error: " + r.error().message;
  }

  FakeTovira kb_;
  KbSlotPtr slot_;
  ToolPtr ask_, categories_;
};

TEST_F(ToviraToolsTest, DefinitionsAsTheModelSeesThem) {
  // The argument is the per-call time limit in seconds, as the timeout test's "timed out after 1s"
  // with 1 shows.
  ToolRegistry registry(5);
  register_tovira_tools(registry, slot_);
  ASSERT_EQ(registry.size(), 2u);
  auto defs = registry.definitions();
  json all = json::array();
  for (const auto& d : defs) all.push_back(json{{"name", d.function.name}, {"description", d.function.description},
                                                {"parameters", d.function.parameters}});
  // Pins the exact names, descriptions and schemas the model receives; editing a description means
  // editing this text.
  EXPECT_EQ(all, json::parse(R"([
    {"name":"tovira_ask",
     "description":"向知识库（tovira）发起 RAG 问答：服务端基于库内资料生成答案并逐条标注来源（引用 [n]）。适合内容生成类任务——写报告、做总结、需要知识库内容支撑的问答。参数 query 为问题/内容主题；top_k 为引用条数（1-20，默认 5）。返回 answer 与溯源 sources。",
     "parameters":{"type":"object","properties":{
        "query":{"type":"string","description":"要问知识库的问题或内容主题"},
        "top_k":{"type":"integer","description":"引用条数 1-20，默认 5"}},"required":["query"]}},
    {"name":"tovira_categories",
     "description":"获取知识库（tovira）的三级分类树。用于内容生成类任务时对齐知识库的分类体系 （如写报告时按库内分类组织内容）。无参数。",
     "parameters":{"type":"object","properties":{}}}
  ])"));
  // Neither tool asks for user approval before it runs.
  EXPECT_FALSE(ask_->requires_approval());
  EXPECT_FALSE(categories_->requires_approval());
}

TEST_F(ToviraToolsTest, AskShowsTheAnswerWithItsSources) {
  // The second source has no score and only two fields, which exercises the defaults of the text
  // line and of to_json.
  kb_.script("POST /api/v1/ask",
             {{.body = R"({"answer":"答案 [1][2]","sources":[
                 {"doc_title":"标题一","doc_path":"a/1.md","score":0.855,"chunk_id":"c1"},
                 {"doc_title":"T2","doc_path":"b.md"}]})"}});
  // The padded query and an int top_k check trimming and the path for signed integers; the request
  // body recorded below shows both.
  auto out = call(ask_, {{"query", "  年度报告  "}, {"top_k", 2}});
  ASSERT_TRUE(out) << out.error().message;
  // The missing score prints as 0.00, and 0.855 held as a float rounds to 0.86.
  EXPECT_EQ(out->text, "答案 [1][2]\n\n[溯源]\n[1] 标题一（a/1.md）score=0.86\n[2] T2（b.md）score=0.00");
  ASSERT_TRUE(out->data);
  EXPECT_EQ((*out->data)["answer"], "答案 [1][2]");
  ASSERT_EQ((*out->data)["sources"].size(), 2u);
  EXPECT_EQ((*out->data)["sources"][0]["chunk_id"], "c1");
  // The data keeps 0.855 exactly, because to_json writes the float's shortest decimal rather than
  // its widened double.
  EXPECT_EQ((*out->data)["sources"][0]["score"], 0.855);
  // to_json always writes all ten fields, even for a hit that came with two.
  EXPECT_EQ((*out->data)["sources"][1].size(), 10u);
  EXPECT_EQ(kb_.requests().back().body, R"({"query":"年度报告","top_k":2})");

  // Replies are consumed in order: first an answer with no sources, then an empty object, which
  // gives an empty answer and empty text.
  kb_.script("POST /api/v1/ask", {{.body = R"({"answer":"only"})"}, {.body = "{}"}});
  out = call(ask_, {{"query", "q"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "only");
  EXPECT_EQ(*out->data, json({{"answer", "only"}, {"sources", json::array()}}));
  EXPECT_EQ(text_of(ask_, {{"query", "q"}}), "");
}

TEST_F(ToviraToolsTest, AskArgumentsAndFailures) {
  // Blank, missing and non-string queries, with or without top_k, all fail the same way.
  for (json args : {json{{"query", "   "}}, json::object(), json{{"query", 5}}, json{{"top_k", 3}}}) {
    auto r = call(ask_, args);
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error().message, "tovira_ask: 'query' 不能为空");
  }
  // No request reached the fake, so the query is rejected before any network call.
  EXPECT_EQ(kb_.request_count(), 0u);

  // Pairs of the given top_k and the value sent: non-integers and negatives fall back to 5, 0 is
  // raised to 1, 40 is capped at 20, and 12 passes through.
  struct Case {
    json top_k;
    int sent;
  } cases[] = {{-3, 5}, {2.5, 5}, {"7", 5}, {nullptr, 5}, {0, 1}, {40, 20}, {12, 12}};
  for (const auto& c : cases) {
    ASSERT_TRUE(call(ask_, {{"query", "q"}, {"top_k", c.top_k}}));
    EXPECT_EQ(kb_.requests().back().body_json()["top_k"], c.sent) << c.top_k;
  }

  // Three failures in turn: a 500 with a plain-text body, a body that is not JSON, and an object
  // with a repeated key.
  kb_.script("POST /api/v1/ask", {{.status = 500, .body = "down", .content_type = "text/plain"},
                                  {.body = "not json"},
                                  {.body = R"({"answer":"a","answer":"b"})"}});
  auto failed = call(ask_, {{"query", "q"}});
  ASSERT_TRUE(failed);  // a failure the model can work around is a result, not an error
  // The message carries the status with its reason phrase, followed by the decoded body.
  EXPECT_EQ(failed->text, "[tovira_ask 失败] tovira ask failed (500 Internal Server Error): down");
  EXPECT_FALSE(failed->data);
  EXPECT_TRUE(text_of(ask_, {{"query", "q"}}).starts_with("[tovira_ask 失败] "));
  // A repeated "answer" key is rejected by the ask parser's unique-key check instead of one value
  // winning.
  EXPECT_EQ(text_of(ask_, {{"query", "q"}}), "[tovira_ask 失败] duplicate field `answer`");
}

TEST_F(ToviraToolsTest, CategoriesRenderTheTreeAndReturnItWhole) {
  // The child's doc_count of 0 checks that a zero count is left off its line.
  kb_.script("GET /api/v1/categories/tree", {{.body = R"({"tree":[{"name":"A","doc_count":12,
      "children":[{"name":"B","doc_count":0}]}]})"}});
  auto out = call(categories_, json::object());
  ASSERT_TRUE(out);
  // The parent shows its count; the child is indented by two spaces and has no count.
  EXPECT_EQ(out->text, "[知识库分类体系]\nA (12)\n  B\n");
  EXPECT_EQ((*out->data)["tree"][0]["name"], "A");

  // A bare empty array first, then a 502 failure.
  kb_.script("GET /api/v1/categories/tree", {{.body = "[]"}, {.status = 502, .body = "x"}});
  out = call(categories_, json::object());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "（知识库暂无分类）");
  // The whole response is still returned as data alongside the empty-library text.
  EXPECT_EQ(*out->data, json::array());
  out = call(categories_, json::object());
  ASSERT_TRUE(out);
  // The categories failure message ends with the status number rather than the body.
  EXPECT_EQ(out->text, "[tovira_categories 失败] tovira categories failed (502 Bad Gateway): 502");
  EXPECT_FALSE(out->data);
  EXPECT_EQ(kb_.requests().back().target, "/api/v1/categories/tree");
}

// Each row pairs a response with its expected text, covering member fallbacks, unnamed nodes,
// children versus subs, and rejected counts.
TEST(CategoryTree, FallBacksOfTheRendering) {
  struct Case {
    const char* response;
    const char* text;
  } cases[] = {
      {R"({"tree":{"x":1},"categories":[{"name":"C"}]})", "[知识库分类体系]\nC\n"},
      {R"({"data":[{"title":"T"}]})", "[知识库分类体系]\nT\n"},
      {R"({"tree":[],"categories":[{"name":"later"}]})", "（知识库暂无分类）"},  // the first array is taken
      {R"({"items":[{"name":"x"}]})", "（知识库暂无分类）"},
      {R"("text")", "（知识库暂无分类）"},
      {R"([{"name":42,"title":"not used"},{"title":7},{}])", "[知识库分类体系]\n(未命名)\n(未命名)\n(未命名)\n"},
      {R"([1,"s",[{"name":"inner"}]])", "[知识库分类体系]\n(未命名)\n(未命名)\n(未命名)\n"},
      {R"([{"name":"P","children":"none","subs":[{"name":"S"}]}])", "[知识库分类体系]\nP\n"},
      {R"([{"name":"P","subs":[{"name":"S","subs":[{"name":"T","doc_count":3}]}]},{"name":"Q"}])",
       "[知识库分类体系]\nP\n  S\n    T (3)\nQ\n"},
      {R"([{"name":"N","doc_count":-1},{"name":"M","doc_count":"4"},{"name":"K","doc_count":2.5}])",
       "[知识库分类体系]\nN\nM\nK\n"},
      {R"([{"name":"a","children":[1]}])", "[知识库分类体系]\na\n  (未命名)\n"},
  };
  // The raw response is echoed on failure, so a failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(render_category_tree(json::parse(c.response)), c.text) << c.response;

  // A tree nested deeper than any call stack renders without recursion.
  json deep = json::object({{"name", "leaf"}});
  // 20000 levels of nesting; the leaf sits at depth 20000, which means 40000 spaces of indent.
  for (int i = 0; i < 20000; ++i) deep = json::object({{"name", "n"}, {"children", json::array({std::move(deep)})}});
  const std::string text = render_category_tree(json::array({std::move(deep)}));
  // Reaching the leaf at all shows that the explicit stack replaced recursion.
  EXPECT_TRUE(text.ends_with(std::string(40000, ' ') + "leaf\n"));
}

TEST_F(ToviraToolsTest, TheSlotIsReadAtEachCall) {
  FakeTovira other;
  ASSERT_NE(other.start(), 0);
  // No lease is held, so the write completes at once and empties the slot.
  run_sync(slot_->replace(nullptr));
  EXPECT_EQ(text_of(ask_, {{"query", "q"}}), kNotConfigured);
  auto none = call(categories_, json::object());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->text, kNotConfigured);
  EXPECT_FALSE(none->data);

  // The new client points at the second fake, so only that fake should see the next call.
  run_sync(slot_->replace(slot_->make_client(other.base_url())));
  ASSERT_TRUE(call(categories_, json::object()));
  EXPECT_EQ(other.request_count(), 1u);
  // The first fake saw nothing, because the earlier calls stopped at the not-configured check.
  EXPECT_EQ(kb_.request_count(), 0u);
}

TEST_F(ToviraToolsTest, ACallAbandonedAtItsTimeLimitGivesTheSlotBack) {
  // The registry gives up on a call after its limit; the lease the call held goes with it, so a change of
  // address does not wait for a service that never answers.
  kb_.script("POST /api/v1/ask", {{.hang = true}});
  // A one-second limit, while the scripted reply hangs for ever.
  ToolRegistry registry(1);
  register_tovira_tools(registry, slot_);
  ToolCall call;
  call.id = "c1";
  call.function.name = "tovira_ask";
  call.function.arguments = R"({"query":"q"})";
  auto r = run_sync(registry.execute(call));
  ASSERT_FALSE(r);
  // The timeout is the registry's Error, not the tool's failure text.
  EXPECT_EQ(r.error().message, "Tool 'tovira_ask' timed out after 1s");
  // Zero readers shows that destroying the abandoned call's frame released its lease.
  EXPECT_EQ(slot_->readers(), 0u);
  // With no reader left, the replacement completes without waiting.
  run_sync(slot_->replace(nullptr));
  EXPECT_EQ(slot_->current(), nullptr);
}

}  // namespace
}  // namespace pelmox
