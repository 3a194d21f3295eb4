/*
 * Runs ToviraClient against a local FakeTovira, which records each request and replays scripted
 * replies, and also calls the free parsing, query and decoding functions directly. Each fixture
 * test starts the fake in SetUp, builds clients on its address, drives the coroutine calls to
 * completion with run_sync, and then checks the last recorded request or the returned error text.
 * A reply is scripted under "METHOD path" and has to be set before the call it answers. The
 * KbResponses, KbQuery and KbText tests use no service at all.
 */
#include "tovira/tovira_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/fake_tovira.hpp"
#include "runtime/run_sync.hpp"

namespace pelmox {
namespace {

using nlohmann::json;
using fake::FakeTovira;
using fake::ToviraReply;

class ToviraClientTest : public ::testing::Test {
 protected:
  // A zero from start means the fake could not listen. The assertion ends the test there and
  // prints the fake's own error, so no test body runs against a dead address.
  void SetUp() override { ASSERT_NE(kb_.start(), 0) << kb_.last_error(); }

  // The suffix is appended to the fake's address so tests can check trailing-slash trimming. The
  // default empty key means no Authorization header is sent.
  ToviraClient client(std::string suffix = "", std::string key = "") {
    return ToviraClient(kb_.base_url() + suffix, std::move(key));
  }
  // Returns the most recent recorded request. On an empty log it records a failure and returns a
  // default request, so the caller's checks fail instead of reading past the end.
  fake::ToviraRequest last() {
    auto r = kb_.requests();
    EXPECT_FALSE(r.empty());
    return r.empty() ? fake::ToviraRequest{} : r.back();
  }

  FakeTovira kb_;
};

TEST_F(ToviraClientTest, RequestsCarryTheDocumentedBodiesHeadersAndBounds) {
  // Trailing slashes go, whatever their number; the key only travels as a Bearer header.
  ToviraClient keyed = client("//", "sk-secret");
  EXPECT_EQ(keyed.base_url(), kb_.base_url());
  // A top_k of 0 goes out as 1. The body keys come in ascending byte order, which puts
  // expand_graph first, and the UTF-8 query is written unescaped.
  ASSERT_TRUE(run_sync(keyed.search("知识库 检索", 0)));
  auto req = last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/v1/search");
  EXPECT_EQ(req.body, R"({"expand_graph":true,"query":"知识库 检索","top_k":1})");
  EXPECT_EQ(req.header("authorization"), "Bearer sk-secret");
  EXPECT_EQ(req.header("content-type"), "application/json");

  // With no key, the request must carry no Authorization header at all, not a Bearer header with
  // an empty value.
  ToviraClient open = client();
  ASSERT_TRUE(run_sync(open.categories()));
  EXPECT_EQ(last().target, "/api/v1/categories/tree");
  EXPECT_EQ(last().header("authorization"), std::nullopt);

  // Each case pairs the top_k passed in with the one the body must carry. Search clamps to 1..50
  // (80 becomes 50) and ask clamps to 1..20 (25 becomes 20); values inside the range go unchanged.
  struct Case {
    bool ask;
    std::uint64_t given, sent;
  } cases[] = {{false, 0, 1}, {false, 80, 50}, {false, 50, 50}, {false, 7, 7},
               {true, 0, 1},  {true, 25, 20},  {true, 20, 20},  {true, 3, 3}};
  for (const auto& c : cases) {
    if (c.ask) ASSERT_TRUE(run_sync(open.ask("q", c.given)));
    else ASSERT_TRUE(run_sync(open.search("q", c.given)));
    auto body = last().body_json();
    EXPECT_EQ(body["top_k"], c.sent) << c.ask << " " << c.given;
    EXPECT_EQ(last().target, c.ask ? "/api/v1/ask" : "/api/v1/search");
    // The ask body is compared whole, which shows it holds only query and top_k, with no
    // expand_graph.
    if (c.ask) {
      EXPECT_EQ(last().body, fmt::format(R"({{"query":"q","top_k":{}}})", c.sent));
    }
  }

  // The caller encodes the query itself, and it goes after "?" unchanged. An empty query adds no
  // "?" at all.
  ASSERT_TRUE(run_sync(open.get("/api/v1/documents", "q=%E7%9F%A5&limit=5")));
  EXPECT_EQ(last().target, "/api/v1/documents?q=%E7%9F%A5&limit=5");
  EXPECT_EQ(last().method, "GET");
  ASSERT_TRUE(run_sync(open.get("/api/v1/stats", "")));
  EXPECT_EQ(last().target, "/api/v1/stats");
}

TEST_F(ToviraClientTest, AnEmptyBaseSendsNothing) {
  ToviraClient none("", "k");
  auto s = run_sync(none.search("q", 5));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->hits.empty());
  EXPECT_FALSE(s->context);
  auto a = run_sync(none.ask("q", 5));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->answer, "");
  EXPECT_TRUE(a->sources.empty());
  auto g = run_sync(none.get("/api/v1/stats", ""));
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message, "tovira 未配置");
  // Zero recorded requests proves that search and ask answered empty without touching the network.
  EXPECT_EQ(kb_.request_count(), 0u);
  // Surrounding white space is trimmed before deciding, so an all-blank address yields null. The
  // trimmed address then also loses its trailing slash.
  EXPECT_EQ(make_tovira_client("  \t", "k"), nullptr);
  EXPECT_EQ(make_tovira_client("  http://kb:9/ ", "k")->base_url(), "http://kb:9");
}

