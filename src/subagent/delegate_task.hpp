#pragma once
// delegate_task: the main agent's only way to a sub-agent. The model names a sub-agent and a task; the sub-agent's
// answer comes back as the result text, and so does its failure — a sub-agent that could not answer is news for
// the model, not a broken tool, so it does not count towards the main agent's run of failed calls.
//
// The main registry's per-call time limit covers the whole delegation; when it passes, the delegation is abandoned
// at its next suspension point (see LocalSubAgent).
//
// Thread-safety: as every tool, shared and used concurrently; the registry has its own lock.

#include <string>

#include "subagent/subagent.hpp"
#include "tools/tool.hpp"

namespace pelmox {

class DelegateTaskTool : public Tool {
 public:
  explicit DelegateTaskTool(SubAgentRegistryPtr registry);

  std::string name() const override;
  ApiTool definition() const override;
  bool requires_approval() const override { return false; }
  // Errors: "delegate_task: missing 'agent'", "delegate_task: missing 'task'", "No such sub-agent: '{}'".
  awaitable<Result<ToolOutput>> execute(json args) override;

 private:
  SubAgentRegistryPtr registry_;
};

}  // namespace pelmox
