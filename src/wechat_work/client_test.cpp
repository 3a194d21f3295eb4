// The message API client against the fake API over real HTTP: token caching and its lifetimes, the send
// request's exact form, every error text, the stale-token clearing, and the splitting of long replies.

#include "wechat_work/client.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "fakes/fake_wechat.hpp"
#include "runtime/run_sync.hpp"
#include "utils/text.hpp"
#include "utils/log.hpp"

namespace pelmox {
namespace {

using fake::FakeWeChat;
using fake::WeChatAnswer;

// Repeated filler text whose byte count equals n.
std::string rep(std::size_t n, char c = 'a') { return std::string(n, c); }

// Byte counts of the parts, so that each case can state its expected split as numbers.
std::vector<std::size_t> sizes(const std::vector<std::string>& parts) {
  std::vector<std::size_t> out;
  for (const auto& p : parts) out.push_back(p.size());
  return out;
}

TEST(SplitReply, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::size_t> sizes;
  };
  const std::string cjk700 = [] {
    std::string s;
    for (int i = 0; i < 700; ++i) s += "中";
    return s;
  }();
  // Traced with limit 2000: "line feed between parts dropped" joins 1000 and 1000 only with 2001
  // bytes, so the first part closes at 1000 and the second holds 1000+1+1 = 1002. "long line in
  // pieces" cuts 4500 into 2000, 2000 and 500, and 700 three-byte characters give 1998 and 102.
  const Case cases[] = {
      {"fits exactly", rep(2000), {2000}},
      {"one over", rep(2001), {2000, 1}},
      {"1000+999 fill a part", rep(1000) + "\n" + rep(999) + "\n" + rep(5), {2000, 5}},
      {"line feed between parts dropped", rep(1000) + "\n" + rep(1000) + "\n" + rep(1), {1000, 1002}},
      {"long line in pieces", rep(4500), {2000, 2000, 500}},
      {"three-byte characters never cut", cjk700, {1998, 102}},
      {"only line feeds", std::string(2500, '\n'), {}},
      {"final line feed makes no empty line", rep(1500) + "\n" + rep(600) + "\n", {1500, 600}},
  };
  for (const Case& c : cases) {
    auto parts = split_reply(c.text);
    EXPECT_EQ(sizes(parts), c.sizes) << c.name;
    // Every part must stay valid UTF-8, cut lines included.
    for (const auto& p : parts) EXPECT_TRUE(is_valid_utf8(p)) << c.name;
  }
  // Each CR before an LF is dropped: 1500, "b", 1000 and "c" become "1500\nb" (1502 bytes), and
  // the 1000-byte line cannot join it (1502+1000+1), so it starts a second part with "c".
  auto crlf = split_reply(rep(1500) + "\r\n" + "b\r\n" + rep(1000) + "\r\nc");
  ASSERT_EQ(crlf.size(), 2u);
  EXPECT_EQ(crlf[0], rep(1500) + "\nb");
  EXPECT_EQ(crlf[1], rep(1000) + "\nc");
  // Inner blank lines survive inside a part; only a text made of line feeds alone comes out empty.
  EXPECT_EQ(split_reply("a\n\n\nb"), std::vector<std::string>{"a\n\n\nb"});
}

TEST(ApiBase, OnlyHttpsOrLoopbackHttp) {
  auto loopback = [](std::string_view a) { return a.starts_with("127.0.0.1") || a.starts_with("localhost"); };
  EXPECT_FALSE(api_base_refusal("https://qyapi.weixin.qq.com/cgi-bin", loopback));
  EXPECT_FALSE(api_base_refusal("HTTPS://relay.example/cgi-bin", loopback));
  EXPECT_FALSE(api_base_refusal("http://127.0.0.1:8080/cgi-bin", loopback));
  EXPECT_FALSE(api_base_refusal("http://localhost/cgi-bin", loopback));
  EXPECT_TRUE(api_base_refusal("http://relay.example/cgi-bin", loopback));
  EXPECT_TRUE(api_base_refusal("http://127.0.0.1@evil.example/cgi-bin", loopback));
  EXPECT_TRUE(api_base_refusal("ftp://127.0.0.1/", loopback));
  EXPECT_TRUE(api_base_refusal("", loopback));
  EXPECT_TRUE(api_base_refusal("https://", loopback));
}

class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake must be running before make_client reads its api_base.
    ASSERT_NE(api_.start(), 0) << api_.last_error();
    client_ = make_client();
  }

  std::shared_ptr<WeChatWorkClient> make_client(std::string secret = "corp-secret") {
    // The trailing "/" checks that the constructor strips it; the request targets below show a
    // single slash.
    WeChatWorkConfig c{.enable = true, .corp_id = "wwcorp", .agent_id = 42, .secret = std::move(secret),
                       .token = "t", .encoding_aes_key = "k", .api_base = api_.api_base() + "/"};
    return std::make_shared<WeChatWorkClient>(std::move(c));
  }

  // Each helper runs one client coroutine to completion on the calling thread.
  Status send(std::string text, std::string to = "u1001") { return run_sync(client_->send_text(to, std::move(text))); }
  Status reply(std::string text) { return run_sync(client_->send_reply("u1001", std::move(text))); }

  FakeWeChat api_;
  std::shared_ptr<WeChatWorkClient> client_;
};

