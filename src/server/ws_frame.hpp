#pragma once
// The server side of WebSocket framing once the handshake is done: a parser for the frames a client sends
// (masked, possibly fragmented, control frames in between) and the encoding of the frames the server sends
// (unmasked, one frame per message). Kept apart from any socket so that the service can coalesce many
// outgoing frames into one write, and so that the parser can be tested and fuzzed on bytes alone.
//
// No extensions are negotiated, so reserved bits are a protocol error. A message larger than the parser's limit
// fails before its payload is buffered; a text message must be valid UTF-8.
//
// Thread-safety: a FrameParser belongs to one reader; the encoders are pure functions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelmox::wsframe {

enum class Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

// Close status codes the service sends.
inline constexpr std::uint16_t kNormalClosure = 1000;
inline constexpr std::uint16_t kProtocolError = 1002;
inline constexpr std::uint16_t kNoStatus = 1005;  // a close frame without a code (never sent)
inline constexpr std::uint16_t kInvalidPayload = 1007;
inline constexpr std::uint16_t kMessageTooBig = 1009;

struct Event {
  enum Kind {
    need_more,  // feed more bytes
    message,    // a complete data message in `payload`; `text` tells text from binary
    ping,       // answer with a pong carrying `payload`
    pong,
    close,      // the peer closes with `code` (kNoStatus when it gave none) and `payload` as the reason
    fail,       // the peer broke the protocol: close with `code`; `payload` says why; feed nothing more
  };
  Kind kind = need_more;
  bool text = false;
  std::uint16_t code = 0;
  std::string payload;
};

class FrameParser {
 public:
  // `max_message`: the largest data message accepted, counted over all its fragments.
  explicit FrameParser(std::size_t max_message) : max_message_(max_message) {}

  void feed(std::string_view bytes);
  // The next event from the bytes fed so far. After a close or fail event it returns that event again.
  Event next();

  // Bytes fed and not yet consumed (at most one frame header plus one frame payload beyond the limit check).
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  Event failed(std::uint16_t code, std::string why);

  std::size_t max_message_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool in_message_ = false;  // a fragmented data message is being collected
  bool message_text_ = false;
  std::string message_;
  bool ended_ = false;
  Event end_;
};

// Appends the header of one unmasked, final frame carrying `length` bytes.
void append_header(std::string& out, Opcode op, std::size_t length);
// Header and payload of one frame.
std::string encode_frame(Opcode op, std::string_view payload);
// The payload of a close frame: the code in network order, then the reason (cut to fit a control frame).
std::string close_payload(std::uint16_t code, std::string_view reason = {});

}  // namespace pelmox::wsframe
