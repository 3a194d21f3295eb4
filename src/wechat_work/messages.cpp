/*
 * Reads the flat XML of the callback envelope and of the message inside it. A private Fields
 * object parses the text once with pugixml, gathers each element child of the root into a
 * name-to-text map, and keeps the first fault in an optional error. The two parse functions check
 * that error right after construction for syntax faults, then pull required and optional fields,
 * then check it again for missing fields and bad integers. Every accessor sets the error only
 * while it is empty, so the reported fault is the earliest one in call order.
 */
#include "wechat_work/messages.hpp"

#include <charconv>
#include <map>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "utils/text.hpp"

namespace pelmox {
namespace {

// The root's element children by name, each with its text; the first problem found is kept in `error`.
class Fields {
 public:
  explicit Fields(std::string_view xml) {
    // Whitespace-only values are kept as sent ("   " is a value, not an absence).
    const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata_single;
    // The view is passed with its size, so it need not be null-terminated.
    const pugi::xml_parse_result parsed = doc_.load_buffer(xml.data(), xml.size(), options, pugi::encoding_utf8);
    if (!parsed) {
      error_ = fmt::format("{} at offset {}", parsed.description(), parsed.offset);
      return;
    }
    const pugi::xml_node root = doc_.document_element();
    if (!root) {
      error_ = "no root element";
      return;
    }
    for (pugi::xml_node child : root.children()) {
      // Comments, processing instructions and text between elements are passed over; only element
      // children become fields.
      if (child.type() != pugi::node_element) continue;
      std::string name = child.name();
      std::string text;
      for (pugi::xml_node part : child.children()) {
        // Text and CDATA pieces are joined in order, so "<a>x<![CDATA[y]]></a>" gives "xy". A
        // nested element sets the error, but the field is still stored with the text gathered
        // around it.
        if (part.type() == pugi::node_pcdata || part.type() == pugi::node_cdata) text += part.value();
        else if (part.type() == pugi::node_element && !error_)
          error_ = fmt::format("invalid type for `{}`: expected text, found an element", name);
      }
      // A character reference may name what UTF-8 cannot carry (a surrogate, a value beyond U+10FFFF), and the
      // parser writes its bytes regardless.
      if (!is_valid_utf8(text)) text = lossy_utf8(text);
      // emplace keeps the first value of a repeated name, and the repeat is reported as the fault.
      if (!values_.emplace(name, std::move(text)).second && !error_)
        error_ = fmt::format("duplicate field `{}`", name);
    }
  }

  const std::optional<std::string>& error() const { return error_; }

  std::optional<std::string> optional_text(const char* name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

  // Returns "" when the field is absent so callers can fill the struct unconditionally and check
  // error() once at the end.
  std::string required_text(const char* name) {
    auto v = optional_text(name);
    if (!v && !error_) error_ = fmt::format("missing field `{}`", name);
    return v.value_or("");
  }

  std::optional<std::int64_t> optional_int(const char* name) {
    auto v = optional_text(name);
    if (!v) return std::nullopt;
    std::string_view digits = *v;
    // Worked cases: "+42" gives 42; "+-1" leaves "-1", and sign_twice refuses it; "+" leaves an
    // empty view; " 42" and "4x" fail because from_chars must consume every character.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // from_chars takes a "-" but not a "+": the "+" went above, and "+-1" must not slip through.
    const bool sign_twice = digits.size() != v->size() && digits.starts_with('-');
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || sign_twice) {
      if (!error_) error_ = fmt::format("invalid value for `{}`: expected a 64-bit integer", name);
      return std::nullopt;
    }
    return n;
  }

  // Presence is tested first so an absent field reports "missing" rather than "invalid value". A
  // present but malformed value returns 0 with the error already set by optional_int.
  std::int64_t required_int(const char* name) {
    if (!optional_text(name)) {
      if (!error_) error_ = fmt::format("missing field `{}`", name);
      return 0;
    }
    return optional_int(name).value_or(0);
  }

 private:
  pugi::xml_document doc_;
  std::map<std::string, std::string> values_;
  std::optional<std::string> error_;
};

}  // namespace

Result<EncryptedCallback> parse_encrypted_callback(std::string_view xml) {
  Fields f(xml);
  // Syntax, duplicate and nesting faults are reported before any field is read.
  if (f.error()) return Error(*f.error());
  EncryptedCallback c;
  c.to_user_name = f.required_text("ToUserName");
  c.agent_id = f.optional_text("AgentID");
  c.encrypt = f.required_text("Encrypt");
  if (f.error()) return Error(*f.error());
  return c;
}

Result<WeChatMessage> parse_wechat_message(std::string_view xml) {
  Fields f(xml);
  if (f.error()) return Error(*f.error());
  WeChatMessage m;
  m.to_user_name = f.required_text("ToUserName");
  m.from_user_name = f.required_text("FromUserName");
  m.create_time = f.required_int("CreateTime");
  m.msg_type = f.required_text("MsgType");
  m.content = f.optional_text("Content").value_or("");
  m.msg_id = f.optional_int("MsgId");
  m.agent_id = f.optional_int("AgentID");
  m.event = f.optional_text("Event").value_or("");
  m.pic_url = f.optional_text("PicUrl");
  m.media_id = f.optional_text("MediaId");
  m.recognition = f.optional_text("Recognition").value_or("");
  if (f.error()) return Error(*f.error());
  return m;
}

}  // namespace pelmox
