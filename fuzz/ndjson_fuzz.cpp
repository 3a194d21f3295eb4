// Ollama's native chat: the line-delimited JSON of a streamed reply, cut into pieces wherever the network may cut
// it, and the single JSON object of an unstreamed one. The chunks (and whether the stream ended or broke) must not
// depend on where the body was cut; any difference aborts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "llm/line_splitter.hpp"
#include "llm/llm_client.hpp"
#include "llm/stream_pump.hpp"

namespace {

using namespace pelmox;

// Small enough that inputs reach it: the limit is part of what is checked.
constexpr std::size_t kMaxLine = 4096;

struct Outcome {
  std::vector<StreamChunk> chunks;
  bool ended = false;   // an object with "done": true
  bool broken = false;  // a line over the limit
  bool operator==(const Outcome&) const = default;
};

// What the pump makes of a body arriving as `pieces`.
Outcome decode(const std::vector<std::string_view>& pieces) {
  Outcome out;
  LineSplitter splitter(kMaxLine);
  NdjsonDecoder decoder;
  std::vector<std::string> lines;
  for (std::string_view piece : pieces) {
    lines.clear();
    const Status fed = splitter.feed(piece, lines);
    for (const std::string& line : lines) {
      StreamStep step = decoder.decode(line);
      for (StreamChunk& c : step.chunks) out.chunks.push_back(std::move(c));
      if (step.end) {
        out.ended = true;
        return out;
      }
    }
    if (!fed) {
      out.broken = true;
      return out;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::SplitInput input = fuzz::split_input(fuzz::as_text(data, size));
  (void)native_response_from_text(std::string(input.stream));
  const Outcome cut = decode(input.pieces);
  if (input.stream.empty()) return 0;
  if (!(cut == decode({input.stream}))) __builtin_trap();
  return 0;
}
