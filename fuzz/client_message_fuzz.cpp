// What a browser may send over /ws: any text decodes to a message or to an error that says why, never a crash.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "server/client_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = pelmox::decode_client_message(pelmox::fuzz::as_text(data, size));
  if (!message && message.error().message.empty()) __builtin_trap();
  return 0;
}
