// The callbacks apart from HTTP: query rules, the XML documents, every answer and log line of the two handlers,
// the message kinds, and repeated deliveries — with payloads encrypted by the platform's own library.

#include "wechat_work/callback.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include "utils/log.hpp"
#include "utils/text.hpp"
#include "wechat_work/crypto.hpp"
#include "wechat_work/messages.hpp"

namespace pelmox {
namespace {

using json = nlohmann::json;

// Reads the shared test vectors from the source tree. A missing or unreadable file makes
// json::parse throw, which fails the test during setup.
json vectors() {
  std::ifstream in(std::string(PELMOX_SOURCE_DIR) + "/tests/wechat/vectors.json", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return json::parse(s.str());
}

// Lines the channel logs while alive, at every level.
class LogCapture {
 public:
  // Adds a sink to the channel's logger and lowers its level to trace so info lines are captured.
  // The destructor removes the last sink and restores the level, so captures must end in the
  // reverse order from the one they began in.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    auto& log = logger("wechat_work");
    level_ = log.level();
    log.sinks().push_back(sink_);
    log.set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    auto& log = logger("wechat_work");
    log.sinks().pop_back();
    log.set_level(level_);
  }
  std::string text() const { return out_.str(); }
  bool has(const std::string& s) const { return text().find(s) != std::string::npos; }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

// The extra key is ignored, the first missing required key is named, and echostr is refused as
// well when it appears twice.
TEST(CallbackQuery, RequiredKeysOnceEach) {
  using Items = std::vector<std::pair<std::string, std::string>>;
  auto q = parse_callback_query(Items{{"msg_signature", "s"}, {"timestamp", "t"}, {"nonce", "n"}, {"x", "y"}});
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE(q->echostr);
  EXPECT_EQ(parse_callback_query(Items{{"timestamp", "t"}, {"nonce", "n"}}).error().message,
            "Failed to deserialize query string: missing field `msg_signature`");
  EXPECT_EQ(parse_callback_query(Items{{"msg_signature", "s"}, {"timestamp", "t"}, {"nonce", "n"}, {"nonce", "m"}})
                .error()
                .message,
            "Failed to deserialize query string: duplicate field `nonce`");
  EXPECT_FALSE(parse_callback_query(
                   Items{{"msg_signature", "s"}, {"timestamp", "t"}, {"nonce", "n"}, {"echostr", "a"}, {"echostr", "b"}})
                   .ok());
}

TEST(CallbackXml, Documents) {
  // Elements beyond those read, such as the empty one, do not make the envelope fail, and AgentID
  // is read as text.
  auto env = parse_encrypted_callback(
      "<xml><ToUserName><![CDATA[wx1]]></ToUserName><Encrypt>abc</Encrypt><AgentID>218</AgentID><Extra/></xml>");
  ASSERT_TRUE(env.ok()) << env.error().message;
  EXPECT_EQ(env->encrypt, "abc");
  EXPECT_EQ(env->agent_id, "218");
  // Any root name; CDATA and text joined; escapes read.
  auto other = parse_encrypted_callback("<root><ToUserName>a&amp;b</ToUserName><Encrypt>x<![CDATA[y]]></Encrypt></root>");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->to_user_name, "a&b");
  EXPECT_EQ(other->encrypt, "xy");

  struct Case {
    std::string xml, error_start;
  };
  // An empty error_start accepts any message, since every string starts with the empty string, so
  // the unclosed root only has to fail.
  const Case bad[] = {
      {"not xml", "No document element found at offset 7"},
      {"", "No document element found"},
      {"<xml><ToUserName>a</ToUserName>", ""},
      {"<xml><Encrypt>e</Encrypt></xml>", "missing field `ToUserName`"},
      {"<xml><ToUserName>a</ToUserName></xml>", "missing field `Encrypt`"},
      {"<xml><ToUserName>a</ToUserName><Encrypt>e</Encrypt><Encrypt>f</Encrypt></xml>", "duplicate field `Encrypt`"},
      {"<xml><ToUserName>a</ToUserName><Encrypt><b>e</b></Encrypt></xml>", "invalid type for `Encrypt`"},
  };
  for (const Case& c : bad) {
    auto r = parse_encrypted_callback(c.xml);
    ASSERT_FALSE(r.ok()) << c.xml;
    EXPECT_TRUE(r.error().message.starts_with(c.error_start)) << r.error().message;
  }

  const std::string head =
      "<xml><ToUserName>corp</ToUserName><FromUserName><![CDATA[u1]]></FromUserName><MsgType>text</MsgType>";
  // A leading plus is accepted for CreateTime, blank Content is kept untrimmed, and MsgId may be
  // negative.
  auto m = parse_wechat_message(head + "<CreateTime>+17</CreateTime><Content>   </Content><MsgId>-5</MsgId></xml>");
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->create_time, 17);
  EXPECT_EQ(m->content, "   ");
  EXPECT_EQ(m->msg_id, -5);
  EXPECT_EQ(m->recognition, "");
  // The parser accepts none of these forms as an integer; 9223372036854775808 is one past the
  // largest 64-bit signed value.
  for (const char* bad_int : {"1.5", " 1", "", "+-1", "9223372036854775808", "0x10", "1e3"}) {
    auto r = parse_wechat_message(head + "<CreateTime>" + bad_int + "</CreateTime></xml>");
    ASSERT_FALSE(r.ok()) << bad_int;
    EXPECT_EQ(r.error().message, "invalid value for `CreateTime`: expected a 64-bit integer");
  }
  EXPECT_EQ(parse_wechat_message(head + "<CreateTime>1</CreateTime><MsgId>x</MsgId></xml>").error().message,
            "invalid value for `MsgId`: expected a 64-bit integer");
  EXPECT_EQ(parse_wechat_message(head + "</xml>").error().message, "missing field `CreateTime`");
  // Character references to what UTF-8 cannot carry (a surrogate, beyond U+10FFFF) are written by the XML parser
  // all the same; they reach the run as U+FFFD, never as bytes that are not UTF-8.
  auto refs =
      parse_wechat_message(head + "<CreateTime>1</CreateTime><Content>a&#xD800;b&#x73FFFF;c&#x4F60;</Content></xml>");
  ASSERT_TRUE(refs.ok()) << refs.error().message;
  EXPECT_TRUE(is_valid_utf8(refs->content)) << refs->content;
  EXPECT_TRUE(refs->content.starts_with("a\uFFFD")) << refs->content;
  EXPECT_NE(refs->content.find("b\uFFFD"), std::string::npos) << refs->content;
  EXPECT_TRUE(refs->content.ends_with("\uFFFDc你")) << refs->content;
  // No DOCTYPE is read: an entity it declares stays unexpanded text, nothing is fetched.
  auto doctype = parse_wechat_message(
      "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" + head + "<CreateTime>1</CreateTime><Content>&e;</Content></xml>");
  // Either a refusal or a parse that leaves the entity unexpanded passes; only file contents read
  // into Content would fail.
  if (doctype.ok()) {
    EXPECT_EQ(doctype->content.find("root:"), std::string::npos);
  }
}

// At minute 9, id 1 is still known and is not renewed. At minute 10 it is exactly 10 minutes old,
// so it is dropped and then remembered anew. The 4,096 ids added at minute 11 stay within the
// window, so the last of them evicts id 1 by capacity. Re-adding id 1 then evicts 100, while 4195,
// the newest, remains.
TEST(RecentMessageIds, WindowAndCapacity) {
  RecentMessageIds ids;
  const auto t0 = RecentMessageIds::Clock::now();
  EXPECT_FALSE(ids.seen_before(1, t0));
  EXPECT_TRUE(ids.seen_before(1, t0 + std::chrono::minutes(9)));
  EXPECT_FALSE(ids.seen_before(1, t0 + std::chrono::minutes(10)));  // forgotten after ten minutes
  for (std::int64_t i = 100; i < 100 + 4096; ++i) EXPECT_FALSE(ids.seen_before(i, t0 + std::chrono::minutes(11)));
  // 1 (remembered again at minute 10) was the oldest: pushed out by the 4,096 after it.
  EXPECT_FALSE(ids.seen_before(1, t0 + std::chrono::minutes(11)));
  EXPECT_TRUE(ids.seen_before(4195, t0 + std::chrono::minutes(11)));
}

// Each test reloads the vectors and builds a client from their corp id, token and key. recent_
// lives for one test, so a repeat is detected only between posts within the same test.
class Callback : public ::testing::Test {
 protected:
  void SetUp() override {
    v_ = vectors();
    client_ = std::make_shared<WeChatWorkClient>(WeChatWorkConfig{
        .enable = true, .corp_id = v_["corp_id"], .secret = "s", .token = v_["token"],
        .encoding_aes_key = v_["made_key"]});
  }

