/*
 * Tests the WebSocket frame parser and encoders on bytes alone. client_frame builds the masked
 * frames a browser would send, events feeds them to a fresh FrameParser in pieces of a chosen
 * size, and describe turns each event into a short string the tables can compare. Every
 * accepted-input case runs whole, one byte at a time and in 7-byte pieces, so headers and payloads
 * get split across feeds at many points. The failure table checks each violation's close code and
 * that the parser stays failed. The encoding test checks headers at each length-class boundary.
 */
#include "server/ws_frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmox::wsframe {
namespace {

// A frame as a browser sends it: masked, with the header bits given.
std::string client_frame(unsigned first_byte, std::string_view payload, bool masked = true) {
  std::string out;
  out.push_back(static_cast<char>(first_byte));
  const unsigned char mask_bit = masked ? 0x80 : 0;
  const std::size_t n = payload.size();
  // The length takes the one-byte form below 126, the two-byte form up to 65535 and the eight-byte
  // form above. The 300-byte case writes 126 then 0x01 0x2C; the 70000-byte case writes 127 then
  // eight bytes.
  if (n < 126) {
    out.push_back(static_cast<char>(mask_bit | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    // Shifts from 56 down to 0 emit the most significant byte first. For 70000 (0x11170) that is
    // five zero bytes, then 0x01 0x11 0x70.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((std::uint64_t(n) >> shift) & 0xFF));
  }
  // A fixed mask key. Each payload byte is XORed with mask[i % 4], so a parser that skipped
  // unmasking would report scrambled payloads.
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) out.append(reinterpret_cast<const char*>(mask), 4);
  // With masked false, no key is written and the bytes go out raw; only the unmasked-rejection
  // case uses this.
  for (std::size_t i = 0; i < n; ++i) out.push_back(masked ? static_cast<char>(payload[i] ^ mask[i % 4]) : payload[i]);
  return out;
}

// The final-fragment bit. Cases that leave it out build the non-final fragments of a message.
constexpr unsigned FIN = 0x80;

// Flattens an event into one comparable string. A fail keeps only its code, so the wording of the
// reason is not under test; a close keeps both code and reason.
std::string describe(const Event& e) {
  switch (e.kind) {
    case Event::need_more: return "more";
    case Event::message: return (e.text ? "text:" : "binary:") + e.payload;
    case Event::ping: return "ping:" + e.payload;
    case Event::pong: return "pong:" + e.payload;
    case Event::close: return "close:" + std::to_string(e.code) + ":" + e.payload;
    case Event::fail: return "fail:" + std::to_string(e.code);
  }
  // Reached only if kind holds a value outside the enum.
  return "?";
}

// All events up to the first need_more (or the end), feeding `bytes` in pieces of `step` bytes.
std::vector<std::string> events(const std::string& bytes, std::size_t step, std::size_t max = 1 << 20) {
  FrameParser parser(max);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < bytes.size(); i += step) {
    // substr clamps the last piece to what is left: 10 bytes in steps of 7 are fed as 7, then 3.
    parser.feed(std::string_view(bytes).substr(i, step));
    // Each feed is drained until need_more. Draining stops at the first close or fail, because the
    // parser would return that event again forever.
    for (Event e = parser.next(); e.kind != Event::need_more; e = parser.next()) {
      out.push_back(describe(e));
      if (e.kind == Event::close || e.kind == Event::fail) return out;
    }
  }
  return out;
}

TEST(FrameParser, MessagesAndControlFramesInAnyPieces) {
  // 70000 bytes is above 65535 and forces the 64-bit length form; 300 bytes forces the 16-bit
  // form.
  const std::string big(70000, 'x');
  const std::string medium(300, 'm');
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> expected;
  };
  // A ping between fragments is reported before the message it interrupts. A UTF-8 character split
  // over two fragments passes because the whole message is checked. A text frame after a close
  // never surfaces.
  const std::vector<Case> cases = {
      {"text", client_frame(FIN | 1, R"({"type":"stop"})"), {R"(text:{"type":"stop"})"}},
      {"binary keeps its bytes", client_frame(FIN | 2, std::string("\xff\x00", 2)), {std::string("binary:\xff\x00", 9)}},
      {"empty text", client_frame(FIN | 1, ""), {"text:"}},
      {"16-bit and 64-bit lengths", client_frame(FIN | 1, medium) + client_frame(FIN | 2, big),
       {"text:" + medium, "binary:" + big}},
      {"fragments with a ping between",
       client_frame(1, "ab") + client_frame(FIN | 9, "p") + client_frame(0, "cd") + client_frame(FIN | 0, "é"),
       {"ping:p", "text:abcdé"}},
      {"a character split over fragments is fine", client_frame(1, "\xc3") + client_frame(FIN | 0, "\xa9"),
       {"text:é"}},
      {"pong then close with code and reason", client_frame(FIN | 10, "") + client_frame(FIN | 8, "\x03\xe8" "bye"),
       {"pong:", "close:1000:bye"}},
      {"close without a code", client_frame(FIN | 8, ""), {"close:1005:"}},
      {"nothing after a close is read", client_frame(FIN | 8, "\x03\xe9") + client_frame(FIN | 1, "late"),
       {"close:1001:"}},
  };
  for (const auto& c : cases) {
    // The same bytes are parsed whole, byte by byte, and in 7-byte pieces.
    for (std::size_t step : {c.bytes.size(), std::size_t(1), std::size_t(7)}) {
      EXPECT_EQ(events(c.bytes, step), c.expected) << c.name << " in pieces of " << step;
    }
  }
}