TEST_F(ToviraClientTest, FailuresNameTheStatusLineAndTheBody) {
  // GBK bytes of 知识库错误, as a Chinese deployment sends its error pages.
  const std::string gbk = "\xD6\xAA\xCA\xB6\xBF\xE2\xB4\xED\xCE\xF3";
  struct Case {
    std::string route;
    ToviraReply reply;
    std::function<awaitable<std::string>(const ToviraClient&)> call;
    std::string expected;
  };
  auto search = [](const ToviraClient& c) -> awaitable<std::string> {
    auto r = co_await c.search("q", 5);
    co_return r ? std::string("ok") : r.error().message;
  };
  auto ask = [](const ToviraClient& c) -> awaitable<std::string> {
    auto r = co_await c.ask("q", 5);
    co_return r ? std::string("ok") : r.error().message;
  };
  auto categories = [](const ToviraClient& c) -> awaitable<std::string> {
    auto r = co_await c.categories();
    co_return r ? std::string("ok") : r.error().message;
  };
  auto stats = [](const ToviraClient& c) -> awaitable<std::string> {
    auto r = co_await c.get("/api/v1/stats", "");
    co_return r ? std::string("ok") : r.error().message;
  };
  // Categories failures end in the numeric status whatever the body says, and 599 has no standard
  // reason phrase. The last three cases cover decoding: a byte that is not UTF-8 becomes U+FFFD,
  // ISO-8859-1 is converted, and an unknown charset is read as UTF-8.
  Case cases[] = {
      {"POST /api/v1/search", {.status = 500, .body = "boom", .content_type = "text/plain"}, search,
       "tovira search failed (500 Internal Server Error): boom"},
      {"POST /api/v1/ask", {.status = 404, .body = R"({"detail":"x"})"}, ask,
       R"(tovira ask failed (404 Not Found): {"detail":"x"})"},
      {"GET /api/v1/categories/tree", {.status = 502, .body = "upstream said something long"}, categories,
       "tovira categories failed (502 Bad Gateway): 502"},
      {"GET /api/v1/categories/tree", {.status = 500, .body = "ignored"}, categories,
       "tovira categories failed (500 Internal Server Error): 500"},
      {"GET /api/v1/stats", {.status = 599, .body = "odd"}, stats,
       "tovira /api/v1/stats failed (599 <unknown status code>): odd"},
      {"POST /api/v1/search", {.status = 503, .body = gbk, .content_type = "text/plain; charset=GBK"}, search,
       "tovira search failed (503 Service Unavailable): 知识库错误"},
      {"POST /api/v1/search", {.status = 500, .body = gbk, .content_type = "text/html;charset=\"gb2312\""}, search,
       "tovira search failed (500 Internal Server Error): 知识库错误"},
      // No charset: UTF-8, and what is not UTF-8 shows as replacement characters instead of breaking the text.
      {"POST /api/v1/ask", {.status = 500, .body = "bad \xFF end", .content_type = "text/plain"}, ask,
       "tovira ask failed (500 Internal Server Error): bad \xEF\xBF\xBD end"},
      {"POST /api/v1/ask", {.status = 500, .body = "caf\xE9", .content_type = "text/plain; charset=ISO-8859-1"}, ask,
       "tovira ask failed (500 Internal Server Error): café"},
      {"POST /api/v1/ask", {.status = 500, .body = "x", .content_type = "text/plain; charset=no-such-set"}, ask,
       "tovira ask failed (500 Internal Server Error): x"},
  };
  ToviraClient c = client();
  for (auto& cs : cases) {
    // Each case rescripts its route with a single reply before its call, so one client serves
    // every case in turn.
    kb_.script(cs.route, {cs.reply});
    EXPECT_EQ(run_sync(cs.call(c)), cs.expected) << cs.route << " " << cs.reply.status;
  }
}

