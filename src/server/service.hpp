#pragma once
// Service mode: assembling the web service's state around the agent that start-up built, the guard that will
// not expose an agent without a login on an address that is not loopback (judged on what the host resolves to,
// and exactly those addresses are then bound), the listener, the start-up banner (credentials hidden), the
// optional browser launch, and serving until the process ends (there is no orderly shutdown: ending the process
// ends everything).
//
// Thread-safety: run_service runs once, on the run time; the helpers are pure functions.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "server/app_state.hpp"
#include "utils/result.hpp"

namespace pelmox {

// host ":" port, as the banner shows it and the listener resolves it.
std::string bind_address(const ServerConfig& server);

// A login is required: enable_web_auth with a web_password or with named users.
bool login_gate_configured(const ServerConfig& server);

// This machine's loopback interface: 127.0.0.0/8 or ::1. An IPv4-mapped IPv6 address (::ffff:127.0.0.1) is not:
// what such a listener accepts is up to the system's dual-stack settings, not to us.
bool is_loopback_address(const asio::ip::address& address);

// None when the configuration may be served on `resolved`, the addresses the host resolved to (empty when it
// did not resolve); else the refusal text, which names the bind address. Without a login gate every resolved
// address must be a loopback one, and there must be at least one: the decision is made on the addresses that
// will be bound, never on how the host's text looks ("127.0.0.1.example" is a name like any other).
std::optional<std::string> bind_refusal(const ServerConfig& server, const std::vector<asio::ip::address>& resolved);

struct BannerFacts {
  std::string bind_address;
  std::string model;
  std::vector<std::string> providers;  // ids, in registration order
  std::size_t tool_count = 0;
  std::size_t subagent_count = 0;
  std::string api_base;  // shown with its credentials hidden
  std::string autonomy;  // the configured text, as written
  bool streaming = true;
  bool reasoning = false;
  bool web_auth = true;
  bool password_set = false;
  bool named_users = false;  // web_users configured
  std::size_t skill_count = 0;
  std::optional<std::string> knowledge_base;  // its address when one is configured
  bool has_api_key = false;                   // [llm] or some provider has a non-empty key
  bool wecom_enabled = false;
  bool wecom_complete = false;  // corp_id, secret, token and encoding_aes_key all given
  std::string wecom_corp_id;
  std::int64_t wecom_agent_id = 0;
};

// The facts from the final configuration and the agent (its current client, provider registry and tools).
BannerFacts banner_facts(const Config& config, const Agent& agent, std::size_t subagent_count);

// The banner, every line ending in a line break.
std::string service_banner(const BannerFacts& facts);

struct ServiceOptions {
  Config config;            // final (start-up has applied every override)
  std::string config_path;  // --config, else "config.toml"
  std::shared_ptr<AgentHost> host;
  std::size_t subagent_count = 0;
  EnvLookup env;                   // USER and USERNAME for login identities
  std::ostream* out = nullptr;     // where the banner goes; none: standard output
  std::filesystem::path session_dir = ".pelmox_sessions";
  std::filesystem::path web_dir = "web";  // client files newer than the build replace the embedded ones
  // The WebSocket protocol over the finished state; none: /ws is not served.
  std::function<WsHandler(const std::shared_ptr<AppState>&)> websocket;
  KbSlotPtr kb;  // the knowledge-base client slot; none: one made from [tovira]
};

// Starts the service and serves until the process ends. Returns only when it could not start: the bind guard's
// refusal or the listener's error (nothing is printed then).
awaitable<Status> run_service(ServiceOptions options);

// Shows `url` in the desktop browser ("open" on macOS, "xdg-open" elsewhere): a child process that is not waited
// for (a thread of its own reaps it); failures are ignored.
void open_browser(const std::string& url);

}  // namespace pelmox
