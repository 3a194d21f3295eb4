#pragma once
// The one owner of the agent. Every front end (the terminal, the web service, the WeChat Work channel) starts,
// stops and inspects runs, switches provider, model and autonomy, and works on tasks only through it.
//
// Lock rules. The agent lock, an asynchronous mutex, is held by a run for its whole duration and briefly by
// status, switching and context-clearing operations: runs execute one at a time and a switch never lands in the
// middle of one. Task operations (create, switch, rename, delete, workspace, list) take only the store lock, for
// one operation, so they are answered during a run. When both are needed the agent lock is taken first; the store
// lock is never held across a wait. request_stop and answer_approval take no lock at all.
//
// Persistence. An operation that reports a change (a task operation's reply, a run's end) completes only once
// that change is in the task file.
//
// Thread-safety: every member may be called from any thread or coroutine.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent.hpp"
#include "runtime/async_mutex.hpp"

namespace pelmox {

class AgentHost {
 public:
  explicit AgentHost(std::shared_ptr<Agent> agent);

  // ----- runs

  struct ChatRun {
    std::string text;                     // what the run asks, skills already expanded
    std::optional<std::string> task_id;   // none or empty: the active task, created when there is none
    std::optional<std::string> provider;  // applied before the run; an unknown id leaves the current one
    std::optional<std::string> model;
    // False where nobody can answer an approval (the WeChat Work channel): such calls are denied at once.
    bool approvals_answerable = true;
    // The web client clears a stop left pending before its run; the WeChat Work channel does not.
    bool clear_stop = true;
  };
  // The event run under the agent lock. Its closing events are emitted after what the run changed is on disk.
  awaitable<Status> run_events(ChatRun run, EventSink sink);
  // The same, then `after` with the run's result while the lock is still held: the WeChat Work channel sends its
  // reply there, so that replies leave in the order of their runs and the next run waits for the sending.
  awaitable<void> run_events_then(ChatRun run, EventSink sink, std::function<awaitable<void>(Status)> after);
  // The plain run under the agent lock (the terminal front ends).
  awaitable<Result<std::string>> run_plain(std::string text);

  // Asks the run in progress, if any, to stop at its next check.
  void request_stop() { agent_->request_stop(); }
  // Answers a waiting approval; an unknown id is ignored.
  void answer_approval(const std::string& id, bool approved);

  // ----- switching (briefly under the agent lock)

  // The provider's display name once it is the current one; none when no provider has that id.
  awaitable<std::optional<std::string>> set_provider(std::string id);
  awaitable<void> set_model(std::string name);
  awaitable<void> set_autonomy(Autonomy level);

  // The knowledge base the pre-search asks (none: no pre-search), between runs: a run never sees it change.
  awaitable<void> set_knowledge_base(ToviraClientPtr client);

  struct Snapshot {
    std::vector<ProviderInfo> providers;
    std::string active_provider;
    std::string model;
    Autonomy autonomy = Autonomy::supervised;
    std::vector<std::string> tools;  // every tool's name, in the order the model sees them
    std::string active_task;
    std::size_t task_count = 0;
  };
  // What the agent is set to now; waits for a run in progress to end.
  awaitable<Snapshot> snapshot();

  // Paths written by write_file during the latest event run (a run clears them when it starts). Read under the
  // list's own short lock: a run in progress does not hold it up.
  std::vector<std::string> files_written() const { return agent_->files_written(); }

  // ----- tasks

  // The `task_list` message: every task's summary, only the active one carrying its history.
  nlohmann::json task_list();

  struct TaskChange {
    std::string id;                       // the task concerned
    std::optional<nlohmann::json> list;   // the task list after the change; none when nothing changed
  };
  // A new task named from a chat message (under the agent lock, so it never lands inside a run's own creation).
  awaitable<TaskChange> create_task_for(std::string message);
  // A new task, named `name` ("新任务" when none), with `workspace`; it becomes the active one.
  awaitable<TaskChange> create_task(std::optional<std::string> name, std::optional<std::string> workspace);
  awaitable<TaskChange> switch_task(std::string id);
  awaitable<TaskChange> rename_task(std::string id, std::string name);
  awaitable<TaskChange> delete_task(std::string id);
  // The active task's workspace; no change when there is no active task.
  awaitable<TaskChange> set_workspace(std::optional<std::string> workspace);
  // Empties a conversation under the agent lock: `id` or, when none or empty, the active task, which
  // `create_when_none` creates first when there is none. `list` is set when a task was cleared.
  awaitable<TaskChange> clear_task(std::optional<std::string> id, bool create_when_none);

  // ----- the process's end

  // Writes whatever the store still has pending and returns when it is on disk. Callable from any thread.
  void flush() { agent_->store().flush(); }

  // The agent itself, for start-up's banner before anything runs and for tests; front ends use the members above.
  Agent& agent() { return *agent_; }
  // Tests hold it to stand in for a run in progress.
  AsyncMutex& agent_lock_for_tests() { return lock_; }

 private:
  awaitable<Status> locked_run(ChatRun run, EventSink sink);
  template <class Op>
  awaitable<TaskChange> change_tasks(Op op);

  std::shared_ptr<Agent> agent_;
  AsyncMutex lock_;
};

}  // namespace pelmox
