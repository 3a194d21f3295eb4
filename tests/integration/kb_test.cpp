// The knowledge base through the real executable: a fake model provider and fake Tovira services behind the
// service, driven over /ws and /api/kb as the workbench drives them. The knowledge block in the conversation
// the model is sent, the tools' texts, the retry on a failing service, the explorer's relay, and a change of
// address in the middle of a session that reaches the explorer, the tools and the pre-search at once.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/fake_provider.hpp"
#include "fakes/fake_tovira.hpp"
#include "integration/child.hpp"
#include "integration/service_process.hpp"
#include "support/test_http_client.hpp"

namespace pelmox::test {
namespace {

using fake::FakeProvider;
using fake::FakeTovira;
using fake::ScriptedReply;
using fake::ScriptedToolCall;
using fake::ToviraReply;
using nlohmann::json;

constexpr const char* kNotConfigured =
    "[tovira 未配置] 请在知识库面板配置 base_api，或设置 [tovira] base_api 后重启。";

class KnowledgeBase : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(provider_.start(), 0) << provider_.last_error();
    ASSERT_NE(kb_.start(), 0) << kb_.last_error();
    port_ = unused_port();
  }

  // `tovira`: the [tovira] section's lines, none: no section.
  void start(std::optional<std::string> tovira) {
    std::string config = "[llm]\napi_base = \"" + provider_.base_url() +
                         "\"\napi_key = \"sk-test\"\nmodel = \"fake-model\"\n\n[agent]\nautonomy = \"autonomous\"\n\n"
                         "[server]\nauto_open_browser = false\nport = " + std::to_string(port_) + "\n";
    if (tovira) config += "\n[tovira]\n" + *tovira;
    work_.write("config.toml", config);
    service_ = std::make_unique<ServiceProcess>(work_.path(), home_.path());
    ASSERT_TRUE(service_->wait_for("Press Ctrl+C to stop.")) << service_->output();
    ws_ = std::make_unique<test_http::WsClient>(port_);
    ASSERT_TRUE(ws_->handshake("/ws").ok);
  }

  // The reply to `message`: the first message of its type (broadcasts of other runs' ends are skipped).
  json ask(const json& message) {
    const std::string type = message["type"] == "get_status" ? "status" : "info";
    ws_->send(message.dump());
    for (;;) {
      json m = json::parse(ws_->receive());
      if (m["type"] == type || m["type"] == "error") return m;
    }
  }
  // Runs one chat and returns its events up to "done".
  std::vector<json> chat(const std::string& text) {
    ws_->send(json{{"type", "chat"}, {"message", text}}.dump());
    std::vector<json> events;
    for (;;) {
      events.push_back(json::parse(ws_->receive()));
      if (events.back()["type"] == "done") return events;
    }
  }
  static std::vector<json> of_type(const std::vector<json>& events, const std::string& type) {
    std::vector<json> out;
    for (const auto& e : events)
      if (e["type"] == type) out.push_back(e);
    return out;
  }
  // The messages of the provider's n-th request (counted from the end: 1 is the last).
  json sent_messages(std::size_t from_end = 1) {
    auto r = provider_.requests();
    if (r.size() < from_end) return json::array();
    return json::parse(r[r.size() - from_end].body)["messages"];
  }
  test_http::Response kb_get(const std::string& target) { return test_http::Client(port_).get(target); }

  FakeProvider provider_;
  FakeTovira kb_;
  TempDir home_, work_;
  unsigned short port_ = 0;
  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<test_http::WsClient> ws_;
};

