// A knowledge base that is down, behind the real service: an address where nothing listens, a service that dies
// between two runs, and one that stops answering in the middle of a call. The pre-search costs one retry event,
// the knowledge tool reports the failure as its result, the run answers, and nothing is left behind.

#include "fakes/fake_tovira.hpp"
#include "faults/fault_service.hpp"

namespace pelmox::test {
namespace {

using fake::FakeTovira;
using fake::ScriptedReply;
using fake::ScriptedToolCall;
using fake::ToviraReply;

enum class Down { never_up, dies_between_runs, hangs_on_the_call };

struct KbCase {
  std::string name;
  Down how;
  int retries;  // retry events of the pre-search
};
void PrintTo(const KbCase& c, std::ostream* os) {
  *os << c.name;
}

std::string kb_name(const ::testing::TestParamInfo<KbCase>& info) {
  return info.param.name;
}

const KbCase kKbCases[] = {
    {"NothingListens", Down::never_up, 1},
    {"DiesBetweenRuns", Down::dies_between_runs, 1},
    // Accepts the call and never answers: the 30-second limit of every knowledge-base request ends it.
    {"HangsOnTheCall", Down::hangs_on_the_call, 0},
};

class KnowledgeBaseDown : public FaultService, public ::testing::WithParamInterface<KbCase> {
 protected:
  FakeTovira kb_;
};

TEST_P(KnowledgeBaseDown, RunGoesOnWithoutKnowledge) {
  const KbCase& c = GetParam();
  ASSERT_NE(kb_.start(), 0) << kb_.last_error();
  const std::string address =
      c.how == Down::never_up ? "http://127.0.0.1:" + std::to_string(unused_port()) : kb_.base_url();
  start("", "\n[tovira]\nbase_api = \"" + address + "\"\n");
  auto t = tab();
  const Census before = warm_up(*t);
  if (c.how == Down::dies_between_runs) kb_.stop();
  if (c.how == Down::hangs_on_the_call) kb_.script("POST /api/v1/ask", {ToviraReply{.hang = true}});

  provider_.script({ScriptedReply{.tool_calls = {ScriptedToolCall{"tovira_ask", R"({"query":"年度报告"})", "ask"}}},
                    ScriptedReply{.text = "answered without it"}});
  auto events = chat(*t, "what does the report say");
  expect_closed(events, {"content"});
  const auto retries = of_type(events, "retry");
  ASSERT_EQ(retries.size(), static_cast<std::size_t>(c.retries)) << describe(events);
  for (const auto& r : retries) EXPECT_EQ(r["stage"], "tovira");
  const auto results = of_type(events, "tool_result");
  ASSERT_EQ(results.size(), 1u) << describe(events);
  EXPECT_TRUE(results[0]["result"].get<std::string>().starts_with("[tovira_ask 失败] ")) << results[0];
  EXPECT_EQ(of_type(events, "content").at(0)["text"], "answered without it");
  expect_task_file("what does the report say");
  expect_nothing_left(before);
}

INSTANTIATE_TEST_SUITE_P(Services, KnowledgeBaseDown, ::testing::ValuesIn(kKbCases), kb_name);

}  // namespace
}  // namespace pelmox::test
