#include "agent/agent.hpp"

#include <iostream>

#include "agent/system_prompt.hpp"

namespace pelmox {

Agent::Agent(ModelClientPtr llm, std::shared_ptr<ToolRegistry> tools, AgentOptions options)
    : llm_(std::move(llm)),
      providers_(options.providers ? std::move(options.providers) : std::make_shared<ProviderRegistry>()),
      approvals_(options.approvals ? std::move(options.approvals) : std::make_shared<ApprovalRegistry>()),
      tools_(std::move(tools)),
      max_iterations_(options.max_iterations),
      system_prompt_(build_system_prompt(*tools_)),
      store_(std::move(options.task_file)),
      out_(&std::cout),
      err_(&std::cerr) {
  store_.set_system_prompt(system_prompt_);
  store_.load();
}

void Agent::set_budget(std::uint64_t tokens) {
  std::lock_guard lock(store_mu_);
  store_.set_budget(tokens);
}

bool Agent::clear_task(const std::string& id) {
  std::lock_guard lock(store_mu_);
  const std::string task = id.empty() ? store_.active_id() : id;
  if (task.empty() || !store_.clear(task)) return false;
  // Keyed by the task's own id: a record kept under "default" survives every clear.
  loop_detectors_.erase(task);
  return true;
}

bool Agent::set_provider(const std::string& id) {
  ModelClientPtr client = providers_->get(id);
  if (!client) return false;
  llm_ = std::move(client);
  providers_->set_active(id);
  return true;
}

void Agent::set_model(const std::string& name) {
  if (auto changed = llm_->with_model(name)) llm_ = std::move(changed);
}

std::vector<Message> Agent::history_copy(const std::string& task_id) {
  std::lock_guard lock(store_mu_);
  const Task* task = store_.find(task_id);
  return task ? task->context.messages() : std::vector<Message>{};
}

void Agent::push(const std::string& task_id, Message m) {
  std::lock_guard lock(store_mu_);
  if (Task* task = store_.find(task_id)) task->context.push(std::move(m));
}

void Agent::save() {
  std::lock_guard lock(store_mu_);
  store_.persist();
}

}  // namespace pelmox
