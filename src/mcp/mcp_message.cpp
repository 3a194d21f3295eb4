/*
 * Turns raw server output into typed values. read_mcp_line sorts one line into skip, reply or a
 * server request, and builds the answer to a request through mcp_wire. reply_outcome checks a
 * reply's depth before taking its result or error apart. read_tool_list and tool_call_text then
 * read that result. compact is the only serializer, so wire lines and error texts both come out on
 * one line with invalid UTF-8 replaced.
 */
#include "mcp/mcp_message.hpp"

#include <fmt/format.h>

#include "utils/json_depth.hpp"
#include "utils/text.hpp"

namespace pelmox {
namespace {

// The object schema with no properties, given to a tool that declares no inputSchema.
json empty_schema() {
  return json{{"type", "object"}, {"properties", json::object()}};
}

std::string compact(const json& value) {
  // An indent of -1 keeps the dump on one line, which the newline framing needs; the replace
  // handler substitutes bad UTF-8 instead of throwing.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string mcp_wire(const json& message) {
  return compact(message) + "\n";
}

McpLine read_mcp_line(std::string_view raw) {
  McpLine out;
  std::string_view line = trim(raw);
  if (line.empty()) return out;
  // With exceptions off, malformed text yields a discarded value, so a log line falls to skip
  // without a try block.
  json message = json::parse(line, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return out;
  auto id = message.find("id");
  // "method" is tested before the id, so {"id":2,"method":"ping"} is answered and never read as
  // the reply to request 2.
  if (message.contains("method")) {
    out.kind = McpLine::from_server;
    // Only a string or a number identifies a request; a structured id is none that could be answered.
    if (id == message.end() || !(id->is_string() || id->is_number())) return out;
    const json& method = message["method"];
    // The id is echoed unchanged, so a string id "r1" is answered as "r1".
    json reply{{"jsonrpc", "2.0"}, {"id", *id}};
    if (method.is_string() && method.get_ref<const std::string&>() == "ping") {
      reply["result"] = json::object();
    } else {
      reply["error"] = json{{"code", -32601}, {"message", "Method not found"}};
    }
    out.answer = mcp_wire(reply);
    return out;
  }
  // Both -1 and "7" fail here and are skipped; 18446744073709551615 still fits std::uint64_t.
  if (id == message.end() || !id->is_number_unsigned()) return out;
  out.kind = McpLine::reply;
  out.id = id->get<std::uint64_t>();
  out.message = std::move(message);
  return out;
}

Result<json> reply_outcome(std::string_view method, json reply) {
  if (json_deeper_than(reply, kMaxReplyDepth))
    return Error(fmt::format("MCP reply to '{}' nested deeper than {} levels", method, kMaxReplyDepth));
  // A reply that is not an object gives a null result, not an error.
  if (!reply.is_object()) return json(nullptr);
  // The error is checked before the result, so a reply that carries both fails.
  if (auto err = reply.find("error"); err != reply.end())
    return Error(fmt::format("MCP error on '{}': {}", method, compact(*err)));
  if (auto result = reply.find("result"); result != reply.end()) return std::move(*result);
  return json(nullptr);
}

std::vector<McpToolDef> read_tool_list(const json& result) {
  std::vector<McpToolDef> out;
  if (!result.is_object()) return out;
  auto tools = result.find("tools");
  if (tools == result.end() || !tools->is_array()) return out;
  for (const auto& entry : *tools) {
    auto name = entry.is_object() ? entry.find("name") : entry.end();
    // One malformed entry empties the whole list through return {}, rather than skipping that
    // entry.
    if (!entry.is_object() || name == entry.end() || !name->is_string()) return {};
    McpToolDef def;
    def.name = name->get<std::string>();
    if (auto d = entry.find("description"); d != entry.end() && d->is_string()) def.description = d->get<std::string>();
    if (auto s = entry.find("inputSchema"); s != entry.end()) {
      // The schema is copied whatever its JSON type.
      def.input_schema = *s;
    } else {
      def.input_schema = empty_schema();
    }
    out.push_back(std::move(def));
  }
  return out;
}

std::string tool_call_text(const json& result) {
  std::string text;
  if (!result.is_object()) return text;
  auto content = result.find("content");
  if (content == result.end() || !content->is_array()) return text;
  bool first = true;
  for (const auto& item : *content) {
    if (!item.is_object()) continue;
    auto t = item.find("text");
    if (t == item.end() || !t->is_string()) continue;
    // A newline goes only between texts, so skipped items leave no blank lines: "a" and "b" give
    // "a\nb".
    if (!first) text += "\n";
    text += t->get_ref<const std::string&>();
    first = false;
  }
  return text;
}

}  // namespace pelmox
