// The knowledge-base explorer's endpoint on a real loopback socket, relaying to a fake Tovira service.

#include "server/kb_api.hpp"

#include <future>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "fakes/fake_tovira.hpp"
#include "server/http_server.hpp"
#include "server/routes.hpp"
#include "support/served_router.hpp"
#include "support/test_http_client.hpp"

namespace pelmox {
namespace {

using fake::FakeTovira;
using fake::ToviraReply;
using nlohmann::json;
using test_http::Client;
using test_http::Response;

class KbApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(kb_.start(), 0);
    state_ = std::make_shared<AppState>();
    // Auth comes from a default server config, and only the knowledge-base routes are mounted on
    // this router.
    state_->auth = AuthState::from_config(ServerConfig{});
    // The slot gets an empty api key and a client aimed at the fake's address.
    state_->kb = std::make_shared<KbSlot>("", make_tovira_client(kb_.base_url(), ""));
    auto router = std::make_shared<Router>();
    add_kb_routes(*router, state_);
    const Status bound = served_.start(router);
    ASSERT_TRUE(bound.ok()) << bound.error().message;
    port_ = served_.port();
  }
  void TearDown() override { served_.stop(); }
  std::string upstream() {
    auto r = kb_.requests();
    // Renders the last upstream request as method, target and, when present, body, which is the
    // form of each case's sent field; with no request at all it gives an empty string.
    return r.empty() ? "" : r.back().method + " " + r.back().target + (r.back().body.empty() ? "" : " " + r.back().body);
  }

  FakeTovira kb_;
  test::ServedRouter served_;  // declared first: its event loop outlives the state built on it
  std::shared_ptr<AppState> state_;
  unsigned short port_ = 0;
};

TEST_F(KbApi, EveryOperationRelaysItsRequestAndTheAnswerUnchanged) {
  Client c(port_);
  struct Case {
    std::string target;
    int status;
    std::string sent;  // the upstream request, "" when none is made
  } cases[] = {
      {"/api/kb/tree", 200, "GET /api/v1/categories/tree"},
      {"/api/kb/stats", 200, "GET /api/v1/stats"},
      {"/api/kb/domains", 200, "GET /api/v1/domains"},
      {"/api/kb/doc?id=doc-2", 200, "GET /api/v1/documents/doc-2"},
      {"/api/kb/docs", 200, "GET /api/v1/documents"},
      {"/api/kb/docs?offset=1&q=%E5%B9%B4%E5%BA%A6+%E6%8A%A5&limit=5&category_id=cat-2&domain_id=",
       200, "GET /api/v1/documents?category_id=cat-2&q=%E5%B9%B4%E5%BA%A6%20%E6%8A%A5&limit=5&offset=1"},
      {"/api/kb/search?q=%E6%A3%80%E7%B4%A2", 200, R"(POST /api/v1/search {"expand_graph":true,"query":"检索","top_k":8})"},
      {"/api/kb/search?q=x&top_k=500", 200, R"(POST /api/v1/search {"expand_graph":true,"query":"x","top_k":50})"},
      {"/api/kb/search?q=x&top_k=0", 200, R"(POST /api/v1/search {"expand_graph":true,"query":"x","top_k":1})"},
      {"/api/kb/search?q=x&top_k=abc", 200, R"(POST /api/v1/search {"expand_graph":true,"query":"x","top_k":8})"},
      {"/api/kb/search?q=x&top_k=-2", 200, R"(POST /api/v1/search {"expand_graph":true,"query":"x","top_k":8})"},
      {"/api/kb/search?q=&top_k=12", 200, R"(POST /api/v1/search {"expand_graph":true,"query":"","top_k":12})"},
  };
  // In the docs case the empty domain_id is dropped, '+' decodes to a space that is re-escaped as
  // %20, and parameters go out in a fixed order whatever order they arrived in. The search cases
  // show top_k defaulting to 8, clamped into 1..50, and an empty q still being sent.
  for (const auto& k : cases) {
    // Cleared for each case so that upstream() and at(0) see only this case's request.
    kb_.clear_requests();
    Response r = c.get(k.target);
    EXPECT_EQ(r.status, k.status) << k.target << " " << r.body;
    EXPECT_EQ(upstream(), k.sent) << k.target;
    // What the service answered, as it answered it.
    fake::ToviraRequest sent = kb_.requests().at(0);
    // The relayed body must equal what the fake builds for that very request, compared as parsed
    // JSON.
    EXPECT_EQ(json::parse(r.body), json::parse(fake::tovira_library_reply(sent).body)) << k.target;
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
  // Non-ASCII document text comes through unaltered.
  EXPECT_EQ(json::parse(c.get("/api/kb/doc?id=doc-2").body)["content"], "问答接口基于检索结果生成答案，并逐条标注来源。");

  // A search answer is relayed as it is, shape and all.
  kb_.script("POST /api/v1/search", {{.body = R"({"hits":[{"score":"odd","x":[1,2]}],"took_ms":3})"}});
  EXPECT_EQ(json::parse(c.get("/api/kb/search?q=a").body), json::parse(R"({"hits":[{"score":"odd","x":[1,2]}],"took_ms":3})"));
}

TEST_F(KbApi, BadRequestsAndFailedCalls) {
  Client c(port_);
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/api/kb/whatever", 404, "unknown kb endpoint: whatever"},
      {"/api/kb/doc", 400, "missing id"},
      {"/api/kb/search?top_k=3", 400, "missing q"},
      {"/api/kb/docs?limit=ten", 400, "invalid limit: ten"},
      {"/api/kb/docs?offset=1.5", 400, "invalid offset: 1.5"},
      {"/api/kb/doc?id=missing", 502,
       R"(tovira: tovira /api/v1/documents/missing failed (404 Not Found): {"detail":"document not found"})"},
  };
  // Parameter errors and unknown operations are answered locally with 400 or 404; an upstream 404
  // becomes a 502 carrying the upstream path, status and body.
  for (const auto& k : cases) {
    Response r = c.get(k.target);
    EXPECT_EQ(r.status, k.status) << k.target;
    EXPECT_EQ(r.body, k.body) << k.target;
  }
  EXPECT_EQ(kb_.request_count(), 1u);  // only the document that was asked for went upstream

  // Three failure kinds follow: an upstream error status, a success whose body is not JSON, and an
  // error with a plain-text body, each reported with the prefixed message.
  kb_.script("GET /api/v1/categories/tree", {{.status = 502, .body = "x"}});
  kb_.script("GET /api/v1/stats", {{.body = "<html>"}});
  kb_.script("POST /api/v1/search", {{.status = 500, .body = "boom", .content_type = "text/plain"}});
  EXPECT_EQ(c.get("/api/kb/tree").body, "tovira: tovira categories failed (502 Bad Gateway): 502");
  Response stats = c.get("/api/kb/stats");
  EXPECT_EQ(stats.status, 502);
  EXPECT_TRUE(stats.body.starts_with("tovira: ")) << stats.body;
  EXPECT_EQ(c.get("/api/kb/search?q=a").body, "tovira: tovira search failed (500 Internal Server Error): boom");

  // An id is sent as given, except what would cut the URL short.
  c.get("/api/kb/doc?id=a%3Fb%23c%20d");
  // Query decoding turns the id into a?b#c d; the relay escapes '?', '#' and the space again, so
  // the id stays one path segment.
  EXPECT_EQ(kb_.requests().back().target, "/api/v1/documents/a%3Fb%23c%20d");

  // The empty slot answers first, whatever the operation.
  asio::co_spawn(served_.io(), state_->kb->replace(nullptr), asio::use_future).get();
  // These would otherwise answer 200, 404 and 400 missing id respectively.
  for (const char* t : {"/api/kb/tree", "/api/kb/whatever", "/api/kb/doc"}) {
    Response r = c.get(t);
    EXPECT_EQ(r.status, 400) << t;
    EXPECT_EQ(r.body, "tovira 未配置") << t;
  }
}

