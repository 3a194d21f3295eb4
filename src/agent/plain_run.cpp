// The plain run: no streaming, no events, no approvals. It prints its progress for the terminal and returns
// the answer text; stop, abort and iteration-limit outcomes are answers too, not errors.

#include <fmt/format.h>

#include "agent/agent.hpp"
#include "memory/context_manager.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace pelmox {
namespace {

constexpr const char* kStopped = "Stopped by user.";
constexpr const char* kReasoningOnly = "模型只生成了思考链，未产出回答或工具调用。请重试或缩小任务范围。";

// Text of up to 150 bytes is shown whole; longer text is cut with utf8_prefix(text, 150), so a
// 400-byte result ends in "... (400 bytes)".
std::string result_preview(const std::string& text) {
  if (text.size() <= 150) return text;
  return fmt::format("{}... ({} bytes)", utf8_prefix(text, 150), text.size());
}

}  // namespace

awaitable<Result<std::string>> Agent::run(std::string user_text) {
  // A single with() call both picks the active task and pushes the user message, so the message
  // lands in the task whose id is returned.
  const std::string task_id = store_->with([&](TaskStore& s) {
    std::string id = s.ensure_active(user_text);
    if (Task* task = s.find(id)) task->context.push(UserMessage{user_text});
    return id;
  });
  // failures_ is reset at the start of each run.
  failures_ = 0;
  auto& log = logger("agent");
  // Whatever way the run ends, what it added to the conversation is kept.
  struct SaveOnExit {
    Agent* agent;
    // The destructor runs on every co_return below, including stop, abort and the iteration limit.
    ~SaveOnExit() { agent->save(); }
  } save_on_exit{this};

  for (std::uint64_t iteration = 1; iteration <= max_iterations_; ++iteration) {
    // Stop is checked before each model request, so a stop set during tool execution ends the run
    // at the next iteration.
    if (stop_flag_.load()) co_return std::string(kStopped);
    log.info("Agent loop iteration {}", iteration);

    // Arguments are built as named values first: g++ 12 mishandles temporaries inside a co_await expression.
    auto history = history_copy(task_id);
    auto definitions = tools_->definitions();
    auto request = llm_->chat(std::move(history), std::move(definitions));
    auto reply = co_await unless_stopped(std::move(request), stop_flag_);
    // An empty optional from unless_stopped is reported as the stopped answer, not as an error.
    if (!reply) co_return std::string(kStopped);
    if (!reply->ok()) co_return reply->error();
    AssistantResponse response = std::move(reply->value());

    if (response.reasoning_content && !response.reasoning_content->empty())
      *out_ << "[Reasoning] " << utf8_prefix(*response.reasoning_content, 200) << "...\n" << std::flush;

    const std::vector<ToolCall> calls = requested_calls(response);
    if (!calls.empty()) {
      // The assistant turn is recorded before any call runs, so each ToolMessage pushed below
      // follows the turn that requested it.
      record_turn(task_id, response, calls);
      for (std::size_t i = 0; i < calls.size(); ++i) {
        const ToolCall& call = calls[i];
        *out_ << "[Tool] " << call.function.name << " (" << truncate_str(call.function.arguments, 100) << ")\n"
              << std::flush;
        auto execution = execute_counted(call);
        Executed executed = co_await std::move(execution);
        if (!executed.result) {
          const std::string& error = executed.result.error().message;
          const std::string text = "Tool error: " + error;
          *out_ << "[Error] " << text << "\n" << std::flush;
          push(task_id, ToolMessage{call.id, text});
          if (executed.limit_reached) {
            const std::string abort = fmt::format("连续 {} 个工具执行失败，已中断。最后一个失败原因：{}",
                                                  kFailureLimit, truncate_str(error, 160));
            *err_ << "[Abort] " << abort << "\n" << std::flush;
            // i + 1 is the first index not executed, so a failure on the 2nd of 4 calls passes 2.
            mark_unrun(task_id, calls, i + 1);
            co_return "⛔ " + abort;
          }
          // A failure below the limit is already in the context as a tool message, so the next
          // call still runs.
          continue;
        }
        *out_ << "[Result] " << result_preview(executed.result->text) << "\n" << std::flush;
        push(task_id, ToolMessage{call.id, truncate_for_context(executed.result->text)});
      }
      // Goes back to the model with the tool results added, using up one more iteration.
      continue;
    }

    if (response.content && !is_blank(*response.content)) {
      std::string answer = unwrap_answer(*response.content);
      push(task_id, AssistantMessage{answer, std::nullopt, std::nullopt});
      co_return answer;
    }
    // Reached when the response has neither tool calls nor non-blank content.
    co_return std::string(kReasoningOnly);
  }
  // Every allowed iteration ended in tool calls without an answer.
  co_return iteration_limit_text();
}

}  // namespace pelmox