TEST_F(KnowledgeBase, PreSearchBlockAndToolsReachTheModelWithTheKeyKeptOutOfTheLog) {
  kb_.require_key("kb-secret-key");
  start("base_api = \"" + kb_.base_url() + "/\"\napi_key = \"kb-secret-key\"\n");
  EXPECT_NE(service_->output().find("  tovira:    enabled (" + kb_.base_url() + ")\n"), std::string::npos)
      << service_->output();

  json status = ask({{"type", "get_status"}});
  EXPECT_EQ(status["tovira_base_api"], kb_.base_url());
  const auto& tools = status["tools"];
  EXPECT_NE(std::find(tools.begin(), tools.end(), "tovira_ask"), tools.end());
  EXPECT_NE(std::find(tools.begin(), tools.end(), "tovira_categories"), tools.end());

  provider_.script({ScriptedReply{.tool_calls = {{.name = "tovira_ask", .arguments = R"({"query":"年度报告","top_k":2})"}}},
                    ScriptedReply{.tool_calls = {{.name = "tovira_categories", .arguments = "{}"}}},
                    ScriptedReply{.text = "完成"}});
  auto events = chat("2026 年度市场报告");
  EXPECT_TRUE(of_type(events, "retry").empty());
  EXPECT_EQ(of_type(events, "content").at(0)["text"], "完成");

  // Upstream: the pre-search, the ask, the tree, each with the key.
  auto sent = kb_.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, "/api/v1/search");
  EXPECT_EQ(sent[0].body, R"({"expand_graph":true,"query":"2026 年度市场报告","top_k":5})");
  EXPECT_EQ(sent[1].body, R"({"query":"年度报告","top_k":2})");
  EXPECT_EQ(sent[2].target, "/api/v1/categories/tree");
  for (const auto& r : sent) EXPECT_EQ(r.header("authorization"), "Bearer kb-secret-key");

  // The first model request: the prompt, the request, then the knowledge block.
  json first = json::parse(provider_.requests().at(0).body)["messages"];
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[1]["content"], "2026 年度市场报告");
  EXPECT_EQ(first[2]["role"], "system");
  const std::string block = first[2]["content"];
  EXPECT_TRUE(block.starts_with("[知识库检索结果，仅在与问题相关时参考，不要编造其中没有的信息]\n【1】2026 年度市场报告："))
      << block;
  EXPECT_NE(block.find("） [分类: 市场资料/年度报告]\n"), std::string::npos) << block;

  auto results = of_type(events, "tool_result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["name"], "tovira_ask");
  EXPECT_EQ(results[0]["result"].get<std::string>(),
            "根据知识库资料：年度市场报告：知识库产品的客户数量增长了 40%。 [1]\n\n[溯源]\n[1] 2026 年度市场报告（market/2026.md）score=1.00")
      << results[0];
  EXPECT_EQ(results[1]["result"].get<std::string>(),
            "[知识库分类体系]\n技术文档 (3)\n  接口说明 (2)\n    检索接口 (1)\n  部署运维 (1)\n市场资料 (1)\n  年度报告 (1)\n");
  EXPECT_EQ(service_->output().find("kb-secret-key"), std::string::npos);
}

TEST_F(KnowledgeBase, AFailingServiceCostsOneRetryAndTheRunGoesOn) {
  start("base_api = \"" + kb_.base_url() + "\"\n");
  kb_.script("POST /api/v1/search", {{.status = 503, .body = "维护中", .content_type = "text/plain; charset=utf-8", .repeat = 2}});
  provider_.script({ScriptedReply{.text = "answered anyway"}});
  auto events = chat("hello");
  auto retries = of_type(events, "retry");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0], json::parse(R"({"type":"retry","stage":"tovira","attempt":1,"max":2,
      "reason":"tovira search failed (503 Service Unavailable): 维护中"})"));
  EXPECT_EQ(of_type(events, "content").at(0)["text"], "answered anyway");
  EXPECT_EQ(kb_.request_count(), 2u);
  EXPECT_EQ(sent_messages().size(), 2u);  // the prompt and the request, no block
  EXPECT_NE(service_->output().find("tovira search failed (2/2): tovira search failed (503 Service Unavailable)"),
            std::string::npos);
}

