/*
 * Decodes each client text frame into one message type and dispatches it by overload to a handler
 * coroutine. Each handler awaits the agent host's operation, then answers through the connection's
 * Reply; when the host returns a changed task list, or a provider switch changes status, it also
 * publishes the new list or status on the event bus for every client. Provider, model and
 * knowledge-base choices are written back to the config file through run_blocking. A chat is
 * handed to a separately spawned run on an executor outside the connection's strand, so its
 * handler returns as soon as the run has started. Exceptions thrown while handling are logged and
 * the connection goes on.
 */
#include "server/ws_protocol.hpp"

#include <exception>
#include <utility>


#include "agent/autonomy.hpp"
#include "config/config_writeback.hpp"
#include "llm/providers.hpp"
#include "server/dir_list.hpp"
#include "server/skills.hpp"
#include "server/web_sink.hpp"
#include "utils/log.hpp"
#include "utils/redact.hpp"
#include "utils/text.hpp"
#include "utils/uuid.hpp"
#include "utils/time.hpp"
#include "utils/redact.hpp"

namespace pelmox {

namespace {

using json = nlohmann::json;
using Ctx = std::shared_ptr<const WsContext>;

// Byte limit passed to truncate_str for renamed tasks. The tests show an 83-byte name coming back
// cut at a character boundary with "..." appended.
constexpr std::size_t kMaxTaskName = 80;

spdlog::logger& log() { return logger("server"); }

// Direct replies and broadcasts are built from valid text, but a task history may hold a tool's raw bytes:
// those are written as U+FFFD rather than failing the reply.
std::string to_text(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

void send(const Reply& reply, const json& j) { reply(to_text(j)); }

json info(std::string message) { return json{{"type", "info"}, {"message", std::move(message)}}; }
json error_reply(std::string message) { return json{{"type", "error"}, {"message", std::move(message)}}; }

void publish(const WsContext& ctx, const json& j) {
  // Without a bus, nothing is broadcast, but handlers still send their direct replies.
  if (ctx.bus) ctx.bus->publish(to_text(j));
}

// Either value may be nullopt. set_provider passes only the provider; a chat passes whatever it
// named.
awaitable<void> persist_choice(const WsContext& ctx, std::optional<std::string> provider,
                               std::optional<std::string> model) {
  // The lambda owns copies of the path and choices, so the write does not depend on ctx or the
  // handler's frame. Its true result is discarded: awaiting it only orders the write before the
  // caller's next step.
  auto persist = run_blocking([path = ctx.config_path, provider = std::move(provider), model = std::move(model)] {
    persist_selection(path, provider, model);
    return true;
  });
  co_await std::move(persist);
}

// ---------------------------------------------------------------------------------------------------------------
// The chat run

awaitable<void> chat_run(Ctx ctx, AgentHost::ChatRun request) {
  // Without the entropy source there is no name for the run's log file: the run goes on, unlogged.
  auto session = new_uuid_v4();
  // Without a session id the sink below gets no session log and an empty id, so the run writes no
  // session file.
  if (!session) log().warn("session log off for this run: {}", session.error().message);
  EventSink sink = make_web_sink(ctx->bus, session ? ctx->session_log : nullptr, session ? *session : std::string());
  auto run = ctx->host->run_events(std::move(request), std::move(sink));
  Status status = co_await std::move(run);
  if (!status) log().error("agent loop error (Error event already emitted): {}", escape_control(status.error().message));
}

// The run belongs to the service, not to the connection: it goes on when the tab is closed.
void start_run(Ctx ctx, asio::any_io_executor ex, AgentHost::ChatRun request) {
  auto run = chat_run(std::move(ctx), std::move(request));
  // Nothing awaits the spawned run, so this completion handler is the only place its exceptions
  // surface. A run that ends normally reports nothing here.
  asio::co_spawn(std::move(ex), std::move(run), [](std::exception_ptr e) {
    if (!e) return;
    try {
      // Rethrowing recovers the exception's type, so that what() can be logged when it derives
      // from std::exception.
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      log().error("agent run failed: {}", x.what());
    } catch (...) {
      log().error("agent run failed");
    }
  });
}

// ---------------------------------------------------------------------------------------------------------------
// Handlers, one per message type

awaitable<void> handle(Ctx ctx, cm::Chat m, const Reply&) {
  // Skill expansion only changes what the agent receives. A new task is named from the raw
  // m.message; the tests show a task named "/summarize notes.txt" whose request carried the
  // expanded text.
  std::string text = expand_skill(m.message, ctx->skills);
  if (m.provider || m.model) {
    // The provider and model are persisted before the run starts, and before any task is created.
    auto persisting = persist_choice(*ctx, m.provider, m.model);
    co_await std::move(persisting);
  }
  std::string task_id;
  // An empty task_id string counts as absent and creates a new task named from the message.
  if (m.task_id && !m.task_id->empty()) {
    task_id = *m.task_id;
  } else {
    auto creating = ctx->host->create_task_for(m.message);
    AgentHost::TaskChange created = co_await std::move(creating);
    task_id = std::move(created.id);
    if (created.list) publish(*ctx, *created.list);
  }
  // The run uses the handler's own executor unless the context names a run executor.
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (ctx->run_executor) ex = *ctx->run_executor;
  // A handler runs on its connection's strand; the run must not share it (nor outlive it there).
  while (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) {
    asio::any_io_executor inner = strand->get_inner_executor();
    ex = std::move(inner);
  }
  // ctx is a shared_ptr copied into the run, so the context stays alive for as long as the run
  // lasts, whatever happens to the connection.
  start_run(ctx, std::move(ex),
            AgentHost::ChatRun{std::move(text), std::move(task_id), std::move(m.provider), std::move(m.model)});
}

awaitable<void> handle(Ctx ctx, cm::Stop, const Reply&) {
  // Takes no agent lock and sends no reply. The tests show the stop flag set while a run holds the
  // lock, then cleared by the next chat's run.
  ctx->host->request_stop();
  co_return;
}

awaitable<void> handle(Ctx ctx, cm::SetTovira m, const Reply& reply) {
  // The address is trimmed first; an address that is empty after trimming disables the knowledge
  // base and picks the matching info message below.
  std::string base(trim(m.base_api));
  // One client for the agent and the slot, as at start-up: the agent's first, between runs, so a run never sees
  // the knowledge base change half-way; then the slot's, for the tools and the browsing endpoints, once running
  // tool calls are done with the old one.
  ToviraClientPtr client = ctx->kb ? ctx->kb->make_client(base) : make_tovira_client(base, "");
  auto switching = ctx->host->set_knowledge_base(client);
  co_await std::move(switching);
  // The slot is replaced only after the agent has switched, and only when the context has a slot.
  if (ctx->kb) {
    auto replacing = ctx->kb->replace(std::move(client));
    co_await std::move(replacing);
  }
  // Persisted only after both switches have completed; base is captured by copy.
  auto persist = run_blocking([path = ctx->config_path, base] {
    persist_tovira(path, base);
    return true;
  });
  co_await std::move(persist);
  send(reply, info(base.empty() ? std::string("tovira 已禁用") : "tovira 已配置: " + base));
}

awaitable<void> handle(Ctx ctx, cm::ClearContext m, const Reply& reply) {
  // clear_context passes true and task_clear false. The tests show clear_context making a task
  // when none is left. It replies context_cleared whatever happened, even for an unknown id.
  auto clearing = ctx->host->clear_task(std::move(m.task_id), true);
  AgentHost::TaskChange cleared = co_await std::move(clearing);
  if (cleared.list) publish(*ctx, *cleared.list);
  send(reply, json{{"type", "context_cleared"}});
}

awaitable<void> handle(Ctx ctx, cm::TaskClear m, const Reply& reply) {
  auto clearing = ctx->host->clear_task(std::move(m.id), false);
  AgentHost::TaskChange cleared = co_await std::move(clearing);
  // No broadcast, even on success. The id in the reply comes from the host, so a task_clear
  // without an id replies with the active task's id.
  send(reply, cleared.list ? json{{"type", "task_cleared"}, {"id", cleared.id}} : error_reply("Task not found"));
}

awaitable<void> handle(Ctx ctx, cm::TaskCreate m, const Reply& reply) {
  auto creating = ctx->host->create_task(std::move(m.name), std::move(m.workspace));
  AgentHost::TaskChange created = co_await std::move(creating);
  if (created.list) publish(*ctx, *created.list);
  // The reply carries the host's id for the new task; the list was broadcast just above.
  send(reply, json{{"type", "task_created"}, {"id", created.id}});
}

awaitable<void> handle(Ctx ctx, cm::TaskSetWorkspace m, const Reply& reply) {
  auto setting = ctx->host->set_workspace(std::move(m.workspace));
  AgentHost::TaskChange changed = co_await std::move(setting);
  if (changed.list) publish(*ctx, *changed.list);
  // With no list back, the reply is an error saying there is no active task.
  send(reply, changed.list ? json{{"type", "task_workspace_updated"}} : error_reply("no active task"));
}

awaitable<void> handle(Ctx ctx, cm::TaskSwitch m, const Reply& reply) {
  auto switching = ctx->host->switch_task(m.id);
  AgentHost::TaskChange switched = co_await std::move(switching);
  if (switched.list) publish(*ctx, *switched.list);
  send(reply, switched.list ? json{{"type", "task_switched"}, {"id", m.id}}
                            : error_reply(fmt::format("Unknown task '{}'", m.id)));
}

awaitable<void> handle(Ctx ctx, cm::TaskDelete m, const Reply& reply) {
  auto deleting = ctx->host->delete_task(m.id);
  AgentHost::TaskChange deleted = co_await std::move(deleting);
  if (deleted.list) publish(*ctx, *deleted.list);
  send(reply, deleted.list ? json{{"type", "task_deleted"}, {"id", m.id}}
                           : error_reply(fmt::format("Cannot delete task '{}'", m.id)));
}

awaitable<void> handle(Ctx ctx, cm::TaskRename m, const Reply& reply) {
  // Trimmed before truncation. A blank name never reaches the host and gets the same error as an
  // unknown id.
  const std::string_view trimmed = trim(m.name);
  const std::string name = truncate_str(trimmed, kMaxTaskName);
  std::optional<json> list;
  if (!trimmed.empty()) {
    auto renaming = ctx->host->rename_task(m.id, name);
    AgentHost::TaskChange renamed = co_await std::move(renaming);
    list = std::move(renamed.list);
  }
  if (list) publish(*ctx, *list);
  send(reply, list ? json{{"type", "task_renamed"}, {"id", m.id}, {"name", name}}
                   : error_reply(fmt::format("Cannot rename task '{}'", m.id)));
}

awaitable<void> handle(Ctx ctx, cm::TaskList, const Reply& reply) {
  // Nothing is awaited, so this answers at once even while a run holds the agent lock; the host's
  // list is already the whole reply object.
  send(reply, ctx->host->task_list());
  co_return;
}

awaitable<void> handle(Ctx ctx, cm::ListDirs m, const Reply& reply) {
  // The directory listing runs through run_blocking, and its JSON result is sent unchanged.
  auto listing = run_blocking([path = std::move(m.path)] { return list_dirs(path); });
  json dirs = co_await std::move(listing);
  send(reply, dirs);
}

awaitable<void> handle(Ctx ctx, cm::Approve m, const Reply& reply) {
  // The id comes from the client and is escaped before logging.
  log().info("Approval response: id={} approved={}", escape_control(m.id), m.approved);
  ctx->host->answer_approval(m.id, m.approved);
  // The denial notice goes out whether or not any tool call was waiting on this id; the tests show
  // this for an id nobody registered.
  if (!m.approved) send(reply, info("Tool execution denied."));
  co_return;
}

awaitable<void> handle(Ctx ctx, cm::SetProvider m, const Reply& reply) {
  auto switching = ctx->host->set_provider(m.name);
  std::optional<std::string> display = co_await std::move(switching);
  // An unknown provider sends an error and stops there: nothing is persisted and nothing is
  // broadcast.
  if (!display) {
    send(reply, error_reply(fmt::format("未知的模型服务 '{}'", m.name)));
    co_return;
  }
  // Only the provider is written back; the model is left as configured.
  auto persisting = persist_choice(*ctx, m.name, std::nullopt);
  co_await std::move(persisting);
  send(reply, info("已切换到 " + *display));
  auto snapshotting = ctx->host->snapshot();
  AgentHost::Snapshot snapshot = co_await std::move(snapshotting);
  // The fresh status goes to every client, carrying the new provider's model (alt-model in the
  // tests).
  publish(*ctx, runtime_status(*ctx, snapshot));
}

awaitable<void> handle(Ctx ctx, cm::SetModel m, const Reply& reply) {
  auto switching = ctx->host->set_model(m.model);
  // Nothing is persisted, and the info message echoes the model exactly as sent.
  co_await std::move(switching);
  send(reply, info("Model → " + m.model));
}

awaitable<void> handle(Ctx ctx, cm::SetAutonomy m, const Reply& reply) {
  // The info message echoes the raw level. The tests show "YOLO" giving yolo, while " yolo", with
  // its leading space, gives supervised.
  auto switching = ctx->host->set_autonomy(parse_autonomy(m.level));
  co_await std::move(switching);
  send(reply, info("Autonomy → " + m.level));
}

awaitable<void> handle(Ctx ctx, cm::GetStatus, const Reply& reply) {
  auto snapshotting = ctx->host->snapshot();
  AgentHost::Snapshot snapshot = co_await std::move(snapshotting);
  send(reply, runtime_status(*ctx, snapshot));
}

}  // namespace

// -----------------------------------------------------------------------------------------------------------------

std::string WsContext::default_platform() {
#if defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

// Every tool is listed under tools. Those whose name starts with "mcp__" also appear under
// mcp_tools, and tool_count counts all of them.
json runtime_status(const WsContext& ctx, const AgentHost::Snapshot& s) {
  json providers = json::array();
  for (const auto& p : s.providers) providers.push_back(json{{"id", p.id}, {"name", p.name}});
  json tools = json::array();
  json mcp_tools = json::array();
  for (const auto& name : s.tools) {
    tools.push_back(name);
    if (name.starts_with("mcp__")) mcp_tools.push_back(name);
  }
  return json{{"type", "status"},
              {"active_provider", s.active_provider},
              {"active_task", s.active_task},
              {"autonomy", autonomy_name(s.autonomy)},
              {"mcp_tools", std::move(mcp_tools)},
              {"model", s.model},
              {"platform", ctx.platform},
              {"providers", std::move(providers)},
              {"task_count", s.task_count},
              {"tool_count", s.tools.size()},
              {"tools", std::move(tools)},
              {"tovira_base_api", ctx.kb ? ctx.kb->base_url() : std::string()}};
}

awaitable<void> handle_client_text(std::shared_ptr<const WsContext> ctx, std::string text, Reply reply) {
  auto decoded = decode_client_message(text);
  // An undecodable frame gets one error reply prefixed "Invalid message: ", and no handler runs.
  if (!decoded) {
    send(reply, error_reply("Invalid message: " + decoded.error().message));
    co_return;
  }
  try {
    // std::visit picks the handle overload for the decoded alternative. The handler gets its own
    // copy of ctx, but reply only by reference; that reference is valid because reply lives in
    // this frame until the co_await below finishes.
    auto handling = std::visit(
        [&](auto&& message) { return handle(ctx, std::forward<decltype(message)>(message), reply); },
        std::move(decoded.value()));
    // Awaiting inside the try means exceptions thrown anywhere in the handler reach the catch, not
    // only those thrown while building it.
    co_await std::move(handling);
  } catch (const std::exception& e) {
    // Only allocation, the file system or a cancelled wait can throw here; the connection goes on.
    log().error("handling a client message failed: {}", e.what());
  }
}

}  // namespace pelmox
