/*
 * Tests URL redaction against a table of inputs and expected outputs, and escape_control against
 * CR, LF, ESC, DEL, NUL, tab, C1 controls and the Unicode separators.
 */
#include "utils/redact.hpp"

#include <gtest/gtest.h>

namespace pelmox {
namespace {

TEST(RedactUrl, HidesCredentialsAndSecretQueryValuesOnly) {
  // The cases cover an "@" inside user information, an "@" in the path, an empty secret value,
  // mixed-case names and text with no scheme.
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.example.com/v1", "https://api.example.com/v1"},
      {"https://user:pw@api.example.com/v1", "https://***@api.example.com/v1"},
      {"https://u:p@w@host:8443/x?y=1", "https://***@host:8443/x?y=1"},
      {"https://h/v1?key=abc&model=m", "https://h/v1?key=***&model=m"},
      {"https://h/cgi-bin/gettoken?corpid=c&CorpSecret=s3", "https://h/cgi-bin/gettoken?corpid=c&CorpSecret=***"},
      {"https://h/send?access_token=t0k#frag", "https://h/send?access_token=***#frag"},
      {"https://h/?API_KEY=&apikey=x&password=p&token=t&secret=s",
       "https://h/?API_KEY=***&apikey=***&password=***&token=***&secret=***"},
      {"https://h/path@notuser", "https://h/path@notuser"},
      {"http://127.0.0.1:11434", "http://127.0.0.1:11434"},
      {"not a url?key=1", "not a url?key=***"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redact_url(in), want) << in;
}

TEST(EscapeControl, NoValueStartsALineOfItsOwn) {
  EXPECT_EQ(escape_control("id\r\n2026-01-01  INFO forged"), "id\\r\\n2026-01-01  INFO forged");
  // The explicit length 9 keeps the trailing NUL, at which a plain literal would end.
  EXPECT_EQ(escape_control(std::string("a\x1b[31mb\x7f\x00", 9)), "a\\x1b[31mb\\x7f\\x00");
  // The backslash before "x" passes through unchanged, and the multi-byte UTF-8 text is kept.
  EXPECT_EQ(escape_control("模型\tname\\x"), "模型\\tname\\x");
  // NEL, CSI and the Unicode separators end lines or start sequences in some terminals and viewers.
  EXPECT_EQ(escape_control("a\u0085b\u009b31mc\u2028d\u2029e\u00a0f"), "a\\u0085b\\u009b31mc\\u2028d\\u2029e\u00a0f");
}

}  // namespace
}  // namespace pelmox
