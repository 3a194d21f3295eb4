// A model provider that fails in every way a real one does, behind the real service: busy and failing
// statuses (with and without Retry-After, which the retry schedule does not follow), a refused connection, a
// stream cut inside an event, bytes that are not server-sent events, and a stream that stops sending. Each run
// ends with its closing events, keeps the task file whole and leaves nothing behind.

#include "faults/fault_service.hpp"

namespace pelmox::test {
namespace {

using fake::ScriptedReply;
using std::chrono::milliseconds;

// The waits before attempts 1 to 7 of one model call when the provider is busy or failing (429, 5xx), and when
// it cannot be reached.
const std::vector<milliseconds> kBusyWaits = {2000ms, 4000ms, 8000ms, 10000ms, 10000ms, 10000ms, 10000ms};
const std::vector<milliseconds> kUnreachableWaits = {3000ms, 9000ms, 20000ms, 20000ms, 20000ms, 20000ms, 20000ms};
// How late a timer may fire on a loaded machine before the spacing reads as another schedule.
constexpr milliseconds kLateness = 4000ms;

std::vector<milliseconds> gaps(const std::vector<fake::RecordedRequest>& requests) {
  std::vector<milliseconds> out;
  for (std::size_t i = 1; i < requests.size(); ++i) {
    out.push_back(std::chrono::duration_cast<milliseconds>(requests[i].at - requests[i - 1].at));
  }
  return out;
}

// The requests were spaced as `waits` says (the first `waits.size()` gaps): never sooner, and not so much later
// that another schedule (a Retry-After of a minute) would fit.
void expect_spacing(const std::vector<fake::RecordedRequest>& requests, const std::vector<milliseconds>& waits) {
  const auto seen = gaps(requests);
  ASSERT_GE(seen.size(), waits.size());
  for (std::size_t i = 0; i < waits.size(); ++i) {
    EXPECT_GE(seen[i], waits[i] - 50ms) << "gap " << i + 1;
    EXPECT_LT(seen[i], waits[i] + kLateness) << "gap " << i + 1;
  }
}

bool streamed(const fake::RecordedRequest& r) {
  return json::parse(r.body).value("stream", false);
}

struct BusyCase {
  std::string name;
  int status;
  std::map<std::string, std::string> headers;
};
void PrintTo(const BusyCase& c, std::ostream* os) {
  *os << c.name;
}

std::string case_name(const ::testing::TestParamInfo<BusyCase>& info) {
  return info.param.name;
}

const BusyCase kBusyCases[] = {
    {"TooManyRequests", 429, {}},
    {"TooManyRequestsRetryAfterAMinute", 429, {{"Retry-After", "60"}}},
    {"TooManyRequestsRetryAfterNow", 429, {{"Retry-After", "0"}}},
    {"InternalServerError", 500, {}},
    {"BadGateway", 502, {}},
    {"ServiceUnavailable", 503, {{"Retry-After", "120"}}},
};

class BusyProvider : public FaultService, public ::testing::WithParamInterface<BusyCase> {};

// Three failed attempts, then the stream: the chat client waits 2, 4 and 8 seconds whatever Retry-After says,
// and the user sees only the answer.
TEST_P(BusyProvider, RecoversAfterThreeFailuresOnTheShortSchedule) {
  const BusyCase& c = GetParam();
  start();
  auto t = tab();
  const Census before = warm_up(*t);
  provider_.script({ScriptedReply{.status = c.status, .headers = c.headers, .repeat = 3},
                    ScriptedReply{.text_fragments = {"back ", "again"}}});
  auto events = chat(*t, "ask through the storm");
  expect_closed(events, {"content"});
  EXPECT_EQ(of_type(events, "content").at(0)["text"], "back again");
  EXPECT_TRUE(of_type(events, "retry").empty()) << describe(events);
  const auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& r : requests) EXPECT_TRUE(streamed(r));
  expect_spacing(requests, {kBusyWaits.begin(), kBusyWaits.begin() + 3});
  expect_task_file("ask through the storm");
  expect_nothing_left(before);
}

INSTANTIATE_TEST_SUITE_P(Statuses, BusyProvider, ::testing::ValuesIn(kBusyCases), case_name);

// Every attempt fails: eight on the stream, then three non-streamed calls of eight each, then the error.
struct ExhaustedCase {
  std::string name;
  std::optional<ScriptedReply> reply;  // none: nothing listens at the provider's address
  std::vector<milliseconds> waits;
  std::string error_start;
};
void PrintTo(const ExhaustedCase& c, std::ostream* os) {
  *os << c.name;
}

std::string exhausted_name(const ::testing::TestParamInfo<ExhaustedCase>& info) {
  return info.param.name;
}

class ExhaustedProvider : public FaultService, public ::testing::WithParamInterface<ExhaustedCase> {};

TEST_P(ExhaustedProvider, EndsWithTheErrorAfterEveryRetry) {
  SKIP_UNLESS_ALL_FAULTS("the whole retry schedule takes minutes");
  const ExhaustedCase& c = GetParam();
  start();
  auto t = tab(900s);
  const Census before = warm_up(*t);
  if (c.reply) {
    provider_.set_fallback(*c.reply);
  } else {
    provider_.stop();
  }
  auto events = chat(*t, "ask the void");
  expect_closed(events, {"error"});
  const auto retries = of_type(events, "retry");
  ASSERT_EQ(retries.size(), 2u) << describe(events);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(retries[i]["stage"], "llm");
    EXPECT_EQ(retries[i]["attempt"], i + 1);
    EXPECT_EQ(retries[i]["max"], 3);
  }
  const std::string error = of_type(events, "error").at(0)["message"];
  EXPECT_TRUE(error.starts_with("LLM API error: " + c.error_start)) << error;
  if (c.reply) {
    const auto requests = provider_.requests();
    ASSERT_EQ(requests.size(), 32u);
    for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(streamed(requests[i]), i < 8) << i;
    // Within each call of eight attempts, the schedule; between the calls, the loop's own pauses.
    for (std::size_t call = 0; call < 4; ++call) {
      std::vector<fake::RecordedRequest> attempts(requests.begin() + static_cast<long>(call * 8),
                                                  requests.begin() + static_cast<long>(call * 8 + 8));
      expect_spacing(attempts, c.waits);
    }
  }
  expect_task_file("ask the void");
  expect_nothing_left(before);
}

