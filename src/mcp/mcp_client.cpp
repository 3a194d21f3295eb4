/*
 * Runs an MCP server as a child process and speaks line-delimited JSON-RPC over its standard input
 * and output. connect spawns the child, starts io_task on a strand, and then does the handshake:
 * initialize, the initialized notification, then tools/list. Outgoing lines go into a
 * mutex-guarded queue that write_loop drains, woken through the wake_ channel. read_loop splits
 * the output into lines, and handle_line routes each reply to its caller's one-shot Pending slot,
 * keyed by request id. When the output ends, the queue is closed, the child is reaped and every
 * waiting call fails. Shutdown comes in two phases, begin and finish, each run at most once.
 */
#include "mcp/mcp_client.hpp"

#include <algorithm>
#include <future>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include "mcp/tool_name.hpp"
#include "utils/log.hpp"
#include "utils/redact.hpp"
#include "utils/text.hpp"

namespace pelmox {

namespace {

spdlog::logger& log() { return logger("mcp"); }

constexpr const char* kProtocolVersion = "2024-11-05";

// A tool shown to the model under model_name_ that forwards each call to the server as tools/call,
// using the server's own name def_.name; its shared_ptr keeps the client alive for as long as the
// tool exists.
class McpTool final : public Tool {
 public:
  McpTool(std::string model_name, McpToolDef def, std::shared_ptr<McpClient> client)
      : model_name_(std::move(model_name)), def_(std::move(def)), client_(std::move(client)) {}

  std::string name() const override { return model_name_; }
  ApiTool definition() const override { return make_definition(model_name_, def_.description, def_.input_schema); }
  bool requires_approval() const override { return false; }

  awaitable<Result<ToolOutput>> execute(json args) override {
    auto call = client_->request("tools/call", json{{"name", def_.name}, {"arguments", std::move(args)}});
    auto result = co_await std::move(call);
    // Time-outs, a closed transport and error replies all come back as this call's error.
    if (!result) co_return result.error();
    co_return ToolOutput{.text = tool_call_text(*result)};
  }

