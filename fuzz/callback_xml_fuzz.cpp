// The XML of the WeChat Work callback: any text as the envelope of a delivery, and as the message sealed inside
// one, gives fields or an error, never a crash; every field read is UTF-8; and the whole delivery, signed and
// sealed as the platform does, answers "success" exactly when the envelope can be opened, naming a run only for
// a message that carries text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "utils/log.hpp"
#include "utils/text.hpp"
#include "wechat_seal.hpp"
#include "wechat_work/callback.hpp"
#include "wechat_work/messages.hpp"

namespace {

using namespace pelmox;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "callback_xml_fuzz: %s\n", what);
  std::abort();
}

void utf8(const std::string& s) {
  if (!is_valid_utf8(s)) fault("a field read from the XML is not UTF-8");
}

const WeChatWorkClient& client() {
  static const WeChatWorkClient c(fuzz::wechat_config());
  return c;
}

CallbackQuery signed_query(std::string_view encrypt) {
  CallbackQuery q{"", "1409659000", "263014780", std::nullopt};
  q.msg_signature = callback_signature(fuzz::kToken, q.timestamp, q.nonce, encrypt);
  return q;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  init_logging(LogSettings{.filter = "off"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  // Bodies that are not UTF-8 are refused before they are read, and decrypted payloads that are not are refused
  // by the decryption; what is read is UTF-8 text, and every field taken from it must be too.
  if (!is_valid_utf8(xml)) {
    (void)parse_encrypted_callback(xml);
    (void)parse_wechat_message(xml);
    return 0;
  }

  // As the envelope the platform posts.
  if (auto envelope = parse_encrypted_callback(xml)) {
    utf8(envelope->to_user_name);
    utf8(envelope->encrypt);
    if (envelope->agent_id) utf8(*envelope->agent_id);
    RecentMessageIds recent;
    std::optional<ChannelRequest> run;
    const auto answer = receive_message(&client(), signed_query(envelope->encrypt), xml, recent, run);
    if (answer.status != 200 && answer.status != 400) fault("a delivery answered other than 200 or 400");
    if (run && answer.status != 200) fault("a run named for a refused delivery");
  }

  // As the message inside.
  auto message = parse_wechat_message(xml);
  if (message) {
    for (const std::string* s : {&message->to_user_name, &message->from_user_name, &message->msg_type,
                                 &message->content, &message->event, &message->recognition})
      utf8(*s);
    if (message->pic_url) utf8(*message->pic_url);
    if (message->media_id) utf8(*message->media_id);
  }
  const std::string encrypt = fuzz::seal(xml, fuzz::wechat_config().corp_id);
  const std::string body = "<xml><ToUserName><![CDATA[wx5823bf96d3bd56c7]]></ToUserName><Encrypt><![CDATA[" + encrypt +
                           "]]></Encrypt><AgentID><![CDATA[1000002]]></AgentID></xml>";
  RecentMessageIds recent;
  std::optional<ChannelRequest> run;
  const auto answer = receive_message(&client(), signed_query(encrypt), body, recent, run);
  if (answer.status != 200 || answer.body != "success") fault("a well-sealed delivery refused");
  if (run) {
    if (!message) fault("a run named for a message that does not read");
    if (is_blank(run->content)) fault("a run named for a message without text");
    if (run->user_id != message->from_user_name) fault("the run answers someone else");
    utf8(run->content);
  }
  return 0;
}