INSTANTIATE_TEST_SUITE_P(Schedules, ExhaustedProvider,
                         ::testing::Values(ExhaustedCase{"ServiceUnavailable", ScriptedReply{.status = 503}, kBusyWaits,
                                                         "API error (503 Service Unavailable)"},
                                           ExhaustedCase{
                                               "TooManyRequestsRetryAfterAMinute",
                                               ScriptedReply{.status = 429, .headers = {{"Retry-After", "60"}}},
                                               kBusyWaits, "API error (429 Too Many Requests)"},
                                           ExhaustedCase{"ConnectionRefused", std::nullopt, kUnreachableWaits, ""}),
                         exhausted_name);

// Replies that arrive broken. Each row: what the provider sends, then what the run ends with.
struct BrokenCase {
  std::string name;
  std::vector<ScriptedReply> replies;
  std::vector<std::string> closing;
  std::string content;  // the answer, when the run ends with one
  std::string agent;    // lines of [agent]
};
void PrintTo(const BrokenCase& c, std::ostream* os) {
  *os << c.name;
}

std::string broken_name(const ::testing::TestParamInfo<BrokenCase>& info) {
  return info.param.name;
}

const std::string kWhole = R"(data: {"choices":[{"index":0,"delta":{"content":"half an "}}]})"
                           "\n\n";
const std::string kCutEvent = R"(data: {"choices":[{"index":0,"delta":{"content":"ans)";

const BrokenCase kBrokenCases[] = {
    // The stream is cut inside its second event: the connection closes without ending the body.
    {"StreamCutInsideAnEvent",
     {ScriptedReply{.raw_body = kWhole + kCutEvent, .cut_after = 3}, ScriptedReply{.text = "a whole answer"}},
     {"content"},
     "a whole answer",
     ""},
    // Not server-sent events at all, streamed or not: nothing to read, three failed calls, the error.
    {"BytesThatAreNotEvents",
     {ScriptedReply{.raw_body = "<html><body>502 Bad Gateway</body></html>\n", .repeat = 4}},
     {"error"},
     "",
     ""},
    // A stream that stops sending without ending: the run ends at the task's time limit (the shortest there is).
    {"StreamHangsPastTheTimeLimit",
     {ScriptedReply{.text_fragments = {"thinking it ", "over"}, .hang = true},
      ScriptedReply{.text = "late", .hang = true}},
     {"task_aborted", "stopped"},
     "",
     "task_timeout_secs = 30\n"},
};

class BrokenReply : public FaultService, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenReply, RunClosesAndNothingIsLeft) {
  const BrokenCase& c = GetParam();
  start(c.agent);
  auto t = tab(300s);
  const Census before = warm_up(*t);
  provider_.script(c.replies);
  auto events = chat(*t, "ask something fragile");
  expect_closed(events, c.closing);
  if (!c.content.empty()) {
    EXPECT_EQ(of_type(events, "content").at(0)["text"], c.content) << describe(events);
  }
  expect_task_file("ask something fragile");
  expect_nothing_left(before);

  // The service goes on: the next run is answered.
  provider_.script({ScriptedReply{.text = "still here"}});
  auto next = chat(*t, "are you there");
  expect_closed(next, {"content"});
  expect_nothing_left(before);
}

INSTANTIATE_TEST_SUITE_P(Replies, BrokenReply, ::testing::ValuesIn(kBrokenCases), broken_name);

}  // namespace
}  // namespace pelmox::test
