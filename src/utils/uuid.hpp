#pragma once
// Random identifiers for tasks, sessions and login tokens: UUID version 4, lower-case and hyphenated, drawn from
// the operating system's entropy source only. When that source fails the caller gets an error, never an id made
// from something weaker, because some of these ids stand in for credentials.
//
// Thread-safety: may be called from any thread.

#include <string>

#include "utils/result.hpp"

namespace pelmox {

Result<std::string> new_uuid_v4();

}  // namespace pelmox
