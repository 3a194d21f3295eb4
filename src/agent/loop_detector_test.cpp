#include "agent/loop_detector.hpp"

#include <gtest/gtest.h>

namespace pelmox {
namespace {

using Kind = LoopCheck::Kind;

struct Call {
  std::string name, args;
};
struct Expect {
  Kind kind;
  std::uint64_t count;
  std::string message;
};

void check_sequence(const std::vector<Call>& calls, const std::vector<Expect>& expected) {
  ASSERT_EQ(calls.size(), expected.size());
  LoopDetector d;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i + 1) + " " + calls[i].name + " " + calls[i].args);
    const LoopCheck got = d.check(calls[i].name, calls[i].args);
    EXPECT_EQ(got.kind, expected[i].kind);
    EXPECT_EQ(got.count, expected[i].count);
    EXPECT_EQ(got.message, expected[i].message);
  }
}

const std::string kWarn4 = "Tool 'read_file' has been called 4 times — consider trying a different approach.";
const std::string kWarn5 = "Tool 'read_file' has been called 5 times — consider trying a different approach.";
const std::string kStop6 = "Tool 'read_file' called 6 times in a row — this looks like a loop. Stopping.";
const std::string kStop7 = "Tool 'read_file' called 7 times in a row — this looks like a loop. Stopping.";

TEST(LoopDetector, SameCallRepeatedWarnsThenStops) {
  const Call a{"read_file", R"({"path":"a.txt"})"};
  // Skipped and stopping calls are recorded too, so the count keeps rising.
  check_sequence({a, a, a, a, a, a, a}, {{Kind::pass, 1, ""},
                                          {Kind::pass, 2, ""},
                                          {Kind::pass, 3, ""},
                                          {Kind::warn, 4, kWarn4},
                                          {Kind::warn, 5, kWarn5},
                                          {Kind::stop, 6, kStop6},
                                          {Kind::stop, 7, kStop7}});
}

TEST(LoopDetector, EarlierOccurrencesCountWhenNotAdjacent) {
  const Call a{"read_file", R"({"path":"a.txt"})"};
  const Call b{"list_dir", R"({"path":"."})"};
  check_sequence({a, b, a, b, a, b, a}, {{Kind::pass, 1, ""},
                                          {Kind::pass, 1, ""},
                                          {Kind::pass, 2, ""},
                                          {Kind::pass, 2, ""},
                                          {Kind::pass, 3, ""},
                                          {Kind::pass, 3, ""},
                                          {Kind::warn, 4, kWarn4}});
}

TEST(LoopDetector, DifferentArgumentsOrToolsNeverWarn) {
  LoopDetector d;
  for (int i = 0; i < 40; ++i) {
    const auto got = d.check("read_file", R"({"path":")" + std::to_string(i) + R"("})");
    EXPECT_EQ(got.kind, Kind::pass) << i;
  }
  // The arguments text is compared as sent: spacing and member order make different keys, and the same
  // arguments under another tool are another call.
  const std::vector<Call> variants = {{"read_file", R"({"a":1,"b":2})"},
                                      {"read_file", R"({"a": 1,"b": 2})"},
                                      {"read_file", R"({"b":2,"a":1})"},
                                      {"write_file", R"({"a":1,"b":2})"}};
  for (int round = 0; round < 3; ++round) {
    for (const auto& v : variants) EXPECT_EQ(d.check(v.name, v.args).kind, Kind::pass) << v.name << v.args;
  }
}

// The window holds the last 20 calls: three earlier repetitions are forgotten once enough other calls pass.
TEST(LoopDetector, WindowForgetsOlderCalls) {
  struct Case {
    int others;  // distinct calls between three repetitions and the fourth
    Kind fourth;
    std::uint64_t count;
  };
  const Case cases[] = {
      {16, Kind::warn, 4},  // all three still inside the window
      {17, Kind::warn, 4},  // the window is exactly full: 3 + 17
      {18, Kind::pass, 3},  // the oldest one has left
      {20, Kind::pass, 1},  // all forgotten
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.others);
    LoopDetector d;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(d.check("run_command", "ls").kind, Kind::pass);
    for (int i = 0; i < c.others; ++i) ASSERT_EQ(d.check("run_command", "echo " + std::to_string(i)).kind, Kind::pass);
    const auto got = d.check("run_command", "ls");
    EXPECT_EQ(got.kind, c.fourth);
    EXPECT_EQ(got.count, c.count);
  }
}

}  // namespace
}  // namespace pelmox
