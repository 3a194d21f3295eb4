/*
 * Checks parse_autonomy against a table of inputs: letter case is ignored, while surrounding
 * whitespace, other words, full-width or accented letters and invalid UTF-8 all fall back to
 * supervised. It also checks that every name autonomy_name returns parses back to its own mode.
 */
#include "agent/autonomy.hpp"

#include <gtest/gtest.h>

namespace pelmox {
namespace {

TEST(Autonomy, ParseLowerCasesThenComparesExactly) {
  struct Case {
    std::string text;
    Autonomy mode;
  };
  const std::vector<Case> cases = {
      {"autonomous", Autonomy::autonomous},
      {"Autonomous", Autonomy::autonomous},
      {"AUTONOMOUS", Autonomy::autonomous},
      {"yolo", Autonomy::yolo},
      {"YOLO", Autonomy::yolo},
      {"yOlO", Autonomy::yolo},
      {"supervised", Autonomy::supervised},
      {"", Autonomy::supervised},
      {" yolo", Autonomy::supervised},
      {"yolo ", Autonomy::supervised},
      {"yolo\n", Autonomy::supervised},
      {"auto", Autonomy::supervised},
      {"autonomously", Autonomy::supervised},
      {"\xEF\xBC\xB9\xEF\xBC\xAF\xEF\xBC\xAC\xEF\xBC\xAF", Autonomy::supervised},  // full-width YOLO
      {"yol\xC3\x96", Autonomy::supervised},                                      // yolÖ
      {"yo\xFFlo", Autonomy::supervised},                                           // not UTF-8
  };
  for (const auto& c : cases) {
    // The brackets make leading and trailing whitespace visible in a failure trace.
    SCOPED_TRACE("[" + c.text + "]");
    EXPECT_EQ(parse_autonomy(c.text), c.mode);
  }
}

TEST(Autonomy, NamesRoundTrip) {
  // Round-tripping all three modes ensures each name parses back to its own mode instead of
  // falling into the supervised default.
  for (Autonomy a : {Autonomy::supervised, Autonomy::autonomous, Autonomy::yolo}) {
    EXPECT_EQ(parse_autonomy(autonomy_name(a)), a) << autonomy_name(a);
  }
  EXPECT_STREQ(autonomy_name(Autonomy::supervised), "supervised");
  EXPECT_STREQ(autonomy_name(Autonomy::autonomous), "autonomous");
  EXPECT_STREQ(autonomy_name(Autonomy::yolo), "yolo");
}

}  // namespace
}  // namespace pelmox
