#include "agent/text_tool_calls.hpp"

#include <vector>

namespace pelmox {
namespace {

// Where each object in the text ends. Braces inside double-quoted strings do not count; a backslash escapes the
// next character there. Scanning forward from every opening brace would take time quadratic in the text (a long
// run of braces that never close: a minute of a stuck run for a few hundred kilobytes), so one backward pass
// works out, for every position, where a scan standing there ends.
class ObjectEnds {
 public:
  explicit ObjectEnds(const std::string& text) : out_(text.size() + 2, npos), in_(text.size() + 2, npos) {
    for (std::size_t i = text.size(); i-- > 0;) {
      const char c = text[i];
      in_[i] = c == '\\' ? in_[i + 2] : c == '"' ? out_[i + 1] : in_[i + 1];
      if (c == '"') {
        out_[i] = in_[i + 1];
      } else if (c == '}') {
        out_[i] = i + 1;
      } else if (c == '{') {
        const std::size_t inner = out_[i + 1];  // past the nested object, the scan goes on at this level
        out_[i] = inner == npos ? npos : out_[inner];
      } else {
        out_[i] = out_[i + 1];
      }
    }
  }

  // The end (one past the matching "}") of the object whose "{" is at `open`, or npos when it never closes.
  std::size_t of(std::size_t open) const { return out_[open + 1]; }

 private:
  static constexpr std::size_t npos = std::string::npos;
  // For a scan standing at i outside a string (out_) or inside one (in_): one past the "}" that closes the object
  // the scan is in, or npos.
  std::vector<std::size_t> out_, in_;
};

}  // namespace

std::vector<ToolCall> tool_calls_from_text(const std::string& text,
                                           const std::function<bool(const std::string&)>& is_registered) {
  std::vector<ToolCall> calls;
  std::size_t pos = text.find('{');
  if (pos == std::string::npos) return calls;
  const ObjectEnds ends(text);
  while ((pos = text.find('{', pos)) != std::string::npos) {
    const std::size_t end = ends.of(pos);
    if (end == std::string::npos) {  // never closes: try the next brace
      ++pos;
      continue;
    }
    auto j = json::parse(text.begin() + static_cast<std::ptrdiff_t>(pos), text.begin() + static_cast<std::ptrdiff_t>(end),
                         nullptr, false);
    const bool qualifies = j.is_object() && j.contains("name") && j["name"].is_string() &&
                           j.contains("arguments") && is_registered(j["name"].get<std::string>());
    if (qualifies) {
      const auto& args = j["arguments"];
      std::string arguments = args.is_string() ? args.get<std::string>() : dump(args);
      calls.push_back(ToolCall{"textcall-" + std::to_string(calls.size() + 1), "function",
                               {j["name"].get<std::string>(), std::move(arguments)}});
    }
    pos = end;
  }
  return calls;
}

}  // namespace pelmox
