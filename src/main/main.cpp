// The pelmox executable: command line, logging, configuration, the shared services and the agent, then exactly
// one mode.

#include <csignal>
#include <iostream>

#include <boost/asio/signal_set.hpp>

#include "agent/agent_host.hpp"
#include "evolution/add_capability.hpp"
#include "llm/providers.hpp"
#include "main/cli.hpp"
#include "main/startup.hpp"
#include "main/terminal.hpp"
#include "plugins/plugins.hpp"
#include "runtime/runtime.hpp"
#include "server/service.hpp"
#include "server/ws_connection.hpp"
#include "subagent/researcher.hpp"
#include "tools/registry.hpp"
#include "tools/tovira/tovira_tools.hpp"
#include "utils/log.hpp"

namespace pelmox {
namespace {

// The shared services, assembled in their order: the built-in tools, the MCP servers of [mcp_servers] and the
// plugin manifests, add_capability, the researcher and delegate_task, the knowledge-base client slot and its
// tools, then the agent over its task file, inside the host every front end goes through. All tools are registered
// before the agent is built.
struct Services {
  std::shared_ptr<AgentHost> host;
  std::shared_ptr<Extensions> extensions;  // the tool servers this process started
  std::size_t subagent_count = 0;
  KbSlotPtr kb;
};

awaitable<Services> build_services(const Startup& s) {
  Services out;
  const Config& c = s.config;
  std::optional<std::vector<std::string>> allowed;
  if (!c.tools.allowed_workdirs.empty()) allowed = c.tools.allowed_workdirs;
  auto tools = ToolRegistry::with_builtins(c.tools.enable_shell, c.tools.enable_file_write, c.tools.tool_timeout,
                                           std::move(allowed));
  auto loading = load_extensions(*tools, c);
  out.extensions = co_await std::move(loading);
  tools->register_tool(make_add_capability(plugin_dir(c)));
  // The start-up client is the selected provider's ([llm].default_provider), else the [llm] model's.
  auto providers = build_providers(c.llm);
  out.subagent_count = register_researcher(*tools, providers.client, providers.registry, c.agent)->len();
  // The knowledge-base client when [tovira].base_api is not blank; its tools last, and only with enable_presearch.
  out.kb = std::make_shared<KbSlot>(c.tovira.api_key, make_tovira_client(c.tovira.base_api, c.tovira.api_key));
  if (out.kb->current() && c.tovira.enable_presearch) register_tovira_tools(*tools, out.kb);
  AgentOptions options{.max_iterations = c.agent.max_iterations,
                       .store = ConversationStore::open_file(".pelmox_tasks.json"),
                       .providers = std::move(providers.registry)};
  auto agent = std::make_shared<Agent>(std::move(providers.client), std::move(tools), std::move(options));
  agent->set_autonomy(parse_autonomy(c.agent.autonomy));
  if (c.agent.max_context_tokens) agent->set_budget(*c.agent.max_context_tokens);
  agent->set_keep_reasoning(c.agent.keep_reasoning_in_context);
  agent->set_task_timeout(s.task_time_limit);
  agent->set_knowledge_base(out.kb->current());
  out.host = std::make_shared<AgentHost>(std::move(agent));
  co_return out;
}

// The end of the process, once, at whichever exit comes first: what the task store has pending is written and
// the tool servers are ended. After SIGINT or SIGTERM the signal then ends the process with its usual status.
class Shutdown {
 public:
  explicit Shutdown(const Services& services) : host_(services.host), extensions_(services.extensions) {}
  ~Shutdown() {
    if (signals_) signals_->cancel();
    run(host_, extensions_);
  }
  Shutdown(const Shutdown&) = delete;
  Shutdown& operator=(const Shutdown&) = delete;

  void on_signals(asio::any_io_executor ex) {
    signals_ = std::make_unique<asio::signal_set>(ex, SIGINT, SIGTERM);
    signals_->async_wait([host = host_, extensions = extensions_](const boost::system::error_code& ec, int sig) {
      if (ec) return;
      run(host, extensions);
      std::signal(sig, SIG_DFL);
      std::raise(sig);
    });
  }

 private:
  static void run(const std::shared_ptr<AgentHost>& host, const std::shared_ptr<Extensions>& extensions) {
    if (host) host->flush();
    if (extensions) extensions->shutdown();
  }

  std::shared_ptr<AgentHost> host_;
  std::shared_ptr<Extensions> extensions_;
  std::unique_ptr<asio::signal_set> signals_;
};

awaitable<int> start(Cli cli, EnvLookup env) {
  auto settled = settle_startup(cli, env);
  if (!settled) {
    std::cerr << "Error: " << settled.error().message << "\n";
    co_return 1;
  }
  Startup startup = std::move(settled.value());
  auto building = build_services(startup);
  Services services = co_await std::move(building);
  Shutdown shutdown(services);
  shutdown.on_signals(co_await asio::this_coro::executor);
  AgentHost& host = *services.host;
  if (startup.mode == Mode::service) {
    ServiceOptions service{.config = startup.config,
                           .config_path = startup.config_path,
                           .host = services.host,
                           .subagent_count = services.subagent_count,
                           .env = env,
                           .websocket = [](const std::shared_ptr<AppState>& state) { return make_ws_handler(state); },
                           .kb = services.kb};
    auto serving = run_service(std::move(service));
    auto status = co_await std::move(serving);
    if (!status) {
      std::cerr << "Error: " << status.error().message << "\n";
      co_return 1;
    }
    co_return 0;
  }
  if (startup.mode == Mode::single_task) {
    std::string task = *cli.task;
    co_await run_single_task(host, std::move(task), std::cout, std::cerr);
    co_return 0;
  }
  auto status = co_await run_terminal(host, std::cin, std::cout, std::cerr);
  if (!status) {
    std::cerr << "Error: " << status.error().message << "\n";
    co_return 1;
  }
  co_return 0;
}

}  // namespace
}  // namespace pelmox

int main(int argc, char** argv) {
  // Log lines go to standard output; when that is a pipe whose reader went away, the write should fail, not
  // end the service with SIGPIPE. Sockets and child pipes report their own errors the same way.
  std::signal(SIGPIPE, SIG_IGN);
  auto parsed = pelmox::parse_cli(argc, argv);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  auto cli = std::get<pelmox::Cli>(std::move(parsed));
  auto env = pelmox::process_env();
  pelmox::init_logging(pelmox::log_settings(cli, env));
  pelmox::Runtime runtime;
  return runtime.block_on([&] { return pelmox::start(cli, env); });
}
