/*
 * Expands "/name input" chat messages into a configured skill's prompt with the input substituted;
 * other messages pass through untouched.
 */
#include "server/skills.hpp"

#include <string_view>

#include "utils/text.hpp"

namespace pelmox {

namespace {

// The search runs over the template, never over the output, so an input that itself contains
// "{input}" is inserted literally and not expanded again.
std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(what, from);
    if (at == std::string_view::npos) break;
    out.append(text, from, at - from);
    out.append(with);
    from = at + what.size();
  }
  out.append(text, from);
  return out;
}

}  // namespace

std::string expand_skill(const std::string& message, const std::vector<SkillDef>& skills) {
  const std::string_view t = trim(message);
  if (t.empty() || t.front() != '/') return message;
  const std::string_view rest = t.substr(1);
  // Both start at the end, so a message with no white space, such as "/summarize", has the whole
  // rest as its name and an empty input.
  std::size_t name_end = rest.size(), input_begin = rest.size();
  for (std::size_t i = 0; i < rest.size();) {
    const Utf8Char c = utf8_char_at(rest, i);
    if (c.valid && is_white_space(c.cp)) {
      name_end = i;
      input_begin = i + c.len;
      break;
    }
    i += c.len;
  }
  const std::string_view name = rest.substr(0, name_end);
  const std::string_view input = trim(rest.substr(input_begin));
  if (name.empty()) return message;
  for (const auto& skill : skills) {
    if (skill.name == name) return replace_all(skill.prompt, "{input}", input);
  }
  return message;
}

}  // namespace pelmox
