#pragma once
// The observable steps of an event run: streamed text and reasoning, tool calls and their results, retries,
// warnings, the final answer. The event run is the only producer; the caller's sink decides what to keep (the
// web service publishes every event as JSON, the WeChat Work channel keeps the answer only).
//
// Thread-safety: events are plain values; the encoders are pure functions, safe from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "llm/message.hpp"

namespace pelmox {

namespace ev {
struct Thinking {
  std::uint64_t iteration = 0;
  std::optional<std::string> reasoning;
};
struct TextDelta {
  std::string delta;
};
struct ReasoningDelta {
  std::string delta;
};
struct ToolCall {
  std::string name;
  std::string args;
  std::optional<json> structured_data;
};
struct ToolResult {
  std::string name;
  std::string result;
  bool success = false;
  std::optional<json> structured_data;
};
struct StepStatus {
  std::string label;
  std::string status;
  std::optional<std::string> detail;
};
struct Content {
  std::string text;
};
struct Files {
  std::vector<std::string> paths;
};
struct Plan {
  std::vector<std::string> steps;
};
struct Usage {
  std::uint32_t prompt_tokens = 0, completion_tokens = 0, total_tokens = 0;
};
struct ApprovalRequest {
  std::string id, tool_name, args, reason;
};
struct LoopWarning {
  std::string message;
  std::uint64_t repeated_count = 0;
};
struct Retry {
  std::string stage;
  std::uint64_t attempt = 0;
  std::uint64_t max = 0;
  std::string reason;
};
struct TaskAborted {
  std::string message;
};
struct Error {
  std::string message;
};
struct Stopped {};
struct Info {
  std::string message;
};
struct Done {};
}  // namespace ev

// The 18 kinds in their declared order (the variant index is the kind number).
using AgentEvent = std::variant<ev::Thinking, ev::TextDelta, ev::ReasoningDelta, ev::ToolCall, ev::ToolResult,
                                ev::StepStatus, ev::Content, ev::Files, ev::Plan, ev::Usage, ev::ApprovalRequest,
                                ev::LoopWarning, ev::Retry, ev::TaskAborted, ev::Error, ev::Stopped, ev::Info,
                                ev::Done>;

// Called synchronously by the event run in emission order; must return promptly.
using EventSink = std::function<void(AgentEvent)>;

// The `type` name of the event's kind: "thinking", "text_delta", ...
const char* event_type(const AgentEvent& e);

// One object: `type` first, then the fields in declared order; an absent optional is left out (never null).
ordered_json to_json_value(const AgentEvent& e);

// to_json_value(e) as compact JSON text. Never throws: bytes that are not valid UTF-8 (a tool's raw output)
// are written as U+FFFD instead of failing the whole event.
std::string to_json(const AgentEvent& e);

}  // namespace pelmox
