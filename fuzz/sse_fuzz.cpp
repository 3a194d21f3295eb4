// Server-sent events from an OpenAI-compatible provider, cut into pieces wherever the network may cut them, and
// the single JSON object of an unstreamed reply. Checked on every input:
//   - the chunks (and whether the stream ended or broke) do not depend on where the body was cut;
//   - wherever the fast event reader decides, it decides as the general one does.
// Any difference aborts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "llm/sse_event.hpp"
#include "llm/stream_pump.hpp"
#include "stream_outcome.hpp"

namespace {

using namespace pelmox;

void check_readers(std::string_view data) {
  SseEventFields fast, general;
  const SseRead by_fast = read_sse_event_fast(data, fast);
  if (by_fast == SseRead::unsure) return;
  const SseRead by_general = read_sse_event_json(data, general);
  if (by_fast != by_general) __builtin_trap();
  if (by_fast == SseRead::fields && !(fast == general)) __builtin_trap();
}

// What the pump makes of a body arriving as `pieces`; with `check`, every line is also given to both readers.
fuzz::StreamOutcome decode(const std::vector<std::string_view>& pieces, bool check) {
  return fuzz::decode_stream<SseDecoder>(pieces, [check](std::string_view data) {
    if (!check) return;
    if (auto at = data.find("data:"); at != std::string_view::npos) data.remove_prefix(at + 5);
    check_readers(data);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::SplitInput input = fuzz::split_input(fuzz::as_text(data, size));
  // The raw bytes as one event too: not yet made valid UTF-8 by the splitter.
  check_readers(input.stream);
  (void)chat_response_from_text(std::string(input.stream));
  const fuzz::StreamOutcome cut = decode(input.pieces, true);
  if (input.stream.empty()) return 0;
  if (!(cut == decode({input.stream}, false))) __builtin_trap();
  return 0;
}
