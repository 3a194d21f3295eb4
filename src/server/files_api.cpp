#include "server/files_api.hpp"

#include <filesystem>
#include <fstream>

#include "server/routes.hpp"
#include "utils/text.hpp"

namespace pelmox {
namespace {

namespace fs = std::filesystem;

// Generated files are what a model wrote; anything this large is not sent through memory in one piece.
constexpr std::uintmax_t kMaxFileBytes = 256ull * 1024 * 1024;

HttpReply with_file_headers(HttpReply r) {
  r.headers.set("X-Content-Type-Options", "nosniff");
  r.headers.set("Content-Security-Policy", kFilesCsp);
  return r;
}

std::string canonical_or_same(const std::string& path) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  return ec ? path : c.string();
}

enum class FileOutcome { sent, not_generated, unreadable, too_large };

struct FileRead {
  FileOutcome outcome = FileOutcome::unreadable;
  std::string bytes;
};

// On a blocking worker: the comparison by canonical path, then the read.
FileRead read_generated(const std::string& requested, const std::vector<std::string>& generated) {
  FileRead out;
  const std::string want = canonical_or_same(requested);
  bool allowed = false;
  for (const auto& g : generated) allowed = allowed || canonical_or_same(g) == want;
  if (!allowed) {
    out.outcome = FileOutcome::not_generated;
    return out;
  }
  std::ifstream in(requested, std::ios::binary);
  if (!in) return out;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.bytes.append(buf, static_cast<std::size_t>(in.gcount()));
    if (out.bytes.size() > kMaxFileBytes) {
      out.bytes.clear();
      out.outcome = FileOutcome::too_large;
      return out;
    }
  }
  if (in.bad()) {
    out.bytes.clear();
    return out;
  }
  out.outcome = FileOutcome::sent;
  return out;
}

awaitable<HttpReply> generated_file(std::shared_ptr<AppState> state, RequestContext& ctx) {
  if (auto refused = token_gate(*state, ctx)) co_return with_file_headers(std::move(*refused));
  auto given = ctx.query.get("path");
  if (!given) co_return with_file_headers(text_reply(http::status::bad_request, "missing path"));
  std::string requested(trim(*given));

  // The list belongs to the agent: copied once no run is writing to it.
  auto listing = state->host->files_written();
  std::vector<std::string> generated = co_await std::move(listing);
  // Plain copies in the capture: g++ 12 rejects init-captures in lambdas inside coroutines.
  auto reading = run_blocking([requested, generated] {
    return read_generated(requested, generated);
  });
  FileRead read = co_await std::move(reading);
  switch (read.outcome) {
    case FileOutcome::not_generated:
      co_return with_file_headers(text_reply(http::status::forbidden, "not a generated file"));
    case FileOutcome::unreadable:
      co_return with_file_headers(text_reply(http::status::not_found, "file not found"));
    case FileOutcome::too_large:
      co_return with_file_headers(text_reply(http::status::payload_too_large, "file too large"));
    case FileOutcome::sent:
      break;
  }
  std::string name = fs::path(requested).filename().string();
  if (name.empty() || name == "." || name == "..") name = "file";
  HttpReply r;
  r.body = std::move(read.bytes);
  const std::string in_line = ctx.query.get("inline").value_or("");
  if (in_line == "1" || in_line == "true") {
    r.headers.set(http::field::content_type, inline_content_type(name));
  } else {
    r.headers.set(http::field::content_type, "application/octet-stream");
    r.headers.set(http::field::content_disposition, attachment_disposition(name));
  }
  co_return with_file_headers(std::move(r));
}

awaitable<HttpReply> skills(std::shared_ptr<AppState> state) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : state->skills)
    list.push_back(nlohmann::json{{"description", s.description}, {"name", s.name}, {"prompt", s.prompt}});
  co_return json_reply(http::status::ok, nlohmann::json{{"skills", std::move(list)}});
}

}  // namespace

std::string inline_content_type(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  const std::string ext = dot == std::string_view::npos ? std::string() : ascii_lower(file_name.substr(dot + 1));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "bmp") return "image/bmp";
  if (ext == "svg") return "image/svg+xml";
  return "application/octet-stream";
}

std::string attachment_disposition(std::string_view file_name) {
  std::string out = "attachment; filename=\"";
  for (char c : file_name) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return "attachment";
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

void add_content_routes(Router& router, std::shared_ptr<AppState> state) {
  router.add(http::verb::get, "/api/skills", [state](RequestContext&) { return skills(state); });
  router.add(http::verb::get, "/api/files", [state](RequestContext& ctx) { return generated_file(state, ctx); });
}

}  // namespace pelmox
