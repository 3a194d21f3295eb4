#pragma once
// A sub-agent made of an agent of this process, working each task through the agent's plain run. The agent and
// its conversation live as long as the sub-agent, so every delegation continues where the previous one ended.
//
// Thread-safety: run may be called from any coroutine; delegations take turns on an asynchronous lock in the
// order in which they began to wait. A delegation abandoned by its caller (cancelled at a suspension point)
// releases the lock as it unwinds, so the next one is not blocked by it.

#include <memory>
#include <string>

#include "agent/agent.hpp"
#include "runtime/async_mutex.hpp"
#include "subagent/subagent.hpp"

namespace pelmox {

class LocalSubAgent : public SubAgent {
 public:
  explicit LocalSubAgent(std::shared_ptr<Agent> agent);

  // The plain run's answer (its stop, abort and iteration-limit texts included) or its error.
  awaitable<Result<std::string>> run(std::string task) override;

  // For inspection while no delegation runs (tests, diagnostics).
  const std::shared_ptr<Agent>& agent() const { return agent_; }
  const AsyncMutex& lock() const { return mutex_; }

 private:
  std::shared_ptr<Agent> agent_;
  AsyncMutex mutex_;
};

}  // namespace pelmox
