/*
 * Checks that wherever the fast reader decides, it returns the same answer and fields as the
 * general one, and that everyday events are decided by it. describe renders an answer and its
 * fields as text so that a mismatch shows both sides. expect_agreement runs both readers on a
 * line, requires the general one to decide, and compares the renderings only when the fast one
 * decided. event wraps a delta in a typical chunk envelope, everyday lists common lines, and the
 * damage test breaks some of those lines at every position.
 */
#include "llm/sse_event.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmox {
namespace {

std::string describe(SseRead kind, const SseEventFields& f) {
  // Skip and unsure render as bare words, so their fields are never compared.
  if (kind == SseRead::skip) return "skip";
  if (kind == SseRead::unsure) return "unsure";
  // Quotes present strings and shows an absent one as "-", so absent and empty ("") render
  // differently.
  auto opt = [](const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : std::string("-"); };
  std::string out = "content=" + opt(f.content) + " reasoning=" + opt(f.reasoning);
  if (f.tool_call) {
    out += " call=" + std::to_string(f.tool_call->index) + "," + opt(f.tool_call->id) + "," + opt(f.tool_call->name) +
           "," + opt(f.tool_call->arguments);
  }
  out += " finish=" + opt(f.finish_reason);
  if (f.usage) {
    out += " usage=" + std::to_string(f.usage->prompt_tokens) + "," + std::to_string(f.usage->completion_tokens) + "," +
           std::to_string(f.usage->total_tokens);
  }
  return out;
}

// Wherever the fast reader decides, it decides as the general one does. Returns whether it decided.
bool expect_agreement(const std::string& line) {
  SseEventFields fast_fields, general_fields;
  const SseRead fast = read_sse_event_fast(line, fast_fields);
  const SseRead general = read_sse_event_json(line, general_fields);
  // The general reader must always decide, whatever the line.
  EXPECT_NE(general, SseRead::unsure);
  // When the fast reader is unsure nothing is compared; the caller learns it only from the return
  // value.
  if (fast == SseRead::unsure) return false;
  EXPECT_EQ(describe(fast, fast_fields), describe(general, general_fields)) << line;
  return true;
}

// `finish` is spliced in as raw JSON, so it defaults to the literal null, and a string must carry
// its own quotes. `extra` lands after the choices array inside the top-level object, so it must
// begin with a comma: event("{}", "\"stop\"") ends with
// "delta":{},"logprobs":null,"finish_reason":"stop"}]}.
std::string event(const std::string& delta, const std::string& finish = "null", const std::string& extra = "") {
  return R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1694268190,"model":"gpt-4o",)"
         R"("choices":[{"index":0,"delta":)" +
         delta + R"(,"logprobs":null,"finish_reason":)" + finish + "}]" + extra + "}";
}

// What providers send day to day: all of it must take the fast way.
const std::vector<std::string>& everyday() {
  // Built once and shared. The damage test picks lines by index: 2 (CJK text), 3 (escapes), 7 (a
  // tool call), 11 (usage) and 14 (spaced out).
  static const std::vector<std::string> lines = {
      event(R"({"role":"assistant","content":""})"),
      event(R"({"content":"Hello"})"),
      event(R"({"content":"你好，世界"})"),
      event(R"({"content":"\u4f60\u597d \ud83d\ude00 \"quoted\" a\\b\/c\n\t"})"),
      event(R"({"role":"assistant","reasoning_content":"让我"})"),
      event(R"({"reasoning":"step one"})"),
      event(R"({"thinking":"hmm","content":null})"),
      event(R"({"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_DdmO9pD3xa9XTPNJ32zg2hcA",)"
            R"("type":"function","function":{"name":"get_weather","arguments":""}}]})"),
      event(R"({"tool_calls":[{"index":0,"id":null,"type":null,"function":{"name":null,"arguments":"{\""}}]})"),
      event(R"({"tool_calls":[{"index":1,"function":{"arguments":"Paris\", \"unit\": 3}"}}]})"),
      event("{}", R"("tool_calls")"),
      event("{}", R"("stop")", R"(,"usage":{"prompt_tokens":12,"completion_tokens":345,"total_tokens":357})"),
      event(R"({"content":"x"})", "null", R"(,"usage":null,"system_fingerprint":"fp_1","service_tier":"default")"),
      R"({"choices":[{"delta":{"content":"bare"}}]})",
      R"( { "choices" : [ { "delta" : { "content" : "spaced" } , "finish_reason" : "length" } ] } )",
      R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})",
      R"({"object":"chat.completion.chunk","created":1})",
  };
  return lines;
}

