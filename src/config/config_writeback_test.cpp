/*
 * Tests the line-level TOML editing that writes settings back into config.toml. set_toml_key is
 * checked on [llm] for replacing a line in place, inserting after the header, escaping, and the
 * inputs it refuses. tovira_config_text is checked for its fallback of appending a [tovira]
 * section. Each expected output is the whole edited text, so any change in layout or trailing
 * newlines shows up.
 */
#include "config/config_writeback.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmox {
namespace {

// Replacing a line drops its trailing comment, because the whole line is rewritten. A key matches
// only when = follows it, so model_alias is untouched. Keys under [llm.providers.o] or
// [[llm.extra]] are not [llm]'s own, so model is inserted right after [llm]. The result is nullopt
// when there is no [llm] header line, the input is invalid, or the edited text fails to reparse
// holding the value, as with a multi-line string or a quoted key.
TEST(SetTomlKey, Cases) {
  const std::vector<TomlCase> cases = {
      {"replace third line keeping comments",
       "# top\n[llm]\napi_base = \"http://x\"   # base\nmodel = \"old\"  # the model\n# trailing\n[agent]\nmax_iterations = 3\n",
       "model", "new",
       "# top\n[llm]\napi_base = \"http://x\"   # base\nmodel = \"new\"\n# trailing\n[agent]\nmax_iterations = 3\n"},
      {"prefix key untouched",
       "[llm]\nmodel_alias = \"a\"\nmodel   = \"b\"\n", "model", "c",
       "[llm]\nmodel_alias = \"a\"\nmodel = \"c\"\n"},
      {"insert after header, final newline added",
       "[llm]\nmodel = \"m\"", "default_provider", "p",
       "[llm]\ndefault_provider = \"p\"\nmodel = \"m\"\n"},
      {"other section's key not touched",
       "[agent]\nmodel = \"x\"\n[llm]\napi_base = \"b\"\n", "model", "y",
       "[agent]\nmodel = \"x\"\n[llm]\nmodel = \"y\"\napi_base = \"b\"\n"},
      {"sub-table and array-table headers stay inside the section; their keys are not [llm]'s",
       "[llm]\napi_base = \"b\"\n[llm.providers.o]\nmodel = \"pm\"\n[[llm.extra]]\nx = 1\n", "model", "new",
       "[llm]\nmodel = \"new\"\napi_base = \"b\"\n[llm.providers.o]\nmodel = \"pm\"\n[[llm.extra]]\nx = 1\n"},
      {"escaping", "[llm]\nmodel = \"m\"\n", "model", "a\"b\\c\td\x01",
       "[llm]\nmodel = \"a\\\"b\\\\c\\td\\u0001\"\n"},
      {"no section header", "model = \"m\"\n[agent]\n", "model", "x", std::nullopt},
      {"section only as a sub-table", "[llm.providers.a]\nmodel = \"m\"\n", "model", "x", std::nullopt},
      {"invalid toml", "[llm]\nmodel = \n", "model", "x", std::nullopt},
      {"edit would break a multi-line value", "[llm]\nmodel = \"\"\"a\nb\"\"\"\n", "model", "x", std::nullopt},
      {"quoted key would be duplicated", "[llm]\n\"model\" = \"a\"\n", "model", "x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set_toml_key(c.text, "llm", c.key, c.value), c.expected) << c.name;
  }
}

// A missing section is appended after trailing newlines are stripped, so blank lines at the end
// collapse, and an empty file gains a leading newline before [tovira]. An inline tovira table has
// no [tovira] header line, and appending one would define the table twice, so the result is
// nullopt.
TEST(ToviraConfig, SetInItsSectionOrAppendedAndNeverBroken) {
  struct Case {
    const char* name;
    std::string text, value;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"replaced in place", "[llm]\nmodel = \"m\"\n\n[tovira]\n# kb\nbase_api = \"old\"\napi_key = \"k\"\n", "http://kb",
       "[llm]\nmodel = \"m\"\n\n[tovira]\n# kb\nbase_api = \"http://kb\"\napi_key = \"k\"\n"},
      {"inserted after the header", "[tovira]\napi_key = \"k\"\n", "", "[tovira]\nbase_api = \"\"\napi_key = \"k\"\n"},
      {"section appended", "[llm]\nmodel = \"m\"\n\n\n", "http://kb:9/",
       "[llm]\nmodel = \"m\"\n[tovira]\nbase_api = \"http://kb:9/\"\n"},
      {"empty file", "", "x", "\n[tovira]\nbase_api = \"x\"\n"},
      {"value escaped", "[tovira]\n", "a\"b\\c", "[tovira]\nbase_api = \"a\\\"b\\\\c\"\n"},
      {"not TOML", "[llm\nmodel = 1\n", "x", std::nullopt},
      {"table defined another way", "tovira = { api_key = \"k\" }\n", "x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tovira_config_text(c.text, c.value), c.expected) << c.name;
}

}  // namespace
}  // namespace pelmox
