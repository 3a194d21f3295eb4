#pragma once
// The "researcher": a read-only second agent that works a scoped question through to an answer, and the
// delegate_task tool that reaches it from the main agent.
//
// The researcher has only the five reading and planning tools, whatever the configuration allows the main agent
// (so it can neither change files, run commands nor delegate further), keeps the start-up model client for the
// life of the process (a provider or model switch of the main agent does not reach it), asks for no approvals
// (an approval registry of its own, never consulted), and keeps its conversation in memory, empty at start: the
// main agent's task file is never read or written by it.
//
// Thread-safety: called once at start-up, before the main agent is built.

#include <cstdint>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "llm/model_client.hpp"
#include "llm/providers.hpp"
#include "subagent/subagent.hpp"
#include "tools/registry.hpp"

namespace pelmox {

inline constexpr const char* kResearcherName = "researcher";
// Each call of one of the researcher's tools is limited to this many seconds.
inline constexpr std::uint64_t kResearcherToolTimeoutSecs = 60;

// Builds the researcher from `startup_client` and the shared `providers` with `[agent].max_iterations` (no other
// [agent] setting applies), registers it under "researcher" in a new sub-agent registry, and registers
// delegate_task over that registry in `main_tools`. Returns the registry (the service banner counts it).
SubAgentRegistryPtr register_researcher(ToolRegistry& main_tools, ModelClientPtr startup_client,
                                        ProviderRegistryPtr providers, const AgentConfig& agent_config);

}  // namespace pelmox
