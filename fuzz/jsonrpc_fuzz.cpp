// Lines an MCP server prints on its output: each gives a reply for a waiting call, an answer to the server's own
// request, or nothing, never a crash. An answer is one wire line for the same id; a reply gives its call a result
// or an error; a tools/list result gives tools whose names the model accepts, with schemas that can be sent on;
// a tools/call result gives UTF-8 text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mcp/mcp_message.hpp"
#include "mcp/tool_name.hpp"
#include "utils/text.hpp"

namespace {

using namespace pelmox;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "jsonrpc_fuzz: %s\n", what);
  std::abort();
}

void check_line(std::string_view text) {
  McpLine line = read_mcp_line(text);
  if (line.kind == McpLine::from_server) {
    if (line.answer.empty()) return;
    if (!line.answer.ends_with('\n') || line.answer.find('\n') != line.answer.size() - 1)
      fault("an answer that is not one line");
    const json answer = json::parse(line.answer, nullptr, false);
    const json asked = json::parse(trim(text), nullptr, false);
    if (answer.is_discarded() || answer.value("jsonrpc", "") != "2.0" ||
        answer.value("id", json()) != asked.value("id", json()))
      fault("an answer that does not answer the request");
    if (answer.contains("result") == answer.contains("error")) fault("an answer with both or neither outcome");
    return;
  }
  if (line.kind != McpLine::reply) return;
  if (!line.message.is_object() || line.message["id"] != line.id) fault("a reply for another id");
  // The same reply as the result of each of the client's calls (read again: a copy would recurse as deep as the
  // reply nests, which is what the reading guards against).
  for (const char* method : {"tools/list", "tools/call"}) {
    auto outcome = reply_outcome(method, std::move(line.message));
    line = read_mcp_line(text);
    if (!outcome) {
      if (!is_valid_utf8(outcome.error().message)) fault("an error text that is not UTF-8");
      continue;
    }
    for (const auto& def : read_tool_list(*outcome)) {
      if (!is_valid_tool_name(mcp_tool_name("srv", def.name))) fault("a tool name the model refuses");
      const json schema = def.input_schema;  // copied into every request to the model, and written there
      (void)schema.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    if (!is_valid_utf8(tool_call_text(*outcome))) fault("tool text that is not UTF-8");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The reader takes only UTF-8 lines, split at "\n".
  if (!is_valid_utf8(text)) return 0;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    check_line(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return 0;
}