TEST_F(KbApi, BrowsingNeverWaitsForTheAgentOrAReconfiguration) {
  // The state has no agent host at all here: the endpoint never needs one. A tool call holds a lease and a change
  // of address waits behind it.
  auto lease = asio::co_spawn(served_.io(), state_->kb->lease(), asio::use_future).get();
  // The replacement is spawned without waiting, and the loop below spins until the slot reports it
  // queued behind the lease.
  std::promise<void> replaced;
  asio::co_spawn(served_.io(), state_->kb->replace(nullptr), [&](std::exception_ptr) { replaced.set_value(); });
  while (state_->kb->waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  Client c(port_);
  // While the replacement waits, browsing still reaches the old client.
  EXPECT_EQ(c.get("/api/kb/stats").status, 200);
  lease.release();
  // Releasing the lease lets the queued replacement finish.
  replaced.get_future().wait();
  EXPECT_EQ(c.get("/api/kb/stats").body, "tovira 未配置");
}

TEST(ExplorerTopK, DefaultsAndBounds) {
  struct Case {
    std::optional<std::string> given;
    std::uint64_t k;
  } cases[] = {{std::nullopt, 8}, {"abc", 8}, {"", 8},   {"-1", 8},  {"1e3", 8}, {"0", 1}, {"1", 1},
               {"50", 50},        {"51", 50}, {"500", 50}, {"99999999999999999999999", 8}, {" 7", 8}, {"7", 7}};
  // Non-numeric, negative, overflowing and space-led values fall back to 8; 0 rises to 1, and
  // anything above 50 drops to 50.
  for (const auto& c : cases) EXPECT_EQ(explorer_top_k(c.given), c.k) << c.given.value_or("<none>");
}

}  // namespace
}  // namespace pelmox
