#include "server/files_api.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "server/routes.hpp"
#include "utils/text.hpp"

namespace pelmox {
namespace {

namespace fs = std::filesystem;

// Pieces a download is sent in: one blocking read each, so memory per download stays this small.
constexpr std::size_t kPieceBytes = 256 * 1024;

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

// An open descriptor, closed with the object.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// A file opened for download, read piece by piece on the blocking pool.
class FileBody : public BodySource, public std::enable_shared_from_this<FileBody> {
 public:
  FileBody(Fd fd, std::uint64_t length) : fd_(std::move(fd)), length_(length) {}
  std::uint64_t length() const override { return length_; }

  awaitable<Result<std::string>> next(std::size_t max) override {
    auto self = shared_from_this();
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(std::min(max, kPieceBytes), length_ - offset_));
    const int fd = fd_.get();
    const off_t at = static_cast<off_t>(offset_);
    auto reading = run_blocking([self, fd, at, want]() -> Result<std::string> {
      std::string piece(want, '\0');
      std::size_t got = 0;
      while (got < want) {
        const ssize_t n = ::pread(fd, piece.data() + got, want - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error(std::strerror(errno));
        if (n == 0) break;  // shortened since it was opened: the connection ends short
        got += static_cast<std::size_t>(n);
      }
      piece.resize(got);
      return piece;
    });
    Result<std::string> piece = co_await std::move(reading);
    if (piece) offset_ += piece->size();
    co_return piece;
  }

 private:
  Fd fd_;
  std::uint64_t length_;
  std::uint64_t offset_ = 0;
};

enum class FileOutcome { opened, not_generated, unreadable };

struct FileOpen {
  FileOutcome outcome = FileOutcome::unreadable;
  Fd fd;
  std::uint64_t length = 0;
};

// Opens `path` once, walking it from the root one component at a time without following any link, so a link
// put in place of the file or of a directory above it after the list was made is refused instead of followed,
// and without blocking (a FIFO or a device answers at once and is then refused). The result must be a regular
// file with one link that is still the entry its name shows. A path that is not absolute is refused.
FileOpen open_plain_file(const std::string& path) {
  FileOpen out;
  const fs::path p(path);
  if (!p.is_absolute() || !p.has_filename()) return out;
  Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return out;
  std::vector<std::string> parts;
  for (const auto& part : p.relative_path()) parts.push_back(part.string());
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i].empty() || parts[i] == "." || parts[i] == "..") return out;
    Fd sub(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return out;
    dir = std::move(sub);
  }
  const std::string& name = parts.back();
  if (name == "." || name == "..") return out;
  Fd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) return out;
  struct stat opened {}, entry {};
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink != 1) return out;
  if (::fstatat(dir.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return out;
  if (entry.st_dev != opened.st_dev || entry.st_ino != opened.st_ino) return out;
  out.outcome = FileOutcome::opened;
  out.fd = std::move(file);
  out.length = static_cast<std::uint64_t>(opened.st_size);
  return out;
}

// On a blocking worker: the comparison by canonical path, then one open of the generated file by the path the
// agent recorded (resolved when it was written), never by what the request's path resolves to now.
FileOpen open_generated(const std::string& requested, const std::vector<std::string>& generated) {
  const std::string want = canonical_or_same(requested);
  for (const auto& g : generated)
    if (canonical_or_same(g) == want) return open_plain_file(g);
  FileOpen out;
  out.outcome = FileOutcome::not_generated;
  return out;
}

awaitable<HttpReply> generated_file(std::shared_ptr<AppState> state, RequestContext& ctx) {
  if (auto refused = token_gate(*state, ctx)) co_return with_file_headers(std::move(*refused));
  auto given = ctx.query.get("path");
  if (!given) co_return with_file_headers(text_reply(http::status::bad_request, "missing path"));
  std::string requested(trim(*given));

  // The list has a short lock of its own: a run in progress does not hold up a download.
  std::vector<std::string> generated;
  if (state->host) generated = state->host->files_written();
  // Plain copies in the capture: g++ 12 rejects init-captures in lambdas inside coroutines.
  auto opening = run_blocking([requested, generated] {
    return std::make_shared<FileOpen>(open_generated(requested, generated));
  });
  std::shared_ptr<FileOpen> opened = co_await std::move(opening);
  switch (opened->outcome) {
    case FileOutcome::not_generated:
      co_return with_file_headers(text_reply(http::status::forbidden, "not a generated file"));
    case FileOutcome::unreadable:
      co_return with_file_headers(text_reply(http::status::not_found, "file not found"));
    case FileOutcome::opened:
      break;
  }
  std::string name = fs::path(requested).filename().string();
  if (name.empty() || name == "." || name == "..") name = "file";
  HttpReply r;
  r.streamed_body = std::make_shared<FileBody>(std::move(opened->fd), opened->length);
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
