/*
 * Encodes each agent event as one JSON object whose first member is its kind's type name, followed
 * by that kind's fields. kind_name maps each variant alternative to a name at compile time, and
 * one fields overload per kind reports its members through a callback. event_type, to_json_value
 * and to_json all visit the variant and reuse these two, so each name and field order is defined
 * in one place.
 */
#include "agent/events.hpp"

#include <type_traits>

namespace pelmox {

namespace {

// Depends on T, so the static_assert in kind_name fires only when instantiated for an unnamed
// type: adding a variant alternative without a branch here fails to compile instead of failing at
// run time.
template <class>
inline constexpr bool kAlwaysFalse = false;

template <class T>
constexpr const char* kind_name() {
  // With if constexpr only the matching branch is compiled, so each instantiation just returns its
  // string literal and does no run-time comparison.
  if constexpr (std::is_same_v<T, ev::Thinking>) return "thinking";
  else if constexpr (std::is_same_v<T, ev::TextDelta>) return "text_delta";
  else if constexpr (std::is_same_v<T, ev::ReasoningDelta>) return "reasoning_delta";
  else if constexpr (std::is_same_v<T, ev::ToolCall>) return "tool_call";
  else if constexpr (std::is_same_v<T, ev::ToolResult>) return "tool_result";
  else if constexpr (std::is_same_v<T, ev::StepStatus>) return "step_status";
  else if constexpr (std::is_same_v<T, ev::Content>) return "content";
  else if constexpr (std::is_same_v<T, ev::Files>) return "files";
  else if constexpr (std::is_same_v<T, ev::Plan>) return "plan";
  else if constexpr (std::is_same_v<T, ev::Usage>) return "usage";
  else if constexpr (std::is_same_v<T, ev::ApprovalRequest>) return "approval_request";
  else if constexpr (std::is_same_v<T, ev::LoopWarning>) return "loop_warning";
  else if constexpr (std::is_same_v<T, ev::Retry>) return "retry";
  else if constexpr (std::is_same_v<T, ev::TaskAborted>) return "task_aborted";
  else if constexpr (std::is_same_v<T, ev::Error>) return "error";
  else if constexpr (std::is_same_v<T, ev::Stopped>) return "stopped";
  else if constexpr (std::is_same_v<T, ev::Info>) return "info";
  else if constexpr (std::is_same_v<T, ev::Done>) return "done";
  else static_assert(kAlwaysFalse<T>, "every kind has a name");
}

// Calls f(name, value) for every present field, in declared order; one list serves both encoders.
template <class F>
void fields(const ev::Thinking& e, F&& f) {
  f("iteration", e.iteration);
  // An absent reasoning is skipped rather than passed on as null, so the key is missing from the
  // object.
  if (e.reasoning) f("reasoning", *e.reasoning);
}
template <class F>
void fields(const ev::TextDelta& e, F&& f) { f("delta", e.delta); }
template <class F>
void fields(const ev::ReasoningDelta& e, F&& f) { f("delta", e.delta); }
template <class F>
void fields(const ev::ToolCall& e, F&& f) {
  f("name", e.name);
  f("args", e.args);
  // An absent optional and one holding JSON null are both left out: a ToolResult built with
  // json(nullptr) encodes without structured_data.
  if (e.structured_data && !e.structured_data->is_null()) f("structured_data", *e.structured_data);
}
template <class F>
void fields(const ev::ToolResult& e, F&& f) {
  f("name", e.name);
  f("result", e.result);
  f("success", e.success);
  if (e.structured_data && !e.structured_data->is_null()) f("structured_data", *e.structured_data);
}
template <class F>
void fields(const ev::StepStatus& e, F&& f) {
  f("label", e.label);
  f("status", e.status);
  if (e.detail) f("detail", *e.detail);
}
template <class F>
void fields(const ev::Content& e, F&& f) { f("text", e.text); }
template <class F>
void fields(const ev::Files& e, F&& f) { f("paths", e.paths); }
template <class F>
void fields(const ev::Plan& e, F&& f) { f("steps", e.steps); }
template <class F>
void fields(const ev::Usage& e, F&& f) {
  f("prompt_tokens", e.prompt_tokens);
  f("completion_tokens", e.completion_tokens);
  f("total_tokens", e.total_tokens);
}
template <class F>
void fields(const ev::ApprovalRequest& e, F&& f) {
  f("id", e.id);
  f("tool_name", e.tool_name);
  f("args", e.args);
  f("reason", e.reason);
}
template <class F>
void fields(const ev::LoopWarning& e, F&& f) {
  f("message", e.message);
  f("repeated_count", e.repeated_count);
}
template <class F>
void fields(const ev::Retry& e, F&& f) {
  f("stage", e.stage);
  f("attempt", e.attempt);
  f("max", e.max);
  f("reason", e.reason);
}
template <class F>
void fields(const ev::TaskAborted& e, F&& f) { f("message", e.message); }
template <class F>
void fields(const ev::Error& e, F&& f) { f("message", e.message); }
template <class F>
void fields(const ev::Stopped&, F&&) {}
template <class F>
void fields(const ev::Info& e, F&& f) { f("message", e.message); }
template <class F>
void fields(const ev::Done&, F&&) {}

}  // namespace

const char* event_type(const AgentEvent& e) {
  // decay_t strips const and the reference from the visited alternative, so kind_name is
  // instantiated with the bare ev type its branches compare against.
  return std::visit([](const auto& k) { return kind_name<std::decay_t<decltype(k)>>(); }, e);
}

ordered_json to_json_value(const AgentEvent& e) {
  return std::visit(
      [](const auto& k) {
        // ordered_json keeps insertion order, so type stays first and the fields follow in the
        // order fields calls f.
        ordered_json out = ordered_json::object();
        out["type"] = kind_name<std::decay_t<decltype(k)>>();
        // The callback is generic over the value type, and the json assignment converts each one;
        // a vector of strings becomes an array, and an empty one becomes [] rather than being
        // omitted.
        fields(k, [&](const char* name, const auto& value) { out[name] = value; });
        return out;
      },
      e);
}

std::string to_json(const AgentEvent& e) {
  // dump(-1) gives compact text with no newlines or indentation; error_handler_t::replace writes
  // invalid UTF-8 as U+FFFD instead of throwing, so one bad byte cannot lose the event.
  return to_json_value(e).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace pelmox
