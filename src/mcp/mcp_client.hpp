#pragma once
// The client of one MCP tool server spoken to over the child's standard input and output, one JSON-RPC 2.0
// message per line, and the tool objects through which the server's tools join the agent's registry.
//
// Wire: every message we send is compact JSON followed by "\n". Requests carry ids counting from 1 ("initialize"
// is 1, "tools/list" 2); each id is registered as pending before its request is queued, so a reply can never
// arrive for an id nobody waits for. One I/O task per client is the only writer of the child's input and the
// only reader of its output:
//   - a line is at most 16 MiB; a longer one ends the connection like the end of the output, with the WARN
//     "MCP server '{}' sent a line over 16 MiB; closing it". A line that is not valid UTF-8 also ends reading.
//     Each line is read as mcp_message.hpp describes: requests from the server are answered (a server may wait
//     for that answer forever), and never taken for the reply to one of ours.
//   - a reply is matched by its unsigned-integer id; one nobody waits for is dropped.
//   - when the output ends, the child is killed if still running and reaped, the queue is closed and every
//     pending call fails with "MCP call '{}' cancelled (transport closed)".
//
// Errors (exact texts): "MCP transport '{}' not supported yet (only 'stdio')", "MCP server '{}' has no command",
// "Failed to spawn MCP server '{}' ({}): {}", "MCP transport closed", "MCP call '{}' timed out",
// "MCP call '{}' cancelled (transport closed)", "MCP error on '{}': {}".
//
// Thread-safety: request, notify, the tool objects and shutdown may be used from any thread at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "llm/message.hpp"
#include "mcp/mcp_message.hpp"
#include "runtime/child_process.hpp"
#include "runtime/runtime.hpp"
#include "tools/registry.hpp"
#include "tools/tool.hpp"
#include "utils/result.hpp"

namespace pelmox {

struct McpLimits {
  std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};
  std::size_t max_line = 16u << 20;
  // How long shutdown waits after SIGTERM before SIGKILL.
  std::chrono::milliseconds stop_grace{std::chrono::seconds(2)};
};

class McpClient : public std::enable_shared_from_this<McpClient> {
 public:
  // Starts the server (command searched in PATH, `env` added to this process's environment, this process's
  // working directory) and performs the handshake: "initialize" with protocol version 2024-11-05,
  // "notifications/initialized", then "tools/list". A server that fails the handshake is killed.
  static awaitable<Result<std::shared_ptr<McpClient>>> connect(std::string name, McpServerConfig config,
                                                               McpLimits limits = {});

  ~McpClient();

  // Sends a request and waits at most the request time limit for its reply; returns its `result` (null when
  // absent). A caller that is cancelled leaves no pending entry behind.
  awaitable<Result<json>> request(std::string method, json params);
  // Queues a notification; fails only when the queue is closed.
  Status notify(std::string method, json params);

  const std::string& name() const { return name_; }
  // The tool list read during the handshake, in the server's order.
  const std::vector<McpToolDef>& tool_defs() const { return tools_; }
  // One tool object per entry of the list, named "mcp__{server}__{tool}" exactly (see register_mcp_tools for the
  // names the model is shown).
  std::vector<ToolPtr> tools();

  // Shutdown in two halves so that many servers end in the time of one: begin_shutdown closes the child's input
  // and sends SIGTERM to its process group; finish_shutdown waits for it until `kill_at`, then sends SIGKILL to
  // what is left. Synchronous, bounded, callable from any thread; later calls do nothing.
  void begin_shutdown();
  void finish_shutdown(std::chrono::steady_clock::time_point kill_at);
  // Both halves with this client's grace period.
  void shutdown();

  // True once the server's output has ended (every later call fails).
  bool closed() const;

  struct Pending;

 private:
  McpClient(std::string name, std::unique_ptr<ChildProcess> child, McpLimits limits, asio::any_io_executor ex);

  Status enqueue(std::string line);
  awaitable<void> io_task();
  awaitable<void> read_loop();
  awaitable<void> write_loop();
  void handle_line(std::string_view line);
  void fail_all_pending();

  std::string name_;
  std::unique_ptr<ChildProcess> child_;
  McpLimits limits_;
  asio::strand<asio::any_io_executor> strand_;
  std::vector<McpToolDef> tools_;

  std::atomic<std::uint64_t> next_id_{1};
  std::mutex pending_mu_;
  std::map<std::uint64_t, std::shared_ptr<Pending>> pending_;

  std::mutex queue_mu_;
  std::deque<std::string> queue_;
  bool queue_closed_ = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_stop_{false};
  std::atomic<bool> output_ended_{false};
};

// Registers every tool of `client` in `registry` under a name OpenAI-compatible providers accept (see
// tool_name.hpp): a name already taken gets the hash suffix; one still taken then is skipped with a WARN.
// Returns the names registered, in the server's order.
std::vector<std::string> register_mcp_tools(ToolRegistry& registry, const std::shared_ptr<McpClient>& client);

}  // namespace pelmox