TEST(SseEventReaders, EverydayEventsTakeTheFastWayAndAgree) {
  for (const auto& line : everyday()) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(expect_agreement(line)) << "the fast reader was unsure";
  }
  SseEventFields f;
  ASSERT_EQ(read_sse_event(everyday()[3], f), SseRead::fields);
  EXPECT_EQ(f.content, "你好 \xF0\x9F\x98\x80 \"quoted\" a\\b/c\n\t");
}

TEST(SseEventReaders, UnusualEventsAgree) {
  // Grouped by theme; the fast reader may be unsure about any of these lines, but wherever it
  // decides it must match.
  const std::vector<std::string> lines = {
      // members seen twice count with their last value, at every level
      R"({"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{"content":"b"}}]})",
      R"({"choices":[{"delta":{"content":"a"}}],"choices":[]})",
      R"({"choices":[{"delta":{"content":"a"}}],"choices":5})",
      R"({"choices":[{"delta":{"content":"a"},"delta":{"reasoning":"r"}}]})",
      R"({"choices":[{"delta":{"content":"a"},"delta":7}]})",
      R"({"choices":[{"delta":{"content":"a","content":5}}]})",
      R"({"choices":[{"delta":{"thinking":"t","reasoning":"r","reasoning":null}}]})",
      R"({"choices":[{"delta":{"tool_calls":[],"tool_calls":[{"index":2,"id":"x"}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":2}],"tool_calls":[]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":2,"index":"3","function":{"name":"f"},"function":{}}]}}]})",
      R"({"choices":[{"delta":{},"finish_reason":"stop","finish_reason":null}]})",
      R"({"choices":[{"delta":{}}],"usage":{"prompt_tokens":1},"usage":{"total_tokens":2,"total_tokens":3}})",
      R"({"choices":[{"delta":{}}],"usage":{"prompt_tokens":1},"usage":[]})",
      // shapes that carry nothing, or make the line no event
      R"({"choices":[{"delta":"text"}]})",
      R"({"choices":[{"delta":null,"finish_reason":"stop"}]})",
      R"({"choices":["x",{"delta":{}}]})",
      R"({"choices":[{"index":0}]})",
      R"({"choices":{"delta":{}}})",
      R"({"choices":[{"delta":{"tool_calls":{"index":0}}}]})",
      R"({"choices":[{"delta":{"tool_calls":[5]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"function":"f"}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1},{"index":2,"id":"second"}]}}]})",
      R"([{"choices":[{"delta":{}}]}])",
      "null",
      "",
      "   ",
      R"("text")",
      // numbers
      R"({"choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":-0}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1.0}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1e2}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":999999999999999999}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":18446744073709551615}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":18446744073709551616}]}}]})",
      R"({"choices":[{"delta":{}}],"usage":{"prompt_tokens":99999999999,"completion_tokens":-3,"total_tokens":"7"}})",
      R"({"choices":[{"delta":{}}],"created":1e999})",
      R"({"choices":[{"delta":{}}],"created":1e-999})",
      R"({"choices":[{"delta":{}}],"created":01})",
      R"({"choices":[{"delta":{}}],"created":-})",
      R"({"choices":[{"delta":{}}],"created":1.})",
      R"({"choices":[{"delta":{}}],"created":.5})",
      // strings and keys
      R"({"choices":[{"delta":{"con\u0074ent":"escaped key"}}]})",
      R"({"ch\u006fices":[{"delta":{}}]})",
      R"({"choices":[{"delta":{"内容":"x","content":"y"}}]})",
      R"({"choices":[{"delta":{"content":"\ud800"}}]})",
      R"({"choices":[{"delta":{"content":"\udc00"}}]})",
      R"({"choices":[{"delta":{"content":"\ud83d\u0041"}}]})",
      R"({"choices":[{"delta":{"content":"\u00"}}]})",
      R"({"choices":[{"delta":{"content":"\x41"}}]})",
      R"({"choices":[{"delta":{"content":"\u0000"}}]})",
      "{\"choices\":[{\"delta\":{\"content\":\"tab\there\"}}]}",
      "{\"choices\":[{\"delta\":{\"content\":\"del\x7F\"}}]}",
      "{\"choices\":[{\"delta\":{\"content\":\"bad \xFF byte\"}}]}",
      "{\"choices\":[{\"delta\":{\"content\":\"overlong \xC0\xAF\"}}]}",
      "{\"choices\":[{\"delta\":{\"content\":\"surrogate \xED\xA0\x80\"}}]}",
      "{\"choices\":[{\"delta\":{\"content\":\"cut \xE4\xBD\"}}]}",
      "\xEF\xBB\xBF{\"choices\":[{\"delta\":{\"content\":\"after a byte order mark\"}}]}",
      // structure
      R"({"choices":[{"delta":{"content":"a"}}]} trailing)",
      R"({"choices":[{"delta":{"content":"a"}}],})",
      R"({"choices":[{"delta":{"content":"a"},}]})",
      R"({"choices":[{"delta":{"content":"a"}}]]})",
      R"({"choices":[{"delta":{"content":"a"}}])",
      R"({"choices":[{"delta":{"content" "a"}}]})",
      R"({"choices":[{"delta":{}}],"x":[true,false,null,{"y":[]}]})",
      R"({"choices":[{"delta":{}}],"x":tru})",
      R"({"choices":[{"delta":{}}],"x":nul})",
      R"({"choices":[{"delta":{}}],"x":truex})",
      R"({"choices":[{"delta":{}}],"x":)" + std::string(40, '[') + std::string(40, ']') + "}",
      R"({"choices":[{"delta":{}}],"x":)" + std::string(40, '[') + std::string(39, ']') + "}",
      "{\"choices\":[{\"delta\":{}}]}\n",
      "\t{\"choices\":[{\"delta\":{}}]}\r",
  };
  // Whether the fast reader decided is ignored here; only agreement is required.
  for (const auto& line : lines) expect_agreement(line);
}

