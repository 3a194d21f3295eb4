#include "server/ws_protocol.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "agent/autonomy.hpp"
#include "llm/providers.hpp"
#include "memory/task_store.hpp"
#include "utils/atomic_file.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace pelmox {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------------------------
// Decoding

// A top-level member as far as decoding needs it: scalars with their value, containers only by kind.
struct Member {
  enum Kind { null, boolean, string, number, array, object } kind = null;
  bool b = false;
  std::string s;
};

const char* kind_name(Member::Kind k) {
  switch (k) {
    case Member::null: return "null";
    case Member::boolean: return "a boolean";
    case Member::string: return "a string";
    case Member::number: return "a number";
    case Member::array: return "an array";
    case Member::object: return "an object";
  }
  return "a value";
}

// Keeps the members of the top-level object and skips everything nested below them, so an unknown member
// holding a huge structure builds nothing.
class TopLevelMembers : public nlohmann::json_sax<json> {
 public:
  std::map<std::string, Member> members;  // a repeated key keeps its last value
  bool top_is_object = false;
  std::optional<Member::Kind> top_kind;
  std::string error;

  bool null() override { return put(Member{Member::null}); }
  bool boolean(bool v) override { return put(Member{Member::boolean, v, {}}); }
  bool number_integer(number_integer_t) override { return put(Member{Member::number}); }
  bool number_unsigned(number_unsigned_t) override { return put(Member{Member::number}); }
  bool number_float(number_float_t, const string_t&) override { return put(Member{Member::number}); }
  bool string(string_t& v) override {
    if (depth_ == 1) return put(Member{Member::string, false, std::move(v)});
    return put(Member{Member::string});
  }
  bool binary(binary_t&) override { return put(Member{Member::array}); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_is_object = true;
    put(Member{Member::object});
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    put(Member{Member::array});
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at ..." reads better without the library's tag.
    if (auto close = what.find("] "); !what.empty() && what.front() == '[' && close != std::string::npos)
      what.erase(0, close + 2);
    error = std::move(what);
    return false;
  }

 private:
  bool put(Member m) {
    if (depth_ == 0) top_kind = m.kind;
    if (depth_ == 1) members[key_] = std::move(m);
    return true;
  }

  int depth_ = 0;
  std::string key_;
};

class Fields {
 public:
  explicit Fields(std::map<std::string, Member>& m) : m_(m) {}

  Result<std::string> required_string(const char* key) {
    auto it = m_.find(key);
    if (it == m_.end()) return Error(fmt::format("missing field `{}`", key));
    if (it->second.kind != Member::string)
      return Error(fmt::format("invalid type: {}, expected a string for `{}`", kind_name(it->second.kind), key));
    return std::move(it->second.s);
  }
  Result<std::optional<std::string>> optional_string(const char* key) {
    auto it = m_.find(key);
    if (it == m_.end() || it->second.kind == Member::null) return std::optional<std::string>();
    if (it->second.kind != Member::string)
      return Error(fmt::format("invalid type: {}, expected a string for `{}`", kind_name(it->second.kind), key));
    return std::optional<std::string>(std::move(it->second.s));
  }
  Result<bool> required_bool(const char* key) {
    auto it = m_.find(key);
    if (it == m_.end()) return Error(fmt::format("missing field `{}`", key));
    if (it->second.kind != Member::boolean)
      return Error(fmt::format("invalid type: {}, expected a boolean for `{}`", kind_name(it->second.kind), key));
    return it->second.b;
  }

 private:
  std::map<std::string, Member>& m_;
};

