/*
 * Draws 200 ids and checks each against the version 4 form and that none repeats.
 */
#include "utils/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace pelmox {
namespace {

TEST(NewUuidV4, LowerCaseVersion4IdsThatDoNotRepeat) {
  // The third group must start with 4 and the fourth with 8, 9, a or b.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = new_uuid_v4();
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_TRUE(std::regex_match(*id, form)) << *id;
    EXPECT_TRUE(seen.insert(*id).second) << *id;
  }
}

}  // namespace
}  // namespace pelmox
