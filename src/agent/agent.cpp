/*
 * Builds the agent from its options and keeps every piece of conversation state behind the store.
 * Each read or change of a task goes through store_->with, which runs a callback on the TaskStore
 * and hands back what it returns. Options left empty get defaults: an empty provider registry, an
 * approval registry of the agent's own, and an in-memory store.
 */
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
      store_(options.store ? std::move(options.store) : ConversationStore::in_memory()),
      out_(&std::cout),
      err_(&std::cerr) {
  // This runs after every member is initialised. build_system_prompt dereferences tools_, which
  // the class declares before system_prompt_, so `tools` must not be null.
  store_->with([&](TaskStore& s) { s.set_system_prompt(system_prompt_); });
}

void Agent::set_budget(std::uint64_t tokens) {
  store_->with([&](TaskStore& s) { s.set_budget(tokens); });
}

bool Agent::clear_task(const std::string& id) {
  const std::string task = store_->with([&](TaskStore& s) {
    const std::string target = id.empty() ? s.active_id() : id;
    // The active id is read inside the same store operation as the clear. The callback returns an
    // empty string for a missing task, and that empty string is what stands for failure.
    return (!target.empty() && s.clear(target)) ? target : std::string();
  });
  if (task.empty()) return false;
  // Keyed by the task's own id: a record kept under "default" survives every clear.
  loop_detectors_.erase(task);
  return true;
}

bool Agent::set_provider(const std::string& id) {
  // An unknown id changes nothing: neither the client nor the registry's active provider.
  ModelClientPtr client = providers_->get(id);
  if (!client) return false;
  llm_ = std::move(client);
  providers_->set_active(id);
  return true;
}

void Agent::set_model(const std::string& name) {
  // A null result from with_model keeps the current client.
  if (auto changed = llm_->with_model(name)) llm_ = std::move(changed);
}

std::vector<Message> Agent::history_copy(const std::string& task_id) {
  return store_->with([&](TaskStore& s) {
    const Task* task = s.find(task_id);
    // An unknown task id gives an empty history, and push below drops the message for one.
    return task ? task->context.messages() : std::vector<Message>{};
  });
}

void Agent::push(const std::string& task_id, Message m) {
  store_->with([&](TaskStore& s) {
    if (Task* task = s.find(task_id)) task->context.push(std::move(m));
  });
}

void Agent::save() {
  store_->with([](TaskStore& s) { s.persist(); });
}

}  // namespace pelmox
