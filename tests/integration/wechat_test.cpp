// The WeChat Work channel through the real executable: the platform calls /wechat/callback with payloads
// encrypted by its own library (tests/wechat/vectors.json, made by @wecom/crypto), the agent runs against the
// fake model provider, and the answer arrives at the fake message API — verification, message kinds, split
// replies, token errors, a repeated delivery, a supervised run needing approval, rejections and the log.

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_provider.hpp"
#include "fakes/fake_wechat.hpp"
#include "integration/child.hpp"
#include "integration/service_process.hpp"
#include "support/test_http_client.hpp"
#include "support/wechat_callback.hpp"

namespace pelmox::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using fake::FakeProvider;
using fake::FakeWeChat;
using fake::ScriptedReply;
using fake::ScriptedToolCall;
using fake::WeChatAnswer;
using test_http::Client;
using test_http::Response;
namespace http = boost::beast::http;

// The corp secret that the fake API is built with. The default section reads it through
// ${WECOM_SECRET}, which start() sets in the child's environment. The log check at the end of
// MessageKindsRepeatsAndSplitReplies searches the output for exactly this text.
const std::string kSecret = "corp-secret-7f3a9c";
// The key and corp id of the platform's published sample, used by
// PublishedSampleVerifiesAndIsAnswered. ChannelOffAnswers404 reuses the key as a filler value in
// sections where a different field decides the outcome.
const std::string kSampleKey = "jWmYm7qr5nMoAUwZRjGtBxmz3KA1tkAj3ykkR6q2B2C";
const std::string kSampleCorp = "wx5823bf96d3bd56c7";

// Percent-encodes every byte outside the unreserved set (letters, digits, '-', '_', '.', '~') as
// %XX with uppercase hex digits. The echostr holds '+', '/' and '=', which would change meaning in
// a query string: for example '+' becomes %2B and '=' becomes %3D. The loop uses unsigned char so
// that std::isalnum never sees a negative value.
std::string pct(const std::string& v) {
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(static_cast<char>(c));
    else {
      // Four bytes: '%', two hex digits and the terminating null that snprintf writes.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The user messages the model was asked about, in order.
std::vector<std::string> asked(const FakeProvider& provider) {
  std::vector<std::string> out;
  for (const auto& r : provider.requests()) {
    // The non-throwing parse returns a discarded value on malformed JSON. That value fails
    // is_object(), so such a request is skipped instead of aborting the test.
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("messages")) continue;
    const json& ms = body["messages"];
    // Walks the messages backwards because each request carries the whole conversation. The last
    // user entry is the one that request answers, so a request with a long history still adds
    // exactly one entry.
    for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
      if ((*it)["role"] == "user") {
        out.push_back((*it)["content"]);
        break;
      }
    }
  }
  return out;
}

class WeChatChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    v_ = wechat_vectors();
    // A zero return counts as a failure to start, and last_error() says why.
    ASSERT_NE(provider_.start(), 0) << provider_.last_error();
    // The fake API is built with the vectors' corp id and kSecret, the same values that start()
    // writes into the default section.
    api_ = std::make_unique<FakeWeChat>(v_["corp_id"].get<std::string>(), kSecret);
    ASSERT_NE(api_->start(), 0) << api_->last_error();
    home_.write(".keep", "");
    // The port is picked before start() because it is written into [server] and every Client
    // connects to it.
    port_ = unused_port();
  }

  // The section for the made key unless given; `extra` goes into [agent].
  void start(std::string wechat = "", std::string agent = "autonomy = \"autonomous\"") {
    // An empty section means the default settings: the vectors' corp id, token and made key,
    // agent_id 1000002, the secret taken from the environment, and the fake API's base. Replies
    // therefore go to api_ and never to the real platform.
    if (wechat.empty()) {
      wechat = "enable = true\ncorp_id = \"" + v_["corp_id"].get<std::string>() + "\"\nagent_id = 1000002\n" +
               "secret = \"${WECOM_SECRET}\"\ntoken = \"" + v_["token"].get<std::string>() + "\"\n" +
               "encoding_aes_key = \"" + v_["made_key"].get<std::string>() + "\"\napi_base = \"" + api_->api_base() +
               "\"\n";
    }
    // The whole config is rewritten on every call. ChannelOffAnswers404 relies on this to start
    // several services in one test, each with a different section.
    work_.write("config.toml", "[llm]\napi_base = \"" + provider_.base_url() +
                                   "\"\napi_key = \"sk-test\"\nmodel = \"fake-model\"\n[agent]\n" + agent +
                                   "\n[server]\nauto_open_browser = false\nport = " + std::to_string(port_) +
                                   "\n[wechat_work]\n" + wechat);
    // Trace level gives the log checks the most output, including the check that no secret
    // appears. WECOM_SECRET feeds the ${WECOM_SECRET} reference in the default section.
    service_ = std::make_unique<ServiceProcess>(work_.path(), home_.path(),
                                                std::vector<std::string>{"PELMOX_LOG=trace", "WECOM_SECRET=" + kSecret});
    // The banner marks the service as ready to accept requests. The test stops here with the
    // captured output if the banner never appears.
    ASSERT_TRUE(service_->wait_for("Press Ctrl+C to stop.")) << service_->output();
  }

  // The target and the body both come from the vector m. Posting the same vector twice is
  // therefore a byte-identical repeat delivery, as the platform would send it.
  Response post(const json& m, const std::string& content_type = "text/xml") {
    Client c(port_);
    return c.request(http::verb::post, callback_target(m), {{"Content-Type", content_type}},
                     envelope(v_["corp_id"], m["encrypted"]));
  }

  bool delivered(std::size_t n) {
    // Replies are sent after the callback has already been answered with success, so the count is
    // polled until it is reached, not read once.
    return eventually([&] { return api_->delivered().size() >= n; });
  }
  // A generous wait, because agent runs finish asynchronously after the callback has returned.
  bool logged(const std::string& text) { return service_->wait_for(text, std::chrono::seconds(60)); }

  json v_;
  FakeProvider provider_;
  std::unique_ptr<FakeWeChat> api_;
  TempDir home_, work_;
  unsigned short port_ = 0;
  std::unique_ptr<ServiceProcess> service_;
};

