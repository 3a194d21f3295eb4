#include "server/assets.hpp"

#include <sys/stat.h>

#include <array>
#include <fstream>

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

bool newer_than(const std::filesystem::path& file, std::int64_t secs) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
#if defined(__APPLE__)
  const struct timespec m = st.st_mtimespec;
#else
  const struct timespec m = st.st_mtim;
#endif
  return m.tv_sec > secs || (m.tv_sec == secs && m.tv_nsec > 0);
}

}  // namespace

std::span<const AssetInfo> web_assets() { return kAssets; }

nlohmann::json build_info() {
  return nlohmann::json{{"build", kBuildNumber}, {"git", kBuildGit}, {"version", kBuildVersion}};
}

bool override_is_newer(const std::filesystem::path& dir, std::string_view name, std::string_view build_timestamp) {
  auto ts = parse_timestamp(build_timestamp);
  return ts && newer_than(dir / std::string(name), *ts);
}

std::optional<std::string> read_override(const std::filesystem::path& dir, std::string_view name,
                                         std::string_view build_timestamp) {
  if (!override_is_newer(dir, name, build_timestamp)) return std::nullopt;
  std::ifstream in(dir / std::string(name), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxOverrideBytes) return std::nullopt;
  }
  if (in.bad() || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

awaitable<HttpReply> serve_asset(const AssetSource& source, std::string name, std::string content_type) {
  const EmbeddedFile* file = find_embedded(source.embedded, name);
  if (!file) co_return text_reply(http::status::not_found, "not found");
  HttpReply r;
  r.headers.set(http::field::content_type, content_type);
  r.headers.set(http::field::cache_control, "no-store");
  if (content_type.starts_with("text/html")) r.headers.set("Content-Security-Policy", kPageCsp);
  // The stat stays on the event loop (the common answer is "no such file"); only a real read goes to a worker.
  if (override_is_newer(source.override_dir, name, source.build_timestamp)) {
    const std::filesystem::path dir = source.override_dir;
    const std::string ts(source.build_timestamp);
    auto read = run_blocking([dir, name, ts] { return read_override(dir, name, ts); });
    auto text = co_await std::move(read);
    if (text) {
      // The web/ copy is our script alone; the libraries the build put in front of it stay in front.
      const std::size_t seam = file->bytes.find(kBundleSeam);
      r.body = seam == std::string_view::npos ? std::move(*text)
                                              : std::string(file->bytes.substr(0, seam + kBundleSeam.size())) + *text;
      co_return r;
    }
  }
  r.static_body = file->bytes;
  co_return r;
}

}  // namespace pelmox
