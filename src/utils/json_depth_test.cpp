/*
 * Checks the depth count on small literal cases, and that a value nested a hundred thousand levels
 * is judged without recursing.
 */
#include "utils/json_depth.hpp"

#include <string>

#include <gtest/gtest.h>

namespace pelmox {
namespace {

TEST(JsonDepth, CountsLevelsOfArraysAndObjects) {
  struct Case {
    std::string text;
    std::size_t depth;  // deeper than depth - 1, not deeper than depth
  };
  for (const auto& c : std::vector<Case>{
           {"1", 0},
           {"[]", 1},
           {R"({"a":1})", 1},
           {R"([[1],{"a":{"b":[]}}])", 4},
           {R"({"a":[1,2,3],"b":{"c":"[[[[not nesting]]]]"}})", 2},
       }) {
    const auto v = nlohmann::json::parse(c.text);
    EXPECT_FALSE(json_deeper_than(v, c.depth)) << c.text;
    if (c.depth > 0) {
      // One level less than each case's depth must be exceeded; the scalar, at depth 0, has no
      // such smaller limit.
      EXPECT_TRUE(json_deeper_than(v, c.depth - 1)) << c.text;
    }
  }
}

TEST(JsonDepth, AValueTooDeepToCopyIsJudgedWithoutRecursion) {
  const std::size_t levels = 100'000;
  const auto v = nlohmann::json::parse(std::string(levels, '[') + std::string(levels, ']'));
  EXPECT_TRUE(json_deeper_than(v, 256));
  EXPECT_FALSE(json_deeper_than(v, levels));
}

}  // namespace
}  // namespace pelmox