// The platform's documented sample: its URL verification, then its encrypted "hello" from user "mycreate".
TEST_F(WeChatChannel, PublishedSampleVerifiesAndIsAnswered) {
  // Replaces the fixture's fake API with one built for the sample corp id, matching the section
  // written below.
  api_ = std::make_unique<FakeWeChat>(kSampleCorp, kSecret);
  ASSERT_NE(api_->start(), 0);
  start("enable = true\ncorp_id = \"" + kSampleCorp + "\"\nagent_id = 218\nsecret = \"" + kSecret +
        "\"\ntoken = \"QDG6eK\"\nencoding_aes_key = \"" + kSampleKey + "\"\napi_base = \"" + api_->api_base() + "\"\n");
  EXPECT_TRUE(service_->output().find("WeChat Work integration enabled") != std::string::npos);
  const std::string echostr =
      "P9nAzCzyDtyTWESHep1vC5X9xho/qYX3Zpb4yKa9SKld1DsH3Iyt3tP3zNdtp+4RPcs8TgAE7OaBO+FZXvnaqQ==";
  const std::string query = "msg_signature=5c45ff5e21c57e6ad56bac8758b79b1d9ac89fd3&timestamp=1409659589&nonce=263014780";
  Client c(port_);
  // Through a proxy that forwards the public host name: the callback is exempt from the loopback Host check.
  Response ok = c.get("/wechat/callback?" + query + "&echostr=" + pct(echostr), {{"Host", "agent.example.com"}});
  EXPECT_EQ(ok.status, 200);
  // A correct signature is answered with 200, and the body is the plaintext that the service
  // recovers from echostr.
  EXPECT_EQ(ok.body, "1616140317555161061");
  EXPECT_TRUE(logged("WeChat Work URL verification succeeded"));

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // Each case breaks one thing. The first two lack echostr, one with a good query and one with
  // junk values, and both get the same message. Next comes the right signature in uppercase hex,
  // then no msg_signature, then nonce given twice. An empty body string means only the status is
  // checked.
  const Case cases[] = {
      {"/wechat/callback?" + query, 400, "Missing echostr"},
      {"/wechat/callback?msg_signature=0&timestamp=1&nonce=2", 400, "Missing echostr"},
      {"/wechat/callback?msg_signature=5C45FF5E21C57E6AD56BAC8758B79B1D9AC89FD3&timestamp=1409659589&nonce=263014780"
       "&echostr=" + pct(echostr), 400, "Verification failed: Signature verification failed"},
      {"/wechat/callback?timestamp=1&nonce=2&echostr=x", 400, ""},
      {"/wechat/callback?" + query + "&nonce=263014780&echostr=" + pct(echostr), 400, ""},
  };
  for (const Case& k : cases) {
    Response r = Client(port_).get(k.target);
    EXPECT_EQ(r.status, k.status) << k.target;
    if (!k.body.empty()) {
      EXPECT_EQ(r.body, k.body) << k.target;
    }
  }
  // The uppercase-signature case reaches signature checking, and that failure is logged.
  EXPECT_TRUE(logged("WeChat Work URL verification failed: Signature verification failed"));

  // Scripted before the delivery, because the run starts as soon as the callback is accepted.
  provider_.script({ScriptedReply{.text = "你好，mycreate"}});
  const std::string encrypted =
      "RypEvHKD8QQKFhvQ6QleEB4J58tiPdvo+rtK1I9qca6aM/wvqnLSV5zEPeusUiX5L5X/0lWfrf0QADHHhGd3QczcdCUpj911L3vg3W/sYYvu"
      "JTs3TUUkSUXxaccAS0qhxchrRYt66wiSpGLYL42aM6A8dTT+6k4aSknmPj48kzJs8qLjvd4Xgpue06DOdnLxAUHzM6+kDZ+HMZfJYuR+LtwG"
      "c2hgf5gsijff0ekUNXZiqATP7PF5mZxZ3Izoun1s4zG4LUMnvw2r+KqCKIw+3IQH03v+BCA9nMELNqbSf6tiWSrXJB3LAVGUcallcrw8V2t9"
      "EL4EhzJWrQUax5wLVMNS0+rUPA3k22Ncx4XXZS9o0MBH27Bo6BpNelZpS+/uh9KsNlY6bHCmJU9p8g7m3fVKn28H3KDYA5Pl/T8Z1ptDAVe0"
      "lXdQ2YoyyH2uyPIGHBZZIs2pDBS8R07+qN+E7Q==";
  // This uses application/xml, whereas post() sends text/xml, so the test covers both content
  // types.
  Response delivery = Client(port_).request(
      http::verb::post, "/wechat/callback?msg_signature=477715d11cdb4164915debcba66cb864d751f3e6&timestamp=1409659813"
                        "&nonce=1372623149",
      {{"Content-Type", "application/xml"}}, envelope(kSampleCorp, encrypted));
  // The callback itself is answered with plain "success". The reply to the user is awaited
  // separately through delivered().
  EXPECT_EQ(delivery.status, 200);
  EXPECT_EQ(delivery.body, "success");
  ASSERT_TRUE(delivered(1)) << service_->output();
  const auto got = api_->delivered();
  EXPECT_EQ(got[0].touser, "mycreate");
  EXPECT_EQ(got[0].agentid, 218);
  EXPECT_EQ(got[0].content, "你好，mycreate");
  // The user message handed to the model is the message text alone, with no sender name or XML
  // around it.
  EXPECT_EQ(asked(provider_), std::vector<std::string>{"hello"});
  EXPECT_TRUE(logged("WeChat reply sent to mycreate"));
}

