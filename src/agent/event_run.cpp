// The event run: one request carried to an answer with the reply streamed fragment by fragment and every step
// reported to the caller's sink, bounded by the iteration count, the task time limit, consecutive tool failures
// and loop detection, with approvals for calls that can change the system.

#include <fmt/format.h>

#include <filesystem>

#include "agent/agent.hpp"
#include "agent/pre_search.hpp"
#include "memory/context_manager.hpp"
#include "memory/summarize.hpp"
#include "tools/builtin/builtins.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/redact.hpp"

namespace pelmox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The watcher rechecks the stop flag this often, so a stop during a streamed reply is seen within
// about 100 ms.
constexpr auto kStopPoll = 100ms;
// One streamed reply may run at most this long, or less when the task deadline comes first; the
// failure text in stream_reply quotes this figure.
constexpr auto kStreamLimit = 600s;
// Non-streamed calls are tried up to three times, with a pause of 800 ms times the attempt number
// between them: 800 ms, then 1600 ms.
constexpr std::uint64_t kModelAttempts = 3;
// The newest eight messages are kept out of any summary.
constexpr std::size_t kKeepRecent = 8;
// Tool arguments in events are cut to 200 characters, and the failure reason in an abort message
// to 160.
constexpr std::size_t kShownArgs = 200;
constexpr std::size_t kShownError = 160;
constexpr const char* kDenied = "Denied by user — approval required in supervised mode.";
constexpr const char* kReasoningOnly =
    "模型只生成了思考链，未产出回答或工具调用（可能因上下文过长或输出截断）。请重试或缩小任务范围。";

enum class Interrupt { stop, time_limit };

// Completes when the stop flag is seen set (checked at once, then every 100 ms) or the deadline passes.
awaitable<Interrupt> watch(const std::atomic<bool>& flag, std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    if (flag.load()) co_return Interrupt::stop;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return Interrupt::time_limit;
    timer.expires_at(std::min(now + kStopPoll, deadline));
    co_await timer.async_wait(use_awaitable);
  }
}

// Collects the fragments of one streamed reply. Text and reasoning are concatenated in arrival
// order, and call fragments are merged by their index.
struct StreamedReply {
  std::string text;
  std::string reasoning;
  std::map<std::uint64_t, ToolCall> calls;  // by index: a huge index must not allocate a huge list
  std::optional<Usage> usage;
  // Set by any non-empty fragment. A stream that ends without one counts as empty, and the caller
  // falls back to the non-streamed call.
  bool any_fragment = false;
};

// Reads the stream to its end, handing each fragment to the sink as it arrives.
awaitable<Status> read_stream(ModelClientPtr client, std::vector<Message> history, std::vector<ApiTool> tools,
                              const EventSink& sink, StreamedReply& out) {
  auto opening = client->chat_stream(std::move(history), std::move(tools));
  auto opened = co_await std::move(opening);
  // A failure to open the stream is returned as its error, which stream_reply reports as the
  // reason for falling back.
  if (!opened) co_return opened.error();
  StreamReceiver stream = std::move(opened.value());
  for (;;) {
    auto receiving = stream.next();
    std::optional<StreamChunk> chunk = co_await std::move(receiving);
    // An empty chunk marks the end of the stream.
    if (!chunk) break;
    if (chunk->content && !chunk->content->empty()) {
      out.any_fragment = true;
      out.text += *chunk->content;
      sink(ev::TextDelta{std::move(*chunk->content)});
    }
    if (chunk->reasoning && !chunk->reasoning->empty()) {
      out.any_fragment = true;
      out.reasoning += *chunk->reasoning;
      sink(ev::ReasoningDelta{std::move(*chunk->reasoning)});
    }
    if (chunk->tool_call) {
      out.any_fragment = true;
      ToolCallDelta& d = *chunk->tool_call;
      // The first fragment for an index creates the call with type "function". Later fragments
      // overwrite the id and name, and append argument text, so arguments split across chunks join
      // in their arrival order.
      auto [slot, added] = out.calls.try_emplace(d.index);
      if (added) slot->second.type = "function";
      if (d.id) slot->second.id = std::move(*d.id);
      if (d.name) slot->second.function.name = std::move(*d.name);
      if (d.arguments) slot->second.function.arguments += *d.arguments;
    }
    // When several chunks carry usage, the last one wins.
    if (chunk->usage) out.usage = chunk->usage;
  }
  // What arrived of a reply that broke off is no answer; the non-streamed call asks for the whole one.
  if (stream.broken()) co_return Error("the reply broke off before its end");
  co_return ok_status();
}

