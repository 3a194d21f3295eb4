#include "mcp/mcp_message.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pelmox {
namespace {

TEST(McpMessage, EachLineIsAReplyAnAnswerOrNothing) {
  struct Case {
    std::string line;
    McpLine::Kind kind;
    std::uint64_t id;    // reply
    std::string answer;  // from the server
  };
  for (const auto& c : std::vector<Case>{
           {R"(  {"jsonrpc":"2.0","id":7,"result":{}}  )", McpLine::reply, 7, ""},
           {R"({"id":18446744073709551615,"error":{}})", McpLine::reply, 18446744073709551615u, ""},
           {R"({"id":-1,"result":{}})", McpLine::skip, 0, ""},
           {R"({"id":"7","result":{}})", McpLine::skip, 0, ""},
           {R"({"result":{}})", McpLine::skip, 0, ""},
           {"plain log line", McpLine::skip, 0, ""},
           {"[1,2]", McpLine::skip, 0, ""},
           {"", McpLine::skip, 0, ""},
           // The server's own requests are answered and never taken for replies, whatever their id.
           {R"({"jsonrpc":"2.0","id":2,"method":"ping"})", McpLine::from_server, 0,
            "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
           {R"({"jsonrpc":"2.0","id":"r1","method":"roots/list","params":{}})", McpLine::from_server, 0,
            "{\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":\"r1\",\"jsonrpc\":\"2.0\"}\n"},
           {R"({"jsonrpc":"2.0","method":"notifications/message"})", McpLine::from_server, 0, ""},
           {R"({"id":null,"method":"ping"})", McpLine::from_server, 0, ""},
           // An id that is no string or number cannot be answered (and is never copied).
           {R"({"id":[[[[1]]]],"method":"ping"})", McpLine::from_server, 0, ""},
       }) {
    McpLine l = read_mcp_line(c.line);
    EXPECT_EQ(l.kind, c.kind) << c.line;
    if (c.kind == McpLine::reply) {
      EXPECT_EQ(l.id, c.id) << c.line;
    }
    EXPECT_EQ(l.answer, c.answer) << c.line;
  }
}

TEST(McpMessage, ReplyOutcomes) {
  auto ok = reply_outcome("tools/call", json::parse(R"({"id":1,"result":{"content":[{"type":"text","text":"a"}]}})"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(tool_call_text(*ok), "a");
  EXPECT_EQ(*reply_outcome("ping", json::parse(R"({"id":1})")), json(nullptr));
  auto failed = reply_outcome("bogus", json::parse(R"({"id":1,"error":{"code":-32601,"message":"Method not found"}})"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, R"(MCP error on 'bogus': {"code":-32601,"message":"Method not found"})");
}

// A server's reply nested a few hundred thousand levels deep is one line of a few hundred kilobytes: copying or
// printing its error or its tool schema used to recurse that deep and overflow the stack.
TEST(McpMessage, AReplyNestedTooDeepFailsItsCallInsteadOfTheProcess) {
  const std::size_t levels = 100000;
  const std::string deep = std::string(levels, '[') + std::string(levels, ']');
  for (const std::string& line : {R"({"id":3,"error":)" + deep + "}",
                                  R"({"id":3,"result":{"tools":[{"name":"t","inputSchema":)" + deep + "}]}}"}) {
    McpLine l = read_mcp_line(line);
    ASSERT_EQ(l.kind, McpLine::reply);
    auto outcome = reply_outcome("tools/list", std::move(l.message));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message, "MCP reply to 'tools/list' nested deeper than 256 levels");
  }
  // The reply's own four levels and the schema's make the 256 allowed.
  const std::string just_deep_enough = std::string(252, '[') + std::string(252, ']');
  auto listed = reply_outcome("tools/list", json::parse(R"({"id":3,"result":{"tools":[{"name":"t","inputSchema":)" +
                                                        just_deep_enough + "}]}}"));
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  EXPECT_EQ(read_tool_list(*listed).size(), 1u);
}

}  // namespace
}  // namespace pelmox
