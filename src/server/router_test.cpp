/*
 * Tests the route table and query decoding by dispatching built requests synchronously through
 * run_sync and reading the replies. A handler made by named echoes its route name, its decoded
 * parameters and its query pairs joined by '|', so one body string shows which route ran and what
 * it received.
 */
#include "server/router.hpp"

#include <gtest/gtest.h>

#include "runtime/run_sync.hpp"

namespace pelmox {
namespace {

HttpReply dispatch(const Router& router, http::verb method, const std::string& target) {
  // Version 11 is HTTP/1.1 in the request type's numbering.
  ServerRequest req{method, target, 11};
  return run_sync(router.dispatch(req));
}

// Echoes which route ran, with its parameters and the query it saw.
Router::Handler named(std::string name) {
  return [name](RequestContext& ctx) -> awaitable<HttpReply> {
    std::string body = name;
    for (const auto& p : ctx.params) body += "|" + p;
    for (const auto& [k, v] : ctx.query.items()) body += "|" + k + "=" + v;
    co_return text_reply(http::status::ok, body);
  };
}

TEST(Router, MatchesMethodsPathsAndParameters) {
  Router r;
  r.add(http::verb::get, "/", named("root"))
      .add(http::verb::get, "/api/build", named("build"))
      .add(http::verb::post, "/api/login", named("login"))
      .add(http::verb::get, "/api/kb/:path", named("kb"));

  struct Case {
    http::verb method;
    std::string target;
    int status;
    std::string body;  // for 200
  };
  // For the 404 and 405 cases only the empty body is checked here; the Allow header of a 405 is
  // checked after the loop.
  const std::vector<Case> cases = {
      {http::verb::get, "/", 200, "root"},
      {http::verb::get, "/?x=1", 200, "root|x=1"},
      {http::verb::get, "/api/build", 200, "build"},
      {http::verb::get, "http://127.0.0.1:7878/api/build", 200, "build"},  // absolute form
      {http::verb::head, "/api/build", 200, "build"},                      // GET serves HEAD
      {http::verb::get, "/api/kb/tree?token=t", 200, "kb|tree|token=t"},
      {http::verb::get, "/api/kb/a%20b", 200, "kb|a b"},                  // parameters are decoded
      {http::verb::get, "/api/build/", 404, ""},                          // no trailing-slash folding
      {http::verb::get, "/api/%62uild", 404, ""},                         // literal segments match as sent
      {http::verb::get, "/api/kb/", 404, ""},                             // a parameter is never empty
      {http::verb::get, "/api/kb/a/b", 404, ""},
      {http::verb::get, "/nope", 404, ""},
      {http::verb::get, "", 404, ""},
      {http::verb::post, "/api/build", 405, ""},
      {http::verb::get, "/api/login", 405, ""},
      {http::verb::delete_, "/", 405, ""},
  };
  // Each case is dispatched on its own, so one failing case does not hide the others.
  for (const auto& c : cases) {
    HttpReply reply = dispatch(r, c.method, c.target);
    EXPECT_EQ(static_cast<int>(reply.status), c.status) << c.target;
    if (c.status == 200) { EXPECT_EQ(reply.body, c.body) << c.target; }
    else { EXPECT_TRUE(reply.body.empty()) << c.target; }
  }
  // POST on a GET-only route lists GET together with HEAD; GET on a POST-only route lists POST
  // alone.
  EXPECT_EQ(dispatch(r, http::verb::post, "/api/build").headers[http::field::allow], "GET,HEAD");
  EXPECT_EQ(dispatch(r, http::verb::get, "/api/login").headers[http::field::allow], "POST");
}

TEST(Router, LaterRegistrationReplacesTheHandler) {
  Router r;
  r.add(http::verb::get, "/x", named("first")).add(http::verb::get, "/x", named("second"));
  EXPECT_EQ(dispatch(r, http::verb::get, "/x").body, "second");
}

TEST(QueryParams, DecodesLikeAForm) {
  // One query string covers '+' and %2F decoding, an empty pair, a bare key, a repeated key,
  // malformed escapes, a valid multi-byte escape and a lone byte that is not UTF-8.
  auto q = QueryParams::parse("path=%2Ftmp%2Fa+b.txt&inline=1&&flag&token=x&token=y&bad=%zz%4&utf=%E4%BD%A0&raw=%FF");
  EXPECT_EQ(q.get("path"), "/tmp/a b.txt");
  EXPECT_EQ(q.get("inline"), "1");
  EXPECT_EQ(q.get("flag"), "");
  EXPECT_EQ(q.get("token"), "y");  // the last one wins
  EXPECT_EQ(q.get("bad"), "%zz%4");
  EXPECT_EQ(q.get("utf"), "你");
  EXPECT_EQ(q.get("raw"), "\xEF\xBF\xBD");  // not UTF-8: replaced, never passed on raw
  EXPECT_FALSE(q.get("missing"));
  EXPECT_TRUE(QueryParams::parse("").items().empty());
  // percent_decode leaves '+' as it is, unlike query values.
  EXPECT_EQ(percent_decode("a+b%2B"), "a+b+");
}

}  // namespace
}  // namespace pelmox
