#pragma once
// What the MCP client makes of a server's output, apart from the process it talks to: the meaning of one line,
// the outcome of a reply, the tools of a tools/list result and the text of a tools/call result. The client's
// reader and its tools are built on these, and any text a server may print can be fed to them.
//
// A line is trimmed; an empty one, one that is not a JSON object, and a message without a usable id are skipped
// (servers print logs there). A message that carries "method" comes from the server: a request (its id a string
// or a number) is answered — "ping" with an empty result, anything else with the JSON-RPC error -32601 "Method
// not found" — and is never taken for a reply, whatever its id; a notification is ignored. Any other message whose
// id is an unsigned integer is a reply.
//
// A reply nested deeper than kMaxReplyDepth levels fails its call ("MCP reply to '{}' nested deeper than {}
// levels"): copying or printing such a value would recurse as deep, and no tool list or result needs it.
//
// Thread-safety: pure functions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "llm/message.hpp"
#include "utils/result.hpp"

namespace pelmox {

struct McpToolDef {
  std::string name;
  std::string description;
  json input_schema;
};

inline constexpr std::size_t kMaxReplyDepth = 256;

struct McpLine {
  enum Kind { skip, reply, from_server };
  Kind kind = skip;
  std::uint64_t id = 0;  // reply: the id of the request it answers
  json message;          // reply: the whole message
  std::string answer;    // from_server: the wire line answering it; empty for a notification
};

McpLine read_mcp_line(std::string_view line);

// A message as it goes on the wire: compact JSON (text that is not UTF-8 replaced) and "\n".
std::string mcp_wire(const json& message);

// The outcome of `reply` to a call of `method`: its "result" (null when absent), or the error
// "MCP error on '{}': {}" with the error value as compact JSON.
Result<json> reply_outcome(std::string_view method, json reply);

// The tool list of a tools/list result: empty when `tools` is not an array or any entry lacks a textual name. A
// tool without "inputSchema" takes an empty object schema.
std::vector<McpToolDef> read_tool_list(const json& result);

// The text of a tools/call result: the "text" members of its "content" items, one per line; other items (images,
// resources) are left out.
std::string tool_call_text(const json& result);

}  // namespace pelmox
