/*
 * Decides which tool servers start and connects them. check_command applies the command rule to
 * manifest commands. read_manifest_text and read_manifest read a manifest and fall back to its
 * backup, and list_manifests finds a directory's manifests in file-name order. load_extensions
 * reads the manifests through run_blocking, appends them after the configuration's servers, and
 * connects every candidate concurrently through connect_all. It then logs and registers each
 * candidate in candidate order. Extensions owns the clients that connected and stops them all
 * together on shutdown.
 */
#include "plugins/plugins.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>

#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/redact.hpp"
#include "utils/text.hpp"

namespace pelmox {

namespace {

spdlog::logger& log() { return logger("plugins"); }

// Compared against the ASCII-lowercased command, so every entry must be lower case. Matching is on
// the whole name, so "bashful" passes.
constexpr std::array<std::string_view, 29> kDenylist = {
    "rm",     "rmdir",    "del",  "erase",  "format", "mkfs",       "dd",   "shutdown", "reboot", "halt",
    "poweroff", "chmod",  "chown", "mount", "umount", "reg",        "sc",   "netsh",    "taskkill", "kill",
    "pkill",  "systemctl", "bash", "sh",    "cmd",    "powershell", "pwsh", "wscript",  "cscript",
};

}  // namespace

std::optional<std::string> check_command(std::string_view command) {
  // Trimming first means "  uvx \t" passes, and error texts quote the trimmed form.
  const std::string cmd(trim(command));
  if (cmd.empty()) return std::string("command must not be empty");
  // Any slash or backslash marks a path, so "/usr/bin/npx", "C:\tools\x.exe" and "../x" are all
  // refused here. The later ".." rule therefore only catches names such as "x..y".
  if (cmd.find('/') != std::string::npos || cmd.find('\\') != std::string::npos) {
    return "command must be a bare executable name (resolved via PATH), got '" + cmd + "'";
  }
  if (cmd.find("..") != std::string::npos) return std::string("command must not contain '..'");
  // Trimmed, so any white space left (Unicode's included) separates words.
  const bool single = !contains_white_space(cmd);
  if (!single) return "command must be a single bare executable name without arguments, got '" + cmd + "'";
  // Lowering is ASCII-only, which is enough for "RM" and "Bash" to match the denylist.
  const std::string lower = ascii_lower(cmd);
  if (std::find(kDenylist.begin(), kDenylist.end(), lower) != kDenylist.end()) {
    return "command '" + cmd + "' is on the denylist and cannot be used as a capability";
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> plugin_dir(const Config& config) {
  if (!config.plugins.dir) return std::nullopt;
  return std::filesystem::path(expand_tilde(*config.plugins.dir));
}

std::filesystem::path backup_path(const std::filesystem::path& manifest) {
  std::filesystem::path out = manifest;
  out += ".bak";
  return out;
}

Result<std::string> read_manifest_text(const std::filesystem::path& path) {
  std::error_code ec;
  // A directory is refused up front with EISDIR. An error from is_directory itself is ignored and
  // left to the open below.
  if (std::filesystem::is_directory(path, ec)) return system_error_text(EISDIR);
  // errno is cleared so that a stale value is not reported. If the failed open sets none, ENOENT
  // is used instead.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return system_error_text(errno ? errno : ENOENT);
  std::string text;
  char buf[16384];
  // Reads in 16 KiB blocks. The gcount test keeps the final partial block, for which read()
  // reports failure at end of file. The size check after each block stops a large file at most one
  // block past 1 MiB.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxManifestBytes) return Error("the file is larger than 1 MiB");
  }
  // bad() separates a real read error from the normal end of file, which sets only eof and fail.
  if (in.bad()) return system_error_text(EIO);
  // Invalid UTF-8 is reported as a read failure, so it never reaches the parser.
  if (!is_valid_utf8(text)) return Error("stream did not contain valid UTF-8");
  return text;
}

std::optional<McpServerConfig> read_manifest(const std::filesystem::path& path, std::ostream& notices) {
  const std::string shown = path.string();
  auto text = read_manifest_text(path);
  if (!text) {
    notices << "[warn] cannot read plugin manifest '" << shown << "': " << text.error().message << "\n";
    return std::nullopt;
  }
  auto parsed = parse_mcp_server_config(*text);
  std::optional<McpServerConfig> config;
  if (parsed) {
    config = std::move(*parsed);
  } else {
    notices << "[warn] invalid plugin manifest '" << shown << "': " << parsed.error().message << "\n";
    // Only a manifest that was read but did not parse tries its backup; an unreadable manifest
    // does not. A backup that fails to read or parse adds no notice of its own.
    auto backup_text = read_manifest_text(backup_path(path));
    if (!backup_text) return std::nullopt;
    auto backup = parse_mcp_server_config(*backup_text);
    if (!backup) return std::nullopt;
    notices << "[info] rolled back '" << shown << "' from backup\n";
    config = std::move(*backup);
  }
  // The rule applies to whichever text was used, the backup included, so a rolled-back backup can
  // still be rejected.
  if (auto unsafe = check_command(config->command)) {
    notices << "[warn] rejecting unsafe plugin manifest '" << shown << "': " << *unsafe << "\n";
    return std::nullopt;
  }
  notices.flush();
  return config;
}

std::vector<std::filesystem::path> list_manifests(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // The error_code form makes a missing or unlistable directory give an empty list instead of
  // throwing.
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const auto& entry : it) {
    // extension() must equal ".toml" exactly, so "x.TOML", "old.toml.bak" and a file named "toml"
    // are skipped. Subdirectories are not entered.
    if (entry.path().extension() == ".toml") out.push_back(entry.path());
  }
  // directory_iterator's order is unspecified. Sorting by file name fixes the order of loading and
  // logging.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
  return out;
}

void Extensions::shutdown(std::chrono::milliseconds grace) {
  // exchange lets only the first caller proceed, even when calls race from several threads.
  if (shut_down_.exchange(true)) return;
  // Every server is asked to stop before any is waited on. They all share one deadline, so the
  // total wait is about one grace period rather than one per server.
  for (const auto& c : clients_) c->begin_shutdown();
  const auto kill_at = std::chrono::steady_clock::now() + grace;
  for (const auto& c : clients_) c->finish_shutdown(kill_at);
}

namespace {

struct Candidate {
  std::string name;
  McpServerConfig config;
  bool from_manifest = false;
  // Starts as an Error placeholder and is overwritten by connect_all.
  Result<std::shared_ptr<McpClient>> outcome;
};

// Every candidate connected at once; resumes when the last has answered or failed.
awaitable<void> connect_all(std::vector<Candidate>& candidates, const McpLimits& limits) {
  // With no candidates the channel would never be signalled, so the coroutine returns at once.
  if (candidates.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  // left counts the candidates still connecting. done has room for one signal, which is sent by
  // whichever task finishes last.
  struct Gather {
    explicit Gather(asio::any_io_executor ex, std::size_t n) : left(n), done(ex, 1) {}
    std::atomic<std::size_t> left;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
  };
  auto gather = std::make_shared<Gather>(ex, candidates.size());
  for (auto& c : candidates) {
    // Each task holds Gather through a shared_ptr. The Candidate reference stays valid because
    // connect_all waits on done until every task has written its outcome and decremented left.
    auto one = [](Candidate& c, McpLimits limits, std::shared_ptr<Gather> gather) -> awaitable<void> {
      auto connecting = McpClient::connect(c.name, c.config, limits);
      c.outcome = co_await std::move(connecting);
      // fetch_sub returns the previous value, so 1 means this task was the last. With 3
      // candidates, the third to finish sees 1 and sends.
      if (gather->left.fetch_sub(1) == 1) gather->done.try_send(boost::system::error_code{});
    };
    asio::co_spawn(ex, one(c, limits, gather), asio::detached);
  }
  // as_tuple delivers a channel error as a value instead of throwing it.
  co_await gather->done.async_receive(asio::as_tuple(use_awaitable));
}

}  // namespace

awaitable<std::shared_ptr<Extensions>> load_extensions(ToolRegistry& registry, const Config& config,
                                                       ExtensionOptions options) {
  std::ostream& notices = options.notices ? *options.notices : std::cerr;
  std::vector<Candidate> candidates;
  // Configuration servers are added first, and they never pass through the command rule.
  for (const auto& [name, server] : config.mcp_servers) candidates.push_back({name, server, false, Error("")});
  if (auto dir = plugin_dir(config)) {
    // Reading manifests blocks on file access, so it runs through run_blocking. notices is
    // captured by reference and written from there.
    auto reading = run_blocking([dir = *dir, &notices] {
      std::vector<std::pair<std::string, McpServerConfig>> found;
      for (const auto& path : list_manifests(dir)) {
        auto manifest = read_manifest(path, notices);
        if (!manifest) continue;
        std::string stem = path.stem().string();
        // A server is named after its file's stem, or "unknown" when the stem is empty.
        found.emplace_back(stem.empty() ? "unknown" : stem, std::move(*manifest));
      }
      return found;
    });
    for (auto& [stem, server] : co_await std::move(reading)) {
      candidates.push_back({std::move(stem), std::move(server), true, Error("")});
    }
  }

  co_await connect_all(candidates, options.limits);

  std::vector<std::shared_ptr<McpClient>> clients;
  for (auto& c : candidates) {
    // Names and error texts come from files and from servers, so control characters are escaped
    // before they reach the log.
    const std::string name = escape_control(c.name);
    if (!c.outcome) {
      if (c.from_manifest) {
        log().warn("Plugin '{}' unavailable: {}", name, escape_control(c.outcome.error().message));
      } else {
        log().warn("MCP server '{}' unavailable: {}", name, escape_control(c.outcome.error().message));
      }
      continue;
    }
    if (c.from_manifest) {
      log().info("Plugin manifest '{}' loaded", name);
    } else {
      log().info("MCP server '{}' loaded", name);
    }
    // Tools are registered in candidate order, so the configuration's servers register before the
    // manifests.
    register_mcp_tools(registry, *c.outcome);
    clients.push_back(std::move(*c.outcome));
  }
  co_return std::make_shared<Extensions>(std::move(clients));
}

}  // namespace pelmox
