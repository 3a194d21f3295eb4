#pragma once
// What the stream decoder reads from the JSON of one chat-completion event: the first choice's delta (content, the
// reasoning under its first present spelling, the first tool-call element), its finish reason, and the usage.
//
// Two readers give the same fields. The general one parses the event as a JSON document. The fast one reads the
// everyday shape of events in one pass without building a document and, on anything outside that shape (floats,
// unusual escapes, deep nesting, malformed text ...), says it is unsure so the general one decides. A stream is
// read at the speed of the fast one.
//
// Thread-safety: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "llm/message.hpp"

namespace pelmox {

struct SseToolCallFields {
  std::uint64_t index = 0;  // 0 unless an unsigned integer
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> arguments;
  bool operator==(const SseToolCallFields&) const = default;
};

struct SseEventFields {
  std::optional<std::string> content;
  std::optional<std::string> reasoning;
  std::optional<SseToolCallFields> tool_call;  // present when delta.tool_calls is a non-empty array
  std::optional<std::string> finish_reason;
  std::optional<Usage> usage;  // when the event has a top-level usage object
  bool operator==(const SseEventFields&) const = default;
};

enum class SseRead {
  fields,  // the event is usable; its fields are filled in
  skip,    // not JSON, no usable first choice, or an empty tool_calls array: the line is no event
  unsure,  // only from the fast reader: ask the general one
};

SseRead read_sse_event_json(std::string_view data, SseEventFields& out);
SseRead read_sse_event_fast(std::string_view data, SseEventFields& out);
// The fast reader, and the general one where the fast one is unsure. Never returns `unsure`.
SseRead read_sse_event(std::string_view data, SseEventFields& out);

}  // namespace pelmox