// Unwraps a field Result into `var`, or returns its error from the enclosing function.
#define PELMOX_FIELD(var, expr)          \
  auto var##_r = (expr);                 \
  if (!var##_r) return var##_r.error();  \
  auto var = std::move(var##_r.value())

Result<ClientMessage> decode_members(const std::string& type, Fields f) {
  if (type == "chat") {
    PELMOX_FIELD(message, f.required_string("message"));
    PELMOX_FIELD(provider, f.optional_string("provider"));
    PELMOX_FIELD(model, f.optional_string("model"));
    PELMOX_FIELD(task_id, f.optional_string("task_id"));
    return ClientMessage(cm::Chat{std::move(message), std::move(provider), std::move(model), std::move(task_id)});
  }
  if (type == "stop") return ClientMessage(cm::Stop{});
  if (type == "set_tovira") {
    PELMOX_FIELD(base_api, f.required_string("base_api"));
    return ClientMessage(cm::SetTovira{std::move(base_api)});
  }
  if (type == "clear_context") {
    PELMOX_FIELD(task_id, f.optional_string("task_id"));
    return ClientMessage(cm::ClearContext{std::move(task_id)});
  }
  if (type == "task_create") {
    PELMOX_FIELD(name, f.optional_string("name"));
    PELMOX_FIELD(workspace, f.optional_string("workspace"));
    return ClientMessage(cm::TaskCreate{std::move(name), std::move(workspace)});
  }
  if (type == "task_list") return ClientMessage(cm::TaskList{});
  if (type == "task_set_workspace") {
    PELMOX_FIELD(workspace, f.optional_string("workspace"));
    return ClientMessage(cm::TaskSetWorkspace{std::move(workspace)});
  }
  if (type == "list_dirs") {
    PELMOX_FIELD(path, f.optional_string("path"));
    return ClientMessage(cm::ListDirs{std::move(path)});
  }
  if (type == "task_switch") {
    PELMOX_FIELD(id, f.required_string("id"));
    return ClientMessage(cm::TaskSwitch{std::move(id)});
  }
  if (type == "task_delete") {
    PELMOX_FIELD(id, f.required_string("id"));
    return ClientMessage(cm::TaskDelete{std::move(id)});
  }
  if (type == "task_rename") {
    PELMOX_FIELD(id, f.required_string("id"));
    PELMOX_FIELD(name, f.required_string("name"));
    return ClientMessage(cm::TaskRename{std::move(id), std::move(name)});
  }
  if (type == "task_clear") {
    PELMOX_FIELD(id, f.optional_string("id"));
    return ClientMessage(cm::TaskClear{std::move(id)});
  }
  if (type == "approve") {
    PELMOX_FIELD(id, f.required_string("id"));
    PELMOX_FIELD(approved, f.required_bool("approved"));
    return ClientMessage(cm::Approve{std::move(id), approved});
  }
  if (type == "set_provider") {
    PELMOX_FIELD(name, f.required_string("name"));
    return ClientMessage(cm::SetProvider{std::move(name)});
  }
  if (type == "set_model") {
    PELMOX_FIELD(model, f.required_string("model"));
    return ClientMessage(cm::SetModel{std::move(model)});
  }
  if (type == "set_autonomy") {
    PELMOX_FIELD(level, f.required_string("level"));
    return ClientMessage(cm::SetAutonomy{std::move(level)});
  }
  if (type == "get_status") return ClientMessage(cm::GetStatus{});
  return Error(fmt::format(
      "unknown variant `{}`, expected one of `chat`, `stop`, `set_tovira`, `clear_context`, `task_create`, "
      "`task_list`, `task_set_workspace`, `list_dirs`, `task_switch`, `task_delete`, `task_rename`, `task_clear`, "
      "`approve`, `set_provider`, `set_model`, `set_autonomy`, `get_status`",
      truncate_str(type, 64)));
}

#undef PELMOX_FIELD

// ---------------------------------------------------------------------------------------------------------------
// Helpers of the handlers

constexpr std::size_t kMaxDirEntries = 500;
// A directory with millions of files must not keep a blocking worker for long: the scan stops here.
constexpr std::size_t kMaxDirScan = 100000;
constexpr std::size_t kMaxConfigBytes = 16u << 20;
constexpr std::size_t kMaxTaskName = 80;
// Decoder descriptions may quote the offending input; the reply quotes no more than this of it.
constexpr std::size_t kMaxErrorDescription = 300;

spdlog::logger& log() { return logger("server"); }

// Direct replies and broadcasts are built from valid text, but a task history may hold a tool's raw bytes:
// those are written as U+FFFD rather than failing the reply.
std::string to_text(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

void send(const Reply& reply, const json& j) { reply(to_text(j)); }

json info(std::string message) { return json{{"type", "info"}, {"message", std::move(message)}}; }
json error_reply(std::string message) { return json{{"type", "error"}, {"message", std::move(message)}}; }

std::string new_session_id() {
  try {
    boost::uuids::random_generator gen;
    return boost::uuids::to_string(gen());
  } catch (const std::exception&) {
    // The entropy source failed; a run still needs a name for its log file.
  }
  static std::atomic<std::uint64_t> fallback{0};
  return fmt::format("session-{}-{}", unix_now_secs(), ++fallback);
}

// Byte length of the UTF-8 character starting with `lead` (1 for a stray byte).
std::size_t char_len(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(what, from);
    if (at == std::string_view::npos) break;
    out.append(text, from, at - from);
    out.append(with);
    from = at + what.size();
  }
  out.append(text, from);
  return out;
}

std::optional<std::string> read_bounded(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buf[8192];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxConfigBytes) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return text;
}

void persist_tovira(const std::string& config_path, const std::string& base_api) {
  auto text = read_bounded(config_path);
  if (!text) return;
  auto edited = tovira_config_text(*text, base_api);
  if (!edited || *edited == *text) return;
  if (auto st = write_file_atomic(config_path, *edited); !st)
    log().warn("persist tovira config failed: {}", st.error().message);
}

// The task list as broadcast after a change. Called under the task-store lock.
json task_list_message(const TaskStore& store) { return json{{"type", "task_list"}, {"tasks", store.summaries()}}; }

void publish(const WsContext& ctx, const json& j) {
  if (ctx.bus) ctx.bus->publish(to_text(j));
}

// ---------------------------------------------------------------------------------------------------------------
// The chat run

awaitable<void> chat_run(std::shared_ptr<const WsContext> ctx, std::string session_id, std::string text,
                         std::string task_id, std::optional<std::string> provider,
                         std::optional<std::string> model) {
  auto locking = ctx->agent_lock->lock();
  AsyncMutex::Guard guard = co_await std::move(locking);
  Agent& agent = *ctx->agent;
  agent.clear_stop();
  // An unknown provider id leaves the current one: the run goes ahead with what is there.
  if (provider) (void)agent.set_provider(*provider);
  if (model) agent.set_model(*model);
  EventSink sink = make_web_sink(ctx->bus, ctx->session_log, std::move(session_id));
  auto run = agent.run_events(std::optional<std::string>(std::move(task_id)), std::move(text), std::move(sink));
  Status status = co_await std::move(run);
  if (!status) log().error("agent loop error (Error event already emitted): {}", status.error().message);
}

void start_run(const std::shared_ptr<const WsContext>& ctx, asio::any_io_executor ex, std::string text,
               std::string task_id, std::optional<std::string> provider, std::optional<std::string> model) {
  auto run = chat_run(ctx, new_session_id(), std::move(text), std::move(task_id), std::move(provider),
                      std::move(model));
  // The run belongs to the service, not to the connection: it goes on when the tab is closed.
  asio::co_spawn(std::move(ex), std::move(run), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      log().error("agent run failed: {}", x.what());
    } catch (...) {
      log().error("agent run failed");
    }
  });
}

