/*
 * Checks the login gate through its public calls. from_config decides whether a login is required,
 * login picks the identity and issues tokens that admits then accepts, and decode_login_request
 * checks the body's shape. LoginThrottle is driven with explicit time points, so its delays can be
 * compared exactly, and constant_time_equal is checked as plain byte equality.
 */
#include "server/auth.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace pelmox {
namespace {

// The map is captured by value, so the lookup outlives the argument. A name missing from the map
// gives nullopt, which is how a test makes USER or USERNAME absent.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// With no login required, both the empty token and a token never issued are admitted. With a login
// required, neither is admitted. Named users alone make a login required, and enable_web_auth
// false overrides both a password and users.
TEST(Auth, PasswordInForceOnlyWhenEnabledAndSet) {
  struct Case {
    bool enable;
    std::optional<std::string> password;
    std::vector<WebUser> users;
    bool required;
  };
  const std::vector<Case> cases = {
      {true, std::nullopt, {}, false},
      {true, "pw", {}, true},
      {false, "pw", {}, false},
      {true, std::nullopt, {{"ann", "x"}}, true},  // named users alone require a login
      {false, std::nullopt, {{"ann", "x"}}, false},
  };
  for (const auto& c : cases) {
    ServerConfig s;
    s.enable_web_auth = c.enable;
    s.web_password = c.password;
    s.web_users = c.users;
    auto auth = AuthState::from_config(s);
    EXPECT_EQ(auth->login_required(), c.required);
    EXPECT_EQ(auth->admits(""), !c.required);
    EXPECT_EQ(auth->admits("made-up"), !c.required);
  }
}

// Each case builds a fresh AuthState, so a rejected login must leave token_count at zero. When a
// login is accepted, the identity's id and name are the request's user name and the initials come
// from initials_of.
TEST(Auth, LoginDecisionAndIdentity) {
  struct Case {
    std::string label;
    std::vector<WebUser> users;
    std::optional<std::string> password;
    LoginRequest request;
    bool accepted;
    std::string id, name, initials;
  };
  // Two entries named bob check that the search continues past a name match whose password
  // differs. The empty-named entry checks the fallback to USER.
  const std::vector<WebUser> users = {{"alice", "a-pw"}, {"bob", "b-pw"}, {"bob", "b-other"}, {"", "blank-pw"}};
  const std::vector<Case> cases = {
      {"no users, no password: anyone", {}, std::nullopt, {"", ""}, true, "operator", "operator", "OP"},
      {"user name kept", {}, std::nullopt, {"alice.b", "whatever"}, true, "alice.b", "alice.b", "AL"},
      {"shared password right", {}, "pw", {"zed", "pw"}, true, "zed", "zed", "ZE"},
      {"shared password wrong", {}, "pw", {"zed", "pW"}, false, "", "", ""},
      {"shared password prefix", {}, "pw", {"", "p"}, false, "", "", ""},
      {"users: match", users, "pw", {"alice", "a-pw"}, true, "alice", "alice", "AL"},
      {"users: shared password is not enough", users, "pw", {"alice", "pw"}, false, "", "", ""},
      {"users: names are case-sensitive", users, std::nullopt, {"Alice", "a-pw"}, false, "", "", ""},
      {"users: a later entry of the same name", users, std::nullopt, {"bob", "b-other"}, true, "bob", "bob", "BO"},
      {"users: empty name takes USER", users, std::nullopt, {"", "blank-pw"}, true, "", "Żaneta", "ŻA"},
      {"initials skip punctuation", {}, std::nullopt, {"  -1x", ""}, true, "  -1x", "  -1x", "1X"},
      {"initials: none alphanumeric", {}, std::nullopt, {"--", ""}, true, "--", "--", "OP"},
      {"initials: non-Latin letters", {}, std::nullopt, {"张三丰", ""}, true, "张三丰", "张三丰", "张三"},
  };
  for (const auto& c : cases) {
    AuthState auth(c.users, c.password);
    // USER and USERNAME are both set, so the empty-name case must pick USER ("Żaneta"), whose
    // initials upper-case the non-ASCII ż to Ż.
    auto r = auth.login(c.request, env_of({{"USER", "Żaneta"}, {"USERNAME", "other"}}));
    ASSERT_TRUE(r.ok()) << c.label;
    ASSERT_EQ(r->has_value(), c.accepted) << c.label;
    if (!c.accepted) {
      EXPECT_EQ(auth.token_count(), 0u) << c.label;
      continue;
    }
    const LoginGrant& g = **r;
    EXPECT_EQ(g.user.id, c.id) << c.label;
    EXPECT_EQ(g.user.name, c.name) << c.label;
    EXPECT_EQ(g.user.initials, c.initials) << c.label;
  }
}

// Three logins must give three distinct tokens, all in lowercase UUID version 4 form, and all
// still admitted after later logins. A token with its first character cut off is no longer
// admitted.
TEST(Auth, EveryLoginIssuesANewLastingToken) {
  AuthState auth({}, "pw");
  std::set<std::string> tokens;
  const std::regex uuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (int i = 0; i < 3; ++i) {
    // A null env is enough here because no configured user has an empty name.
    auto r = auth.login({"", "pw"}, nullptr);
    ASSERT_TRUE(r.ok() && r->has_value());
    const std::string token = (*r)->token;
    EXPECT_TRUE(std::regex_match(token, uuid4)) << token;
    tokens.insert(token);
  }
  EXPECT_EQ(tokens.size(), 3u);
  for (const auto& t : tokens) EXPECT_TRUE(auth.admits(t));
  EXPECT_FALSE(auth.admits(""));
  EXPECT_FALSE(auth.admits(tokens.begin()->substr(1)));
}

// USER set to the empty string counts as missing, so USERNAME ("win") is taken. With neither
// variable, the name is "operator", the id stays empty and the initials are "OP".
TEST(Auth, EmptyUserFallsBackToUsernameThenOperator) {
  AuthState auth({{"", "x"}}, std::nullopt);
  auto from_username = auth.login({"", "x"}, env_of({{"USER", ""}, {"USERNAME", "win"}}));
  EXPECT_EQ((*from_username)->user.name, "win");
  auto neither = auth.login({"", "x"}, env_of({}));
  EXPECT_EQ((*neither)->user.name, "operator");
  EXPECT_EQ((*neither)->user.id, "");
  EXPECT_EQ((*neither)->user.initials, "OP");
}

// A null username decodes as "" and unknown members are ignored. A non-object body, a missing or
// non-string password, or a non-string username are each errors.
TEST(Auth, LoginRequestShape) {
  using nlohmann::json;
  auto ok = decode_login_request(json{{"password", "p"}, {"username", nullptr}, {"extra", 1}});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->username, "");
  EXPECT_EQ(ok->password, "p");
  EXPECT_EQ(decode_login_request(json{{"password", "p"}, {"username", "u"}})->username, "u");
  for (const json& bad : {json::array(), json("pw"), json{{"username", "u"}}, json{{"password", 1}},
                          json{{"password", "p"}, {"username", 2}}})
    EXPECT_FALSE(decode_login_request(bad).ok()) << bad.dump();
}

