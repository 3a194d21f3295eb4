#include "subagent/researcher.hpp"

#include <optional>
#include <utility>

#include "agent/agent.hpp"
#include "agent/approvals.hpp"
#include "subagent/delegate_task.hpp"
#include "subagent/local_subagent.hpp"

namespace pelmox {

SubAgentRegistryPtr register_researcher(ToolRegistry& main_tools, ModelClientPtr startup_client,
                                        ProviderRegistryPtr providers, const AgentConfig& agent_config) {
  auto tools = ToolRegistry::with_builtins(false, false, kResearcherToolTimeoutSecs, std::nullopt);
  // No store given: the researcher's conversations are held in memory only and start empty, so a delegation
  // never touches the tasks the main agent keeps.
  AgentOptions options{.max_iterations = agent_config.max_iterations,
                       .providers = std::move(providers),
                       .approvals = std::make_shared<ApprovalRegistry>()};
  auto agent = std::make_shared<Agent>(std::move(startup_client), std::move(tools), std::move(options));

  auto registry = std::make_shared<SubAgentRegistry>();
  registry->register_agent(kResearcherName, std::make_shared<LocalSubAgent>(std::move(agent)));
  main_tools.register_tool(std::make_shared<DelegateTaskTool>(registry));
  return registry;
}

}  // namespace pelmox
