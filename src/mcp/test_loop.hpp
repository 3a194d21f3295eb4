#pragma once
// For tests: an event loop on two threads of its own, so that a test can call coroutines synchronously while the
// clients' strands keep running. Every client connected through it is shut down before the loop ends.

#include <functional>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "mcp/mcp_client.hpp"

namespace pelmox::test {

class Loop {
 public:
  Loop() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Loop() {
    for (auto& f : at_end_) f();
    for (auto& c : clients_) c->shutdown();
    guard_.reset();
    for (auto& t : threads_) t.join();
  }
  template <class T>
  T run(awaitable<T> work) {
    return asio::co_spawn(io_, std::move(work), asio::use_future).get();
  }
  Result<std::shared_ptr<McpClient>> connect(McpServerConfig config, McpLimits limits = {}, std::string name = "srv") {
    auto r = run(McpClient::connect(std::move(name), std::move(config), limits));
    if (r) clients_.push_back(*r);
    return r;
  }
  Result<ToolOutput> call(const std::shared_ptr<McpClient>& client, const std::string& tool, json args) {
    for (auto& t : client->tools()) {
      if (t->name() == "mcp__srv__" + tool) return run(t->execute(std::move(args)));
    }
    return Error("no tool " + tool);
  }
  // Runs `f` when the loop ends, before it stops (to shut down what a test connected by other means).
  void at_end(std::function<void()> f) { at_end_.push_back(std::move(f)); }
  Result<ToolOutput> execute(const ToolRegistry& registry, std::string name, json args) {
    return run(registry.execute(ToolCall{.id = "c", .function = {.name = std::move(name), .arguments = args.dump()}}));
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<McpClient>> clients_;
  std::vector<std::function<void()>> at_end_;
};

}  // namespace pelmox::test