TEST_F(Client, SendsTheDocumentedRequestsAndCachesTheToken) {
  ASSERT_TRUE(send("hi").ok());
  ASSERT_TRUE(send("again").ok());
  const auto reqs = api_.requests();
  // The second send reuses the cached token, so only one gettoken request appears.
  ASSERT_EQ(reqs.size(), 3u);  // one token, two sends
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/cgi-bin/gettoken?corpid=wwcorp&corpsecret=corp-secret");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/cgi-bin/message/send?access_token=fake-token-1");
  EXPECT_EQ(reqs[1].content_type, "application/json");
  // The body is compared byte for byte, which pins the member order and the numeric agentid.
  EXPECT_EQ(reqs[1].body, R"({"touser":"u1001","msgtype":"text","agentid":42,"text":{"content":"hi"}})");
  EXPECT_EQ(api_.delivered().size(), 2u);
}

TEST_F(Client, TokenLifetimes) {
  // Absent expires_in: 7200 s less the margin, so cached.
  api_.script_token({WeChatAnswer{.expires_in = std::nullopt}});
  ASSERT_TRUE(run_sync(client_->get_access_token()).ok());
  EXPECT_TRUE(client_->has_valid_token());

  // A lifetime at or under the margin serves one call and is not kept.
  auto short_lived = make_client();
  // 300 gives a lifetime of 0 and 10 gives -290, so neither token is kept and each call fetches
  // anew.
  api_.script_token({WeChatAnswer{.expires_in = 300}, WeChatAnswer{.expires_in = 10}});
  auto first = run_sync(short_lived->get_access_token());
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_FALSE(short_lived->has_valid_token());
  auto second = run_sync(short_lived->get_access_token());
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*first, *second);
  // Three in all: one by the fixture's client and two by short_lived.
  EXPECT_EQ(api_.token_requests(), 3u);
}

TEST_F(Client, TokenFailures) {
  struct Case {
    WeChatAnswer answer;
    std::string error;
  };
  // Each case scripts one gettoken answer; the first token request of the fixture's client fails,
  // so nothing is cached and the next case fetches again.
  const Case cases[] = {
      {{.errcode = 40001, .errmsg = "invalid credential"}, "Token API error: 40001 - invalid credential"},
      {{.raw_body = "<html>bad gateway</html>", .status = 502}, "Token response parse failed: expected a JSON object, found other text"},
      {{.raw_body = R"({"errmsg":"ok"})"}, "Token response parse failed: missing field `errcode`"},
      {{.raw_body = R"({"errcode":"0","errmsg":"ok"})"}, "Token response parse failed: invalid type for `errcode`: expected an integer"},
      {{.raw_body = R"({"errcode":0,"errmsg":"ok"})"}, "No access_token in response"},
      {{.raw_body = R"({"errcode":0,"errmsg":"ok","access_token":"x","expires_in":"7200"})"},
       "Token response parse failed: invalid type for `expires_in`: expected an integer"},
  };
  for (const Case& c : cases) {
    api_.script_token({c.answer});
    Status sent = send("hi");
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message, c.error);
  }
  // No case got past the token, so the fake received no message.
  EXPECT_TRUE(api_.delivered().empty());

  // The fake checks the secret as the platform does.
  client_ = make_client("wrong");
  EXPECT_EQ(send("hi").error().message, "Token API error: 40001 - invalid credential");
}