// ---------------------------------------------------------------------------------------------------------------
// Handlers

using Ctx = std::shared_ptr<const WsContext>;

awaitable<void> on_chat(Ctx ctx, cm::Chat m, Reply reply) {
  std::string text = expand_skill(m.message, ctx->skills);
  if (m.provider || m.model) {
    auto persist = run_blocking([path = ctx->config_path, p = m.provider, mo = m.model] {
      persist_selection(path, p, mo);
      return true;
    });
    co_await std::move(persist);
  }
  std::string task_id;
  if (m.task_id && !m.task_id->empty()) {
    task_id = *m.task_id;
  } else {
    auto locking = ctx->agent_lock->lock();
    AsyncMutex::Guard guard = co_await std::move(locking);
    auto create = run_blocking([agent = ctx->agent, message = m.message] {
      return agent->store().with([&](TaskStore& store) {
        std::string id = store.create_task(std::nullopt, title_from_message(message), std::nullopt);
        return std::make_pair(std::move(id), task_list_message(store));
      });
    });
    auto [id, list] = co_await std::move(create);
    guard.release();
    task_id = std::move(id);
    publish(*ctx, list);
  }
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (ctx->run_executor) ex = *ctx->run_executor;
  // A handler runs on its connection's strand; the run must not share it (nor outlive it there).
  while (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) {
    asio::any_io_executor inner = strand->get_inner_executor();
    ex = std::move(inner);
  }
  start_run(ctx, std::move(ex), std::move(text), std::move(task_id), std::move(m.provider), std::move(m.model));
}

