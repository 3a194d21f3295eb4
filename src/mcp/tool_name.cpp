/*
 * Builds provider-facing tool names. full_name joins server and tool, is_valid_tool_name checks
 * the pattern, mcp_tool_name replaces bytes and shortens, and mcp_tool_name_suffixed resolves a
 * clash. Both shortening paths hash the unreplaced full name, so two tools whose names become the
 * same text after replacement still get different suffixes.
 */
#include "mcp/tool_name.hpp"

#include <openssl/evp.h>

#include <cstdio>

namespace pelmox {
namespace {

constexpr std::size_t kMaxName = 64;
// 55 bytes plus the 9-byte "_xxxxxxxx" suffix make exactly 64.
constexpr std::size_t kKeptBeforeSuffix = 55;

// Each byte of a multibyte UTF-8 character is at least 128 as unsigned, fails every range, and is
// replaced on its own, so "é" becomes "__".
bool allowed(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string full_name(std::string_view server, std::string_view tool) {
  std::string out = "mcp__";
  out.append(server);
  out += "__";
  out.append(tool);
  return out;
}

// "_" and the first 8 hex digits of the SHA-1 of `text`.
std::string hash_suffix(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  char hex[9];
  // Four digest bytes at two hex digits each fill 8 characters, plus the terminator, for the 9
  // slots of hex.
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);
  return std::string("_") + hex;
}

}  // namespace

bool is_valid_tool_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return false;
  for (unsigned char c : name) {
    if (!allowed(c)) return false;
  }
  return true;
}

std::string mcp_tool_name(std::string_view server, std::string_view tool) {
  std::string full = full_name(server, tool);
  if (is_valid_tool_name(full)) return full;
  std::string out = full;
  for (char& c : out) {
    if (!allowed(static_cast<unsigned char>(c))) c = '_';
  }
  // The suffix hashes full, not the replaced out, so the original spelling decides it.
  if (out.size() > kMaxName) out = out.substr(0, kKeptBeforeSuffix) + hash_suffix(full);
  return out;
}

std::string mcp_tool_name_suffixed(std::string_view fitted, std::string_view server, std::string_view tool) {
  // substr clamps, so a fitted name shorter than 55 bytes is kept whole.
  std::string out(fitted.substr(0, kKeptBeforeSuffix));
  return out + hash_suffix(full_name(server, tool));
}

}  // namespace pelmox