  // Each message in the vectors brings its own signature, timestamp and nonce; echostr is left
  // absent for a delivery.
  CallbackQuery query_for(const json& m) {
    return CallbackQuery{m["signature"], m["timestamp"], m["nonce"], std::nullopt};
  }
  // Wraps the vector's encrypted text in the envelope the handler reads, with each field in CDATA.
  std::string envelope(const json& m) {
    return "<xml><ToUserName><![CDATA[" + v_["corp_id"].get<std::string>() + "]]></ToUserName><Encrypt><![CDATA[" +
           m["encrypted"].get<std::string>() + "]]></Encrypt><AgentID><![CDATA[1000002]]></AgentID></xml>";
  }
  CallbackAnswer post(const json& m, std::optional<ChannelRequest>& run) {
    return receive_message(client_.get(), query_for(m), envelope(m), recent_, run);
  }

  json v_;
  std::shared_ptr<WeChatWorkClient> client_;
  RecentMessageIds recent_;
};

TEST_F(Callback, UrlVerificationAnswers) {
  // A client built from a separate sample configuration with its own token and key, independent of
  // the fixture's vectors.
  auto sample = std::make_shared<WeChatWorkClient>(WeChatWorkConfig{
      .enable = true, .corp_id = "wx426b80bfae11cd5a", .secret = "s", .token = "QDG6eK",
      .encoding_aes_key = "jWaGi1cf9iCvKQrPAlJpGcgo8JC8bnEo3jzmA2v6E8H"});
  const std::string echostr =
      "P9nAzCzyDtyTWESHep1vC5X9xho/qYX3Zpb4yKa9SKld1DsH3Iyt3tP3zNdtp+4RPcs8TgAE7OaBO+FZXvnaqQ==";
  CallbackQuery q{"5c45ff5e21c57e6ad56bac8758b79b1d9ac89fd3", "1409659589", "263014780", echostr};
  LogCapture log;
  auto ok = verify_url(sample.get(), q);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "1616140317555161061");
  EXPECT_TRUE(log.has("WeChat Work URL verification succeeded"));