TEST(SseEventReaders, DamagedEventsAgree) {
  // Events of each kind broken at every position in the ways a wire or a careless server breaks them.
  const std::string inserts[] = {"\"", "\\", ",", "{", "}", "]", "0", " ", "\x01", "\xC3", "\\u"};
  // decided counts the variants on which the fast reader did not defer to the general one.
  int decided = 0, total = 0;
  for (std::size_t pick : {2, 3, 7, 11, 14}) {
    const std::string& line = everyday()[pick];
    // Runs to line.size() inclusive so that cutting and inserting at the very end are covered as
    // well; a byte can only be deleted before the end.
    for (std::size_t i = 0; i <= line.size(); ++i) {
      std::vector<std::string> variants;
      if (i < line.size()) variants.push_back(line.substr(0, i) + line.substr(i + 1));  // a byte lost
      variants.push_back(line.substr(0, i));                                            // cut off
      // Each position thus yields up to thirteen variants: one deletion, one cut, and one for each
      // of the eleven inserts.
      for (const auto& ins : inserts) variants.push_back(line.substr(0, i) + ins + line.substr(i));
      for (const auto& v : variants) {
        ++total;
        decided += expect_agreement(v) ? 1 : 0;
      }
    }
  }
  // Most damage leaves malformed JSON, which the general reader judges; what remains well-formed the fast one
  // reads itself.
  EXPECT_GT(decided, total / 20);
}

}  // namespace
}  // namespace pelmox
