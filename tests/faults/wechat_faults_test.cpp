// A WeChat Work API that is down when a reply is due, behind the real service: the callback arrives and is
// answered, the agent runs, and the reply cannot be sent — before a token could be fetched, after it, or because
// the API stops answering. The channel logs the failure and lets go of the agent, so the next run (from the web)
// goes through; the task file stays whole and nothing is left behind.

#include "fakes/fake_wechat.hpp"
#include "faults/fault_service.hpp"
#include "support/test_http_client.hpp"
#include "support/wechat_callback.hpp"

namespace pelmox::test {
namespace {

using fake::FakeWeChat;
using fake::ScriptedReply;
using fake::WeChatAnswer;

const std::string kSecret = "corp-secret-7f3a9c";

enum class Down { before_the_token, after_the_token, hangs_on_the_send };

struct ApiCase {
  std::string name;
  Down how;
  std::string failure;  // how the send failure starts
};
void PrintTo(const ApiCase& c, std::ostream* os) {
  *os << c.name;
}

std::string api_name(const ::testing::TestParamInfo<ApiCase>& info) {
  return info.param.name;
}

const ApiCase kApiCases[] = {
    {"GoneBeforeTheToken", Down::before_the_token, "Token request failed: "},
    {"GoneAfterTheToken", Down::after_the_token, "Send message failed: "},
    // Takes the message and never answers: the 30-second limit of every API request ends the wait.
    {"HangsOnTheSend", Down::hangs_on_the_send, "Send message failed: "},
};

class WeChatApiDown : public FaultService, public ::testing::WithParamInterface<ApiCase> {
 protected:
  // One message from zhangsan, delivered as the platform would; true when it was accepted.
  bool deliver() {
    const json& m = v_["messages"]["no_msgid_text"];
    test_http::Client client(port_);
    auto r = client.request(boost::beast::http::verb::post, callback_target(m), {{"Content-Type", "text/xml"}},
                            envelope(v_["corp_id"], m["encrypted"]));
    return r.status == 200 && r.body == "success";
  }
  std::size_t count(const std::string& text) {
    const std::string out = service_->output();
    std::size_t n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }

  json v_ = wechat_vectors();
  std::unique_ptr<FakeWeChat> api_ = std::make_unique<FakeWeChat>(v_["corp_id"].get<std::string>(), kSecret);
};

TEST_P(WeChatApiDown, FailureIsLoggedAndTheAgentIsFree) {
  const ApiCase& c = GetParam();
  ASSERT_NE(api_->start(), 0) << api_->last_error();
  // A token that is stale at once (its lifetime is within the safety margin): every reply fetches a new one.
  if (c.how == Down::before_the_token) api_->set_token_lifetime(300);
  start("", "\n[wechat_work]\nenable = true\ncorp_id = \"" + v_["corp_id"].get<std::string>() +
                "\"\nagent_id = 1000002\nsecret = \"" + kSecret + "\"\ntoken = \"" + v_["token"].get<std::string>() +
                "\"\nencoding_aes_key = \"" + v_["made_key"].get<std::string>() + "\"\napi_base = \"" +
                api_->api_base() + "\"\n");
  auto t = tab();
  // The first exchange goes through both ways, so the API's client exists before the count.
  provider_.set_fallback(ScriptedReply{.text = "好的"});
  ASSERT_TRUE(deliver());
  ASSERT_TRUE(eventually([&] { return api_->delivered().size() == 1; })) << service_->output();
  const Census before = warm_up(*t);

  if (c.how == Down::hangs_on_the_send) {
    api_->script_send({WeChatAnswer{.delay_ms = 120'000}});
  } else {
    api_->stop();
  }
  provider_.set_fallback(ScriptedReply{.text = "这条回复发不出去"});
  ASSERT_TRUE(deliver());
  ASSERT_TRUE(service_->wait_for("Failed to send WeChat reply to zhangsan: " + c.failure, 120s)) << service_->output();
  EXPECT_EQ(count("WeChat reply sent to zhangsan"), 1u);

  // The channel let go of the agent: a web run goes through and closes.
  provider_.set_fallback(ScriptedReply{.text = "web still works"});
  auto events = chat(*t, "after the lost reply");
  expect_closed(events, {"content"});
  expect_task_file("after the lost reply");
  expect_nothing_left(before);
}

INSTANTIATE_TEST_SUITE_P(Apis, WeChatApiDown, ::testing::ValuesIn(kApiCases), api_name);

}  // namespace
}  // namespace pelmox::test