  // Changing one character of the signature is enough to fail the check before any decryption.
  q.msg_signature[0] = '6';
  auto bad = verify_url(sample.get(), q);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Verification failed: Signature verification failed");
  EXPECT_TRUE(log.has("WeChat Work URL verification failed: Signature verification failed"));

  // A correctly signed echostr that is not a payload: the decryption's own text.
  q.echostr = "QUJD";
  // Because it is signed correctly with callback_signature, this echostr gets past the signature
  // check and fails in decryption, whose own message is passed through.
  q.msg_signature = callback_signature("QDG6eK", q.timestamp, q.nonce, *q.echostr);
  EXPECT_EQ(verify_url(sample.get(), q).body, "Verification failed: AES decrypt failed: Unpad Error");

  // Without echostr the answer is 400 before the signature, here deliberately wrong, is looked at.
  q.echostr.reset();
  q.msg_signature = "wrong";
  EXPECT_EQ(verify_url(sample.get(), q).body, "Missing echostr");
  EXPECT_EQ(verify_url(sample.get(), q).status, 400);

  // A missing client is answered with 404 first, even for a query without echostr.
  auto off = verify_url(nullptr, q);
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body, "WeChat Work not configured");

  auto bad_key = std::make_shared<WeChatWorkClient>(WeChatWorkConfig{.enable = true, .corp_id = "c", .secret = "s",
                                                                     .token = "t", .encoding_aes_key = "short"});
  // A 5-character key fails crypto creation, which comes before the echostr check, so the answer
  // is 500 although echostr is missing.
  auto init = verify_url(bad_key.get(), q);
  EXPECT_EQ(init.status, 500);
  EXPECT_EQ(init.body, "Crypto init: EncodingAESKey must be 43 characters, got 5");
}

