// The pelmox executable: command line, logging, configuration, the shared services and the agent, then exactly
// one mode.

#include <csignal>
#include <iostream>

#include "agent/agent.hpp"
#include "llm/providers.hpp"
#include "main/cli.hpp"
#include "main/startup.hpp"
#include "main/terminal.hpp"
#include "runtime/runtime.hpp"
#include "server/service.hpp"
#include "server/ws_connection.hpp"
#include "tools/registry.hpp"
#include "tools/tovira/tovira_tools.hpp"
#include "utils/log.hpp"

namespace pelmox {
namespace {

std::shared_ptr<Agent> build_agent(const Startup& s, const KbSlotPtr& kb) {
  const Config& c = s.config;
  std::optional<std::vector<std::string>> allowed;
  if (!c.tools.allowed_workdirs.empty()) allowed = c.tools.allowed_workdirs;
  auto tools = ToolRegistry::with_builtins(c.tools.enable_shell, c.tools.enable_file_write, c.tools.tool_timeout,
                                           std::move(allowed));
  // The start-up client is the selected provider's ([llm].default_provider), else the [llm] model's.
  auto providers = build_providers(c.llm);
  // The knowledge-base tools come last, and only with an address and enable_presearch.
  if (kb->current() && c.tovira.enable_presearch) register_tovira_tools(*tools, kb);
  AgentOptions options{.max_iterations = c.agent.max_iterations,
                       .store = ConversationStore::open_file(".pelmox_tasks.json"),
                       .providers = std::move(providers.registry)};
  auto agent = std::make_shared<Agent>(std::move(providers.client), std::move(tools), std::move(options));
  agent->set_autonomy(parse_autonomy(c.agent.autonomy));
  if (c.agent.max_context_tokens) agent->set_budget(*c.agent.max_context_tokens);
  agent->set_keep_reasoning(c.agent.keep_reasoning_in_context);
  agent->set_task_timeout(s.task_time_limit);
  agent->set_knowledge_base(kb->current());
  return agent;
}

awaitable<int> start(Cli cli, EnvLookup env) {
  auto settled = settle_startup(cli, env);
  if (!settled) {
    std::cerr << "Error: " << settled.error().message << "\n";
    co_return 1;
  }
  Startup startup = std::move(settled.value());
  const ToviraConfig& tovira = startup.config.tovira;
  auto kb = std::make_shared<KbSlot>(tovira.api_key, make_tovira_client(tovira.base_api, tovira.api_key));
  auto agent = build_agent(startup, kb);
  if (startup.mode == Mode::service) {
    ServiceOptions service{.config = startup.config,
                           .config_path = startup.config_path,
                           .agent = agent,
                           .env = env,
                           .websocket = [](const std::shared_ptr<AppState>& state) { return make_ws_handler(state); },
                           .kb = kb};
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
    co_await run_single_task(*agent, std::move(task), std::cout, std::cerr);
    co_return 0;
  }
  auto status = co_await run_terminal(*agent, std::cin, std::cout, std::cerr);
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