TEST_F(KnowledgeBase, ChangingTheAddressReachesExplorerToolsAndPreSearchAtOnce) {
  FakeTovira second;
  ASSERT_NE(second.start(), 0);
  start("base_api = \"" + kb_.base_url() + "\"\n");
  EXPECT_EQ(kb_get("/api/kb/stats").status, 200);
  EXPECT_EQ(kb_.request_count(), 1u);

  EXPECT_EQ(ask({{"type", "set_tovira"}, {"base_api", " " + second.base_url() + "/ "}}),
            json({{"type", "info"}, {"message", "tovira 已配置: " + second.base_url() + "/"}}));
  EXPECT_EQ(ask({{"type", "get_status"}})["tovira_base_api"], second.base_url());
  auto docs = kb_get("/api/kb/docs?q=%E5%B9%B4%E5%BA%A6&limit=5");
  EXPECT_EQ(docs.status, 200);
  EXPECT_EQ(json::parse(docs.body)["items"].at(0)["id"], "doc-4");
  EXPECT_EQ(second.requests().back().target, "/api/v1/documents?q=%E5%B9%B4%E5%BA%A6&limit=5");

  provider_.script({ScriptedReply{.tool_calls = {{.name = "tovira_categories", .arguments = "{}"}}}, ScriptedReply{.text = "ok"}});
  chat("部署");
  EXPECT_EQ(kb_.request_count(), 1u);  // nothing more went to the old address
  ASSERT_EQ(second.request_count(), 3u);  // the list, the pre-search, the tree
  EXPECT_EQ(second.requests()[1].target, "/api/v1/search");
  EXPECT_EQ(second.requests()[2].target, "/api/v1/categories/tree");
  EXPECT_NE(work_.read("config.toml").find("[tovira]\nbase_api = \"" + second.base_url() + "/\""), std::string::npos);

  // Disabled: the explorer says so whatever it asks, no pre-search, the tools answer that it is not configured.
  EXPECT_EQ(ask({{"type", "set_tovira"}, {"base_api", ""}}), json({{"type", "info"}, {"message", "tovira 已禁用"}}));
  for (const char* t : {"/api/kb/tree", "/api/kb/nonsense"}) {
    auto r = kb_get(t);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "tovira 未配置");
  }
  provider_.script({ScriptedReply{.tool_calls = {{.name = "tovira_ask", .arguments = R"({"query":"x"})"}}}, ScriptedReply{.text = "ok"}});
  auto events = chat("again");
  EXPECT_EQ(second.request_count(), 3u);
  EXPECT_EQ(of_type(events, "tool_result").at(0)["result"], kNotConfigured);
  EXPECT_TRUE(of_type(events, "retry").empty());
}

TEST_F(KnowledgeBase, WithoutAnAddressOrWithoutTheToolSwitch) {
  start(std::nullopt);
  EXPECT_NE(service_->output().find("  tovira:    disabled\n"), std::string::npos);
  json status = ask({{"type", "get_status"}});
  EXPECT_EQ(status["tovira_base_api"], "");
  for (const auto& t : status["tools"]) EXPECT_FALSE(t.get<std::string>().starts_with("tovira_"));
  EXPECT_EQ(kb_get("/api/kb/search?q=x").body, "tovira 未配置");
  service_.reset();

  // The client without the tools: the explorer and the pre-search work, the model is offered no knowledge tools.
  start("base_api = \"" + kb_.base_url() + "\"\nenable_presearch = false\n");
  status = ask({{"type", "get_status"}});
  for (const auto& t : status["tools"]) EXPECT_FALSE(t.get<std::string>().starts_with("tovira_"));
  provider_.script({ScriptedReply{.text = "ok"}});
  chat("检索接口");
  EXPECT_EQ(kb_.requests().back().target, "/api/v1/search");
  EXPECT_EQ(sent_messages().back()["role"], "system");
  EXPECT_EQ(kb_get("/api/kb/domains").status, 200);
}

}  // namespace
}  // namespace pelmox::test
