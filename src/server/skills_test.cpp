/*
 * Checks skill expansion against a fixed skill list, message by message.
 */
#include "server/skills.hpp"

#include <gtest/gtest.h>

namespace pelmox {
namespace {

TEST(SkillExpansion, ConfiguredSkillsOnlyOtherwiseTheMessageAsSent) {
  // The third entry repeats "summarize"; every expected result uses the first one's prompt, so the
  // first skill of a name wins.
  const std::vector<SkillDef> skills = {
      {"summarize", "d", "Summarise {input} briefly"},
      {"twice", "d", "{input} and {input}"},
      {"summarize", "d", "second of the same name"},
  };
  struct Case {
    std::string message, expected;
  };
  // Without input the placeholder becomes empty, which leaves two spaces in "Summarise  briefly";
  // inner spaces of the input are kept, and only its ends are trimmed.
  const std::vector<Case> cases = {
      {"/summarize notes.txt", "Summarise notes.txt briefly"},
      {"  /summarize   a  b \n", "Summarise a  b briefly"},
      {"/summarize", "Summarise  briefly"},
      {"/twice x", "x and x"},
      {"/summarize\u3000全角", "Summarise 全角 briefly"},  // any white space ends the name
      {"/unknown notes.txt", "/unknown notes.txt"},
      {"/ summarize x", "/ summarize x"},
      {"/", "/"},
      {"  plain text  ", "  plain text  "},
      {"summarize /summarize", "summarize /summarize"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_skill(c.message, skills), c.expected) << c.message;
}
}  // namespace
}  // namespace pelmox
