// WebSocket frames as a browser (or anything that connects to /ws) may send them: any bytes, arriving in pieces of
// any size, give the same messages, pings and close as the same bytes arriving at once, every event keeps the
// parser's limits, and the buffer never holds more than one frame.
//
// Input: one byte chooses the message limit; the rest is cut into pieces as fuzz_input.hpp describes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "server/ws_frame.hpp"
#include "utils/text.hpp"

namespace {

using pelmox::wsframe::Event;
using pelmox::wsframe::FrameParser;

constexpr std::size_t kMaxHeader = 14;  // 2 + 8 length bytes + 4 mask bytes
constexpr std::size_t kMaxControl = 125;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "ws_frame_fuzz: %s\n", what);
  std::abort();
}

bool valid_close_code(std::uint16_t code) {
  if (code == pelmox::wsframe::kNoStatus) return true;
  if (code >= 3000 && code <= 4999) return true;
  return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

// Checks one event against the parser's promises; true when it ends the stream.
bool check(const Event& e, std::size_t max_message) {
  switch (e.kind) {
    case Event::need_more:
      return false;
    case Event::message:
      if (e.payload.size() > max_message) fault("message over the limit");
      if (e.text && !pelmox::is_valid_utf8(e.payload)) fault("text message not UTF-8");
      return false;
    case Event::ping:
    case Event::pong:
      if (e.payload.size() > kMaxControl) fault("control payload over 125 bytes");
      return false;
    case Event::close:
      if (!valid_close_code(e.code)) fault("close with a code no peer may send");
      if (!pelmox::is_valid_utf8(e.payload)) fault("close reason not UTF-8");
      if (e.payload.size() > kMaxControl - 2) fault("close reason too long");
      return true;
    case Event::fail:
      if (e.code != pelmox::wsframe::kProtocolError && e.code != pelmox::wsframe::kInvalidPayload &&
          e.code != pelmox::wsframe::kMessageTooBig)
        fault("failure with an unexpected close code");
      return true;
  }
  fault("unknown event kind");
}

std::string describe(const Event& e) {
  return std::to_string(e.kind) + "/" + std::to_string(e.text) + "/" + std::to_string(e.code) + "/" + e.payload;
}

// All events of a stream fed in `pieces`.
std::vector<std::string> run(const std::vector<std::string_view>& pieces, std::size_t max_message) {
  FrameParser parser(max_message);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    parser.feed(pieces[i]);
    for (;;) {
      Event e = parser.next();
      if (e.kind == Event::need_more) break;
      out.push_back(describe(e));
      if (check(e, max_message)) {
        // An ended parser repeats its last event and takes no more bytes.
        for (std::size_t j = i + 1; j < pieces.size(); ++j) parser.feed(pieces[j]);
        if (describe(parser.next()) != out.back()) fault("an ended parser changed its mind");
        return out;
      }
    }
    // What waits for more bytes is at most one frame whose length passed the limit check.
    if (parser.buffered() >= kMaxHeader + std::max(max_message, kMaxControl)) fault("buffer beyond a frame");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Limits from tiny (every fragment counts) to larger than any input.
  static constexpr std::size_t kLimits[8] = {0, 1, 2, 7, 125, 126, 1000, 1u << 20};
  const std::size_t max_message = kLimits[data[0] & 7];
  const auto input = pelmox::fuzz::split_input(pelmox::fuzz::as_text(data + 1, size - 1));
  const std::string_view bytes = input.stream;

  if (run({bytes}, max_message) != run(input.pieces, max_message)) fault("pieces gave other events than the whole");

  // The close frames the service sends fit a control frame whatever reason they carry.
  const std::string reason(bytes.substr(0, 300));
  if (pelmox::is_valid_utf8(reason)) {
    const std::string close = pelmox::wsframe::close_payload(pelmox::wsframe::kProtocolError, reason);
    if (close.size() > kMaxControl) fault("close payload over 125 bytes");
    if (!pelmox::is_valid_utf8(std::string_view(close).substr(2))) fault("close reason cut inside a character");
  }
  return 0;
}