TEST_F(WeChatChannel, MessageKindsRepeatsAndSplitReplies) {
  start();
  // Two replies, consumed in order: one for zhangsan's text and one for lisi's voice message. The
  // event and the image are answered with success but never reach the model.
  provider_.script({ScriptedReply{.text = "目录里有三个文件"}, ScriptedReply{.text = "晴"}});
  const json& ms = v_["messages"];
  for (const char* kind : {"text", "event", "image", "voice"}) {
    Response r = post(ms[kind]);
    EXPECT_EQ(r.status, 200) << kind;
    EXPECT_EQ(r.body, "success") << kind;
  }
  // The platform delivers a callback again when the answer is late: it runs once.
  EXPECT_EQ(post(ms["text"]).body, "success");
  ASSERT_TRUE(delivered(2)) << service_->output();
  // The repeat is recognised by its MsgId, which is printed here.
  // TokenErrorsStaleTokensAndAgentErrors uses a vector without MsgId, and there every delivery
  // runs.
  EXPECT_TRUE(logged("Ignoring repeated WeChat message 4561255354251345929"));
  EXPECT_TRUE(logged("Ignoring WeChat event: enter_agent"));
  EXPECT_TRUE(logged("Unsupported message type: image"));
  EXPECT_TRUE(logged("WeChat reply sent to lisi"));
  auto got = api_->delivered();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].touser, "zhangsan");
  EXPECT_EQ(got[0].content, "目录里有三个文件");
  EXPECT_EQ(got[1].touser, "lisi");
  EXPECT_EQ(got[1].content, "晴");
  EXPECT_EQ(asked(provider_), (std::vector<std::string>{"列出当前目录", "今天天气怎么样"}));

  // A long answer: parts of at most 2000 bytes, whole characters, in order.
  std::string answer;
  for (int line = 0; line < 30; ++line) answer += std::to_string(line) + ":" + std::string(100, 'x') + "中文\n";
  answer += std::string(2100, 'y');
  provider_.script({ScriptedReply{.text = answer}});
  EXPECT_EQ(post(ms["long_text"]).body, "success");
  // The total in the log line is answer.size(), which is 5390 here.
  const std::string total = " parts for WeChat Work (total " + std::to_string(answer.size()) + " bytes)";
  ASSERT_TRUE(logged(total)) << service_->output();
  const std::string out_now = service_->output();
  // 23 is the length of "Splitting message into ", so at points at the count. rfind picks the most
  // recent such line.
  const std::size_t at = out_now.rfind("Splitting message into ") + 23;
  const std::size_t parts = std::stoul(out_now.substr(at, out_now.find(' ', at) - at));
  EXPECT_EQ(parts, 4u);  // 18 lines, 12 lines, then the long line in two
  ASSERT_TRUE(delivered(2 + parts)) << service_->output();
  got = api_->delivered();
  std::string joined;
  // Starts at 2 because the first two deliveries are the earlier short answers.
  for (std::size_t i = 2; i < got.size(); ++i) {
    EXPECT_LE(got[i].content.size(), 2000u);
    joined += got[i].content;
  }
  std::string expected = answer;
  // Newlines are removed on both sides because a part may end at a line break that the split drops
  // or keeps. The remaining bytes must match in the same order.
  std::erase(expected, '\n');
  std::erase(joined, '\n');
  EXPECT_EQ(joined, expected);

  // Not a message: refused before any run.
  Client c(port_);
  // A plain-text body with no Content-Type fails at XML parsing and is answered 400.
  Response not_xml = c.request(http::verb::post, callback_target(ms["text"]), {}, std::string("hello there"));
  EXPECT_EQ(not_xml.status, 400);
  EXPECT_TRUE(not_xml.body.starts_with("Decrypt failed: XML parse failed: ")) << not_xml.body;
  Response empty = Client(port_).request(http::verb::post, callback_target(ms["text"]), {},
                                         std::string("<xml><ToUserName>a</ToUserName><Encrypt></Encrypt></xml>"));
  EXPECT_EQ(empty.body, "Decrypt failed: Empty Encrypt field in callback XML");
  Response not_utf8 = Client(port_).request(http::verb::post, callback_target(ms["text"]), {},
                                            std::string("<xml>\xff\xfe</xml>"));
  EXPECT_EQ(not_utf8.status, 400);
  // One byte past 2 MiB. The 413 status shows that the size limit was hit.
  Response huge = Client(port_).request(http::verb::post, callback_target(ms["text"]), {},
                                        std::string(2 * 1024 * 1024 + 1, ' '));
  EXPECT_EQ(huge.status, 413);
  // Still only the three runs from above: two short answers and the long one. None of the four
  // rejected bodies reached the model.
  EXPECT_EQ(provider_.requests().size(), 3u);

  // Secrets never reach the log, even at trace level.
  const std::string out = service_->output();
  EXPECT_EQ(out.find(kSecret), std::string::npos);
  EXPECT_EQ(out.find("fake-token-"), std::string::npos);
}