TEST_F(Client, SendFailuresAndStaleTokens) {
  // A first send fills the token cache, so the failures below come from message/send alone.
  ASSERT_TRUE(send("warm").ok());
  api_.script_send({WeChatAnswer{.errcode = 60020, .errmsg = "not allow to access from your ip"}});
  EXPECT_EQ(send("x").error().message, "Send message error: 60020 - not allow to access from your ip");
  // 60020 is not one of the stale-token codes, so the token stays cached.
  EXPECT_TRUE(client_->has_valid_token());  // other errors keep the token

  // A lone "{" fails JSON parsing; only the prefix is compared.
  api_.script_send({WeChatAnswer{.raw_body = "{"}});
  EXPECT_TRUE(send("x").error().message.starts_with("Send response parse failed: "));

  // A stale token empties the cache; nothing is resent; the next send fetches a fresh token first.
  api_.expire_tokens();
  EXPECT_EQ(send("lost").error().message, "Send message error: 42001 - access_token expired");
  EXPECT_FALSE(client_->has_valid_token());
  const std::size_t tokens = api_.token_requests();
  ASSERT_TRUE(send("after").ok());
  // Exactly one new token request precedes the successful send.
  EXPECT_EQ(api_.token_requests(), tokens + 1);
  EXPECT_EQ(api_.delivered().back().content, "after");

  // The other stale-token code, 40014, clears the cache in the same way.
  api_.script_send({WeChatAnswer{.errcode = 40014, .errmsg = "invalid access_token"}});
  EXPECT_EQ(send("x").error().message, "Send message error: 40014 - invalid access_token");
  EXPECT_FALSE(client_->has_valid_token());
}

TEST_F(Client, UnreachableApi) {
  ASSERT_TRUE(send("hi").ok());
  // The API goes away with the token cached (and a pooled connection to it open).
  api_.stop();
  const auto started = std::chrono::steady_clock::now();
  Status sent = send("again");
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(sent.error().message.starts_with("Send message failed: ")) << sent.error().message;
  // The ten-second bound checks that a dead connection in the pool does not stall the send.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // A fresh client has no cached token, so its failure comes from the token request.
  client_ = make_client();
  sent = send("hi");
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(sent.error().message.starts_with("Token request failed: ")) << sent.error().message;
}

TEST_F(Client, LongReplyInPartsWithPauses) {
  // The three 1500-byte lines cannot share a part (1500+1500+1 > 2000), giving three parts and two
  // pauses.
  const std::string text = rep(1500, 'a') + "\n" + rep(1500, 'b') + "\n" + rep(1500, 'c');
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(reply(text).ok());
  // Two pauses of 500 ms set the lower bound.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
  const auto got = api_.delivered();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].content, rep(1500, 'a'));
  EXPECT_EQ(got[2].content, rep(1500, 'c'));

  // A failure in the middle: the rest is not sent and the failure is the result.
  api_.script_send({WeChatAnswer{}, WeChatAnswer{.errcode = 45009, .errmsg = "api freq out of limit"}});
  Status sent = reply(text);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message, "Send message error: 45009 - api freq out of limit");
  const auto reqs = api_.requests();
  std::size_t sends = 0;
  for (const auto& r : reqs) sends += r.path == "/cgi-bin/message/send";
  // Sends are counted by path, so the token requests in the log are left out.
  EXPECT_EQ(sends, 5u);  // three, then two of the second reply

  // Only line feeds: nothing to send, and that is success.
  ASSERT_TRUE(reply(std::string(2500, '\n')).ok());
  EXPECT_EQ(api_.requests().size(), reqs.size());
}

// Neither the corporation secret nor a token reaches a log line, whatever the level.
TEST_F(Client, SecretsStayOutOfTheLog) {
  // The sink catches every line of the wechat_work logger while the level is raised to trace,
  // including the debug URLs.
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  auto& log = logger("wechat_work");
  log.sinks().push_back(sink);
  const auto level = log.level();
  log.set_level(spdlog::level::trace);
  ASSERT_TRUE(send("one").ok());
  // After the tokens are made stale, "two" and the long reply exercise the failing send and the
  // fresh-token path; their results are not checked here.
  api_.expire_tokens();
  (void)send("two");
  (void)reply(rep(2500));
  // The level and sink list are restored so that later tests log as before.
  log.set_level(level);
  log.sinks().pop_back();
  const std::string text = captured.str();
  // The gettoken path must appear, so the test proves that requests were logged and not just
  // suppressed.
  EXPECT_NE(text.find("gettoken"), std::string::npos) << text;  // the requests were logged, redacted
  EXPECT_EQ(text.find("corp-secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("fake-token-"), std::string::npos) << text;
}

}  // namespace
}  // namespace pelmox
