/*
 * Hides URL credentials and escapes control characters for log output: redact_url copies the
 * scheme, masks user information as "***@", hands the query up to "#" to redact_query, and passes
 * the whole result through escape_control.
 */
#include "utils/redact.hpp"

#include <array>
#include <fmt/format.h>

#include "utils/text.hpp"

namespace pelmox {
namespace {

constexpr std::array<std::string_view, 8> kSecretNames = {"key",    "api_key",    "apikey",   "token",
                                                           "access_token", "secret", "corpsecret", "password"};

// Names compare after to_lower, so "CorpSecret" and "API_KEY" match, while "api-key" does not.
bool secret_name(std::string_view name) {
  const std::string lower = to_lower(name);
  for (std::string_view s : kSecretNames)
    if (lower == s) return true;
  return false;
}

// "a=1&key=2#f" with secret values masked; the fragment is kept as it is.
std::string redact_query(std::string_view query) {
  std::string out;
  std::size_t from = 0;
  // From equals the size once more for an empty query or a trailing "&", so an empty last pair is
  // kept: "a=1&" comes back as "a=1&".
  while (from <= query.size()) {
    std::size_t end = query.find('&', from);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(from, end - from);
    const std::size_t eq = pair.find('=');
    // A pair without "=" is kept whole even when its name is secret: "key" alone stays "key",
    // while "key=" becomes "key=***".
    if (eq != std::string_view::npos && secret_name(pair.substr(0, eq))) {
      out.append(pair.substr(0, eq + 1));
      out.append("***");
    } else {
      out.append(pair);
    }
    if (end == query.size()) break;
    out.push_back('&');
    from = end + 1;
  }
  return out;
}

}  // namespace

std::string redact_url(std::string_view url) {
  std::string out;
  std::string_view rest = url;
  if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    out.append(rest.substr(0, scheme + 3));
    rest.remove_prefix(scheme + 3);
    // The authority ends at the first "/", "?" or "#"; user information is what stands before its last "@".
    const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string_view authority = rest.substr(0, authority_end);
    // Taking the last "@" hides all of "u:p@w@" in "u:p@w@host"; an "@" after the first "/" lies
    // outside the authority and stays.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      out.append("***@");
      rest.remove_prefix(at + 1);
    }
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    out.append(rest.substr(0, q + 1));
    rest.remove_prefix(q + 1);
    const std::size_t hash = std::min(rest.find('#'), rest.size());
    out.append(redact_query(rest.substr(0, hash)));
    rest.remove_prefix(hash);
  }
  out.append(rest);
  return escape_control(out);
}

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const auto c = static_cast<unsigned char>(ch);
    const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    // The C1 controls (U+0080..U+009F: NEL ends a line, CSI starts a terminal sequence) and the Unicode line and
    // paragraph separators, which some viewers also take for a line break.
    if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
      out.append(fmt::format("\\u{:04x}", next(1)));
      ++i;
      continue;
    }
    if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
      out.append(next(2) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 2;
      continue;
    }
    if (c >= 0x20 && c != 0x7F) {
      out.push_back(ch);
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\t') {
      out.append("\\t");
    } else {
      // Remaining C0 controls, ESC among them, and DEL come out as two hex digits: ESC gives
      // "\x1b".
      out.append(fmt::format("\\x{:02x}", c));
    }
  }
  return out;
}

}  // namespace pelmox