TEST_F(WeChatChannel, TokenErrorsStaleTokensAndAgentErrors) {
  start();
  const json& again = v_["messages"]["no_msgid_text"];  // no MsgId: each delivery is a new message
  provider_.set_fallback(ScriptedReply{.text = "好的"});

  // Only the next token request fails, with 40001, so the first reply fails at the token step.
  api_->script_token({WeChatAnswer{.errcode = 40001, .errmsg = "invalid credential"}});
  EXPECT_EQ(post(again).body, "success");
  EXPECT_TRUE(logged("Failed to send WeChat reply to zhangsan: Token API error: 40001 - invalid credential"));

  // This delivery fetches a token again and succeeds, which shows the failed fetch left nothing
  // cached.
  EXPECT_EQ(post(again).body, "success");
  ASSERT_TRUE(delivered(1));
  // Tokens already issued become invalid at the fake API while the service still holds one in its
  // cache.
  api_->expire_tokens();
  EXPECT_EQ(post(again).body, "success");
  EXPECT_TRUE(logged("WeChat Work send message error: 42001 - access_token expired"));
  EXPECT_TRUE(logged("Token expired, clearing cache for retry"));
  EXPECT_TRUE(logged("Failed to send WeChat reply to zhangsan: Send message error: 42001 - access_token expired"));
  EXPECT_EQ(post(again).body, "success");
  ASSERT_TRUE(delivered(2)) << service_->output();
  // Three token requests: the refused one, the one used until expire_tokens(), and the one fetched
  // after the cache was cleared. The send that failed on 42001 made no second attempt of its own.
  EXPECT_EQ(api_->token_requests(), 3u);

  // The model fails every attempt: the user is told, and the error is logged.
  provider_.set_fallback(ScriptedReply{.status = 400, .body = "bad request"});
  EXPECT_EQ(post(again).body, "success");
  // The error text is still sent to the user as a reply, so it counts as the third delivery.
  ASSERT_TRUE(delivered(3)) << service_->output();
  EXPECT_TRUE(api_->delivered().back().content.starts_with("Agent encountered an error: LLM API error: "))
      << api_->delivered().back().content;
  EXPECT_TRUE(logged("Agent error for WeChat user zhangsan: LLM API error: "));

  // The API unreachable: logged, nothing else happens.
  api_->stop();
  provider_.set_fallback(ScriptedReply{.text = "好的"});
  // With the API stopped, nothing is delivered, so the log line is the only sign to check.
  EXPECT_EQ(post(again).body, "success");
  EXPECT_TRUE(logged("Failed to send WeChat reply to zhangsan: Send message failed: "));
}

// In the supervised mode a call needing approval is denied at once (nobody on this channel sees the request):
// the run goes on to its answer without waiting out the approval limit.
TEST_F(WeChatChannel, SupervisedRunIsDeniedAtOnce) {
  // The empty section keeps the default WeChat settings; only [agent] changes.
  start("", "autonomy = \"supervised\"");
  provider_.script({ScriptedReply{.tool_calls = {ScriptedToolCall{.name = "run_command",
                                                                  .arguments = R"({"command":"touch approved.txt"})"}}},
                    ScriptedReply{.text = "需要批准，未执行"}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(post(v_["messages"]["approval_text"]).body, "success");
  ASSERT_TRUE(delivered(1)) << service_->output();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_EQ(api_->delivered()[0].content, "需要批准，未执行");
  // The command never ran: the file is absent from the work directory.
  EXPECT_FALSE(fs::exists(work_.path() / "approved.txt"));
  const auto reqs = provider_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The second provider request carries the denial back to the model as the tool's result.
  EXPECT_NE(reqs[1].body.find("[denied by user]"), std::string::npos);
}

TEST_F(WeChatChannel, ChannelOffAnswers404) {
  struct Case {
    std::string section;
    std::string log;
  };
  // Two ways the channel stays off: an empty token counts as a missing field, and the service
  // refuses this api_base.
  const Case cases[] = {
      {"enable = true\ncorp_id = \"c\"\nsecret = \"s\"\ntoken = \"\"\nencoding_aes_key = \"" + kSampleKey + "\"\n",
       "WeChat Work enabled but missing configuration fields"},
      {"enable = true\ncorp_id = \"c\"\nsecret = \"s\"\ntoken = \"t\"\nencoding_aes_key = \"" + kSampleKey +
           "\"\napi_base = \"http://relay.example/cgi-bin\"\n",
       "WeChat Work API base http://relay.example/cgi-bin refused: "},
  };
  for (const Case& k : cases) {
    start(k.section);
    EXPECT_TRUE(logged(k.log)) << service_->output();
    EXPECT_EQ(service_->output().find("WeChat Work integration enabled"), std::string::npos);
    // Whatever the query holds, the route answers that the channel is not configured.
    Response get = Client(port_).get("/wechat/callback?msg_signature=a&timestamp=b&nonce=c&echostr=d");
    EXPECT_EQ(get.status, 404);
    EXPECT_EQ(get.body, "WeChat Work not configured");
    Response p = Client(port_).request(http::verb::post, "/wechat/callback?msg_signature=a&timestamp=b&nonce=c", {},
                                       std::string("<xml/>"));
    EXPECT_EQ(p.status, 404);
    // The old service is stopped before the next case, and the next one gets a fresh port.
    service_.reset();
    port_ = unused_port();
  }
}

}  // namespace
}  // namespace pelmox::test
