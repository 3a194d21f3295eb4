#include "sessionlog/session_log.hpp"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cwctype>
#include <iterator>
#include <utility>
#include <variant>
#include <vector>

#include "utils/text.hpp"

namespace pelmox {

namespace fs = std::filesystem;

namespace {

std::uint64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void append_scalar(const ordered_json& v, std::string& out) {
  out += v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Compact JSON with the members of every object in ascending byte order, whatever order the value keeps them
// in. Written straight into `out`: no sorted copy of the event (a tool result may be large) is built.
void append_sorted(const ordered_json& v, std::string& out) {
  if (v.is_object()) {
    std::vector<std::pair<const std::string*, const ordered_json*>> members;
    members.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out += ',';
      append_scalar(ordered_json(*members[i].first), out);
      out += ':';
      append_sorted(*members[i].second, out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      append_sorted(v[i], out);
    }
    out += ']';
  } else {
    append_scalar(v, out);
  }
}

// One write of the whole line to a file opened for appending, so lines of a file never interleave.
void append_line(const fs::path& file, const std::string& line) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

std::shared_ptr<SessionLog> SessionLog::open(fs::path dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);  // mode 0777, less the umask
  if (ec || !fs::is_directory(dir, ec)) return nullptr;
  return std::make_shared<SessionLog>(Private{}, std::move(dir));
}

std::string SessionLog::file_name(std::string_view session_id) {
  const std::string text = lossy_utf8(session_id);  // each broken sequence becomes U+FFFD, hence '_'
  std::string name;
  name.reserve(text.size() + 6);
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, len, valid] = utf8_char_at(text, i);
    if (cp == '-' || is_alphanumeric(cp)) {
      name.append(text, i, len);
    } else {
      name += '_';
    }
    i += len;
  }
  name += ".jsonl";
  return name;
}

std::uint64_t SessionLog::next_seq(const std::string& session_id, bool last) {
  std::lock_guard lock(mu_);
  auto it = counters_.try_emplace(session_id, 0).first;
  const std::uint64_t seq = ++it->second;
  if (last) counters_.erase(it);
  return seq;
}

std::size_t SessionLog::open_sessions() const {
  std::lock_guard lock(mu_);
  return counters_.size();
}

void SessionLog::record(const std::string& session_id, const AgentEvent& e) {
  try {
    const std::uint64_t seq = next_seq(session_id, std::holds_alternative<ev::Done>(e));
    const ordered_json event = to_json_value(e);
    std::string line;
    line.reserve(128);
    line += "{\"event\":";
    append_sorted(event, line);
    line += ",\"seq\":";
    line += std::to_string(seq);
    line += ",\"session\":";
    append_scalar(ordered_json(session_id), line);
    line += ",\"ts\":";
    line += std::to_string(now_millis());
    line += "}\n";
    append_line(dir_ / file_name(session_id), line);
  } catch (...) {
    // Out of memory while formatting: the line is dropped like any other failure of the log.
  }
}

}  // namespace pelmox
