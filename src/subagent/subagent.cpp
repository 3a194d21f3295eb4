/*
 * Implements the name-to-sub-agent map. Inserts take the exclusive lock, and lookups and counts
 * take the shared one.
 */
#include "subagent/subagent.hpp"

#include <mutex>
#include <utility>

namespace pelmox {

void SubAgentRegistry::register_agent(const std::string& name, SubAgentPtr subagent) {
  // Nulls never enter the map, so a found entry is never null.
  if (!subagent) return;
  std::unique_lock lock(mu_);
  agents_[name] = std::move(subagent);
}

SubAgentPtr SubAgentRegistry::get(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = agents_.find(name);
  return it == agents_.end() ? nullptr : it->second;
}

std::size_t SubAgentRegistry::len() const {
  std::shared_lock lock(mu_);
  return agents_.size();
}

}  // namespace pelmox