TEST_F(ToviraClientTest, UnreadableAnswersAndAbsentServicesAreErrorsWithTheirCause) {
  ToviraClient c = client();
  // A 200 answer carrying HTML fails in the JSON reader. The check looks only for the reader's
  // "parse error" wording, not the whole message.
  kb_.script("POST /api/v1/search", {{.body = "<html>not json</html>"}});
  auto s = run_sync(c.search("q", 5));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("parse error"), std::string::npos) << s.error().message;
  kb_.script("GET /api/v1/domains", {{.body = "{"}});
  EXPECT_FALSE(run_sync(c.get("/api/v1/domains", "")));
  // An answer nested so deep that relaying it (which copies and writes it level by level) would overflow the
  // stack; one level less than the limit is relayed.
  const std::size_t levels = 100000;
  // 100000 nested arrays are far past kMaxAnswerDepth (256), so get fails with the depth message
  // instead of returning the structure.
  kb_.script("GET /api/v1/domains", {{.body = std::string(levels, '[') + std::string(levels, ']')}});
  auto deep = run_sync(c.get("/api/v1/domains", ""));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "answer nested deeper than 256 levels");
  // Exactly 256 levels is not deeper than the limit, so categories accepts it.
  kb_.script("GET /api/v1/categories/tree", {{.body = std::string(256, '[') + std::string(256, ']')}});
  EXPECT_TRUE(run_sync(c.categories()));

  // Nobody listens: the HTTP client's own description.
  const std::string gone = kb_.base_url();
  kb_.stop();
  ToviraClient absent(gone, "");
  auto r = run_sync(absent.ask("q", 5));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
}

TEST_F(ToviraClientTest, ASlowServiceEndsAtTheClientsTimeLimit) {
  // The service client's limit is 30 s; the same path with a short limit shows the call ends with an error.
  kb_.script("POST /api/v1/search", {{.hang = true}});
  // The third constructor argument swaps the 30 s service client for a 300 ms one. The hang reply
  // never answers, so only the time limit can end the call.
  ToviraClient c(kb_.base_url(), "", HttpClient::create(std::chrono::milliseconds(300)));
  auto r = run_sync(c.search("q", 5));
  ASSERT_FALSE(r);
  // "imeout" matches the message whether or not the first letter is capitalised.
  EXPECT_NE(r.error().message.find("imeout"), std::string::npos) << r.error().message;
}

TEST(KbResponses, HitsReadTheDocumentedFieldsStrictly) {
  // The "extra" key in the hit and the "other" key at top level show that unknown keys are ignored
  // at both levels.
  auto full = parse_search_response(R"({"hits":[{"chunk_id":"c","doc_id":"d","doc_title":"T","doc_path":"p",
      "category_path":["A","B"],"chunk_content":"x\ny","chunk_index":3,"start_offset":4,"end_offset":9,
      "score":0.855,"extra":{"ignored":true}}],"context":"ctx","other":1})");
  ASSERT_TRUE(full) << full.error().message;
  ASSERT_EQ(full->hits.size(), 1u);
  const KbHit& h = full->hits[0];
  EXPECT_EQ(h.category_path, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(h.chunk_content, "x\ny");
  EXPECT_EQ(h.chunk_index, 3u);
  EXPECT_EQ(h.end_offset, 9u);
  EXPECT_EQ(fmt::format("{:.2f}", h.score), "0.86");  // the float 0.855 lies above the decimal one
  EXPECT_EQ(full->context, "ctx");
  // to_json writes the keys in ascending order and the score as the shortest decimal of the stored
  // float, so 0.855 comes back as written rather than as a long expansion.
  EXPECT_EQ(h.to_json().dump(),
            R"({"category_path":["A","B"],"chunk_content":"x\ny","chunk_id":"c","chunk_index":3,"doc_id":"d",)"
            R"("doc_path":"p","doc_title":"T","end_offset":9,"score":0.855,"start_offset":4})");

  // An empty hit object takes every default, and a null context counts as none.
  auto defaults = parse_search_response(R"({"hits":[{}],"context":null})");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->hits[0].to_json().dump(),
            R"({"category_path":[],"chunk_content":"","chunk_id":"","chunk_index":0,"doc_id":"","doc_path":"",)"
            R"("doc_title":"","end_offset":0,"score":0.0,"start_offset":0})");
  EXPECT_FALSE(defaults->context);
  auto empty = parse_search_response("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->hits.empty());

  KbHit huge;
  huge.score = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(huge.to_json()["score"].is_null());
  // 1e300 does not fit a float, so the stored score is not finite and to_json writes null, as for
  // the infinity above.
  auto overflow = parse_search_response(R"({"hits":[{"score":1e300}]})");
  ASSERT_TRUE(overflow);
  EXPECT_TRUE(overflow->hits[0].to_json()["score"].is_null());

  // Each body breaks one type rule: a string, negative or fraction where an unsigned integer is
  // due; null for a string; a category_path that is not an array of strings; a string score; hits
  // that are not an array of objects; a context that is not a string; or a top level that is not
  // an object.
  const char* unreadable[] = {
      R"({"hits":[{"chunk_index":"3"}]})",      R"({"hits":[{"chunk_index":-1}]})",
      R"({"hits":[{"chunk_index":1.5}]})",      R"({"hits":[{"doc_title":null}]})",
      R"({"hits":[{"category_path":"A/B"}]})", R"({"hits":[{"category_path":["A",1]}]})",
      R"({"hits":[{"score":"0.5"}]})",          R"({"hits":{}})",
      R"({"hits":[1]})",                        R"({"context":5})",
      R"([])",                                  R"("text")",
  };
  for (const char* body : unreadable) EXPECT_FALSE(parse_search_response(body)) << body;
}