// Never throws: the race it runs in waits for a success, so an escaping exception would leave the run waiting on
// the watcher.
awaitable<Status> consume_stream(ModelClientPtr client, std::vector<Message> history, std::vector<ApiTool> tools,
                                 const EventSink& sink, StreamedReply& out) {
  try {
    auto reading = read_stream(std::move(client), std::move(history), std::move(tools), sink, out);
    co_return co_await std::move(reading);
  } catch (const std::exception& e) {
    co_return Error(e.what());
  }
}

// Turns an empty string into nullopt, so a reply with no text has no content at all instead of
// empty content.
std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// The test is purely lexical. For a directory /w, the path /w/a/b gives a/b (inside), /x gives
// ../x (outside), and /w itself gives "." (inside).
bool lies_inside(const fs::path& path, const fs::path& dir) {
  const fs::path rel = path.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

// Per-run state, passed by reference through iterate, stream_reply and run_batch.
struct Agent::EventRun {
  EventSink sink;
  std::string task;        // the task whose history the run extends
  std::string key;         // its loop detector
  // False when no client can answer; calls that need approval are then denied at once.
  bool approvals_answerable = true;
  bool streamed = false;   // the current reply came from the stream
  // The usage reported by the stream for the current reply; it is reset at the start of each
  // iteration.
  std::optional<Usage> usage;

  // An empty sink is allowed; events are then dropped.
  void emit(AgentEvent e) {
    if (sink) sink(std::move(e));
  }
};

// How the iterations ended: whether the run reports itself stopped, and its result.
struct Agent::RunEnd {
  // When set, run_events emits Stopped before the Files and Done events.
  bool stopped = false;
  Status status = ok_status();
};

// The order is: get or create the task, append and persist the user message, let pre-search add a
// system message, reset the failure count, iterate, then save and wait for the write before the
// closing events.
awaitable<Status> Agent::run_events(std::optional<std::string> task_id, std::string user_text, EventSink sink,
                                    bool approvals_answerable) {
  EventRun run{std::move(sink)};
  run.approvals_answerable = approvals_answerable;
  // An absent or empty id is passed on as an empty string, and its loop detector goes under the
  // key "default".
  const std::string requested = task_id.value_or("");
  run.key = requested.empty() ? "default" : requested;
  // Cleared here so the Files event lists only this run's writes.
  files_written_->clear();
  run.task = store_->with([&](TaskStore& s) {
    std::string id = s.get_or_create(requested, user_text);
    if (Task* task = s.find(id)) task->context.push(UserMessage{user_text});
    s.persist();
    return id;
  });
  auto searching = pre_search(knowledge_base_, user_text, [&run](AgentEvent e) { run.emit(std::move(e)); });
  if (auto block = co_await std::move(searching)) push(run.task, SystemMessage{std::move(*block)});
  // Reset per run, so failures left over from an earlier run do not count toward the abort limit.
  failures_ = 0;

  auto iterating = iterate(run);
  RunEnd end = co_await std::move(iterating);
  // The closing events tell every client the run is over: what it changed must be on disk by then.
  save();
  auto writing = store_->written();
  co_await std::move(writing);
  if (end.stopped) run.emit(ev::Stopped{});
  run.emit(ev::Files{files_written_->snapshot()});
  run.emit(ev::Done{});
  co_return end.status;
}

// Each iteration checks the time and the stop flag, keeps the context within budget and gets a
// reply, streamed if possible and otherwise non-streamed with retries. The reply then either runs
// a batch of tool calls and moves to the next iteration, or ends the run with an answer, or with
// an error when it holds only reasoning.
awaitable<Agent::RunEnd> Agent::iterate(EventRun& run) {
  auto& log = logger("agent");
  const auto started = std::chrono::steady_clock::now();
  // The time limit holds during a model call too: a provider that stops answering must not keep the run (and the
  // agent lock) for the client's own limits, which add up to hours over its retries.
  const auto deadline = started + task_timeout_;
  // Returns stopped with an ok status, so a timed-out run reports itself stopped, not failed.
  auto time_is_up = [&] {
    const std::string text =
        fmt::format("任务执行超过 {} 秒仍未完成，已自动中断。请缩小任务范围或分步提问。", task_timeout_.count());
    log.warn("task watchdog: {}", text);
    run.emit(ev::TaskAborted{text});
    return RunEnd{true};
  };
  for (std::uint64_t iteration = 1; iteration <= max_iterations_; ++iteration) {
    if (std::chrono::steady_clock::now() - started > task_timeout_) co_return time_is_up();
    if (stop_flag_.load()) co_return RunEnd{true};
    run.emit(ev::Thinking{iteration, std::nullopt});
    co_await maintain_context(run);

    auto history = history_copy(run.task);
    auto definitions = tools_->definitions();
    std::optional<AssistantResponse> reply;
    run.streamed = false;
    run.usage.reset();
    if (llm_->capabilities().streaming) {
      std::string failure;
      auto streaming = stream_reply(run, history, definitions, deadline, failure);
      reply = co_await std::move(streaming);
      // A stream ended by the deadline is not retried without streaming.
      if (!reply && std::chrono::steady_clock::now() >= deadline) co_return time_is_up();
      if (reply) {
        run.streamed = true;
      } else if (failure.empty()) {
        log.warn("Streaming returned empty, falling back to non-streaming");
      } else {
        log.warn("Streaming failed ({}), falling back to non-streaming", escape_control(failure));
      }
    } else {
      // A client without streaming goes straight to the non-streamed call; it logs the same text
      // as an empty stream.
      log.warn("Streaming returned empty, falling back to non-streaming");
    }

    for (std::uint64_t attempt = 1; !reply; ++attempt) {
      auto client = llm_;
      auto request = client->chat(history, definitions);
      auto unless_stop = unless_stopped(std::move(request), stop_flag_);
      // The remaining time bounds the call. An empty outer result means the deadline passed; an
      // empty inner result means a stop.
      auto in_time = co_await with_time_limit(std::move(unless_stop), deadline - std::chrono::steady_clock::now());
      if (!in_time) co_return time_is_up();
      auto& answered = *in_time;
      if (!answered) co_return RunEnd{true};
      if (answered->ok()) {
        reply = std::move(answered->value());
        break;
      }
      const std::string error = answered->error().message;
      log.warn("LLM non-streaming call failed ({}/{}): {}", attempt, kModelAttempts, escape_control(error));
      if (attempt >= kModelAttempts) {
        const std::string message = "LLM API error: " + error;
        run.emit(ev::Error{message});
        co_return RunEnd{false, Error(message)};
      }
      run.emit(ev::Retry{"llm", attempt, kModelAttempts, error});
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer pause(ex, 800ms * attempt);
      co_await pause.async_wait(use_awaitable);
    }

    AssistantResponse& response = *reply;
    const std::string reasoning = response.reasoning_content.value_or("");
    // Only the stream reports usage here; a non-streamed reply emits no usage event.
    if (run.streamed && run.usage) {
      run.emit(ev::Usage{run.usage->prompt_tokens, run.usage->completion_tokens, run.usage->total_tokens});
    }
    // For a non-streamed reply the reasoning is shown at once. For a streamed reply with calls it
    // is shown after the turn is recorded; a streamed reply without calls already showed its
    // reasoning as deltas.
    if (!run.streamed && !reasoning.empty()) run.emit(ev::Thinking{iteration, reasoning});

    // Judging by the tests, this also includes calls the model wrote as JSON in its text.
    const std::vector<ToolCall> calls = requested_calls(response);
    if (!calls.empty()) {
      // The assistant turn is stored before any tool runs, so every tool message follows the turn
      // that asked for it.
      record_turn(run.task, response, calls);
      if (run.streamed && !reasoning.empty()) run.emit(ev::Thinking{iteration, reasoning});
      auto batch = run_batch(run, calls);
      std::optional<RunEnd> end = co_await std::move(batch);
      // A returned end finishes the run; an empty one goes on to the next iteration with the tool
      // results in the history.
      if (end) co_return *end;
      continue;
    }

    if (response.content && !is_blank(*response.content)) {
      // For example, content {"answer": "wrapped"} becomes "wrapped". Only the text is stored; the
      // reasoning is left out.
      std::string answer = unwrap_answer(*response.content);
      run.emit(ev::Content{answer});
      push(run.task, AssistantMessage{std::move(answer), std::nullopt, std::nullopt});
      co_return RunEnd{};
    }

    // The reply had neither calls nor non-blank content.
    log.warn("LLM produced reasoning-only response: {}", kReasoningOnly);
    run.emit(ev::Error{kReasoningOnly});
    co_return RunEnd{false, Error(kReasoningOnly)};
  }

  // A stop set during the last iteration still counts as a stop. Otherwise the iteration limit is
  // reported as an Error event, but the status stays ok.
  if (stop_flag_.load()) co_return RunEnd{true};
  run.emit(ev::Error{iteration_limit_text()});
  co_return RunEnd{};
}

// Returns nullopt on a stop, on the stream limit, on an error, or when no fragment arrived.
// failure is filled in only for the first three, and the caller falls back to the non-streamed
// call in every case.
awaitable<std::optional<AssistantResponse>> Agent::stream_reply(EventRun& run, std::vector<Message> history,
                                                                std::vector<ApiTool> tools,
                                                                std::chrono::steady_clock::time_point deadline,
                                                                std::string& failure) {
  using namespace asio::experimental::awaitable_operators;
  StreamedReply got;
  // Both run to their end inside this frame (the loser is cancelled and awaited), so no fragment can reach the
  // sink after this returns.
  auto consuming = consume_stream(llm_, std::move(history), std::move(tools), run.sink, got);
  // The watcher ends at the nearer of 600 s from now and the task deadline.
  auto watching = watch(stop_flag_, std::min(std::chrono::steady_clock::now() + kStreamLimit, deadline));
  auto either = std::move(consuming) || std::move(watching);
  auto first = co_await std::move(either);
  if (first.index() == 1) {
    failure = std::get<1>(first) == Interrupt::stop ? "cancelled by user" : "LLM streaming timed out after 600s";
    co_return std::nullopt;
  }
  if (const Status& status = std::get<0>(first); !status) {
    failure = status.error().message;
    co_return std::nullopt;
  }
  if (!got.any_fragment) co_return std::nullopt;

  std::vector<ToolCall> calls;
  for (auto& [index, call] : got.calls) {
    // Calls that never received a name are dropped; the rest come in index order, since the map is
    // sorted.
    if (!call.function.name.empty()) calls.push_back(std::move(call));
  }
  run.usage = got.usage;
  AssistantResponse response{non_empty(std::move(got.text)), std::nullopt, non_empty(std::move(got.reasoning))};
  if (!calls.empty()) response.tool_calls = std::move(calls);
  co_return response;
}

// With a budget of 10000, the history is summarized only above 7000 estimated tokens, and the
// summary aims for 5500, keeping the newest eight messages. If the summary fails, the history is
// pruned instead.
awaitable<void> Agent::maintain_context(EventRun& run) {
  const std::uint64_t budget = store_->with([](TaskStore& s) { return s.budget(); });
  const std::uint64_t target = budget * 55 / 100;
  const std::uint64_t threshold = budget * 7 / 10;
  std::uint64_t before = 0;
  // The selection is made under the store lock, while the model call for the summary runs outside
  // it.
  std::optional<ContextManager::Selection> selection = store_->with([&](TaskStore& s) {
    std::optional<ContextManager::Selection> chosen;
    const Task* task = s.find(run.task);
    if (task == nullptr) return chosen;
    before = estimate(task->context.messages());
    if (before > threshold) chosen = task->context.select_for_summary(target, kKeepRecent);
    return chosen;
  });
  if (!selection) co_return;

  // The count is taken before the messages are moved into the summary call.
  const std::size_t count = selection->messages.size();
  auto summarizing = summarize(llm_, std::move(selection->messages));
  auto digest = co_await unless_stopped(std::move(summarizing), stop_flag_);
  // A stop during the summary: the model call that follows sees the flag and ends the run.
  if (!digest) co_return;
  if (digest->ok()) {
    run.emit(ev::Info{fmt::format("上下文较长（~{} tokens），已自动摘要 {} 条历史消息以保持语义。", before, count)});
    store_->with([&](TaskStore& s) {
      if (Task* task = s.find(run.task)) task->context.compact(digest->value(), target, kKeepRecent);
      s.persist();
    });
    co_return;
  }
  logger("agent").warn("Context summarization failed ({}), falling back to drop-prune", digest->error().message);
  store_->with([&](TaskStore& s) {
    if (Task* task = s.find(run.task)) {
      // The fallback sets the context's limit to the budget, then prunes it to fit.
      task->context.set_max_tokens(budget);
      task->context.prune();
    }
  });
}

// Runs the calls in order, and each call reached pushes exactly one tool message. A loop stop or
// the failure limit marks the rest as not run and returns an end; nullopt means the run goes on.
awaitable<std::optional<Agent::RunEnd>> Agent::run_batch(EventRun& run, const std::vector<ToolCall>& calls) {
  auto& log = logger("agent");
  // The detector is kept in a member map under the task id or "default", so its history carries
  // across runs on the same task.
  LoopDetector& detector = loop_detectors_[run.key];

  for (std::size_t i = 0; i < calls.size(); ++i) {
    const ToolCall& call = calls[i];
    const std::string& name = call.function.name;
    const std::string& arguments = call.function.arguments;

    // A plan event is shown in addition; the call still goes through the loop check and runs like
    // any other.
    if (name == "create_plan") {
      if (auto steps = decode_plan(arguments)) run.emit(ev::Plan{std::move(*steps)});
    }

    LoopCheck check = detector.check(name, arguments);
    // A warning skips only this call; the rest of the batch still runs.
    if (check.kind == LoopCheck::Kind::warn) {
      run.emit(ev::LoopWarning{check.message, LoopDetector::kWarnThreshold});
      run.emit(ev::ToolResult{name, fmt::format("[loop-warning] {} 本次调用被跳过，请换参数或换工具。", check.message),
                              false, std::nullopt});
      run.emit(ev::StepStatus{name, "error", "repeated call skipped (loop warning)"});
      push(run.task, ToolMessage{call.id, fmt::format("[loop-warning] {} 本次调用被跳过。请先分析已有工具结果，换一个不同的参数或改用其他工具，不要重复相同的调用。",
                                                      check.message)});
      continue;
    }
    // A loop stop ends the run. A streamed run reports itself aborted and stopped; a non-streamed
    // one emits an Error event and keeps an ok status.
    if (check.kind == LoopCheck::Kind::stop) {
      push(run.task, ToolMessage{call.id, "[loop-stop] " + check.message});
      mark_unrun(run.task, calls, i + 1);
      if (run.streamed) {
        const std::string text = "检测到循环错乱，任务已中断：" + check.message;
        log.warn("{}", escape_control(text));
        run.emit(ev::TaskAborted{text});
        co_return RunEnd{true};
      }
      run.emit(ev::Error{check.message});
      co_return RunEnd{};
    }

    ToolPtr tool = tools_->get(name);
    // Approval is asked only in supervised mode and only for a tool that is found and requires it.
    if (autonomy_ == Autonomy::supervised && tool && tool->requires_approval()) {
      bool approved = false;
      if (run.approvals_answerable) {
        // The entry is registered before the request is shown, so an answer that arrives right
        // after the event finds it.
        auto answer = approvals_->register_waiter(call.id);
        run.emit(ev::ApprovalRequest{call.id, name, truncate_str(arguments, kShownArgs), kApprovalReason});
        auto waiting = ApprovalRegistry::wait(std::move(answer));
        // Waits up to kApprovalWait; an answer that does not come in time counts as a denial.
        approved = co_await std::move(waiting);
      } else {
        // Nobody can answer: the request is still shown, and denied now rather than after the whole wait.
        run.emit(ev::ApprovalRequest{call.id, name, truncate_str(arguments, kShownArgs), kApprovalReason});
      }
      if (!approved) {
        run.emit(ev::ToolResult{name, kDenied, false, std::nullopt});
        run.emit(ev::StepStatus{name, "error", "denied by user"});
        push(run.task, ToolMessage{call.id, "[denied by user]"});
        continue;
      }
    }

    run.emit(ev::StepStatus{name, "running", std::nullopt});
    run.emit(ev::ToolCall{name, truncate_str(arguments, kShownArgs), std::nullopt});
    // Only the copy gets the adjusted path. The stored turn keeps the model's own arguments, and
    // the result goes under the original call id.
    ToolCall adjusted = call;
    adjusted.function.arguments = adjust_arguments(run.task, call);
    // According to the abort test, limit_reached turns true once three tool calls in a row have
    // failed.
    auto execution = execute_counted(adjusted);
    Executed executed = co_await std::move(execution);
    Result<ToolOutput>& result = executed.result;

    if (result) {
      if (name == "write_file") record_written(*result);
      // The history gets a shortened copy, while the client receives the full text and data.
      std::string kept = truncate_for_context(result->text);
      run.emit(ev::ToolResult{name, std::move(result->text), true, std::move(result->data)});
      run.emit(ev::StepStatus{name, "done", std::nullopt});
      push(run.task, ToolMessage{call.id, std::move(kept)});
      continue;
    }

    const std::string error = result.error().message;
    run.emit(ev::ToolResult{name, error, false, std::nullopt});
    run.emit(ev::StepStatus{name, "error", std::nullopt});
    push(run.task, ToolMessage{call.id, truncate_for_context(error)});
    if (executed.limit_reached) {
      const std::string text = fmt::format(
          "连续 {} 个工具执行失败，任务已中断（模型可能忽略了错误，继续执行没有意义）。最后一个失败原因：{}",
          kFailureLimit, truncate_str(error, kShownError));
      log.warn("{}", escape_control(text));
      mark_unrun(run.task, calls, i + 1);
      run.emit(ev::TaskAborted{text});
      co_return RunEnd{true};
    }
  }
  // The history is saved once per batch, after the last call.
  save();
  co_return std::nullopt;
}

// Only three tools are changed. A search without a path gets the task workspace, or "." when there
// is none. For write_file with workspace /w: a path starting with "~" is kept, notes/a.md becomes
// /w/notes/a.md, and an absolute /etc/x stays only if it resolves inside /w, otherwise it becomes
// /w/x.
std::string Agent::adjust_arguments(const std::string& task_id, const ToolCall& call) {
  const std::string& name = call.function.name;
  const std::string& original = call.function.arguments;
  if (name != "write_file" && name != "search_files" && name != "search_content") return original;
  std::string workspace;
  store_->with([&](TaskStore& s) {
    if (const Task* task = s.find(task_id); task && task->workspace) workspace = std::string(trim(*task->workspace));
  });
  // Parsing does not throw; unparsable or non-object arguments are passed on unchanged.
  json args = json::parse(original, nullptr, false);
  if (!args.is_object()) return original;

  if (name != "write_file") {
    auto path = string_arg(args, "path");
    if (path && !is_blank(*path)) return original;
    args["path"] = workspace.empty() ? std::string(".") : workspace;
    return args.dump();
  }

  auto given = string_arg(args, "path");
  if (workspace.empty() || !given || is_blank(*given)) return original;
  const std::string path(trim(*given));
  const fs::path ws(workspace);
  std::string placed;
  if (path == "~" || path.starts_with("~/") || path.starts_with("~\\")) {
    placed = path;
  } else if (fs::path(path).is_relative()) {
    placed = (ws / path).string();
  } else {
    std::error_code ec;
    // canonical fails for a file that does not exist yet and gives an empty path, so such an
    // absolute path counts as outside and is moved into the workspace.
    const fs::path real = fs::canonical(path, ec);
    fs::path ws_real = fs::canonical(ws, ec);
    // When the workspace itself cannot be resolved, its text is compared as given.
    if (ec) ws_real = ws;
    const bool inside = !real.empty() && lies_inside(real, ws_real);
    placed = inside ? path : (ws / fs::path(path).filename()).string();
  }
  // An unchanged path keeps the original argument text exactly as it was.
  if (placed == *given) return original;
  std::error_code ec;
  const fs::path parent = fs::path(placed).parent_path();
  // Missing parent directories are created, and errors are ignored, so a path placed under the
  // workspace can be written.
  if (!parent.empty()) fs::create_directories(parent, ec);
  args["path"] = placed;
  return args.dump();
}

// Takes the path from the tool's data and records its canonical form when it resolves, otherwise
// the path as reported.
void Agent::record_written(const ToolOutput& out) {
  if (!out.data || !out.data->is_object()) return;
  auto path = string_arg(*out.data, "path");
  if (!path) return;
  std::error_code ec;
  fs::path real = fs::canonical(*path, ec);
  const std::string resolved = ec ? *path : real.string();
  files_written_->add(resolved);
}

}  // namespace pelmox