TEST(FrameParser, ProtocolViolationsFailWithTheirCloseCode) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint16_t code;
  };
  const std::vector<Case> cases = {
      {"unmasked", client_frame(FIN | 1, "hi", false), kProtocolError},
      {"reserved bit", client_frame(FIN | 0x40 | 1, "hi"), kProtocolError},
      {"unknown data opcode", client_frame(FIN | 3, "hi"), kProtocolError},
      {"unknown control opcode", client_frame(FIN | 11, ""), kProtocolError},
      {"fragmented ping", client_frame(9, "p"), kProtocolError},
      {"control frame over 125 bytes", client_frame(FIN | 9, std::string(126, 'p')), kProtocolError},
      {"continuation first", client_frame(FIN | 0, "x"), kProtocolError},
      {"new message inside a fragmented one", client_frame(1, "a") + client_frame(FIN | 1, "b"), kProtocolError},
      {"one-byte close payload", client_frame(FIN | 8, "\x03"), kProtocolError},
      {"reserved close code", client_frame(FIN | 8, "\x03\xed"), kProtocolError},
      {"close reason not UTF-8", client_frame(FIN | 8, "\x03\xe8\xff"), kInvalidPayload},
      {"text not UTF-8", client_frame(FIN | 1, "\xc3\x28"), kInvalidPayload},
      {"text ends inside a character", client_frame(1, "a") + client_frame(FIN | 0, "\xe6\x97"), kInvalidPayload},
      {"one frame over the limit", client_frame(FIN | 2, std::string(101, 'b')), kMessageTooBig},
      {"fragments adding up over the limit", client_frame(2, std::string(60, 'b')) + client_frame(FIN | 0, std::string(41, 'b')),
       kMessageTooBig},
  };
  for (const auto& c : cases) {
    // The limit is 100 bytes, so both the 101-byte frame and the 60 + 41 fragments exceed it by
    // exactly one byte.
    FrameParser parser(100);
    parser.feed(c.bytes);
    Event e = parser.next();
    while (e.kind != Event::need_more && e.kind != Event::fail) e = parser.next();
    ASSERT_EQ(e.kind, Event::fail) << c.name;
    EXPECT_EQ(e.code, c.code) << c.name;
    // A second next() after a fail must return the same fail event.
    EXPECT_EQ(parser.next().kind, Event::fail) << c.name << ": the parser stays failed";
  }
}

TEST(FrameParser, OversizedFrameFailsFromItsHeaderAlone) {
  // A 16 MiB + 1 declaration: the limit is enforced before any of the payload arrives or is buffered.
  std::string header = client_frame(FIN | 1, "");
  // The length byte becomes 127 and eight length bytes are inserted after it. The frame declares a
  // huge payload but carries none.
  header[1] = static_cast<char>(0x80 | 127);
  // 16 MiB + 1 is 16777217, one more than the parser's limit of 16u << 20.
  const std::uint64_t n = (16u << 20) + 1;
  std::string len;
  for (int shift = 56; shift >= 0; shift -= 8) len.push_back(static_cast<char>((n >> shift) & 0xFF));
  header.insert(2, len);
  FrameParser parser(16u << 20);
  parser.feed(header);
  Event e = parser.next();
  EXPECT_EQ(e.kind, Event::fail);
  EXPECT_EQ(e.code, kMessageTooBig);
  // The 14-byte header (2 bytes, 8 length bytes, a 4-byte mask) has been consumed, and nothing is
  // left waiting in the buffer.
  EXPECT_EQ(parser.buffered(), 0u);
}

TEST(FrameEncoding, HeadersForEachLengthClass) {
  struct Case {
    std::size_t length;
    std::string header;
  };
  // 125 is the largest one-byte length; 126 and 65535 bound the 16-bit form; 65536 is the first
  // length that needs 64 bits.
  const std::vector<Case> cases = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    std::string out;
    append_header(out, Opcode::text, c.length);
    EXPECT_EQ(out, c.header) << c.length;
  }
  EXPECT_EQ(encode_frame(Opcode::pong, "hi"), "\x8a\x02hi");
  // The close code comes first as two bytes in network order, followed by the reason unchanged.
  EXPECT_EQ(close_payload(kMessageTooBig, "message too big"), "\x03\xf1message too big");
  // A reason is cut to fit a control frame, at a character boundary.
  EXPECT_EQ(close_payload(kNormalClosure, std::string(200, 'r')).size(), 125u);
}

}  // namespace
}  // namespace pelmox::wsframe
