#include "llm/line_splitter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/text.hpp"

namespace pelmox {
namespace {

// Lines come out as lossy_utf8 would make them, wherever in a line (before, inside or after a run of eight ASCII
// bytes) a character, a broken sequence or a stray byte sits.
TEST(LineSplitter, DecodesEveryLineAsLossyUtf8Would) {
  const std::string odd[] = {"\xE4\xBD\xA0", "\xF0\x9F\x98\x80", "\xFF", "\xE4\xBD",
                             "\xC0\xAF",     "\xED\xA0\x80",     "\x80", "\xE4\xBD\xA0\xE5"};
  for (const auto& piece : odd) {
    for (std::size_t at = 0; at <= 20; ++at) {
      const std::string line = std::string(at, 'a') + piece + std::string(20 - at, 'b') + piece;
      LineSplitter splitter;
      std::vector<std::string> lines;
      ASSERT_TRUE(splitter.feed(line + "\n", lines).ok());
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], lossy_utf8(line)) << "at " << at;
    }
  }
}

}  // namespace
}  // namespace pelmox
