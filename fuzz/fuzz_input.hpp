#pragma once
// Input shaping shared by the fuzz targets.
//
// A stream reader must give the same result however the network cut its bytes. split_input() cuts the input at
// points the input itself chooses: its first byte seeds the piece lengths (1 byte up to 1 << (byte % 9) bytes,
// so a seed of 0 gives one byte per piece) and the rest is the stream. Mutating the first byte re-cuts the same
// stream; mutating the rest changes the stream under the same kind of cuts.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace pelmox::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

struct SplitInput {
  std::string_view stream;               // the input after the seed byte
  std::vector<std::string_view> pieces;  // `stream` cut into pieces, in order, none empty
};

inline SplitInput split_input(std::string_view input) {
  SplitInput out;
  if (input.empty()) return out;
  const auto seed = static_cast<std::uint8_t>(input.front());
  out.stream = input.substr(1);
  const std::uint32_t longest = 1u << (seed % 9);
  std::uint32_t state = 0x9E3779B9u ^ seed;  // xorshift32: any state but 0 cycles through every other value
  std::size_t at = 0;
  while (at < out.stream.size()) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const std::size_t len = 1 + state % longest;
    out.pieces.push_back(out.stream.substr(at, len));
    at += len;
  }
  return out;
}

}  // namespace pelmox::fuzz