TEST_F(Callback, MessageKinds) {
  LogCapture log;
  std::optional<ChannelRequest> run;

  // The text vector's content is six characters of three UTF-8 bytes each, which gives
  // content_len=18 in the log line.
  auto text = post(v_["messages"]["text"], run);
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.body, "success");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->user_id, "zhangsan");
  EXPECT_EQ(run->content, "列出当前目录");
  EXPECT_TRUE(log.has("WeChat message decrypted successfully"));
  EXPECT_TRUE(log.has("WeChat message from user=zhangsan, type=text, content_len=18"));

  // For voice, the recognised text becomes the run's content.
  post(v_["messages"]["voice"], run);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->user_id, "lisi");
  EXPECT_EQ(run->content, "今天天气怎么样");

  // The same `run` is reused across posts. receive_message clears it on each call, so an event
  // leaves it empty after the voice run.
  EXPECT_EQ(post(v_["messages"]["event"], run).body, "success");
  EXPECT_FALSE(run);
  EXPECT_TRUE(log.has("Ignoring WeChat event: enter_agent"));

  EXPECT_EQ(post(v_["messages"]["image"], run).body, "success");
  EXPECT_FALSE(run);
  EXPECT_TRUE(log.has("Unsupported message type: image"));
}

TEST_F(Callback, RepeatedDeliveryStartsOneRun) {
  LogCapture log;
  std::optional<ChannelRequest> run;
  // The second post carries the same MsgId into the same recent_, so it is answered but starts
  // nothing.
  post(v_["messages"]["text"], run);
  EXPECT_TRUE(run);
  EXPECT_EQ(post(v_["messages"]["text"], run).body, "success");
  EXPECT_FALSE(run);
  EXPECT_TRUE(log.has("Ignoring repeated WeChat message 4561255354251345929"));
}

TEST_F(Callback, InnerMessagesThatStartNothing) {
  LogCapture log;
  std::optional<ChannelRequest> run;
  // Whitespace-only text starts nothing, voice without recognition falls into the unsupported-type
  // branch, and an inner message that fails to parse still gets "success".
  EXPECT_EQ(post(v_["messages"]["blank_text"], run).body, "success");
  EXPECT_FALSE(run);
  EXPECT_EQ(post(v_["messages"]["voice_unrecognised"], run).body, "success");
  EXPECT_FALSE(run);
  EXPECT_TRUE(log.has("Unsupported message type: voice"));
  EXPECT_EQ(post(v_["messages"]["unreadable"], run).body, "success");
  EXPECT_FALSE(run);
  EXPECT_TRUE(log.has("Failed to parse WeChat message XML: invalid value for `CreateTime`"));
}

TEST_F(Callback, DeliveryRejections) {
  LogCapture log;
  std::optional<ChannelRequest> run;
  const json& m = v_["messages"]["text"];
  struct Case {
    std::string body;
    std::string signature;
    std::string answer_start;
  };
  const std::string good_sig = m["signature"];
  // Each case fails before decryption, so all share the 400 "Decrypt failed: " answer and leave
  // `run` empty. The last case has a valid envelope but a signature of 40 zeros.
  const Case cases[] = {
      {"this is not xml", good_sig, "Decrypt failed: XML parse failed: "},
      {"<xml><ToUserName>a</ToUserName></xml>", good_sig, "Decrypt failed: XML parse failed: missing field `Encrypt`"},
      {"<xml><ToUserName>a</ToUserName><Encrypt></Encrypt></xml>", good_sig,
       "Decrypt failed: Empty Encrypt field in callback XML"},
      {envelope(m), std::string(40, '0'), "Decrypt failed: Signature verification failed"},
  };
  for (const Case& c : cases) {
    CallbackQuery q = query_for(m);
    q.msg_signature = c.signature;
    auto a = receive_message(client_.get(), q, c.body, recent_, run);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_TRUE(a.body.starts_with(c.answer_start)) << a.body;
    EXPECT_FALSE(run);
  }
  EXPECT_TRUE(log.has("WeChat message decrypt failed: Empty Encrypt field in callback XML"));

  // Garbage in Encrypt, correctly signed: the decryption's text.
  CallbackQuery q = query_for(m);
  // Signed over the Encrypt text itself, so only the base64 decoding can fail.
  q.msg_signature = callback_signature(v_["token"].get<std::string>(), q.timestamp, q.nonce, "garbage!");
  auto a = receive_message(client_.get(), q, "<xml><ToUserName>a</ToUserName><Encrypt>garbage!</Encrypt></xml>",
                           recent_, run);
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(a.body.starts_with("Decrypt failed: Base64 decode failed: ")) << a.body;

  // Without a client the answer is 404 before the empty body is looked at.
  EXPECT_EQ(receive_message(nullptr, q, "", recent_, run).status, 404);
}

}  // namespace
}  // namespace pelmox
