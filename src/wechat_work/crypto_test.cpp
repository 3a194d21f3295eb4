// The callback cryptography against payloads made elsewhere: the platform's published sample, vectors encrypted by
// WeChat Work's own library (tests/wechat/make_vectors.js) and endings built with the openssl command line
// (tests/wechat/make_failure_cases.sh).

#include "wechat_work/crypto.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace pelmox {
namespace {

// The published sample's key. sample() builds from it, and the spare-bits test edits its last
// character, so it must keep exactly 43 characters.
const std::string kSampleKey = "jWmYm7qr5nMoAUwZRjGtBxmz3KA1tkAj3ykkR6q2B2C";

// Reads in binary mode so the bytes reach the JSON parser and the row splitter unchanged. A file
// that cannot be opened yields empty text, which then fails in the parse or in the final row
// count.
std::string read_file(const std::string& rel) {
  std::ifstream in(std::string(PELMOX_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The corp_id equals the receive id inside the published sample, and the default token is the one
// its signature was made with. Tests that need other signatures pass their own token.
WeChatWorkConfig section(std::string key, std::string token = "QDG6eK") {
  return WeChatWorkConfig{.enable = true, .corp_id = "wx426b80bfae11cd5a", .secret = "s", .token = std::move(token),
                          .encoding_aes_key = std::move(key)};
}

// EXPECT_TRUE rather than ASSERT_TRUE, because gtest's ASSERT macros can only be used in functions
// returning void.
WeChatCrypto sample() {
  auto c = WeChatCrypto::create(section(kSampleKey));
  EXPECT_TRUE(c.ok()) << c.error().message;
  return std::move(c).value();
}

TEST(WeChatCrypto, PublishedUrlVerificationSampleOpens) {
  WeChatCrypto c = sample();
  const std::string echostr =
      "P9nAzCzyDtyTWESHep1vC5X9xho/qYX3Zpb4yKa9SKld1DsH3Iyt3tP3zNdtp+4RPcs8TgAE7OaBO+FZXvnaqQ==";
  EXPECT_TRUE(c.verify_signature("5c45ff5e21c57e6ad56bac8758b79b1d9ac89fd3", "1409659589", "263014780", echostr));
  // The same digest in uppercase hex is refused, so the comparison is on the exact lowercase text,
  // not on the digest's value.
  EXPECT_FALSE(c.verify_signature("5C45FF5E21C57E6AD56BAC8758B79B1D9AC89FD3", "1409659589", "263014780", echostr));
  // A timestamp one higher changes the joined input and therefore the digest, so the same
  // signature no longer matches.
  EXPECT_FALSE(c.verify_signature("5c45ff5e21c57e6ad56bac8758b79b1d9ac89fd3", "1409659590", "263014780", echostr));
  auto opened = c.decrypt(echostr);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(opened->message, "1616140317555161061");
  EXPECT_EQ(opened->receive_id, "wx426b80bfae11cd5a");
}

TEST(WeChatCrypto, VectorsFromThePlatformLibraryOpen) {
  const auto v = nlohmann::json::parse(read_file("tests/wechat/vectors.json"));
  // Gathers the payload list and every entry of the messages object into one list so all are
  // checked alike. The size check keeps an empty or truncated vectors file from passing with
  // nothing tested.
  std::vector<nlohmann::json> all(v["payloads"].begin(), v["payloads"].end());
  for (const auto& [kind, m] : v["messages"].items()) all.push_back(m);
  ASSERT_GT(all.size(), 10u);
  for (const auto& p : all) {
    // Each vector carries its own key, so a crypto is built per entry rather than shared.
    auto c = WeChatCrypto::create(section(p["key"]));
    ASSERT_TRUE(c.ok()) << c.error().message;
    const std::string encrypted = p["encrypted"];
    SCOPED_TRACE(encrypted);
    EXPECT_TRUE(c->verify_signature(p["signature"].get<std::string>(), p["timestamp"].get<std::string>(),
                                    p["nonce"].get<std::string>(), encrypted));
    auto opened = c->decrypt(encrypted);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    EXPECT_EQ(opened->message, p["text"].get<std::string>());
    EXPECT_EQ(opened->receive_id, p["receive_id"].get<std::string>());
  }
}

TEST(WeChatCrypto, SpareBitsOfTheKeysLastCharacterAreIgnored) {
  const auto v = nlohmann::json::parse(read_file("tests/wechat/vectors.json"));
  const std::string made = v["made_key"], spare = v["made_key_spare_bits_set"];
  // If both keys were equal the test would not exercise the spare bits at all, so that case is
  // refused first.
  ASSERT_NE(made, spare);
  auto c = WeChatCrypto::create(section(spare));
  ASSERT_TRUE(c.ok()) << c.error().message;
  const auto& m = v["messages"]["text"];
  auto opened = c->decrypt(m["encrypted"].get<std::string>());
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(opened->message, m["text"].get<std::string>());
  // The published key itself ends in "C" (bits set); the same key ending in "A" gives the same 32 bytes.
  std::string ending_a = kSampleKey;
  ending_a.back() = 'A';
  EXPECT_TRUE(WeChatCrypto::create(section(ending_a)).ok());
}

TEST(WeChatCrypto, KeyRule) {
  struct Case {
    std::string key, error;
  };
  const std::string utf8_43 = "é" + std::string(41, 'a');  // 42 characters, 43 bytes
  std::string e43;
  for (int i = 0; i < 43; ++i) e43 += "é";  // 43 characters, 86 bytes
  // The expected errors follow create's order of checks: length in bytes first (so 43 "é" report
  // 86), then strict base64 (utf8_43 passes the length check and fails at its first byte), then
  // the decoded size.
  const Case cases[] = {
      {std::string(42, 'a'), "EncodingAESKey must be 43 characters, got 42"},
      {std::string(44, 'a'), "EncodingAESKey must be 43 characters, got 44"},
      {"", "EncodingAESKey must be 43 characters, got 0"},
      {e43, "EncodingAESKey must be 43 characters, got 86"},
      {utf8_43, "Failed to decode EncodingAESKey: invalid byte 0xC3 at offset 0"},
      // A trailing "=" is taken as padding: one byte short.
      {std::string(42, 'a') + "=", "Decoded AES key must be 32 bytes, got 31"},
      {std::string(41, 'a') + "==", "Failed to decode EncodingAESKey: misplaced padding at offset 41"},
      {std::string(20, 'a') + "-" + std::string(22, 'a'), "Failed to decode EncodingAESKey: invalid byte 0x2D at offset 20"},
  };
  for (const Case& c : cases) {
    auto built = WeChatCrypto::create(section(c.key));
    ASSERT_FALSE(built.ok()) << c.key;
    EXPECT_EQ(built.error().message, c.error);
  }
}

TEST(WeChatCrypto, SignatureSortsBytewise) {
  // SHA-1("abcd")
  EXPECT_EQ(callback_signature("a", "c", "b", "d"), "81fe8bfe87576c3ecb22426f8e57847382917acf");
  // A prefix sorts first, and bytes compare unsigned: "é" (0xC3...) after "z".
  EXPECT_EQ(callback_signature("ab", "a", "z", "é"), callback_signature("a", "ab", "é", "z"));
  // Token "a" makes the four sorted texts exactly those of the first expectation, so the same
  // digest must verify.
  auto c = WeChatCrypto::create(section(kSampleKey, "a"));
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->verify_signature("81fe8bfe87576c3ecb22426f8e57847382917acf", "c", "b", "d"));
  EXPECT_FALSE(c->verify_signature("81FE8BFE87576C3ECB22426F8E57847382917ACF", "c", "b", "d"));
  // A digest one hex digit short and an empty signature are both refused rather than compared as
  // prefixes.
  EXPECT_FALSE(c->verify_signature("81fe8bfe87576c3ecb22426f8e57847382917ac", "c", "b", "d"));
  EXPECT_FALSE(c->verify_signature("", "c", "b", "d"));
}

TEST(WeChatCrypto, OpensslBuiltEndings) {
  WeChatCrypto c = sample();
  // Each row holds four tab-separated columns: a case name, the base64 payload, a match mode and
  // the expected outcome. An outcome starting with "ok:" expects success, written as "ok:" +
  // message + "|" + receive_id.
  std::istringstream rows(read_file("tests/wechat/failure_cases.tsv"));
  std::string line;
  int seen = 0;
  while (std::getline(rows, line)) {
    std::vector<std::string> col;
    std::size_t from = 0;
    // Splits at every tab, and the text after the last tab becomes the final column, so a row with
    // three tabs gives four columns and any other count fails the ASSERT below.
    for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
      col.push_back(line.substr(from, tab - from));
    col.push_back(line.substr(from));
    ASSERT_EQ(col.size(), 4u) << line;
    SCOPED_TRACE(col[0]);
    ++seen;
    auto opened = c.decrypt(col[1]);
    const std::string& want = col[3];
    if (want.starts_with("ok:")) {
      ASSERT_TRUE(opened.ok()) << opened.error().message;
      EXPECT_EQ("ok:" + opened->message + "|" + opened->receive_id, want);
      continue;
    }
    ASSERT_FALSE(opened.ok());
    // Rows marked "exact" compare the whole error text; any other mode only requires the message
    // to begin with the expected text.
    if (col[2] == "exact") EXPECT_EQ(opened.error().message, want);
    else EXPECT_TRUE(opened.error().message.starts_with(want)) << opened.error().message;
  }
  // Guards against a missing or cut-short table passing with few or no rows checked.
  EXPECT_GE(seen, 20);
}

TEST(Base64Strict, Faults) {
  struct Case {
    std::string text;
    bool ok;
    std::string out_or_error;
  };
  const Case cases[] = {
      {"", true, ""},
      {"YQ==", true, "a"},
      {"YWI=", true, "ab"},
      {"YWJj", true, "abc"},
      {"YR==", false, "non-zero spare bits in the last character at offset 1"},
      {"YWJ=", false, "non-zero spare bits in the last character at offset 2"},
      {"YQ", false, "invalid length 2 (not a multiple of 4)"},
      {"YQ==YWJj", false, "misplaced padding at offset 2"},
      {"Y===", false, "misplaced padding at offset 1"},
      {"=QWJ", false, "misplaced padding at offset 0"},
      {"YW\nj", false, "invalid byte 0x0A at offset 2"},
  };
  for (const Case& c : cases) {
    // Decoded without the spare-bits allowance, so the two "spare bits" cases fail here.
    auto r = base64_decode_strict(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    EXPECT_EQ(r.ok() ? *r : r.error().message, c.out_or_error) << c.text;
  }
  // The same text with ignore_spare_bits set decodes, showing that only that check rejected it.
  EXPECT_EQ(base64_decode_strict("YR==", true).value(), "a");
}

}  // namespace
}  // namespace pelmox