TEST(LoginThrottle, FailuresFromOneAddressMakeItsAttemptsWaitInTurn) {
  using namespace std::chrono_literals;
  using Kind = LoginThrottle::Admission::Kind;
  // Small limits make the throttle start after three failures and turn attempts away past three
  // waiting. t0 is 1000 s after the clock's zero point.
  LoginThrottle throttle({.failures = 3, .window = 60s, .first_delay = 1s, .max_delay = 8s, .max_waiting = 3});
  const auto t0 = LoginThrottle::Clock::time_point{} + 1000s;
  // Attempts decided at once count until recorded: three sent together use up the free ones.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(throttle.admit("a", t0).kind, Kind::now);
  EXPECT_EQ(throttle.admit("a", t0).kind, Kind::wait);
  throttle.record("a", true, true, t0);
  for (int i = 0; i < 3; ++i) throttle.record("a", true, false, t0);

  // One at a time, each after 1 (above), 2, 4, 8, 8 seconds; past three waiting, turned away at once.
  std::vector<LoginThrottle::Clock::time_point> at;
  for (int i = 0; i < 3; ++i) {
    auto a = throttle.admit("a", t0);
    ASSERT_EQ(a.kind, Kind::wait) << i;
    at.push_back(a.at);
  }
  // Waits are chained, each slot being the previous slot plus a doubled delay. The 1 s wait above
  // ends at t0+1, then 1+2=3, 3+4=7 and 7+8=15.
  EXPECT_EQ(at, (std::vector<LoginThrottle::Clock::time_point>{t0 + 3s, t0 + 7s, t0 + 15s}));
  // Three attempts are now waiting, which reaches max_waiting, so a fourth is answered at once as
  // busy and needs no record().
  EXPECT_EQ(throttle.admit("a", t0).kind, Kind::busy);
  EXPECT_EQ(throttle.admit("b", t0).kind, Kind::now);  // other addresses are not affected
  // Even a `now` admission must be balanced by exactly one record() for the same client.
  throttle.record("b", true, false, t0);
  for (auto when : at) throttle.record("a", true, true, when);
  auto capped = throttle.admit("a", t0 + 15s);
  EXPECT_EQ(capped.kind, Kind::wait);
  // Doubling 8 s would give 16 s, but the delay is held at max_delay, so the slot is 15+8=23.
  EXPECT_EQ(capped.at, t0 + 23s);  // the delay stops doubling at 8 s
  throttle.record("a", false, true, capped.at);  // the right password: the delays start short again
  auto after_success = throttle.admit("a", capped.at);
  // A success resets the delay to first_delay but does not lift the throttle, so the next attempt
  // still waits, for 1 s.
  EXPECT_EQ(after_success.at, capped.at + 1s);
  throttle.record("a", true, true, after_success.at);

  // A minute without failures lifts the throttle.
  EXPECT_EQ(throttle.admit("a", after_success.at + 59s).kind, Kind::wait);
  throttle.record("a", false, true, after_success.at + 59s);
  // The last failure was recorded at after_success.at. The success at +59 s does not extend the
  // window, so at +61 s the minute has passed and the attempt goes through at once.
  EXPECT_EQ(throttle.admit("a", after_success.at + 61s).kind, Kind::now);
  throttle.record("a", false, false, after_success.at + 61s);
}

TEST(Auth, ConstantTimeEqualIsPlainEquality) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("secret", "secret"));
  EXPECT_FALSE(constant_time_equal("secret", "secreT"));
  EXPECT_FALSE(constant_time_equal("secret", "Secret"));
  EXPECT_FALSE(constant_time_equal("secret", "secrets"));
  // Strings built with explicit length 3 keep the embedded NUL, so the comparison must reach the
  // third byte to find the difference.
  EXPECT_FALSE(constant_time_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
  EXPECT_FALSE(constant_time_equal("", "x"));
  EXPECT_FALSE(constant_time_equal("x", ""));
  EXPECT_FALSE(constant_time_equal("ab", "abab"));  // the secret repeated is still not the secret
}

}  // namespace
}  // namespace pelmox
