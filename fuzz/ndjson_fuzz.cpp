// Ollama's native chat: the line-delimited JSON of a streamed reply, cut into pieces wherever the network may cut
// it, and the single JSON object of an unstreamed one. The chunks (and whether the stream ended or broke) must not
// depend on where the body was cut; any difference aborts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "llm/llm_client.hpp"
#include "llm/stream_pump.hpp"
#include "stream_outcome.hpp"

using namespace pelmox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::SplitInput input = fuzz::split_input(fuzz::as_text(data, size));
  (void)native_response_from_text(std::string(input.stream));
  const fuzz::StreamOutcome cut = fuzz::decode_stream<NdjsonDecoder>(input.pieces);
  if (input.stream.empty()) return 0;
  if (!(cut == fuzz::decode_stream<NdjsonDecoder>({input.stream}))) __builtin_trap();
  return 0;
}