 private:
  std::string model_name_;
  McpToolDef def_;
  std::shared_ptr<McpClient> client_;
};

}  // namespace

// A one-shot reply slot: the reader puts the reply, or eof when the output ended, exactly once.
struct McpClient::Pending {
  // Capacity 1 lets the single try_send, from the reader or from fail_all_pending, succeed even
  // when nobody is waiting yet.
  explicit Pending(asio::any_io_executor ex) : channel(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, json)> channel;
};

// wake_ holds at most one signal; extra try_sends while one is pending simply fail, which is
// harmless because the writer rechecks the whole queue after each wake.
McpClient::McpClient(std::string name, std::unique_ptr<ChildProcess> child, McpLimits limits,
                     asio::any_io_executor ex)
    : name_(std::move(name)),
      child_(std::move(child)),
      limits_(limits),
      strand_(asio::make_strand(ex)),
      wake_(ex, 1) {}

McpClient::~McpClient() = default;

awaitable<Result<std::shared_ptr<McpClient>>> McpClient::connect(std::string name, McpServerConfig config,
                                                                 McpLimits limits) {
  if (config.transport != "stdio") {
    co_return Error("MCP transport '" + config.transport + "' not supported yet (only 'stdio')");
  }
  if (config.command.empty()) co_return Error("MCP server '" + name + "' has no command");
  auto ex = co_await asio::this_coro::executor;
  ChildProcess::Options options;
  // The command is argv[0], followed by the configured arguments in order.
  options.argv.push_back(config.command);
  options.argv.insert(options.argv.end(), config.args.begin(), config.args.end());
  options.env = config.env;
  auto starting = ChildProcess::start(std::move(options), ex);
  auto child = co_await std::move(starting);
  if (!child) {
    co_return Error("Failed to spawn MCP server '" + name + "' (" + config.command + "): " + child.error().message);
  }
  log().debug("MCP server '{}' started as pid {}", escape_control(name), (*child)->pid());
  std::shared_ptr<McpClient> client(new McpClient(name, std::move(*child), limits, ex));
  // The I/O task has to start before the handshake, because replies reach request only through the
  // read loop.
  asio::co_spawn(client->strand_, client->io_task(), asio::detached);

  // A server that fails its handshake is of no use and must not linger.
  auto fail = [&](Error e) -> Result<std::shared_ptr<McpClient>> {
    // Setting stopping_ first makes the writer treat the failing write after the kill as expected,
    // without a warning; the read loop then sees the output end and does the cleanup.
    client->stopping_ = true;
    client->child_->kill();
    return e;
  };
  json init{{"protocolVersion", kProtocolVersion},
            {"capabilities", json::object()},
            {"clientInfo", {{"name", "pelmox"}, {"version", "0.3.0"}}}};
  auto initializing = client->request("initialize", std::move(init));
  auto initialized = co_await std::move(initializing);
  if (!initialized) co_return fail(initialized.error());
  // notify only queues the line, so it fails only when the queue is already closed.
  if (auto sent = client->notify("notifications/initialized", json::object()); !sent) co_return fail(sent.error());
  auto listing = client->request("tools/list", json::object());
  auto listed = co_await std::move(listing);
  if (!listed) co_return fail(listed.error());
  client->tools_ = read_tool_list(*listed);
  co_return client;
}

// Queues one wire line under the lock and wakes the writer after releasing it; once the queue is
// closed, every call fails.
Status McpClient::enqueue(std::string line) {
  {
    std::lock_guard lock(queue_mu_);
    if (queue_closed_) return Error("MCP transport closed");
    queue_.push_back(std::move(line));
  }
  wake_.try_send(boost::system::error_code{});
  return ok_status();
}

Status McpClient::notify(std::string method, json params) {
  json message{{"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}};
  return enqueue(mcp_wire(message));
}

awaitable<Result<json>> McpClient::request(std::string method, json params) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto self = shared_from_this();  // the client outlives every call in flight, and the entry's removal below
  // Ids come from an atomic counter, so concurrent requests on one client never share an id.
  const std::uint64_t id = next_id_.fetch_add(1);
  auto slot = std::make_shared<Pending>(ex);
  {
    std::lock_guard lock(pending_mu_);
    // The slot is registered before the message is queued, so a reply that arrives before the wait
    // begins still finds it.
    pending_.emplace(id, slot);
  }
  // Whatever ends this call (reply, time-out, the caller's cancellation), the entry goes with it.
  struct Unregister {
    McpClient* self;
    std::uint64_t id;
    ~Unregister() {
      std::lock_guard lock(self->pending_mu_);
      self->pending_.erase(id);
    }
  } unregister{this, id};
  json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  if (auto queued = enqueue(mcp_wire(message)); !queued) co_return queued.error();

  asio::steady_timer timer(ex, limits_.request_timeout);
  auto receive = slot->channel.async_receive(asio::as_tuple(use_awaitable));
  auto expire = timer.async_wait(asio::as_tuple(use_awaitable));
  // The first operation to finish wins and the other is cancelled: index 0 is the reply, index 1
  // the timer.
  auto race = std::move(receive) || std::move(expire);
  auto either = co_await std::move(race);
  if (either.index() == 1) co_return Error("MCP call '" + method + "' timed out");
  auto [ec, reply] = std::get<0>(std::move(either));
  // A non-zero code is the eof sent by fail_all_pending once the server's output has ended.
  if (ec) co_return Error("MCP call '" + method + "' cancelled (transport closed)");
  co_return reply_outcome(method, std::move(reply));
}

std::vector<ToolPtr> McpClient::tools() {
  std::vector<ToolPtr> out;
  for (const auto& def : tools_) {
    // These names are built directly, without the collision handling that register_mcp_tools
    // applies.
    out.push_back(std::make_shared<McpTool>("mcp__" + name_ + "__" + def.name, def, shared_from_this()));
  }
  return out;
}

// True only once io_task has finished its cleanup.
bool McpClient::closed() const { return output_ended_.load(); }

// ---- the I/O task ----

awaitable<void> McpClient::io_task() {
  // The self reference keeps the client alive until the cleanup below has run.
  auto self = shared_from_this();
  // The writer shares the strand with the reader, so their steps interleave but never run in
  // parallel.
  asio::co_spawn(strand_, write_loop(), asio::detached);
  try {
    co_await read_loop();
  } catch (const std::exception& e) {
    log().warn("MCP server '{}': reading failed: {}", escape_control(name_), e.what());
  }
  // The output has ended: no new message may be queued, the writer stops, the child is ended and reaped, and
  // only then every waiting call learns of it (in this order, so a call registered meanwhile fails on the
  // closed queue instead of waiting for a reply that cannot come).
  {
    std::lock_guard lock(queue_mu_);
    queue_closed_ = true;
    queue_.clear();
  }
  // With the queue closed and empty, this wake lets a waiting writer see the closure and return.
  wake_.try_send(boost::system::error_code{});
  boost::system::error_code ignored;
  // Closing the child's input gives it end of file; it is killed only if it has not already been
  // reaped.
  child_->input().close(ignored);
  if (!child_->group().reaped()) child_->kill();
  auto waiting = wait_for_exit(child_->group());
  auto status = co_await std::move(waiting);
  if (status) {
    log().debug("MCP server '{}' exited with status {}", escape_control(name_), *status);
  }
  output_ended_ = true;
  fail_all_pending();
}

// Takes at most one line per pass under the lock. An empty result means nothing was queued, so it
// waits for a wake and looks again; because wake_ buffers one signal, an enqueue that lands
// between the check and the wait is not lost.
awaitable<void> McpClient::write_loop() {
  auto self = shared_from_this();
  for (;;) {
    std::string line;
    {
      std::lock_guard lock(queue_mu_);
      if (!queue_.empty()) {
        line = std::move(queue_.front());
        queue_.pop_front();
      } else if (queue_closed_) {
        co_return;
      }
    }
    if (line.empty()) {
      auto [ec] = co_await wake_.async_receive(asio::as_tuple(use_awaitable));
      if (ec) co_return;
      continue;
    }
    auto [ec, n] = co_await asio::async_write(child_->input(), asio::buffer(line), asio::as_tuple(use_awaitable));
    if (ec) {
      // The server no longer reads its input, so it can answer nothing more: end it, and its output with it.
      // During shutdown the input was closed on purpose and the child is being stopped gently.
      if (!stopping_) {
        log().warn("MCP server '{}': writing to it failed: {}", escape_control(name_), ec.message());
        child_->kill();
      }
      // Closing the queue makes later enqueues fail at once; calls already waiting still end on
      // their reply, their time-out, or the failure of all pending calls at the end of output.
      std::lock_guard lock(queue_mu_);
      queue_closed_ = true;
      queue_.clear();
      co_return;
    }
  }
}

// Bytes from each read are appended to buf, and every complete line is handled in order. After
// that, the handled prefix is erased, and what remains is known to have no newline. Example: buf
// "abc" gives scanned 3. Reading "d\nx" finds the newline at 4 by searching from 3, which handles
// "abcd". It then erases five bytes, leaving "x" with scanned 1.
awaitable<void> McpClient::read_loop() {
  std::string buf;
  std::vector<char> chunk(64 * 1024);
  std::size_t scanned = 0;  // the first bytes of `buf` known to hold no "\n"
  for (;;) {
    auto [ec, n] = co_await child_->output().async_read_some(asio::buffer(chunk), asio::as_tuple(use_awaitable));
    if (n > 0) buf.append(chunk.data(), n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf.find('\n', std::max(start, scanned))) != std::string::npos; start = nl + 1) {
      // Each complete line is checked against limits_.max_line before parsing; one that is too
      // long or not UTF-8 ends reading, which closes the whole client.
      if (nl - start > limits_.max_line) {
        log().warn("MCP server '{}' sent a line over 16 MiB; closing it", escape_control(name_));
        co_return;
      }
      std::string_view line(buf.data() + start, nl - start);
      if (!is_valid_utf8(line)) {
        log().warn("MCP server '{}' sent a line that is not UTF-8; closing it", escape_control(name_));
        co_return;
      }
      handle_line(line);
    }
    buf.erase(0, start);
    scanned = buf.size();
    // The unfinished remainder is bounded too, so output without a newline cannot grow buf without
    // limit.
    if (buf.size() > limits_.max_line) {
      log().warn("MCP server '{}' sent a line over 16 MiB; closing it", escape_control(name_));
      co_return;
    }
    // The data from a final read is handled before stopping; a trailing partial line without a
    // newline is dropped.
    if (ec) co_return;  // end of output (or a failed read: the same for us)
  }
}

void McpClient::handle_line(std::string_view raw) {
  McpLine line = read_mcp_line(raw);
  // Only non-blank lines that are not JSON-RPC messages are logged.
  if (line.kind == McpLine::skip && !trim(raw).empty()) {
    log().debug("MCP server '{}' printed a line that is not a JSON-RPC message", escape_control(name_));
  }
  if (line.kind == McpLine::from_server) {
    // Messages the server sends on its own get whatever answer read_mcp_line prepared, queued like
    // any other line; failing to queue it is ignored because the queue is then closed.
    if (!line.answer.empty()) (void)enqueue(std::move(line.answer));
    return;
  }
  if (line.kind != McpLine::reply) return;
  std::shared_ptr<Pending> slot;
  {
    std::lock_guard lock(pending_mu_);
    auto it = pending_.find(line.id);
    // A reply whose id is not pending, such as one for a call that already timed out, is dropped.
    if (it == pending_.end()) return;
    slot = std::move(it->second);
    pending_.erase(it);
  }
  // Sending after the lock is released keeps pending_mu_ from being held while the waiting call is
  // woken.
  slot->channel.try_send(boost::system::error_code{}, std::move(line.message));
}

void McpClient::fail_all_pending() {
  std::map<std::uint64_t, std::shared_ptr<Pending>> orphans;
  {
    std::lock_guard lock(pending_mu_);
    // Swapping the map out under the lock lets the sends below run without it, while later lookups
    // find an empty map.
    orphans.swap(pending_);
  }
  // The eof code makes each waiting request report that the transport closed.
  for (auto& [id, slot] : orphans) slot->channel.try_send(asio::error::eof, json());
}

// ---- shutdown ----

void McpClient::begin_shutdown() {
  // exchange lets only the first caller go on, and it also marks the stop as deliberate for the
  // writer.
  if (stopping_.exchange(true)) return;
  // Closing the input belongs to the strand that writes it. When the run time no longer runs (or this thread is
  // that strand's), the close cannot happen in time; SIGTERM follows regardless.
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  asio::post(strand_, [self = shared_from_this(), closed] {
    boost::system::error_code ignored;
    self->child_->input().close(ignored);
    closed->set_value();
  });
  // Waits at most 200 ms for the close; on the strand's own thread the posted close cannot run
  // until this returns, so waiting there would only stall.
  if (!strand_.running_in_this_thread()) done.wait_for(std::chrono::milliseconds(200));
  child_->request_stop();
}

void McpClient::finish_shutdown(std::chrono::steady_clock::time_point kill_at) {
  if (finished_stop_.exchange(true)) return;
  child_->finish_stop(kill_at);
}

void McpClient::shutdown() {
  begin_shutdown();
  // The kill deadline is stop_grace from now.
  finish_shutdown(std::chrono::steady_clock::now() + limits_.stop_grace);
}

// ---- registration ----

std::vector<std::string> register_mcp_tools(ToolRegistry& registry, const std::shared_ptr<McpClient>& client) {
  // Each tool tries its base name, then the suffixed name; if both are taken it is skipped with a
  // warning. Only the names actually registered are returned.
  std::vector<std::string> names;
  for (const auto& def : client->tool_defs()) {
    std::string name = mcp_tool_name(client->name(), def.name);
    if (registry.get(name)) name = mcp_tool_name_suffixed(name, client->name(), def.name);
    if (registry.get(name)) {
      log().warn("MCP server '{}': tool '{}' skipped, its name '{}' is taken", escape_control(client->name()),
                 escape_control(def.name), name);
      continue;
    }
    registry.register_tool(std::make_shared<McpTool>(name, def, client));
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace pelmox
