// An MCP server that dies in the middle of a tool call, behind the real service: the scripted server exiting as
// the call arrives, and the real server from npm killed while it works on one. The call fails, a later call of
// the dead server fails at once, the run answers, and the server is reaped: no child, zombie or pipe is left.

#include <signal.h>

#include "faults/fault_service.hpp"

namespace pelmox::test {
namespace {

using fake::ScriptedReply;
using fake::ScriptedToolCall;

struct CrashCase {
  std::string name;
  std::string server;  // the [mcp_servers.<name>] body
  std::string tool;    // the full tool name
  std::string arguments;
  bool kill_mid_call;  // kill the server once the call has started; else it ends by itself
};
void PrintTo(const CrashCase& c, std::ostream* os) {
  *os << c.name;
}

std::string crash_name(const ::testing::TestParamInfo<CrashCase>& info) {
  return info.param.name;
}

std::string lit(const std::string& s) {
  return "'" + s + "'";
}

const CrashCase kCrashCases[] = {
    {"ScriptedServerExitsOnTheCall", "command = " + lit(FAKE_MCP_SERVER_BIN) + "\nargs = ['--exit-on-call']\n",
     "mcp__crashy__echo", R"({"message":"hi"})", false},
    {"RealServerKilledWhileWorking",
     "command = \"node\"\nargs = [" +
         lit(std::string(PEERS_DIR) + "/@modelcontextprotocol/server-everything/dist/index.js") + ", \"stdio\"]\n",
     "mcp__crashy__trigger-long-running-operation", R"({"duration":30,"steps":30})", true},
};

class CrashingServer : public FaultService, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CrashingServer, CallFailsRunAnswersServerIsReaped) {
  const CrashCase& c = GetParam();
  start("", "\n[mcp_servers.crashy]\n" + c.server);
  ASSERT_TRUE(service_->wait_for("MCP server 'crashy' loaded")) << service_->output();
  auto t = tab();
  const Census before = warm_up(*t);
  ASSERT_EQ(before.children.size(), 1u) << describe(before);
  const pid_t server = *before.children.begin();

  provider_.script({ScriptedReply{.tool_calls = {ScriptedToolCall{c.tool, c.arguments, "first"}}},
                    ScriptedReply{.tool_calls = {ScriptedToolCall{c.tool, c.arguments, "second"}}},
                    ScriptedReply{.text = "the tool is gone"}});
  t->send({{"type", "chat"}, {"message", "use the server"}});
  auto events = t->read_through("tool_call");
  if (c.kill_mid_call) {
    // The call is on its way or already being worked on (it takes the server 30 s): the server dies under it.
    ::kill(server, SIGKILL);
  }
  auto rest = t->read_through("done");
  events.insert(events.end(), rest.begin(), rest.end());
  expect_closed(events, {"content"});
  const auto results = of_type(events, "tool_result");
  ASSERT_EQ(results.size(), 2u) << describe(events);
  for (const auto& r : results) {
    EXPECT_EQ(r["success"], false) << r;
    EXPECT_TRUE(r["result"].get<std::string>().starts_with("MCP ")) << r;
  }
  EXPECT_EQ(of_type(events, "content").at(0)["text"], "the tool is gone");
  expect_task_file("use the server");
  Census after;
  EXPECT_TRUE(eventually(
      [&] {
        after = census(service_->pid());
        return !after.children.count(server);
      },
      30s))
      << describe(after);
  expect_nothing_left(before);
}

INSTANTIATE_TEST_SUITE_P(Servers, CrashingServer, ::testing::ValuesIn(kCrashCases), crash_name);

}  // namespace
}  // namespace pelmox::test
