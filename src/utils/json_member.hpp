#pragma once
// Reading members of JSON values that come from outside (provider replies, tool arguments, server messages),
// where any member may be missing or of another type than expected.
//
// Thread-safety: pure functions.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace pelmox {

// The member `key` when `value` is an object that has it; none otherwise.
inline const nlohmann::json* json_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The member `key` when it is a JSON string; none when it is missing, of another type, or `value` is no object.
inline std::optional<std::string> string_member(const nlohmann::json& value, const char* key) {
  const nlohmann::json* v = json_member(value, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace pelmox
