#pragma once
// Skills: configured prompt templates that a chat message calls by name ("/name input").
//
// Thread-safety: pure functions.

#include <string>
#include <vector>

#include "config/config.hpp"

namespace pelmox {

// The text a chat message runs: "/name input" with a configured skill `name` (the first of that name) becomes
// its prompt with every "{input}" replaced by the input; anything else is the message exactly as received. Any
// Unicode white space ends the name; the input is trimmed.
std::string expand_skill(const std::string& message, const std::vector<SkillDef>& skills);

}  // namespace pelmox
