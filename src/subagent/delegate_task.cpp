/*
 * Hands a task chosen by the model to a named sub-agent and turns its outcome into tool output.
 * execute checks both string arguments, finds the sub-agent in the shared registry, awaits its run
 * and labels the answer or its error as text, so only bad arguments or an unknown name yield an
 * Error.
 */
#include "subagent/delegate_task.hpp"

#include <fmt/format.h>

#include <utility>

namespace pelmox {
namespace {

constexpr const char* kName = "delegate_task";
constexpr const char* kDescription =
    "Delegate a self-contained sub-task to a specialist sub-agent (e.g. 'researcher'). Use for parallelizable or "
    "scoped research work. Returns the sub-agent's result.";

}  // namespace

DelegateTaskTool::DelegateTaskTool(SubAgentRegistryPtr registry) : registry_(std::move(registry)) {}

std::string DelegateTaskTool::name() const {
  return kName;
}

ApiTool DelegateTaskTool::definition() const {
  // Both "agent" and "task" are listed as required; execute still checks each before any lookup.
  return make_definition(
      kName, kDescription,
      string_params_schema({{"agent", "Name of the sub-agent to delegate to (see available sub-agents)."},
                            {"task", "The sub-task description for the sub-agent."}},
                           {"agent", "task"}));
}

awaitable<Result<ToolOutput>> DelegateTaskTool::execute(json args) {
  auto agent_name = string_arg(args, "agent");
  if (!agent_name) co_return Error("delegate_task: missing 'agent'");
  auto task = string_arg(args, "task");
  if (!task) co_return Error("delegate_task: missing 'task'");

  // Held by this frame for the whole run, so the sub-agent outlives a delegation however it ends.
  SubAgentPtr subagent = registry_ ? registry_->get(*agent_name) : nullptr;
  // A missing registry and an unknown name end the same way.
  if (!subagent) co_return Error(fmt::format("No such sub-agent: '{}'", *agent_name));

  auto running = subagent->run(std::move(*task));
  Result<std::string> answer = co_await std::move(running);
  // A failed run is still a ToolOutput, e.g. "[sub-agent 'researcher' failed] <message>", not an
  // Error.
  if (!answer)
    co_return ToolOutput{fmt::format("[sub-agent '{}' failed] {}", *agent_name, answer.error().message), std::nullopt};
  co_return ToolOutput{fmt::format("[sub-agent '{}']\n{}", *agent_name, answer.value()), std::nullopt};
}

}  // namespace pelmox
