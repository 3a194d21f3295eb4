#include "server/assets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "utils/log.hpp"
#include "utils/redact.hpp"
#include "utils/text.hpp"

namespace pelmox {
namespace {

constexpr std::array<AssetInfo, 6> kAssets{{
    {"index.html", "/", "text/html; charset=utf-8"},
    {"style.css", "/style.css", "text/css; charset=utf-8"},
    {"app.js", "/app.js", "application/javascript; charset=utf-8"},
    {"mobile.html", "/mobile", "text/html; charset=utf-8"},
    {"mobile.js", "/mobile.js", "application/javascript; charset=utf-8"},
    {"mobile.css", "/mobile.css", "text/css; charset=utf-8"},
}};

// A client file is a few hundred kilobytes; anything far beyond is not one and is not pulled into memory.
constexpr std::uintmax_t kMaxOverrideBytes = 64ull * 1024 * 1024;

std::optional<std::int64_t> parse_timestamp(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v == 0) return std::nullopt;
  return v;
}

bool newer_than(const struct stat& st, std::int64_t secs) {
  if (!S_ISREG(st.st_mode)) return false;
#if defined(__APPLE__)
  const struct timespec m = st.st_mtimespec;
#else
  const struct timespec m = st.st_mtim;
#endif
  return m.tv_sec > secs || (m.tv_sec == secs && m.tv_nsec > 0);
}

// Only a plain file name: the override lies directly in the override directory.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Closes the descriptor when the read ends, however it ends.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One flag per asset of the table: the first reply from a disk override is logged, later ones are not.
std::array<std::atomic<bool>, kAssets.size()> override_logged{};

void log_override_once(std::string_view name, const std::filesystem::path& dir) {
  for (std::size_t i = 0; i < kAssets.size(); ++i) {
    if (kAssets[i].name != name) continue;
    if (!override_logged[i].exchange(true)) {
      logger("server").info("serving {} from {} instead of the built-in copy", std::string(name),
                            escape_control((dir / std::string(name)).string()));
    }
    return;
  }
}

}  // namespace

std::span<const AssetInfo> web_assets() { return kAssets; }

nlohmann::json build_info() {
  return nlohmann::json{{"build", kBuildNumber}, {"git", kBuildGit}, {"version", kBuildVersion}};
}

bool override_is_newer(const std::filesystem::path& dir, std::string_view name, std::string_view build_timestamp) {
  auto ts = parse_timestamp(build_timestamp);
  if (!ts || !plain_name(name)) return false;
  struct stat st {};
  return ::lstat((dir / std::string(name)).c_str(), &st) == 0 && newer_than(st, *ts);
}

std::optional<std::string> read_override(const std::filesystem::path& dir, std::string_view name,
                                         std::string_view build_timestamp) {
  auto ts = parse_timestamp(build_timestamp);
  if (!ts || !plain_name(name)) return std::nullopt;
  // O_NOFOLLOW refuses a symbolic link; O_NONBLOCK keeps a FIFO put there from stalling the worker, and the
  // type test on the opened descriptor then turns it (or a device) away.
  Fd f{::open((dir / std::string(name)).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !newer_than(st, *ts)) return std::nullopt;
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxOverrideBytes) return std::nullopt;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxOverrideBytes) return std::nullopt;
  }
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

awaitable<HttpReply> serve_asset(const AssetSource& source, std::string name, std::string content_type) {
  const EmbeddedFile* file = find_embedded(source.embedded, name);
  if (!file) co_return text_reply(http::status::not_found, "not found");
  HttpReply r;
  r.headers.set(http::field::content_type, content_type);
  r.headers.set(http::field::cache_control, "no-store");
  r.headers.set("X-Content-Type-Options", "nosniff");
  if (content_type.starts_with("text/html")) r.headers.set("Content-Security-Policy", kPageCsp);
  // The lstat stays on the event loop (the common answer is "no such file"); only a real read goes to a worker.
  if (override_is_newer(source.override_dir, name, source.build_timestamp)) {
    const std::filesystem::path dir = source.override_dir;
    const std::string ts(source.build_timestamp);
    auto read = run_blocking([dir, name, ts] { return read_override(dir, name, ts); });
    auto text = co_await std::move(read);
    if (text) {
      log_override_once(name, dir);
      r.body = std::move(*text);
      co_return r;
    }
  }
  r.static_body = file->bytes;
  co_return r;
}

}  // namespace pelmox
