/*
 * Serialises all access to one shared Agent. Runs, switches and clear_task first await the
 * asynchronous agent lock, whose guard lives until the coroutine returns. Task operations skip
 * that lock and go through change_tasks, which runs the store edit on the blocking pool. When the
 * edit reports a change, change_tasks also awaits the store's written() before the reply goes out.
 * clear_task uses both paths: the agent lock, then a blocking job, then the same wait for the
 * write.
 */
#include "agent/agent_host.hpp"

#include "utils/log.hpp"

namespace pelmox {

namespace {

constexpr const char* kNewTask = "新任务";
constexpr const char* kUnnamedTask = "未命名任务";

// Callers reach this through store().with, so the summaries are read under the store lock.
nlohmann::json list_message(const TaskStore& store) {
  return nlohmann::json{{"type", "task_list"}, {"tasks", store.summaries()}};
}

}  // namespace

AgentHost::AgentHost(std::shared_ptr<Agent> agent) : agent_(std::move(agent)) {}

// The caller holds lock_. Settings are applied in order: stop flag, then provider, then model. A
// model name therefore applies to the client of the provider just chosen, and an unknown provider
// id is ignored.
awaitable<Status> AgentHost::locked_run(ChatRun run, EventSink sink) {
  Agent& agent = *agent_;
  if (run.clear_stop) agent.clear_stop();
  if (run.provider) (void)agent.set_provider(*run.provider);
  if (run.model) agent.set_model(*run.model);
  auto running = agent.run_events(std::move(run.task_id), std::move(run.text), std::move(sink),
                                  run.approvals_answerable);
  co_return co_await std::move(running);
}

awaitable<Status> AgentHost::run_events(ChatRun run, EventSink sink) {
  auto locking = lock_.lock();
  // The guard is held until this coroutine returns, so no other run or switch starts during this
  // run.
  AsyncMutex::Guard guard = co_await std::move(locking);
  auto running = locked_run(std::move(run), std::move(sink));
  co_return co_await std::move(running);
}

awaitable<void> AgentHost::run_events_then(ChatRun run, EventSink sink, std::function<awaitable<void>(Status)> after) {
  auto locking = lock_.lock();
  AsyncMutex::Guard guard = co_await std::move(locking);
  auto running = locked_run(std::move(run), std::move(sink));
  Status status = co_await std::move(running);
  // `after` runs before the guard is released, so the next queued run waits for it.
  auto finishing = after(std::move(status));
  co_await std::move(finishing);
}

awaitable<Result<std::string>> AgentHost::run_plain(std::string text) {
  auto locking = lock_.lock();
  AsyncMutex::Guard guard = co_await std::move(locking);
  auto running = agent_->run(std::move(text));
  Result<std::string> answer = co_await std::move(running);
  // The plain run's changes are awaited here, so the answer is returned only once they are
  // written.
  auto writing = agent_->store().written();
  co_await std::move(writing);
  co_return answer;
}

void AgentHost::answer_approval(const std::string& id, bool approved) {
  // No lock is taken, so a waiting run can be answered. A null registry makes this a no-op.
  if (const auto& approvals = agent_->approvals()) approvals->answer(id, approved);
}

awaitable<std::optional<std::string>> AgentHost::set_provider(std::string id) {
  auto locking = lock_.lock();
  AsyncMutex::Guard guard = co_await std::move(locking);
  // For an unknown id the agent is left unchanged and the caller gets none.
  if (!agent_->set_provider(id)) co_return std::nullopt;
  co_return agent_->providers()->display_name(id);
}

awaitable<void> AgentHost::set_model(std::string name) {
  auto locking = lock_.lock();
  AsyncMutex::Guard guard = co_await std::move(locking);
  agent_->set_model(name);
}

awaitable<void> AgentHost::set_autonomy(Autonomy level) {
  auto locking = lock_.lock();
  AsyncMutex::Guard guard = co_await std::move(locking);
  agent_->set_autonomy(level);
}

awaitable<void> AgentHost::set_knowledge_base(ToviraClientPtr client) {
  auto locking = lock_.lock();
  AsyncMutex::Guard guard = co_await std::move(locking);
  agent_->set_knowledge_base(std::move(client));
}

awaitable<AgentHost::Snapshot> AgentHost::snapshot() {
  auto locking = lock_.lock();
  AsyncMutex::Guard guard = co_await std::move(locking);
  Snapshot s;
  const Agent& agent = *agent_;
  if (const auto& registry = agent.providers()) {
    s.providers = registry->providers();
    s.active_provider = registry->active();
  }
  // With no client, the model is reported as an empty string.
  s.model = agent.llm() ? agent.llm()->model() : std::string();
  s.autonomy = agent.autonomy();
  if (const auto& tools = agent.tools()) {
    for (const auto& def : tools->definitions()) s.tools.push_back(def.function.name);
  }
  // Both task fields come from one store operation, so the id and the count agree.
  agent_->store().with([&](TaskStore& store) {
    s.active_task = store.active_id();
    s.task_count = store.order().size();
  });
  co_return s;
}

nlohmann::json AgentHost::task_list() {
  return agent_->store().with([](TaskStore& store) { return list_message(store); });
}

// One store operation on the blocking pool (creating a task may create its workspace directory), then a wait
// until its change is written, so that a reply never reports what a crash could still take back.
template <class Op>
awaitable<AgentHost::TaskChange> AgentHost::change_tasks(Op op) {
  // The job holds its own copy of agent_, keeping the agent alive while it runs. `op` fills in the
  // task id and returns whether anything changed.
  auto job = run_blocking([agent = agent_, op = std::move(op)]() mutable {
    return agent->store().with([&](TaskStore& store) {
      TaskChange change;
      // A failed op leaves `list` empty, and that empty list also skips the write wait below.
      if (op(store, change.id)) change.list = list_message(store);
      return change;
    });
  });
  TaskChange change = co_await std::move(job);
  if (change.list) {
    auto writing = agent_->store().written();
    co_await std::move(writing);
  }
  co_return change;
}

awaitable<AgentHost::TaskChange> AgentHost::create_task_for(std::string message) {
  auto locking = lock_.lock();
  AsyncMutex::Guard guard = co_await std::move(locking);
  // Unlike create_task, this takes the agent lock, and the title comes from title_from_message.
  auto creating = change_tasks([message = std::move(message)](TaskStore& store, std::string& id) {
    id = store.create_task(std::nullopt, title_from_message(message), std::nullopt);
    return true;
  });
  co_return co_await std::move(creating);
}

awaitable<AgentHost::TaskChange> AgentHost::create_task(std::optional<std::string> name,
                                                        std::optional<std::string> workspace) {
  // No agent lock is taken, so this is answered during a run. A missing name becomes kNewTask.
  return change_tasks([name = name.value_or(kNewTask), workspace = std::move(workspace)](TaskStore& store,
                                                                                          std::string& id) {
    id = store.create_task(std::nullopt, name, workspace);
    return true;
  });
}

awaitable<AgentHost::TaskChange> AgentHost::switch_task(std::string id) {
  return change_tasks([id = std::move(id)](TaskStore& store, std::string& out) {
    // The requested id is reported even when the switch fails, with `list` left empty.
    out = id;
    return store.switch_to(id);
  });
}

awaitable<AgentHost::TaskChange> AgentHost::rename_task(std::string id, std::string name) {
  return change_tasks([id = std::move(id), name = std::move(name)](TaskStore& store, std::string& out) {
    out = id;
    return store.rename(id, name);
  });
}

awaitable<AgentHost::TaskChange> AgentHost::delete_task(std::string id) {
  return change_tasks([id = std::move(id)](TaskStore& store, std::string& out) {
    out = id;
    return store.remove(id);
  });
}

awaitable<AgentHost::TaskChange> AgentHost::set_workspace(std::optional<std::string> workspace) {
  return change_tasks([workspace = std::move(workspace)](TaskStore& store, std::string& out) {
    // The active id is read before the change. With no active task, set_workspace reports no
    // change.
    out = store.active_id();
    return store.set_workspace(workspace);
  });
}

awaitable<AgentHost::TaskChange> AgentHost::clear_task(std::optional<std::string> id, bool create_when_none) {
  auto locking = lock_.lock();
  AsyncMutex::Guard guard = co_await std::move(locking);
  // Resolving the target and clearing it are separate store operations, because Agent::clear_task
  // takes the store lock itself. Nesting them would mean taking that lock inside its own callback.
  auto clearing = run_blocking([agent = agent_, id = std::move(id), create_when_none] {
    std::string target = id.value_or("");
    if (target.empty()) {
      target = agent->store().with([&](TaskStore& store) {
        return create_when_none ? store.ensure_active(kUnnamedTask) : store.active_id();
      });
    }
    TaskChange change;
    change.id = target;
    // The list is built in a further store operation, only when a task was actually cleared.
    if (!target.empty() && agent->clear_task(target)) change.list = agent->store().with(list_message);
    return change;
  });
  TaskChange change = co_await std::move(clearing);
  // As in change_tasks, the reply waits until the clear is written.
  if (change.list) {
    auto writing = agent_->store().written();
    co_await std::move(writing);
  }
  co_return change;
}

}  // namespace pelmox
