#pragma once
// Sub-agents: anything that turns a task text into an answer text, found by name. The delegation tool knows
// sub-agents only through this interface, so it does not depend on how one is built.
//
// Thread-safety: a SubAgent serves concurrent callers (each implementation queues them as it must). The registry
// is filled at start-up and read afterwards; its lock is held for one insert or lookup only, never across a run.

#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "runtime/runtime.hpp"
#include "utils/result.hpp"

namespace pelmox {

class SubAgent {
 public:
  virtual ~SubAgent() = default;
  // The sub-agent's answer to `task`, or the error that kept it from giving one.
  virtual awaitable<Result<std::string>> run(std::string task) = 0;
};

using SubAgentPtr = std::shared_ptr<SubAgent>;

class SubAgentRegistry {
 public:
  // Inserts `subagent` under `name`, replacing an entry of that name; a null one is
  // ignored. ("register" itself is a reserved word.)
  void register_agent(const std::string& name, SubAgentPtr subagent);
  // The sub-agent named exactly `name` (case-sensitive), or nullptr.
  SubAgentPtr get(const std::string& name) const;
  std::size_t len() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, SubAgentPtr> agents_;
};

using SubAgentRegistryPtr = std::shared_ptr<SubAgentRegistry>;

}  // namespace pelmox