TEST(KbResponses, AskAnswersRefuseRepeatedKeys) {
  auto ok = parse_ask_response(R"({"answer":"A [1]","sources":[{"doc_title":"t","score":1}],"model":"x"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->answer, "A [1]");
  EXPECT_EQ(ok->sources.size(), 1u);
  auto bare = parse_ask_response("{}");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->answer, "");
  EXPECT_TRUE(bare->sources.empty());

  // Repeated keys, whether at top level or inside a source object, make an ask answer unreadable,
  // and so do wrongly typed members.
  for (const char* body : {R"({"answer":"a","answer":"b"})", R"({"answer":"a","sources":[{"doc_id":"1","doc_id":"2"}]})",
                           R"({"answer":1})", R"({"sources":[{"end_offset":"9"}]})"}) {
    auto r = parse_ask_response(body);
    EXPECT_FALSE(r) << body;
  }
  EXPECT_EQ(parse_ask_response(R"({"answer":"a","answer":"b"})").error().message, "duplicate field `answer`");
  // The search answer is read more leniently: the last of a repeated key counts.
  auto s = parse_search_response(R"({"context":"a","context":"b"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->context, "b");
}

TEST(KbQuery, DocumentListQueryKeepsItsOrderAndEncodesTheSearchText) {
  // Letters, digits and "-._~" stay as they are. The space, "/", "&", "+" and every byte of the
  // UTF-8 text become upper-case %XX.
  EXPECT_EQ(percent_encode("知识 库-._~Az09/&+"), "%E7%9F%A5%E8%AF%86%20%E5%BA%93-._~Az09%2F%26%2B");
  // Empty strings count as absent, so the third case keeps only offset. category_id and domain_id
  // go in raw even with a space or "&", and a negative limit is written as given.
  struct Case {
    std::optional<std::string> cat, dom, q;
    std::optional<std::int64_t> limit, offset;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""},
      {"c 1", "d&2", "年度 报告", 20, 0, "category_id=c 1&domain_id=d&2&q=%E5%B9%B4%E5%BA%A6%20%E6%8A%A5%E5%91%8A&limit=20&offset=0"},
      {"", "", "", std::nullopt, 5, "offset=5"},
      {std::nullopt, "d", std::nullopt, -3, std::nullopt, "domain_id=d&limit=-3"},
  };
  for (const auto& c : cases) EXPECT_EQ(document_list_query(c.cat, c.dom, c.q, c.limit, c.offset), c.expected);
}

TEST(KbText, ErrorBodiesAreDecodedFromTheirCharset) {
  const std::string gbk = "\xD6\xAA\xCA\xB6";  // 知识
  EXPECT_EQ(body_text(gbk, "text/plain; charset=gbk"), "知识");
  // The parameter name matches regardless of case, and GB18030 reads these bytes the same way as
  // GBK.
  EXPECT_EQ(body_text(gbk, "text/plain; Charset=GB18030"), "知识");
  // A lone lead byte is a character cut short and yields one U+FFFD.
  EXPECT_EQ(body_text("\xD6", "text/plain; charset=gbk"), "\xEF\xBF\xBD");  // cut short
  EXPECT_EQ(body_text("ok", std::nullopt), "ok");
  // A parameter whose name only ends in "charset" does not count. The bytes are read as UTF-8, and
  // each invalid byte becomes its own U+FFFD.
  EXPECT_EQ(body_text("\xD6\xD6", "text/plain; notcharset=gbk"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // A charset value that names no known set falls back to UTF-8, which leaves ASCII unchanged.
  EXPECT_EQ(body_text("a", "text/plain; charset=\"../../etc\""), "a");
}

}  // namespace
}  // namespace pelmox
