/*
 * Checks the event encoders against exact expected text: each kind's member order and omitted
 * optionals, the pairing of variant index with type name, and the escaping of awkward tool output.
 * Each case checks to_json, the plain dump of to_json_value, the first key and event_type
 * together, so the entry points cannot drift apart.
 */
#include "agent/events.hpp"

#include <gtest/gtest.h>

namespace pelmox {
namespace {

// One event and the exact compact text it must encode to.
struct EncodeCase {
  AgentEvent event;
  std::string json_text;
};

// Every kind once, with its optionals both present and absent where it has any: member order and the absence
// of nulls are what the web client and the session log depend on.
TEST(AgentEventJson, EveryKindInDeclaredOrder) {
  // The outer object keeps declared order, but the expected structured_data lists its keys as a,
  // path, z rather than in the order they were built. The Usage and Retry cases use the largest
  // uint32 and uint64 values to show that counters are written as full integers.
  const std::vector<EncodeCase> cases = {
      {ev::Thinking{1, std::nullopt}, R"({"type":"thinking","iteration":1})"},
      {ev::Thinking{2, "why"}, R"({"type":"thinking","iteration":2,"reasoning":"why"})"},
      {ev::TextDelta{"Hel"}, R"({"type":"text_delta","delta":"Hel"})"},
      {ev::ReasoningDelta{"hm"}, R"({"type":"reasoning_delta","delta":"hm"})"},
      {ev::ToolCall{"read_file", R"({"path":"a"})", std::nullopt},
       R"({"type":"tool_call","name":"read_file","args":"{\"path\":\"a\"}"})"},
      {ev::ToolCall{"x", "{}", json{{"k", 1}}}, R"({"type":"tool_call","name":"x","args":"{}","structured_data":{"k":1}})"},
      {ev::ToolResult{"write_file", "ok", true, json{{"z", 1}, {"path", "/p"}, {"a", {1, 2}}}},
       R"({"type":"tool_result","name":"write_file","result":"ok","success":true,"structured_data":{"a":[1,2],"path":"/p","z":1}})"},
      {ev::ToolResult{"run_command", "boom", false, std::nullopt},
       R"({"type":"tool_result","name":"run_command","result":"boom","success":false})"},
      {ev::ToolResult{"t", "", true, json(nullptr)},
       R"({"type":"tool_result","name":"t","result":"","success":true})"},  // a null payload is no payload
      {ev::StepStatus{"read_file", "running", std::nullopt}, R"({"type":"step_status","label":"read_file","status":"running"})"},
      {ev::StepStatus{"write_file", "error", "denied by user"},
       R"({"type":"step_status","label":"write_file","status":"error","detail":"denied by user"})"},
      {ev::Content{"答案"}, R"({"type":"content","text":"答案"})"},
      {ev::Files{{}}, R"({"type":"files","paths":[]})"},
      {ev::Files{{"/a", "/b"}}, R"({"type":"files","paths":["/a","/b"]})"},
      {ev::Plan{{"one", "two"}}, R"({"type":"plan","steps":["one","two"]})"},
      {ev::Usage{10, 5, 4294967295u},
       R"({"type":"usage","prompt_tokens":10,"completion_tokens":5,"total_tokens":4294967295})"},
      {ev::ApprovalRequest{"call_1", "write_file", "{}", "r"},
       R"({"type":"approval_request","id":"call_1","tool_name":"write_file","args":"{}","reason":"r"})"},
      {ev::LoopWarning{"m", 3}, R"({"type":"loop_warning","message":"m","repeated_count":3})"},
      {ev::Retry{"llm", 1, 3, "timeout"}, R"({"type":"retry","stage":"llm","attempt":1,"max":3,"reason":"timeout"})"},
      {ev::Retry{"tovira", 18446744073709551615ull, 2, ""},
       R"({"type":"retry","stage":"tovira","attempt":18446744073709551615,"max":2,"reason":""})"},
      {ev::TaskAborted{"t"}, R"({"type":"task_aborted","message":"t"})"},
      {ev::Error{"e"}, R"({"type":"error","message":"e"})"},
      {ev::Stopped{}, R"({"type":"stopped"})"},
      {ev::Info{"i"}, R"({"type":"info","message":"i"})"},
      {ev::Done{}, R"({"type":"done"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json_text);
    EXPECT_EQ(to_json(c.event), c.json_text);
    // The default dump() matches to_json here because every case is valid UTF-8, so the replace
    // handler never acts.
    EXPECT_EQ(to_json_value(c.event).dump(), c.json_text);
    // begin().key() confirms that type is the first member, which holds only because the object is
    // ordered.
    EXPECT_EQ(to_json_value(c.event).begin().key(), "type");
    EXPECT_EQ(to_json_value(c.event)["type"], event_type(c.event));
  }
}

TEST(AgentEventJson, KindNumberIsVariantIndex) {
  const std::vector<std::string> names = {"thinking", "text_delta", "reasoning_delta", "tool_call", "tool_result",
                                          "step_status", "content", "files", "plan", "usage", "approval_request",
                                          "loop_warning", "retry", "task_aborted", "error", "stopped", "info",
                                          "done"};
  // Fails at once if a kind is added to the variant without a name in this list, which the loop
  // below would otherwise never reach.
  ASSERT_EQ(std::variant_size_v<AgentEvent>, names.size());
  // Each alternative is default-constructed in declared order, so position i must equal the
  // variant index.
  const std::vector<AgentEvent> in_order = {
      ev::Thinking{}, ev::TextDelta{}, ev::ReasoningDelta{}, ev::ToolCall{}, ev::ToolResult{}, ev::StepStatus{},
      ev::Content{}, ev::Files{}, ev::Plan{}, ev::Usage{}, ev::ApprovalRequest{}, ev::LoopWarning{}, ev::Retry{},
      ev::TaskAborted{}, ev::Error{}, ev::Stopped{}, ev::Info{}, ev::Done{}};
  for (std::size_t i = 0; i < in_order.size(); ++i) {
    EXPECT_EQ(in_order[i].index(), i);
    // The index order and event_type agree, so a reordered kind_name branch or variant list is
    // caught.
    EXPECT_EQ(event_type(in_order[i]), names[i]);
  }
}

// Text reaches events from models and from tools' raw output: quotes, control characters and broken UTF-8
// must still give one valid JSON object, never an exception that would lose the event.
TEST(AgentEventJson, AwkwardTextStillEncodes) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab\r\x01\x1f", R"("line\nnext\ttab\r\u0001\u001f")"},
      {"中文 ✓ 😀", "\"中文 ✓ 😀\""},
      {"cut \xE4\xB8", "\"cut \xEF\xBF\xBD\""},
      {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    // The text goes into result, the field that carries tools' raw output.
    const std::string out = to_json(ev::ToolResult{"run_command", c.text, true, std::nullopt});
    EXPECT_EQ(out, R"({"type":"tool_result","name":"run_command","result":)" + c.encoded + R"(,"success":true})");
    // accept confirms that the whole output still parses as JSON, not just that it matches the
    // expected text.
    EXPECT_TRUE(json::accept(out));
  }
}

}  // namespace
}  // namespace pelmox
