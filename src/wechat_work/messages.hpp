#pragma once
// The XML documents of the callback: the envelope of a message callback and the message inside its decrypted
// payload. Both are flat: one element per field under a root whose name is not examined; a value is plain text,
// CDATA, or both joined; other elements are ignored. A required element that is missing, an element given twice,
// an element holding elements instead of text, or an integer element that is not a decimal number (optional
// sign, nothing else, within 64 bits) makes the document unreadable. Errors describe the first fault.
//
// No DOCTYPE is read and no entity beyond the five predefined ones and character references is expanded.
//
// Thread-safety: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.hpp"

namespace pelmox {

struct EncryptedCallback {
  std::string to_user_name;              // required, not used further
  std::optional<std::string> agent_id;   // not used
  std::string encrypt;                   // required
};

struct WeChatMessage {
  std::string to_user_name;       // required
  std::string from_user_name;     // required: the sender, who receives the reply
  std::int64_t create_time = 0;   // required
  std::string msg_type;           // required
  std::string content;            // "" when absent
  std::optional<std::int64_t> msg_id;
  std::optional<std::int64_t> agent_id;
  std::string event;              // "" when absent
  std::optional<std::string> pic_url;
  std::optional<std::string> media_id;
  std::string recognition;        // "" when absent
};

Result<EncryptedCallback> parse_encrypted_callback(std::string_view xml);
Result<WeChatMessage> parse_wechat_message(std::string_view xml);

}  // namespace pelmox
