#pragma once
// What the stream pump makes of a provider's body arriving in pieces: lines cut by the splitter (and a JSON-lines
// body's unterminated last line), each given to the format's decoder, up to the end marker or a line over the limit.
// The stream targets compare the outcome of the body cut anywhere with the outcome of the body whole.
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "llm/line_splitter.hpp"
#include "llm/message.hpp"
#include "llm/stream_pump.hpp"

namespace pelmox::fuzz {

// Small enough that inputs reach it: the limit is part of what is checked.
inline constexpr std::size_t kMaxLine = 4096;

struct StreamOutcome {
  std::vector<pelmox::StreamChunk> chunks;
  bool ended = false;   // the format's end marker
  bool broken = false;  // a line over the limit
  bool operator==(const StreamOutcome&) const = default;
};

// `on_line` sees every line before the decoder does.
template <typename Decoder, typename OnLine>
StreamOutcome decode_stream(const std::vector<std::string_view>& pieces, OnLine on_line) {
  StreamOutcome out;
  pelmox::LineSplitter splitter(kMaxLine);
  Decoder decoder;
  std::vector<std::string> lines;
  for (std::string_view piece : pieces) {
    lines.clear();
    const pelmox::Status fed = splitter.feed(piece, lines);
    for (const std::string& line : lines) {
      on_line(line);
      pelmox::StreamStep step = decoder.decode(line);
      for (pelmox::StreamChunk& c : step.chunks) out.chunks.push_back(std::move(c));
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
  if constexpr (std::is_same_v<Decoder, pelmox::NdjsonDecoder>) {
    const std::string rest = splitter.take_rest();
    if (!rest.empty()) {
      on_line(rest);
      pelmox::StreamStep step = decoder.decode(rest);
      for (pelmox::StreamChunk& c : step.chunks) out.chunks.push_back(std::move(c));
      out.ended = step.end;
    }
  }
  return out;
}

template <typename Decoder>
StreamOutcome decode_stream(const std::vector<std::string_view>& pieces) {
  return decode_stream<Decoder>(pieces, [](const std::string&) {});
}

}  // namespace pelmox::fuzz
