#include "config/config_writeback.hpp"

#include <cstdio>
#include <vector>

#include <toml++/toml.h>

#include "utils/atomic_file.hpp"
#include "utils/file_read.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace pelmox {

namespace {

std::optional<toml::table> parse_toml(std::string_view text) {
#if TOML_EXCEPTIONS
  try {
    return toml::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
#else
  auto result = toml::parse(text);
  if (!result) return std::nullopt;
  return std::move(result).table();
#endif
}


std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool is_header(std::string_view trimmed) {
  return trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']';
}

bool is_key_line(std::string_view trimmed, std::string_view key) {
  if (!trimmed.starts_with(key)) return false;
  std::string_view rest = trim(trimmed.substr(key.size()));
  return rest.starts_with('=');
}

}  // namespace

std::string toml_basic_string(std::string_view value) {
  std::string out = "\"";
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> set_toml_key(std::string_view text, std::string_view section, std::string_view key,
                                        std::string_view value) {
  if (!parse_toml(text)) return std::nullopt;
  const std::string new_line = std::string(key) + " = " + toml_basic_string(value);
  std::vector<std::string> lines = split_lines(text);
  const std::string header = "[" + std::string(section) + "]";

  std::size_t start = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (trim(lines[i]) == header) {
      start = i;
      break;
    }
  }
  if (start == lines.size()) return std::nullopt;

  // The section runs to the next top-level table header. Its own keys, though, stop at the first header of any
  // kind: a key below "[llm.providers.x]" belongs to that provider, and editing it would change the wrong setting.
  bool replaced = false;
  for (std::size_t i = start + 1; i < lines.size(); ++i) {
    std::string_view t = trim(lines[i]);
    if (is_header(t)) break;
    if (is_key_line(t, key)) {
      lines[i] = new_line;
      replaced = true;
      break;
    }
  }
  if (!replaced) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(start) + 1, new_line);

  std::string out;
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
  // A line edit can still break the file (a multi-line value, a key spelt in quotes); a configuration that no
  // longer loads would be far worse than a choice kept elsewhere.
  auto parsed = parse_toml(out);
  if (!parsed) return std::nullopt;
  auto written = (*parsed)[section][key].value<std::string>();
  if (!written || *written != value) return std::nullopt;
  return out;
}


std::optional<std::string> tovira_config_text(std::string_view text, std::string_view base_api) {
  if (auto edited = set_toml_key(text, "tovira", "base_api", base_api)) return edited;
  // No [tovira] header yet: add the section at the end. set_toml_key checks that the result is valid TOML
  // holding the value, so a file that defines the table in another form is left alone rather than broken.
  std::string appended(text);
  while (!appended.empty() && appended.back() == '\n') appended.pop_back();
  appended += "\n[tovira]\n";
  return set_toml_key(appended, "tovira", "base_api", base_api);
}

std::mutex& config_rewrite_lock() {
  static std::mutex lock;
  return lock;
}

void persist_tovira(const std::string& config_path, const std::string& base_api) {
  constexpr std::size_t kMaxConfigText = 16u << 20;
  std::lock_guard rewriting(config_rewrite_lock());
  auto text = read_file_bounded(config_path, kMaxConfigText);
  if (!text) return;
  auto edited = tovira_config_text(*text, base_api);
  if (!edited || *edited == *text) return;
  if (auto st = write_file_atomic(config_path, *edited); !st)
    logger("config").warn("persist tovira config failed: {}", st.error().message);
}

}  // namespace pelmox
