// What the plain run and the event run share: which calls a reply asks for, how the assistant's turn enters the
// history, one call executed and counted against the consecutive-failure limit, and the result every call gets
// that a run leaves unrun.

#include <fmt/format.h>

#include "agent/agent.hpp"
#include "agent/text_tool_calls.hpp"

namespace pelmox {

std::vector<ToolCall> Agent::requested_calls(const AssistantResponse& response) const {
  std::vector<ToolCall> calls = response.tool_calls.value_or(std::vector<ToolCall>{});
  if (calls.empty() && response.content) {
    calls = tool_calls_from_text(*response.content,
                                 [this](const std::string& name) { return tools_->get(name) != nullptr; });
  }
  return calls;
}

void Agent::record_turn(const std::string& task_id, const AssistantResponse& response,
                        const std::vector<ToolCall>& calls) {
  AssistantMessage turn{response.content, calls, std::nullopt};
  if (keep_reasoning_) turn.reasoning_content = response.reasoning_content;
  push(task_id, std::move(turn));
}

awaitable<Agent::Executed> Agent::execute_counted(const ToolCall& call) {
  auto execution = tools_->execute(call);
  // Named first: g++ 12 destroys a co_await result twice when it initialises an aggregate member directly.
  Result<ToolOutput> result = co_await std::move(execution);
  Executed out{std::move(result), false};
  if (out.result) {
    failures_ = 0;
  } else {
    out.limit_reached = ++failures_ >= kFailureLimit;
  }
  co_return out;
}

void Agent::mark_unrun(const std::string& task_id, const std::vector<ToolCall>& calls, std::size_t from) {
  // Providers reject a history where an assistant's tool call has no result.
  for (std::size_t j = from; j < calls.size(); ++j) push(task_id, ToolMessage{calls[j].id, kNotExecuted});
}

std::string Agent::iteration_limit_text() const {
  return fmt::format("Reached maximum iterations ({}) without completing the task.", max_iterations_);
}

}  // namespace pelmox