awaitable<void> on_set_tovira(Ctx ctx, cm::SetTovira m, Reply reply) {
  std::string base(trim(m.base_api));
  {
    // Under the agent lock, so a run never sees the knowledge base change half-way.
    auto locking = ctx->agent_lock->lock();
    AsyncMutex::Guard guard = co_await std::move(locking);
    ctx->agent->set_knowledge_base(ctx->kb ? ctx->kb->make_client(base) : make_tovira_client(base, ""));
  }
  if (ctx->kb) {
    // The tools and the browsing endpoints: a client of their own, put in once running tool calls are done.
    auto replacing = ctx->kb->replace(ctx->kb->make_client(base));
    co_await std::move(replacing);
  }
  auto persist = run_blocking([path = ctx->config_path, base] {
    persist_tovira(path, base);
    return true;
  });
  co_await std::move(persist);
  send(reply, info(base.empty() ? std::string("tovira 已禁用") : "tovira 已配置: " + base));
}

// Clears the conversation of `id`; with `create_when_none`, a missing active task is created first. Returns the
// id cleared ("" when none) and whether the task exists. The caller holds the agent lock.
awaitable<std::pair<std::string, bool>> clear_conversation(Ctx ctx, std::optional<std::string> id,
                                                          bool create_when_none) {
  auto clearing = run_blocking([agent = ctx->agent, id = std::move(id), create_when_none] {
    std::string target = id.value_or("");
    if (target.empty()) {
      target = agent->store().with([&](TaskStore& store) {
        return create_when_none ? store.ensure_active("未命名任务") : store.active_id();
      });
    }
    const bool existed = !target.empty() && agent->clear_task(target);
    return std::make_pair(std::move(target), existed);
  });
  co_return co_await std::move(clearing);
}

awaitable<void> on_clear_context(Ctx ctx, cm::ClearContext m, Reply reply) {
  auto locking = ctx->agent_lock->lock();
  AsyncMutex::Guard guard = co_await std::move(locking);
  auto clearing = clear_conversation(ctx, std::move(m.task_id), true);
  auto [id, existed] = co_await std::move(clearing);
  if (existed) {
    publish(*ctx, ctx->agent->store().with([](TaskStore& store) { return task_list_message(store); }));
  }
  guard.release();
  send(reply, json{{"type", "context_cleared"}});
}

awaitable<void> on_task_clear(Ctx ctx, cm::TaskClear m, Reply reply) {
  auto locking = ctx->agent_lock->lock();
  AsyncMutex::Guard guard = co_await std::move(locking);
  auto clearing = clear_conversation(ctx, std::move(m.id), false);
  auto [id, existed] = co_await std::move(clearing);
  guard.release();
  if (existed) {
    send(reply, json{{"type", "task_cleared"}, {"id", id}});
  } else {
    send(reply, error_reply("Task not found"));
  }
}

// One task-store operation on the blocking pool (it persists), with the task list to broadcast when it changed
// something. The agent lock is not taken: these are answered during a run.
template <class Op>
awaitable<std::optional<json>> store_op(Ctx ctx, Op op) {
  auto job = run_blocking([agent = ctx->agent, op = std::move(op)]() mutable -> std::optional<json> {
    return agent->store().with([&](TaskStore& store) -> std::optional<json> {
      if (!op(store)) return std::nullopt;
      return task_list_message(store);
    });
  });
  auto list = co_await std::move(job);
  if (list) publish(*ctx, *list);
  co_return list;
}

