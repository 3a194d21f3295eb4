#pragma once
// The web client's static files and the build information. Each of the six files is served from the program
// image (bundled at build time from web/src), unless a file of the same name directly in the override directory
// (web/ of the working directory) is a regular file modified after this build was made: then that file's bytes are
// served instead, exactly as they are, read afresh on every request, so editing the client needs no rebuild and
// deleting the copy brings the embedded file back at once. A symbolic link there is never followed: an override
// cannot hand out a file from elsewhere on the machine. Every asset reply carries `X-Content-Type-Options:
// nosniff`, so a browser keeps to the declared type. The first request served from a disk override logs the file
// once at info, so a stale copy in web/ does not go unnoticed.
//
// Thread-safety: read-only tables; serve_asset may run on many threads at once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/embedded.hpp"
#include "server/http_types.hpp"

namespace pelmox {

struct AssetInfo {
  std::string_view name;          // file name in web/ and in the embedded table
  std::string_view route;         // GET path
  std::string_view content_type;
};

// The six client files with their routes, in table order.
std::span<const AssetInfo> web_assets();

// Build information: compile-time constants of this build.
inline constexpr std::string_view kBuildVersion = "1.0.1";
inline constexpr std::string_view kBuildNumber = "77";
inline constexpr std::string_view kBuildGit = "";
// Seconds since 1970-01-01T00:00:00Z, as decimal text: the moment this build was made (2026-09-06T23:03:27Z).
inline constexpr std::string_view kBuildTimestamp = "1788735807";

// {"build":…,"git":…,"version":…}
nlohmann::json build_info();

// The text of `dir`/`name` when that is a regular file (a symbolic link is not followed) whose modification time
// is strictly later than `build_timestamp` (decimal seconds; anything but non-zero digits turns overrides off),
// and it reads as UTF-8. None on any failure. Reads the file: call it from a blocking worker.
std::optional<std::string> read_override(const std::filesystem::path& dir, std::string_view name,
                                         std::string_view build_timestamp);
// Only the type and modification-time test, without reading: cheap enough for the event loop (one lstat).
bool override_is_newer(const std::filesystem::path& dir, std::string_view name, std::string_view build_timestamp);

struct AssetSource {
  std::span<const EmbeddedFile> embedded;           // embedded_web_client() in the program
  std::filesystem::path override_dir = "web";       // relative to the working directory
  std::string_view build_timestamp = kBuildTimestamp;
};

// Sent with the two pages: only this service's own scripts, styles, images and WebSocket. The pages carry no
// inline script, handler or style, so whatever a model or a file name smuggles into them cannot run.
inline constexpr const char* kPageCsp =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// The reply for one asset: 404 "not found" when `name` is not embedded, else 200 with `content_type`,
// `Cache-Control: no-store`, `X-Content-Type-Options: nosniff` and the body; HTML pages also get `kPageCsp`.
// `source` must outlive the call.
awaitable<HttpReply> serve_asset(const AssetSource& source, std::string name, std::string content_type);

}  // namespace pelmox
