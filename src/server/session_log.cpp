#include "server/session_log.hpp"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cwctype>
#include <iterator>
#include <utility>
#include <vector>

#include "utils/text.hpp"

namespace pelmox {

namespace fs = std::filesystem;

namespace {

// General category No (other numbers: ², ½, ①, …), which the C library's alphanumeric class leaves out but
// Unicode counts as numeric. Unicode 14.
constexpr std::pair<std::uint32_t, std::uint32_t> kOtherNumbers[] = {
    {0xB2, 0xB3}, {0xB9, 0xB9}, {0xBC, 0xBE}, {0x9F4, 0x9F9}, {0xB72, 0xB77}, {0xBF0, 0xBF2}, {0xC78, 0xC7E},
    {0xD58, 0xD5E}, {0xD70, 0xD78}, {0xF2A, 0xF33}, {0x1369, 0x137C}, {0x17F0, 0x17F9}, {0x19DA, 0x19DA},
    {0x2070, 0x2070}, {0x2074, 0x2079}, {0x2080, 0x2089}, {0x2150, 0x215F}, {0x2189, 0x2189}, {0x2460, 0x249B},
    {0x24EA, 0x24FF}, {0x2776, 0x2793}, {0x2CFD, 0x2CFD}, {0x3192, 0x3195}, {0x3220, 0x3229}, {0x3248, 0x324F},
    {0x3251, 0x325F}, {0x3280, 0x3289}, {0x32B1, 0x32BF}, {0xA830, 0xA835}, {0x10107, 0x10133}, {0x10175, 0x10178},
    {0x1018A, 0x1018B}, {0x102E1, 0x102FB}, {0x10320, 0x10323}, {0x10858, 0x1085F}, {0x10879, 0x1087F},
    {0x108A7, 0x108AF}, {0x108FB, 0x108FF}, {0x10916, 0x1091B}, {0x109BC, 0x109BD}, {0x109C0, 0x109CF},
    {0x109D2, 0x109FF}, {0x10A40, 0x10A48}, {0x10A7D, 0x10A7E}, {0x10A9D, 0x10A9F}, {0x10AEB, 0x10AEF},
    {0x10B58, 0x10B5F}, {0x10B78, 0x10B7F}, {0x10BA9, 0x10BAF}, {0x10CFA, 0x10CFF}, {0x10E60, 0x10E7E},
    {0x10F1D, 0x10F26}, {0x10F51, 0x10F54}, {0x10FC5, 0x10FCB}, {0x11052, 0x11065}, {0x111E1, 0x111F4},
    {0x1173A, 0x1173B}, {0x118EA, 0x118F2}, {0x11C5A, 0x11C6C}, {0x11FC0, 0x11FD4}, {0x16B5B, 0x16B61},
    {0x16E80, 0x16E96}, {0x1D2E0, 0x1D2F3}, {0x1D360, 0x1D378}, {0x1E8C7, 0x1E8CF}, {0x1EC71, 0x1ECAB},
    {0x1ECAD, 0x1ECAF}, {0x1ECB1, 0x1ECB4}, {0x1ED01, 0x1ED2D}, {0x1ED2F, 0x1ED3D}, {0x1F100, 0x1F10C},
};

// A locale of its own, so the answer never depends on (or changes) the process locale.
locale_t utf8_ctype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Alphabetic or numeric in Unicode's sense.
bool is_alphanumeric(std::uint32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  if (locale_t loc = utf8_ctype(); loc && iswalnum_l(static_cast<wint_t>(cp), loc)) return true;
  auto it = std::upper_bound(std::begin(kOtherNumbers), std::end(kOtherNumbers), cp,
                             [](std::uint32_t c, const auto& range) { return c < range.first; });
  return it != std::begin(kOtherNumbers) && cp <= std::prev(it)->second;
}

// The code point starting at `i` of valid UTF-8, and its length.
std::pair<std::uint32_t, std::size_t> decode_valid(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  std::uint32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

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
    const auto [cp, len] = decode_valid(text, i);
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

std::uint64_t SessionLog::next_seq(const std::string& session_id) {
  std::lock_guard lock(mu_);
  return ++counters_[session_id];
}

void SessionLog::record(const std::string& session_id, const AgentEvent& e) {
  try {
    const std::uint64_t seq = next_seq(session_id);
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

EventSink make_web_sink(std::shared_ptr<EventBus> bus, std::shared_ptr<SessionLog> log, std::string session_id) {
  return [bus = std::move(bus), log = std::move(log), session_id = std::move(session_id)](AgentEvent e) {
    try {
      if (bus) bus->publish(to_json(e));
    } catch (...) {
      // Only allocation can fail here; the event is then not published, and the run goes on.
    }
    if (log) log->record(session_id, e);
  };
}

}  // namespace pelmox