awaitable<void> on_task_create(Ctx ctx, cm::TaskCreate m, Reply reply) {
  std::string id;
  auto op = store_op(ctx, [&id, name = m.name.value_or("新任务"), ws = m.workspace](TaskStore& store) {
    id = store.create_task(std::nullopt, name, ws);
    return true;
  });
  co_await std::move(op);
  send(reply, json{{"type", "task_created"}, {"id", id}});
}

awaitable<void> on_task_set_workspace(Ctx ctx, cm::TaskSetWorkspace m, Reply reply) {
  auto op = store_op(ctx, [ws = m.workspace](TaskStore& store) { return store.set_workspace(ws); });
  auto list = co_await std::move(op);
  send(reply, list ? json{{"type", "task_workspace_updated"}} : error_reply("no active task"));
}

awaitable<void> on_task_switch(Ctx ctx, cm::TaskSwitch m, Reply reply) {
  auto op = store_op(ctx, [id = m.id](TaskStore& store) { return store.switch_to(id); });
  auto list = co_await std::move(op);
  send(reply, list ? json{{"type", "task_switched"}, {"id", m.id}}
                   : error_reply(fmt::format("Unknown task '{}'", m.id)));
}

awaitable<void> on_task_delete(Ctx ctx, cm::TaskDelete m, Reply reply) {
  auto op = store_op(ctx, [id = m.id](TaskStore& store) { return store.remove(id); });
  auto list = co_await std::move(op);
  send(reply, list ? json{{"type", "task_deleted"}, {"id", m.id}}
                   : error_reply(fmt::format("Cannot delete task '{}'", m.id)));
}

awaitable<void> on_task_rename(Ctx ctx, cm::TaskRename m, Reply reply) {
  const std::string_view trimmed = trim(m.name);
  std::optional<json> list;
  const std::string name = truncate_str(trimmed, kMaxTaskName);
  if (!trimmed.empty()) {
    auto op = store_op(ctx, [id = m.id, name](TaskStore& store) { return store.rename(id, name); });
    list = co_await std::move(op);
  }
  send(reply, list ? json{{"type", "task_renamed"}, {"id", m.id}, {"name", name}}
                   : error_reply(fmt::format("Cannot rename task '{}'", m.id)));
}

awaitable<void> on_task_list(Ctx ctx, Reply reply) {
  json list = ctx->agent->store().with([](TaskStore& store) { return task_list_message(store); });
  send(reply, list);
  co_return;
}

awaitable<void> on_list_dirs(Ctx ctx, cm::ListDirs m, Reply reply) {
  auto listing = run_blocking([path = std::move(m.path)] { return list_dirs(path); });
  json dirs = co_await std::move(listing);
  send(reply, dirs);
}

awaitable<void> on_approve(Ctx ctx, cm::Approve m, Reply reply) {
  log().info("Approval response: id={} approved={}", m.id, m.approved);
  if (const auto& approvals = ctx->agent->approvals()) approvals->answer(m.id, m.approved);
  if (!m.approved) send(reply, info("Tool execution denied."));
  co_return;
}

awaitable<void> on_set_provider(Ctx ctx, cm::SetProvider m, Reply reply) {
  std::optional<std::string> display;
  {
    auto locking = ctx->agent_lock->lock();
    AsyncMutex::Guard guard = co_await std::move(locking);
    if (ctx->agent->set_provider(m.name)) display = ctx->agent->providers()->display_name(m.name);
  }
  if (!display) {
    send(reply, error_reply(fmt::format("未知的模型服务 '{}'", m.name)));
    co_return;
  }
  auto persist = run_blocking([path = ctx->config_path, name = m.name] {
    persist_selection(path, name, std::nullopt);
    return true;
  });
  co_await std::move(persist);
  send(reply, info("已切换到 " + *display));
  json status;
  {
    auto locking = ctx->agent_lock->lock();
    AsyncMutex::Guard guard = co_await std::move(locking);
    status = runtime_status(*ctx);
  }
  publish(*ctx, status);
}

