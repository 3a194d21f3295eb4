#pragma once
// How deep a JSON value from outside nests. Copying and writing a value recurse once per level, so a value nested
// tens of thousands of levels deep (a few kilobytes of "[" suffice, and the parser itself takes them) overflows the
// stack wherever it is copied or sent on; readers of outside JSON refuse such values first.
//
// Thread-safety: pure function.

#include <cstddef>

#include <nlohmann/json.hpp>

namespace pelmox {

// True when arrays and objects in `value` nest more than `max_depth` levels ("[]" is one level, "[[1]]" two,
// a scalar none). Walks with a stack of its own, stopping at the first level too deep.
bool json_deeper_than(const nlohmann::json& value, std::size_t max_depth);

}  // namespace pelmox
