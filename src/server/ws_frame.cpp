/*
 * Parses the client's masked frames out of a growing byte buffer and encodes the server's unmasked
 * frames. feed appends bytes, and next consumes whole frames from pos_, returning pings, pongs and
 * complete messages, or a close or fail event that ends the parser. Fragments build up in
 * message_, and control frames may come between them. Once ended, feed ignores bytes and next
 * repeats the same final event.
 */
#include "server/ws_frame.hpp"

#include "utils/text.hpp"

namespace pelmox::wsframe {

namespace {

constexpr std::size_t kMaxControlPayload = 125;
constexpr std::size_t kKeepCapacity = 64 * 1024;  // buffer room kept between messages

// Accepts 3000 to 4999 and 1000 to 1014, except 1004, 1005 and 1006. For example, 1001 passes and
// 1005 fails.
bool valid_close_code(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  if (code < 1000 || code > 1014) return false;
  return code != 1004 && code != 1005 && code != 1006;
}

}  // namespace

void FrameParser::feed(std::string_view bytes) {
  if (ended_) return;
  // Drop what was consumed before growing, so the buffer stays near one frame.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ >= (1u << 16))) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

// Stores the fail event so every later next() returns it again, and frees the buffered bytes and
// partial message.
Event FrameParser::failed(std::uint16_t code, std::string why) {
  ended_ = true;
  end_ = Event{Event::fail, false, code, std::move(why)};
  buf_.clear();
  pos_ = 0;
  message_.clear();
  return end_;
}

Event FrameParser::next() {
  for (;;) {
    if (ended_) return end_;
    const std::size_t avail = buf_.size() - pos_;
    // Returning before pos_ moves means the same frame is parsed again from its start once feed
    // adds bytes.
    if (avail < 2) return Event{};
    const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
    const bool fin = (p[0] & 0x80) != 0;
    const unsigned op = p[0] & 0x0F;
    const bool masked = (p[1] & 0x80) != 0;
    const unsigned len7 = p[1] & 0x7F;
    const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    // Example: a masked frame with len7 126 has 2 extended length bytes, so its header is 2+2+4 =
    // 8 bytes.
    const std::size_t header = 2 + ext + (masked ? 4 : 0);

    // Checks that need only the first two bytes come before waiting for more.
    if ((p[0] & 0x70) != 0) return failed(kProtocolError, "reserved bits set");
    if (!masked) return failed(kProtocolError, "client frame not masked");
    const bool control = (op & 0x8) != 0;
    if (control) {
      if (op != 0x8 && op != 0x9 && op != 0xA) return failed(kProtocolError, "unknown opcode");
      if (!fin) return failed(kProtocolError, "fragmented control frame");
      if (len7 > kMaxControlPayload) return failed(kProtocolError, "control frame too long");
    } else {
      if (op > 0x2) return failed(kProtocolError, "unknown opcode");
      if (op == 0x0 && !in_message_) return failed(kProtocolError, "continuation without a message");
      if (op != 0x0 && in_message_) return failed(kProtocolError, "new message inside a fragmented one");
    }
    if (avail < header) return Event{};

    std::uint64_t length = len7;
    if (ext > 0) {
      length = 0;
      for (std::size_t i = 0; i < ext; ++i) length = (length << 8) | p[2 + i];
      // A 64-bit length with its top bit set is rejected.
      if (ext == 8 && (length >> 63) != 0) return failed(kProtocolError, "frame length out of range");
    }
    if (!control) {
      const std::uint64_t so_far = in_message_ ? message_.size() : 0;
      // The first test also keeps a huge length from overflowing the sum. Example with a limit of
      // 1024: a 600-byte fragment after 500 bytes gives 1100 and fails.
      if (length > max_message_ || so_far + length > max_message_) return failed(kMessageTooBig, "message too big");
    }
    if (avail - header < length) return Event{};

    const unsigned char* mask = p + 2 + ext;
    const char* data = buf_.data() + pos_ + header;
    const std::size_t n = static_cast<std::size_t>(length);
    std::string payload;
    // Control payloads go to their own string, so a ping between fragments leaves message_ intact.
    std::string& into = control ? payload : message_;
    const std::size_t base = into.size();
    into.resize(base + n);
    // Each payload byte is XORed with the mask byte at i % 4.
    for (std::size_t i = 0; i < n; ++i) into[base + i] = static_cast<char>(data[i] ^ mask[i % 4]);
    pos_ += header + n;
    if (pos_ == buf_.size()) {
      // An idle connection should not keep the room a large message once needed.
      if (buf_.capacity() > kKeepCapacity) std::string().swap(buf_);
      buf_.clear();
      pos_ = 0;
    }

    if (control) {
      if (op == 0x9) return Event{Event::ping, false, 0, std::move(payload)};
      if (op == 0xA) return Event{Event::pong, false, 0, std::move(payload)};
      // Close.
      if (payload.size() == 1) return failed(kProtocolError, "close frame with a one-byte payload");
      // A close frame with an empty payload reports kNoStatus and no reason.
      std::uint16_t code = kNoStatus;
      std::string reason;
      if (payload.size() >= 2) {
        code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                          static_cast<unsigned char>(payload[1]));
        if (!valid_close_code(code)) return failed(kProtocolError, "invalid close code");
        reason = payload.substr(2);
        if (!is_valid_utf8(reason)) return failed(kInvalidPayload, "close reason not UTF-8");
      }
      ended_ = true;
      end_ = Event{Event::close, false, code, std::move(reason)};
      return end_;
    }

    if (op != 0x0) {
      in_message_ = true;
      message_text_ = op == 0x1;
    }
    if (!fin) continue;
    in_message_ = false;
    std::string whole = std::move(message_);
    message_.clear();
    // UTF-8 is checked only on the whole message, since fragments may split a character.
    if (message_text_ && !is_valid_utf8(whole)) return failed(kInvalidPayload, "text message not UTF-8");
    return Event{Event::message, message_text_, 0, std::move(whole)};
  }
}

void append_header(std::string& out, Opcode op, std::size_t length) {
  out.push_back(static_cast<char>(0x80 | static_cast<unsigned>(op)));
  // Example: a length of 300 gives 126 then bytes 0x01 0x2C, and 100000 gives 127 then 8 bytes.
  // The mask bit is never set.
  if (length < 126) {
    out.push_back(static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>((length >> 8) & 0xFF));
    out.push_back(static_cast<char>(length & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    const auto l = static_cast<std::uint64_t>(length);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((l >> shift) & 0xFF));
  }
}

std::string encode_frame(Opcode op, std::string_view payload) {
  std::string out;
  // 10 extra bytes cover the longest header: 2 bytes plus an 8-byte length.
  out.reserve(payload.size() + 10);
  append_header(out, op, payload.size());
  out.append(payload);
  return out;
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
  std::string out;
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code & 0xFF));
  // The reason is cut to 123 bytes by utf8_prefix, so with the 2-byte code the payload fits the
  // 125-byte control limit.
  out.append(utf8_prefix(reason, kMaxControlPayload - 2));
  return out;
}

}  // namespace pelmox::wsframe
