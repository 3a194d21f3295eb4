#pragma once
// The engine that carries one user request to an answer: it appends the request to a task's history, asks the
// model, runs the tool calls it asks for, feeds the results back and repeats until a final answer or a limit.
//
// Two runs share the agent: the event run (web service, WeChat Work) streams the reply and reports every step as an
// AgentEvent with every safeguard — time limit, loop detection, approvals, compaction, task workspaces — and the
// plain run (terminal modes, sub-agents) prints its progress and returns the answer.
//
// Thread-safety: one run at a time per agent — callers hold it exclusively for a run and for every other call
// here; request_stop may be called from anywhere, and the approval registry answers from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "agent/approvals.hpp"
#include "agent/autonomy.hpp"
#include "agent/events.hpp"
#include "agent/generated_files.hpp"
#include "agent/loop_detector.hpp"
#include "llm/model_client.hpp"
#include "llm/providers.hpp"
#include "memory/conversation_store.hpp"
#include "tools/registry.hpp"
#include "tovira/tovira_client.hpp"

namespace pelmox {

struct AgentOptions {
  std::uint64_t max_iterations = 25;
  ConversationStorePtr store;                    // none: conversations in memory only
  ProviderRegistryPtr providers;                 // none: an empty registry
  std::shared_ptr<ApprovalRegistry> approvals;   // none: a registry of the agent's own
};

class Agent {
 public:
  // Builds the system prompt from `tools` and hands it to the store, which is already loaded.
  Agent(ModelClientPtr llm, std::shared_ptr<ToolRegistry> tools, AgentOptions options = {});

  void set_autonomy(Autonomy a) { autonomy_ = a; }
  Autonomy autonomy() const { return autonomy_; }
  void set_keep_reasoning(bool keep) { keep_reasoning_ = keep; }
  // The event run's time limit (start-up raises configured values below 30 seconds).
  void set_task_timeout(std::chrono::seconds limit) { task_timeout_ = limit; }
  std::chrono::seconds task_timeout() const { return task_timeout_; }
  // The context budget of every conversation, pruning each.
  void set_budget(std::uint64_t tokens);
  // Where the plain run prints its progress (standard output and error unless changed).
  void set_output(std::ostream& out, std::ostream& err) {
    out_ = &out;
    err_ = &err;
  }

  // The plain run: the answer text (stop, abort and limit texts included), or the model's error.
  awaitable<Result<std::string>> run(std::string user_text);

  // The event run for the task `task_id` (none or empty: the active task, created from `user_text` when there
  // is none). Every ending emits its closing events, "files" then "done", once what the run changed is written;
  // an error result (model failure, reasoning-only reply) has already been emitted as an "error" event. Never
  // clears the stop flag. Without `approvals_answerable`, a call that needs an approval is denied at once, as a
  // request nobody answers would be at its time limit.
  awaitable<Status> run_events(std::optional<std::string> task_id, std::string user_text, EventSink sink,
                               bool approvals_answerable = true);

  // A tool call that a run ends before executing gets this result.
  static constexpr const char* kNotExecuted = "[not executed] the run ended before this call.";
  // Consecutive failed tool calls that end a run.
  static constexpr std::uint64_t kFailureLimit = 3;

  void request_stop() { stop_flag_.store(true); }
  void clear_stop() { stop_flag_.store(false); }
  const std::atomic<bool>& stop_flag() const { return stop_flag_; }

  // Switching: a registered provider becomes the current client (false when `id` has none); a model name
  // replaces the current client by the same endpoint with that model, leaving the registry as it is.
  bool set_provider(const std::string& id);
  void set_model(const std::string& name);
  const ModelClientPtr& llm() const { return llm_; }
  const ProviderRegistryPtr& providers() const { return providers_; }
  const std::shared_ptr<ApprovalRegistry>& approvals() const { return approvals_; }
  const std::shared_ptr<ToolRegistry>& tools() const { return tools_; }
  // The knowledge base the event run's pre-search asks; none: no pre-search.
  void set_knowledge_base(ToviraClientPtr kb) { knowledge_base_ = std::move(kb); }
  const ToviraClientPtr& knowledge_base() const { return knowledge_base_; }

  // Paths written by write_file during the latest event run, resolved, without duplicates. The list itself may
  // be shared and read from anywhere (/api/files reads it without the agent lock).
  std::vector<std::string> files_written() const { return files_written_->snapshot(); }
  const std::shared_ptr<GeneratedFiles>& generated_files() const { return files_written_; }

  // Empties the task's conversation (the system prompt comes back) and forgets its repeated-call record; `id`
  // empty: the active task. False when there is no such task.
  bool clear_task(const std::string& id);

  const std::string& system_prompt() const { return system_prompt_; }
  // The conversations this agent works on.
  ConversationStore& store() { return *store_; }
  const ConversationStorePtr& store_ptr() const { return store_; }

 private:
  struct EventRun;
  struct RunEnd;
  struct Executed {
    Result<ToolOutput> result;
    bool limit_reached = false;  // this failure was the last one the run allows
  };

  // Shared by both runs.
  std::vector<ToolCall> requested_calls(const AssistantResponse& response) const;
  void record_turn(const std::string& task_id, const AssistantResponse& response, const std::vector<ToolCall>& calls);
  awaitable<Executed> execute_counted(const ToolCall& call);
  void mark_unrun(const std::string& task_id, const std::vector<ToolCall>& calls, std::size_t from);
  std::string iteration_limit_text() const;

  std::vector<Message> history_copy(const std::string& task_id);
  void push(const std::string& task_id, Message m);
  void save();

  awaitable<void> maintain_context(EventRun& run);
  // Ends at the earlier of the stream's own limit and `deadline`, the run's time limit.
  awaitable<std::optional<AssistantResponse>> stream_reply(EventRun& run, std::vector<Message> history,
                                                           std::vector<ApiTool> tools,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           std::string& failure);
  awaitable<RunEnd> iterate(EventRun& run);
  // None: the batch is done and the run goes on.
  awaitable<std::optional<RunEnd>> run_batch(EventRun& run, const std::vector<ToolCall>& calls);
  std::string adjust_arguments(const std::string& task_id, const ToolCall& call);
  void record_written(const ToolOutput& out);

  ModelClientPtr llm_;
  ProviderRegistryPtr providers_;
  std::shared_ptr<ApprovalRegistry> approvals_;
  std::shared_ptr<ToolRegistry> tools_;
  ToviraClientPtr knowledge_base_;
  std::uint64_t max_iterations_;
  std::string system_prompt_;

  ConversationStorePtr store_;

  std::atomic<bool> stop_flag_{false};
  Autonomy autonomy_ = Autonomy::supervised;
  bool keep_reasoning_ = false;
  std::chrono::seconds task_timeout_{600};
  std::uint64_t failures_ = 0;
  std::shared_ptr<GeneratedFiles> files_written_ = std::make_shared<GeneratedFiles>();
  std::map<std::string, LoopDetector> loop_detectors_;  // by task key, kept across runs

  std::ostream* out_;
  std::ostream* err_;
};

}  // namespace pelmox
