/*
 * Tests ContextManager and its free helpers. make builds a context through from_json, so a test
 * can set a budget and timestamps that do not match the message count. The message helpers size
 * messages in tokens at four bytes each, and LogCapture hooks the "memory" logger so exact log
 * lines can be checked. The cases cover estimation rounding, timestamp alignment on push, pruning
 * and orphaned tool results, summary selection boundaries, compaction, truncation, answer
 * unwrapping, the history view and the JSON round trip.
 */
#include "memory/context_manager.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>

#include "utils/log.hpp"

namespace pelmox {
namespace {

// Collects the memory module's log lines as "<level>|<text>" for the life of the object.
class LogCapture {
 public:
  // out_ is declared before sink_, so the stream exists when the sink is built around it.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_st>(out_)) {
    sink_->set_pattern("%l|%v");
    logger("memory").sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger("memory").sinks();
    // The sink is removed so that later log lines do not reach the destroyed stream.
    std::erase(sinks, sink_);
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_st> sink_;
};

Message user(std::size_t tokens, char fill = 'u') {
  return UserMessage{std::string(tokens * 4, fill)};
}
Message tool(std::size_t tokens) {
  return ToolMessage{"c", std::string(tokens * 4, 't')};
}
Message calling(std::size_t tokens) {
  AssistantMessage a;
  // A 1-byte name "f" plus tokens*4-1 bytes of arguments make tokens*4 bytes, so calling(n)
  // estimates to n tokens.
  a.tool_calls = std::vector<ToolCall>{ToolCall{"c", "function", FunctionCall{"f", std::string(tokens * 4 - 1, 'a')}}};
  return a;
}

// An empty anchor and 19 user messages of 10 tokens each.
std::vector<Message> twenty() {
  std::vector<Message> ms{SystemMessage{""}};
  for (int i = 1; i < 20; ++i) ms.push_back(user(10, static_cast<char>('a' + i)));
  return ms;
}

// A context holding exactly these messages and timestamps.
ContextManager make(std::vector<Message> ms, std::vector<std::uint64_t> ts, std::uint64_t budget = 1000000) {
  ordered_json j = ordered_json::object();
  j["messages"] = to_json(ms);
  j["timestamps"] = ts;
  j["max_tokens"] = budget;
  auto cm = ContextManager::from_json(j);
  // EXPECT rather than ASSERT, because ASSERT cannot return from a function that returns a value.
  EXPECT_TRUE(cm.ok()) << cm.error().message;
  return std::move(cm.value());
}

TEST(Estimate, CountsFourBytesPerTokenPerMessage) {
  EXPECT_EQ(estimate(UserMessage{"1234567"}), 1u);
  EXPECT_EQ(estimate(UserMessage{"123"}), 0u);
  EXPECT_EQ(estimate(SystemMessage{"12345678"}), 2u);
  EXPECT_EQ(estimate(ToolMessage{"a-very-long-id-not-counted", "1234"}), 1u);
  AssistantMessage a;
  EXPECT_EQ(estimate(a), 0u);
  a.content = "12";                                                                // 2
  a.tool_calls = std::vector<ToolCall>{ToolCall{"id", "function", {"nm", "{}"}}};  // 2 + 2, id not counted
  a.reasoning_content = "123456";                                                  // 6
  // 2 content bytes, 2 + 2 call bytes and 6 reasoning bytes make 12, and 12 / 4 = 3.
  EXPECT_EQ(estimate(a), 3u);
  // Rounding is per message: two 3-byte messages are still 0.
  EXPECT_EQ(estimate(std::vector<Message>{UserMessage{"abc"}, UserMessage{"abc"}, UserMessage{"12345678"}}), 2u);
}

TEST(ContextPush, FillsMissingTimestampsSoTheNewOneLandsAtItsIndex) {
  // One timestamp for three messages: push pads indices 1 and 2 with 0, then appends the current
  // time at index 3.
  auto cm = make({user(1), user(1), user(1)}, {5});
  cm.push(user(1));
  ASSERT_EQ(cm.timestamps().size(), 4u);
  EXPECT_EQ(cm.timestamps()[0], 5u);
  EXPECT_EQ(cm.timestamps()[1], 0u);
  EXPECT_EQ(cm.timestamps()[2], 0u);
  EXPECT_GT(cm.timestamps()[3], 1600000000u);

  // A stored list longer than the history must not shift the new time off its message.
  auto longer = make({user(1)}, {1, 2, 3});
  longer.push(user(1));
  ASSERT_EQ(longer.timestamps().size(), 2u);
  EXPECT_EQ(longer.timestamps()[0], 1u);
  EXPECT_GT(longer.timestamps()[1], 1600000000u);
}

TEST(ContextPrune, DropsFromIndexOneDownToSevenAndKeepsTheAnchor) {
  // An anchor of 40 tokens and seven users of 40 each; after the push, 9 messages hold 360 tokens
  // against a budget of 100. Pruning drops index 1 only while 8 or more messages remain, so 'a'
  // and 'b' go and it stops at 7 messages with 280 tokens, which is why the warning follows.
  std::vector<Message> ms{SystemMessage{std::string(160, 'P')}};
  for (char c = 'a'; c < 'h'; ++c) ms.push_back(user(40, c));
  auto cm = make(ms, {10, 11, 12, 13, 14, 15, 16, 17}, 100);
  LogCapture log;
  cm.push(user(40, 'z'));
  ASSERT_EQ(cm.messages().size(), 7u);
  EXPECT_EQ(cm.messages()[0], ms[0]);
  EXPECT_EQ(cm.messages()[1], ms[3]);  // 'a' and 'b' went
  EXPECT_EQ(cm.messages()[6], user(40, 'z'));
  EXPECT_EQ(cm.timestamps().size(), 7u);
  // Timestamps 11 and 12 went with 'a' and 'b', leaving 13 at index 1.
  EXPECT_EQ(cm.timestamps()[1], 13u);
  EXPECT_NE(log.text().find("info|Context pruned: removed 2 old messages (7 remaining, ~280 tokens)"),
            std::string::npos)
      << log.text();
  EXPECT_NE(
      log.text().find("warning|Context still at ~280 tokens after pruning (7 messages) — consider clearing context"),
      std::string::npos)
      << log.text();
}

TEST(ContextPrune, RemovesToolResultsOrphanedAtIndexOneEvenWhenWithinBudget) {
  // 1 + 50 + 1 + 1 + 4 tokens, plus the pushed 1, make 58 > 50. Dropping the call leaves 8 tokens,
  // within budget, and the two results then reach index 1 and are dropped too: 3 removed, 6 left.
  auto cm = make({SystemMessage{"PPPP"}, calling(50), tool(1), tool(1), user(1), user(1), user(1), user(1)}, {}, 50);
  LogCapture log;
  cm.push(user(1));
  // Dropping the call was enough for the budget; its two results must go with it.
  ASSERT_EQ(cm.messages().size(), 6u);
  EXPECT_TRUE(std::holds_alternative<UserMessage>(cm.messages()[1]));
  EXPECT_NE(log.text().find("removed 3 old messages (6 remaining"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("warning|"), std::string::npos);

  // A batch whose call was pruned while its first results came in: the next result lands at index 1 of a
  // history that fits, and is dropped as well, so no request ever carries a result without its call.
  auto fits = make({SystemMessage{"P"}}, {}, 50);
  // The anchor "P" estimates to 0, so the history fits, yet the result lands at index 1 and is
  // dropped at once.
  fits.push(tool(1));
  EXPECT_EQ(fits.messages().size(), 1u);
  fits.push(user(1));
  fits.push(calling(1));
  fits.push(tool(1));
  EXPECT_EQ(fits.messages().size(), 4u);  // a result after its call stays
}

TEST(SelectForSummary, NothingForShortOrSmallHistories) {
  // Two messages are below the minimum of three.
  EXPECT_FALSE(make({user(100), user(100)}, {}).select_for_summary(0, 0));
  // The total of 30 does not exceed the target of 30.
  EXPECT_FALSE(make({user(10), user(10), user(10)}, {}).select_for_summary(30, 0));
  // Only the anchor and protected messages: the limit stays at 1.
  EXPECT_FALSE(make({user(10), user(10), user(10), user(10)}, {}).select_for_summary(0, 8));
}

TEST(SelectForSummary, LimitStepsBackOffAToolMessage) {
  std::vector<Message> ms;
  for (int i = 0; i < 20; ++i) ms.push_back(i == 12 ? tool(10) : user(10, static_cast<char>('a' + i)));
  // keep 8 of 20 puts the start at 12, which is the tool result, so the limit steps back to 11. A
  // target of 0 is never met, so the groups run on up to that limit.
  const auto sel = make(ms, {}).select_for_summary(0, 8);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->end, 11u);
  ASSERT_EQ(sel->messages.size(), 10u);
  EXPECT_EQ(sel->messages.front(), ms[1]);
  EXPECT_EQ(sel->messages.back(), ms[10]);
}

TEST(SelectForSummary, ProjectionCountsTheTailTwicePlusTheDigestAllowance) {
  // With keep 2, the start and the limit are both 18 and the tail holds 20 tokens, so the
  // projection is 190 + 20 + 64 = 274.
  const auto cm = make(twenty(), {});
  // total 190, tail (messages 18 and 19) 20, projected 274: the target is met once 274 - removed <= target.
  struct Case {
    std::uint64_t target;
    std::size_t end;
  };
  // Target 150 needs 124 removed, so 13 messages and end 14; target 189 needs 85, so 9 messages
  // and end 10. Targets 100 and 0 would need more than the 170 tokens below the limit, so both
  // stop at 18.
  for (const Case c : {Case{150, 14}, Case{189, 10}, Case{100, 18}, Case{0, 18}}) {
    const auto sel = cm.select_for_summary(c.target, 2);
    ASSERT_TRUE(sel) << c.target;
    EXPECT_EQ(sel->end, c.end) << c.target;
  }
}

TEST(SelectForSummary, NeverSeparatesAToolCallFromItsResults) {
  const std::vector<Message> ms{
      SystemMessage{"P"}, user(10),    calling(100), tool(10), tool(10),
      user(10),           calling(20), tool(5),      user(10), AssistantMessage{std::string(40, 'x'), {}, {}},
      user(10),           calling(7),  tool(3)};
  const auto cm = make(ms, {});
  const std::uint64_t total = estimate(ms);
  int selections = 0;
  // Every keep and every target below the total are tried, and no selection may end just before a
  // tool result.
  for (std::size_t keep = 0; keep <= ms.size(); ++keep) {
    for (std::uint64_t target = 0; target < total; ++target) {
      const auto sel = cm.select_for_summary(target, keep);
      if (!sel) continue;
      ++selections;
      ASSERT_GE(sel->end, 2u);
      ASSERT_LE(sel->end, ms.size());
      if (sel->end < ms.size()) {
        EXPECT_FALSE(std::holds_alternative<ToolMessage>(ms[sel->end])) << "keep " << keep << " target " << target;
      }
    }
  }
  EXPECT_GT(selections, 0);
  // The first group is the user message together with the call and both its results.
  EXPECT_EQ(cm.select_for_summary(total - 1, 2)->end, 5u);
}

TEST(ContextCompact, ReplacesTheSelectionByOneDigestWithAlignedTimestamps) {
  const auto ms = twenty();
  std::vector<std::uint64_t> ts;
  for (std::uint64_t i = 0; i < 20; ++i) ts.push_back(100 + i);
  auto cm = make(ms, ts);
  LogCapture log;
  // 13 messages become one digest, so 20 - 13 + 1 = 8 remain. The anchor counts 0, "digest" counts
  // 1 and six users count 60, for ~61 tokens.
  cm.compact("digest", 150, 2);  // selects [1, 14)
  ASSERT_EQ(cm.messages().size(), 8u);
  EXPECT_EQ(cm.messages()[0], ms[0]);
  EXPECT_EQ(cm.messages()[1], Message(SystemMessage{"digest"}));
  EXPECT_EQ(cm.messages()[2], ms[14]);
  ASSERT_EQ(cm.timestamps().size(), 8u);
  EXPECT_EQ(cm.timestamps()[0], 100u);
  EXPECT_GT(cm.timestamps()[1], 1600000000u);
  // Timestamps 101 to 113 went with their messages, and the digest's new time sits between 100 and
  // 114.
  EXPECT_EQ(cm.timestamps()[2], 114u);
  EXPECT_NE(
      log.text().find("info|Context compacted: summarized 13 old messages into one digest (8 remaining, ~61 tokens)"),
      std::string::npos)
      << log.text();

  // Timestamps that stop inside the summarised range lose those entries only.
  auto short_ts = make(ms, {100, 101, 102});
  // ts_end is min(14, 3) = 3, so only 101 and 102 are erased, then the digest's time is added: 2
  // entries.
  short_ts.compact("d", 150, 2);
  EXPECT_EQ(short_ts.timestamps().size(), 2u);
  EXPECT_EQ(short_ts.timestamps()[0], 100u);

  // Nothing selectable: the digest is dropped and the history stays.
  auto small = make(ms, {});
  // 1000 is at least the total of 190, so nothing is selected and compact returns before touching
  // anything.
  small.compact("d", 1000, 2);
  EXPECT_EQ(small.messages(), ms);
  EXPECT_TRUE(small.timestamps().empty());
}

TEST(TruncateForContext, KeepsEightThousandBytesAtACharacterBoundary) {
  EXPECT_EQ(truncate_for_context(std::string(8000, 'a')), std::string(8000, 'a'));
  EXPECT_EQ(truncate_for_context(std::string(8001, 'a')),
            std::string(8000, 'a') + "...\n[truncated: 8001 chars > 8000 kept for context]");
  // "é" straddles byte 8000: the cut falls before it.
  EXPECT_EQ(truncate_for_context(std::string(7999, 'a') + "é"),
            std::string(7999, 'a') + "...\n[truncated: 8001 chars > 8000 kept for context]");
}

TEST(UnwrapAnswer, TakesTheFirstNonEmptyKnownStringMember) {
  // Keys are tried in the order response, message, content, answer. In the third case the response
  // is a number and the message is empty, so "c" wins, and the value is not trimmed. The case with
  // trailing text does not end in '}' once trimmed, so it is returned unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"response":"r"})", "r"},
      {"  \n{\"message\":\"m\"}\n ", "m"},
      {R"({"answer":"a","content":"c","message":"","response":7})", "c"},
      {R"({"answer":"a","response":"r"})", "r"},
      {R"({"content":"  padded  "})", "  padded  "},
      {R"({"other":"x"})", R"({"other":"x"})"},
      {R"({"answer":5})", R"({"answer":5})"},
      {"{not json}", "{not json}"},
      {R"( {"response":"r"} trailing)", R"( {"response":"r"} trailing)"},
      {R"(["response"])", R"(["response"])"},
      {"plain answer", "plain answer"},
      {"{", "{"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(unwrap_answer(in), want) << in;
}

TEST(HistoryView, OneObjectPerShownMessageWithSortedKeys) {
  AssistantMessage full;
  full.content = R"({"response":"shown"})";
  full.reasoning_content = "why";
  full.tool_calls = std::vector<ToolCall>{ToolCall{"c1", "function", {"read_file", R"({"path":"a"})"}}};
  AssistantMessage bare;
  bare.reasoning_content = "";
  bare.tool_calls = std::vector<ToolCall>{};
  // The empty system message is skipped but still uses timestamp 1, so "sys" shows 2. Messages
  // past the third timestamp show 0. The bare assistant's empty reasoning and empty call list are
  // left out, and its missing content shows as "".
  const auto cm = make(
      {SystemMessage{""}, SystemMessage{"sys"}, UserMessage{"hi"}, full, bare, ToolMessage{"c1", "out"}}, {1, 2, 3});
  EXPECT_EQ(dump(history_view(cm)),
            R"([{"content":"sys","role":"system","ts":2},{"content":"hi","role":"user","ts":3},)"
            R"({"content":"shown","reasoning":"why","role":"assistant","tool_calls":[{"function":)"
            R"({"arguments":"{\"path\":\"a\"}","name":"read_file"},"id":"c1","type":"function"}],"ts":0},)"
            R"({"content":"","role":"assistant","ts":0},{"content":"out","role":"tool","tool_call_id":"c1","ts":0}])");
}

TEST(ContextJson, DeclaredOrderAndReadingDefaults) {
  auto cm = make({UserMessage{"x"}}, {7}, 300);
  // ordered_json keeps the order in which the keys were inserted.
  EXPECT_EQ(dump(cm.to_json()), R"({"messages":[{"role":"user","content":"x"}],"timestamps":[7],"max_tokens":300})");

  auto bare = ContextManager::from_json(ordered_json::parse(R"({"messages":[]})"));
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->timestamps().empty());
  // Without max_tokens, the default budget of 14000 applies.
  EXPECT_EQ(bare->max_tokens(), 14000u);

  // Missing messages, an unknown role, a negative timestamp, a textual max_tokens and a top-level
  // array each fail.
  for (const char* bad : {R"({"timestamps":[]})", R"({"messages":[{"role":"x"}]})",
                          R"({"messages":[],"timestamps":[-1]})", R"({"messages":[],"max_tokens":"9"})", R"([])"}) {
    EXPECT_FALSE(ContextManager::from_json(ordered_json::parse(bad)).ok()) << bad;
  }
}

}  // namespace
}  // namespace pelmox
