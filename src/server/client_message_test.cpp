/*
 * Tests decode_client_message against a table of JSON texts. Each row either decodes to the
 * variant alternative at the given index or fails with a description that contains the given
 * phrase. A decoded chat is then checked field by field. The second test checks that very large
 * inputs are skipped or reported in bounded space.
 */
#include "server/client_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmox {
namespace {

TEST(ClientMessages, EveryTypeDecodesAndBadFramesSayWhy) {
  struct Case {
    std::string text;
    int index;            // -1: invalid
    std::string why = {};  // part of the description when invalid
  };
  // The valid rows reach indices 0 to 16 in order, so each alternative decodes at least once. They
  // also show what decoding tolerates: unknown members ("extra" with nested content), null for
  // optional fields (provider, name, id), a field-less task_set_workspace, "approved" placed
  // before "type", and whitespace around the object.
  const std::vector<Case> cases = {
      {R"({"type":"chat","message":"hi"})", 0},
      {R"({"type":"chat","message":"hi","provider":null,"model":"m","task_id":"t","extra":{"a":[1,{"b":2}]}})", 0},
      {R"({"type":"stop"})", 1},
      {R"({"type":"set_tovira","base_api":""})", 2},
      {R"({"type":"clear_context"})", 3},
      {R"({"type":"task_create","name":null,"workspace":"/w"})", 4},
      {R"({"type":"task_list"})", 5},
      {R"({"type":"task_set_workspace"})", 6},
      {R"({"type":"list_dirs","path":"/"})", 7},
      {R"({"type":"task_switch","id":"a"})", 8},
      {R"({"type":"task_delete","id":"a"})", 9},
      {R"({"type":"task_rename","id":"a","name":"b"})", 10},
      {R"({"type":"task_clear","id":null})", 11},
      {R"({"approved":false,"type":"approve","id":"call_1"})", 12},
      {R"({"type":"set_provider","name":"p"})", 13},
      {R"({"type":"set_model","model":"m"})", 14},
      {R"({"type":"set_autonomy","level":"yolo"})", 15},
      {R"( {"type":"get_status"} )", 16},
      {R"({"type":"nope"})", -1, "unknown variant `nope`"},
      {R"({"message":"hi"})", -1, "missing field `type`"},
      {R"({"type":7})", -1, "expected a string for `type`"},
      {R"({"type":"chat"})", -1, "missing field `message`"},
      {R"({"type":"chat","message":null})", -1, "expected a string for `message`"},
      {R"({"type":"chat","message":"hi","task_id":5})", -1, "expected a string for `task_id`"},
      {R"({"type":"approve","id":"x","approved":"yes"})", -1, "expected a boolean for `approved`"},
      {R"({"type":"task_rename","id":"x"})", -1, "missing field `name`"},
      {R"(["chat"])", -1, "expected a JSON object"},
      {R"("chat")", -1, "expected a JSON object"},
      {R"({"type":"stop"} trailing)", -1, "parse error"},
      {"", -1, "parse error"},
  };
  for (const auto& c : cases) {
    auto m = decode_client_message(c.text);
    if (c.index >= 0) {
      // ASSERT rather than EXPECT, so m->index() is never read from a failed result.
      ASSERT_TRUE(m.ok()) << c.text << ": " << m.error().message;
      EXPECT_EQ(static_cast<int>(m->index()), c.index) << c.text;
    } else {
      ASSERT_FALSE(m.ok()) << c.text;
      // A substring match: the full description may carry more text around the expected phrase.
      EXPECT_NE(m.error().message.find(c.why), std::string::npos) << c.text << ": " << m.error().message;
    }
  }
  // The message keeps its surrounding spaces, so decoding does not trim. An explicit null provider
  // ends up absent, the same as the omitted task_id.
  auto chat = decode_client_message(R"({"type":"chat","message":" hi ","model":"m","provider":null})");
  ASSERT_TRUE(chat.ok());
  const auto& c = std::get<cm::Chat>(*chat);
  EXPECT_EQ(c.message, " hi ");
  EXPECT_EQ(c.model, "m");
  EXPECT_FALSE(c.provider.has_value());
  EXPECT_FALSE(c.task_id.has_value());
}

TEST(ClientMessages, HugeUnknownMembersAndErrorQuotesStayBounded) {
  // Deep nesting in an unknown member is skipped, not built.
  std::string deep = R"({"type":"get_status","junk":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  // 200000 opening brackets would be as many nested levels if the unknown member were built rather
  // than skipped.
  EXPECT_TRUE(decode_client_message(deep).ok());
  // An unterminated megabyte string: the description does not quote all of it back.
  std::string open = R"({"type":")" + std::string(1 << 20, 'x');
  auto bad = decode_client_message(open);
  ASSERT_FALSE(bad.ok());
  // The input is 1 MiB of unterminated string, yet the description must stay under 400 bytes.
  EXPECT_LT(bad.error().message.size(), 400u);
}

}  // namespace
}  // namespace pelmox
