// A model's answer text searched for tool calls written as JSON. Any text gives a (possibly empty) list of calls,
// never a crash or a hang, and the same list as the plain way of finding them: from every "{", scan forward to
// its matching "}" (quadratic, so only short texts are compared) and take the span if it is a call.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/text_tool_calls.hpp"
#include "fuzz_input.hpp"

namespace {

using namespace pelmox;

bool registered(const std::string& name) {
  // Names starting with a letter count as registered, so the fuzzer need not guess a real tool's name.
  return !name.empty() && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
}

std::size_t matching_brace(const std::string& text, std::size_t open) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return i + 1;
    }
  }
  return std::string::npos;
}

std::vector<ToolCall> plain_search(const std::string& text) {
  std::vector<ToolCall> calls;
  for (std::size_t pos = 0; (pos = text.find('{', pos)) != std::string::npos;) {
    const std::size_t end = matching_brace(text, pos);
    if (end == std::string::npos) {
      ++pos;
      continue;
    }
    const json j = json::parse(text.substr(pos, end - pos), nullptr, false);
    if (j.is_object() && j.contains("name") && j["name"].is_string() && j.contains("arguments") &&
        registered(j["name"].get<std::string>())) {
      const json& args = j["arguments"];
      calls.push_back(
          ToolCall{"textcall-" + std::to_string(calls.size() + 1),
                   "function",
                   {j["name"].get<std::string>(), args.is_string() ? args.get<std::string>() : dump(args)}});
    }
    pos = end;
  }
  return calls;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::as_text(data, size));
  const auto calls = tool_calls_from_text(text, registered);
  if (size <= 1024 && calls != plain_search(text)) __builtin_trap();
  return 0;
}
