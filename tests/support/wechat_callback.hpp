#pragma once
// What the WeChat Work platform sends to /wechat/callback, made by its own library (tests/wechat/vectors.json,
// from @wecom/crypto): the vectors, the signed query of a message and the XML envelope around its ciphertext.
// Test-only; needs PELMOX_SOURCE_DIR.

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace pelmox::test {

inline nlohmann::json wechat_vectors() {
  std::ifstream in(std::string(PELMOX_SOURCE_DIR) + "/tests/wechat/vectors.json", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return nlohmann::json::parse(s.str());
}

// The callback target for one message of the vectors (its signature, timestamp and nonce).
inline std::string callback_target(const nlohmann::json& m) {
  return "/wechat/callback?msg_signature=" + m["signature"].get<std::string>() +
         "&timestamp=" + m["timestamp"].get<std::string>() + "&nonce=" + m["nonce"].get<std::string>();
}

inline std::string envelope(const std::string& corp, const std::string& encrypted) {
  return "<xml><ToUserName><![CDATA[" + corp + "]]></ToUserName><Encrypt><![CDATA[" + encrypted +
         "]]></Encrypt><AgentID><![CDATA[1000002]]></AgentID></xml>";
}

}  // namespace pelmox::test