awaitable<void> on_set_model(Ctx ctx, cm::SetModel m, Reply reply) {
  {
    auto locking = ctx->agent_lock->lock();
    AsyncMutex::Guard guard = co_await std::move(locking);
    ctx->agent->set_model(m.model);
  }
  send(reply, info("Model → " + m.model));
}

awaitable<void> on_set_autonomy(Ctx ctx, cm::SetAutonomy m, Reply reply) {
  {
    auto locking = ctx->agent_lock->lock();
    AsyncMutex::Guard guard = co_await std::move(locking);
    ctx->agent->set_autonomy(parse_autonomy(m.level));
  }
  send(reply, info("Autonomy → " + m.level));
}

awaitable<void> on_get_status(Ctx ctx, Reply reply) {
  json status;
  {
    auto locking = ctx->agent_lock->lock();
    AsyncMutex::Guard guard = co_await std::move(locking);
    status = runtime_status(*ctx);
  }
  send(reply, status);
}

awaitable<void> dispatch(Ctx ctx, ClientMessage msg, Reply reply) {
  switch (msg.index()) {
    case 0: co_await on_chat(ctx, std::get<cm::Chat>(std::move(msg)), reply); break;
    case 1: ctx->agent->request_stop(); break;
    case 2: co_await on_set_tovira(ctx, std::get<cm::SetTovira>(std::move(msg)), reply); break;
    case 3: co_await on_clear_context(ctx, std::get<cm::ClearContext>(std::move(msg)), reply); break;
    case 4: co_await on_task_create(ctx, std::get<cm::TaskCreate>(std::move(msg)), reply); break;
    case 5: co_await on_task_list(ctx, reply); break;
    case 6: co_await on_task_set_workspace(ctx, std::get<cm::TaskSetWorkspace>(std::move(msg)), reply); break;
    case 7: co_await on_list_dirs(ctx, std::get<cm::ListDirs>(std::move(msg)), reply); break;
    case 8: co_await on_task_switch(ctx, std::get<cm::TaskSwitch>(std::move(msg)), reply); break;
    case 9: co_await on_task_delete(ctx, std::get<cm::TaskDelete>(std::move(msg)), reply); break;
    case 10: co_await on_task_rename(ctx, std::get<cm::TaskRename>(std::move(msg)), reply); break;
    case 11: co_await on_task_clear(ctx, std::get<cm::TaskClear>(std::move(msg)), reply); break;
    case 12: co_await on_approve(ctx, std::get<cm::Approve>(std::move(msg)), reply); break;
    case 13: co_await on_set_provider(ctx, std::get<cm::SetProvider>(std::move(msg)), reply); break;
    case 14: co_await on_set_model(ctx, std::get<cm::SetModel>(std::move(msg)), reply); break;
    case 15: co_await on_set_autonomy(ctx, std::get<cm::SetAutonomy>(std::move(msg)), reply); break;
    case 16: co_await on_get_status(ctx, reply); break;
  }
}

}  // namespace

// -----------------------------------------------------------------------------------------------------------------

Result<ClientMessage> decode_client_message(std::string_view text) {
  TopLevelMembers sax;
  bool parsed = false;
  try {
    parsed = json::sax_parse(text, &sax);
  } catch (const std::exception& e) {
    sax.error = e.what();
  }
  if (!parsed) return Error(truncate_str(sax.error.empty() ? "invalid JSON" : sax.error, kMaxErrorDescription));
  if (!sax.top_is_object)
    return Error(fmt::format("invalid type: {}, expected a JSON object", kind_name(sax.top_kind.value_or(Member::null))));
  Fields fields(sax.members);
  auto type = fields.required_string("type");
  if (!type) return type.error();
  return decode_members(*type, fields);
}

