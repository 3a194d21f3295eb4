/*
 * Starts the web service. run_service builds the shared AppState and the router over it, then
 * resolves the configured host. It refuses a bind to a non-loopback address when auth is on but no
 * login is configured. Otherwise it binds, prints the banner and serves until the listener stops.
 * banner_facts gathers the banner's contents from the config and the running agent, and
 * service_banner only formats them, so the text can be built without an agent. open_browser starts
 * the platform's URL opener detached from the service's output.
 */
#include "server/service.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>

#include "server/http_server.hpp"
#include "server/routes.hpp"
#include "utils/log.hpp"
#include "utils/redact.hpp"
#include "utils/text.hpp"
#include "wechat_work/channel.hpp"

extern char** environ;

namespace pelmox {
namespace {

spdlog::logger& log() { return logger("server"); }

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

}  // namespace

std::string bind_address(const ServerConfig& server) { return server.host + ":" + std::to_string(server.port); }

bool login_gate_configured(const ServerConfig& server) {
  // A login gate needs auth enabled plus either a password or at least one named user.
  return server.enable_web_auth && (server.web_password.has_value() || !server.web_users.empty());
}

bool is_loopback_address(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  // For IPv6 only ::1 counts; an IPv4 address mapped into IPv6 is not treated as loopback here.
  return a.to_v6() == asio::ip::address_v6::loopback();
}

std::optional<std::string> bind_refusal(const ServerConfig& server, const std::vector<asio::ip::address>& resolved) {
  if (!server.enable_web_auth || login_gate_configured(server)) return std::nullopt;
  bool loopback = !resolved.empty();
  for (const auto& a : resolved) loopback = loopback && is_loopback_address(a);
  if (loopback) return std::nullopt;
  return "Refusing to bind Pelmox to `" + bind_address(server) +
         "` without [server].web_password.\nThis agent can execute shell commands and write files; exposing it on "
         "a\nnon-loopback address without authentication is unsafe.\nFix: set `web_password` in config.toml, bind "
         "to 127.0.0.1, or explicitly\nset `enable_web_auth = false` to opt out of the guard.";
}

BannerFacts banner_facts(const Config& config, const Agent& agent, std::size_t subagent_count) {
  BannerFacts f;
  f.bind_address = bind_address(config.server);
  if (const auto& llm = agent.llm()) {
    f.model = llm->model();
    f.api_base = llm->api_base();
    const ModelCapabilities caps = llm->capabilities();
    f.streaming = caps.streaming;
    f.reasoning = caps.reasoning;
  }
  if (const auto& registry = agent.providers())
    for (const auto& p : registry->providers()) f.providers.push_back(p.id);
  f.tool_count = agent.tools() ? agent.tools()->size() : 0;
  f.subagent_count = subagent_count;
  f.autonomy = config.agent.autonomy;
  f.web_auth = config.server.enable_web_auth;
  f.password_set = config.server.web_password.has_value();
  f.named_users = !config.server.web_users.empty();
  f.skill_count = config.skills.size();
  // The knowledge-base address shown comes from the agent's own client, not from the config.
  if (const auto& kb = agent.knowledge_base()) f.knowledge_base = kb->base_url();
  f.has_api_key = !config.llm.api_key.empty();
  // Any key, either the main one or a provider's, is enough to drop the no-key warning.
  for (const auto& [id, p] : config.llm.providers) f.has_api_key = f.has_api_key || !p.api_key.empty();
  const WeChatWorkConfig& w = config.wechat_work;
  f.wecom_enabled = w.enable;
  // Complete means corp id, secret, token and AES key are all set; the agent id is not required.
  f.wecom_complete = !w.corp_id.empty() && !w.secret.empty() && !w.token.empty() && !w.encoding_aes_key.empty();
  f.wecom_corp_id = w.corp_id;
  f.wecom_agent_id = w.agent_id;
  return f;
}

std::string service_banner(const BannerFacts& f) {
  std::ostringstream o;
  const char* rule = "  +----------------------------------------+\n";
  o << "\n" << rule << "  |    Pelmox v0.3.0 - Web UI Mode     |\n" << rule << "\n";
  o << "  Web UI:    http://" << f.bind_address << "\n";
  o << "  Model:     " << f.model << "\n";
  o << "  Providers: " << join(f.providers, ", ") << "\n";
  o << "  Tools:     " << f.tool_count << " (sub-agents: " << f.subagent_count << ")\n";
  // The API base goes through redact_url before printing, as does the knowledge-base address
  // below.
  o << "  API:       " << redact_url(f.api_base) << "\n";
  o << "  Autonomy:  " << f.autonomy << "\n";
  o << "  Streaming: " << (f.streaming ? "true" : "false") << "\n";
  // Disabled is shown first; with auth on, a set password takes precedence over named users in the
  // line shown.
  if (!f.web_auth) o << "  Web Auth:  DISABLED (open access, no login required)\n";
  else if (!f.password_set && f.named_users) o << "  Web Auth:  ENABLED (named users)\n";
  else if (!f.password_set) o << "  Web Auth:  ENABLED (no password set)\n";
  else o << "  Web Auth:  ENABLED (password = config.web_password)\n";
  o << "  Skills:    " << f.skill_count << " configured\n";
  o << "  Reasoning: " << (f.reasoning ? "true" : "false") << "\n";
  if (f.knowledge_base) o << "  tovira:    enabled (" << redact_url(*f.knowledge_base) << ")\n";
  else o << "  tovira:    disabled\n";
  if (!f.has_api_key) o << "  [!] No API key - chat will not work until configured\n";
  if (f.wecom_enabled && f.wecom_complete) {
    o << "  WeCom:     enabled (callback: /wechat/callback)\n";
    o << "             CorpID: " << f.wecom_corp_id << ", AgentID: " << f.wecom_agent_id << "\n";
  } else if (f.wecom_enabled) {
    o << "  WeCom:     enabled (INCOMPLETE - missing corp_id/secret)\n";
  }
  o << "\n  Press Ctrl+C to stop.\n\n";
  return o.str();
}

void open_browser(const std::string& url) {
#if defined(__APPLE__)
  std::string program = "open";
#else
  std::string program = "xdg-open";
#endif
  std::string arg = url;
  // argv points into these local strings, which stay alive until posix_spawnp returns.
  char* argv[] = {program.data(), arg.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The opener gets no terminal of ours: nothing it prints mixes into the service's output.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp looks the opener up on PATH and returns the error number itself, not -1 with
  // errno.
  const int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // A missing opener is logged at debug level only, and the service carries on.
  if (rc != 0) {
    log().debug("could not start {}: {}", program, std::strerror(rc));
    return;
  }
  // Some openers stay until the browser exits; a thread of its own reaps it without holding up anything else.
  std::thread([pid] {
    int status = 0;
    // waitpid is retried only when a signal interrupts it; any other error ends the thread.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

awaitable<Status> run_service(ServiceOptions options) {
  const ServerConfig& server = options.config.server;
  auto state = std::make_shared<AppState>();
  state->config_path = options.config_path;
  state->host = options.host;
  state->events = EventBus::create(EventBus::kCapacity);
  state->session_log = SessionLog::open(options.session_dir);
  state->auth = AuthState::from_config(server);
  state->skills = options.config.skills;
  state->allowed_origins = server.allowed_origins;
  state->env = options.env;
  const ToviraConfig& tovira = options.config.tovira;
  // A slot passed in the options is used instead of one built from the config's base address and
  // key.
  state->kb = options.kb ? options.kb
                         : std::make_shared<KbSlot>(tovira.api_key, make_tovira_client(tovira.base_api, tovira.api_key));
  // The WebSocket handler is made before build_router, which adds /ws only when a handler exists.
  if (options.websocket) state->ws_handler = options.websocket(state);
  state->wechat_work = start_wechat_channel(options.config.wechat_work, is_loopback_host);

  auto assets = std::make_shared<AssetSource>();
  assets->embedded = embedded_web_client();
  assets->override_dir = options.web_dir;
  auto router = build_router(state, assets);

  // The guard judges the addresses the host resolves to, and exactly those are bound: a name cannot pass as
  // loopback and then be resolved again to something else.
  auto ex = co_await asio::this_coro::executor;
  auto resolving = HttpServer::resolve(ex, server.host, server.port);
  auto resolved = co_await std::move(resolving);
  std::vector<asio::ip::address> addresses;
  if (resolved)
    for (const auto& ep : *resolved) addresses.push_back(ep.address());
  // The refusal is checked before the resolution error, so when the guard applies, a failed lookup
  // reports the refusal.
  if (auto refusal = bind_refusal(server, addresses)) co_return Error(*refusal);
  if (!resolved) co_return resolved.error();

  HttpServerOptions http_options;
  // Signed by WeChat Work itself, and often reached through a reverse proxy that forwards a public host name.
  http_options.host_check_exempt = {"/wechat/callback"};
  http_options.max_connections = server.max_connections;
  auto listener = HttpServer::create(ex, router, http_options);
  if (auto bound = listener->bind(*resolved); !bound) co_return bound.error();

  std::ostream& out = options.out ? *options.out : std::cout;
  // The banner is printed only after the bind has succeeded.
  out << service_banner(banner_facts(options.config, options.host->agent(), options.subagent_count)) << std::flush;
  log().info("listening on {}", bind_address(server));

  if (server.auto_open_browser) open_browser("http://" + bind_address(server));

  auto serving = listener->serve();
  co_await std::move(serving);
  // Once serving ends, the service reports success.
  co_return ok_status();
}

}  // namespace pelmox
