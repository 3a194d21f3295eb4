#pragma once
// The names under which a server's tools are offered to the model. OpenAI-compatible providers refuse a whole
// request when one tool name does not match ^[A-Za-z0-9_-]{1,64}$, and servers name their tools freely (dots,
// slashes, other scripts, any length), so the name "mcp__{server}__{tool}" is made to fit:
//   - a name that fits is used as it is;
//   - otherwise every byte outside [A-Za-z0-9_-] becomes "_", and a result longer than 64 bytes keeps its first
//     55 bytes followed by "_" and the first 8 hex digits of the SHA-1 of the full original name;
//   - a name equal to one already taken gets that same 9-byte suffix, the name cut to 55 bytes when needed.
// The rule depends on nothing but the names, so a tool keeps its name across restarts (names live on in stored
// conversations). The call itself always sends the server's own tool name.

#include <string>
#include <string_view>

namespace pelmox {

// ^[A-Za-z0-9_-]{1,64}$
bool is_valid_tool_name(std::string_view name);
// "mcp__{server}__{tool}" made to fit, as above.
std::string mcp_tool_name(std::string_view server, std::string_view tool);
// The name for a tool whose fitted name `fitted` is already taken: at most 55 bytes of it, "_", and the first 8
// hex digits of the SHA-1 of "mcp__{server}__{tool}".
std::string mcp_tool_name_suffixed(std::string_view fitted, std::string_view server, std::string_view tool);

}  // namespace pelmox