std::string expand_skill(const std::string& message, const std::vector<SkillDef>& skills) {
  const std::string_view t = trim(message);
  if (t.empty() || t.front() != '/') return message;
  const std::string_view rest = t.substr(1);
  std::size_t ws_begin = rest.size(), ws_end = rest.size();
  for (std::size_t i = 0; i < rest.size();) {
    const std::size_t len = std::min(char_len(static_cast<unsigned char>(rest[i])), rest.size() - i);
    if (is_blank(rest.substr(i, len))) {
      ws_begin = i;
      ws_end = i + len;
      break;
    }
    i += len;
  }
  const std::string_view name = trim(rest.substr(0, ws_begin));
  const std::string_view input = trim(rest.substr(ws_end));
  if (name.empty()) return message;
  for (const auto& skill : skills) {
    if (skill.name == name) return replace_all(skill.prompt, "{input}", input);
  }
  return message;
}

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

json runtime_status(const WsContext& ctx) {
  const Agent& agent = *ctx.agent;
  json providers = json::array();
  std::string active;
  if (const auto& registry = agent.providers()) {
    for (const auto& p : registry->providers()) providers.push_back(json{{"id", p.id}, {"name", p.name}});
    active = registry->active();
  }
  json tools = json::array();
  json mcp_tools = json::array();
  if (const auto& registry = agent.tools()) {
    for (const auto& def : registry->definitions()) {
      tools.push_back(def.function.name);
      if (def.function.name.starts_with("mcp__")) mcp_tools.push_back(def.function.name);
    }
  }
  std::string active_task;
  std::size_t task_count = 0;
  ctx.agent->store().with([&](TaskStore& store) {
    active_task = store.active_id();
    task_count = store.order().size();
  });
  const std::size_t tool_count = tools.size();
  return json{{"type", "status"},
              {"active_provider", active},
              {"active_task", active_task},
              {"autonomy", autonomy_name(agent.autonomy())},
              {"mcp_tools", std::move(mcp_tools)},
              {"model", agent.llm() ? agent.llm()->model() : std::string()},
              {"platform", ctx.platform},
              {"providers", std::move(providers)},
              {"task_count", task_count},
              {"tool_count", tool_count},
              {"tools", std::move(tools)},
              {"tovira_base_api", ctx.kb ? ctx.kb->base_url() : std::string()}};
}

json list_dirs(const std::optional<std::string>& path) {
  std::vector<std::string> dirs;
  std::error_code ec;
  if (!path || is_blank(*path)) {
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
      std::string root = std::string(1, letter) + ":\\";
      if (fs::is_directory(root, ec)) dirs.push_back(std::move(root));
    }
    return json{{"type", "dir_list"}, {"path", ""}, {"dirs", std::move(dirs)}};
  }
  fs::directory_iterator it(fs::path(std::string(trim(*path))), ec);
  std::size_t scanned = 0;
  for (; !ec && it != fs::directory_iterator() && dirs.size() < kMaxDirEntries && scanned < kMaxDirScan;
       it.increment(ec), ++scanned) {
    std::error_code entry_ec;
    if (it->is_directory(entry_ec)) dirs.push_back(lossy_utf8(it->path().filename().string()));
  }
  std::sort(dirs.begin(), dirs.end());
  return json{{"type", "dir_list"}, {"path", *path}, {"dirs", std::move(dirs)}};
}

std::optional<std::string> tovira_config_text(std::string_view text, std::string_view base_api) {
  if (auto edited = set_toml_key(text, "tovira", "base_api", base_api)) return edited;
  // No [tovira] header yet: add the section at the end. set_toml_key checks that the result is valid TOML
  // holding the value, so a file that defines the table in another form is left alone rather than broken.
  std::string appended(text);
  while (!appended.empty() && appended.back() == '\n') appended.pop_back();
  appended += "\n[tovira]\n";
  return set_toml_key(appended, "tovira", "base_api", base_api);
}

awaitable<void> handle_client_text(std::shared_ptr<const WsContext> ctx, std::string text, Reply reply) {
  auto decoded = decode_client_message(text);
  if (!decoded) {
    send(reply, error_reply("Invalid message: " + decoded.error().message));
    co_return;
  }
  try {
    auto handling = dispatch(std::move(ctx), std::move(decoded.value()), std::move(reply));
    co_await std::move(handling);
  } catch (const std::exception& e) {
    // Only allocation, the file system or a cancelled wait can throw here; the connection goes on.
    log().error("handling a client message failed: {}", e.what());
  }
}

}  // namespace pelmox
