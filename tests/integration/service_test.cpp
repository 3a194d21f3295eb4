// The real executable in service mode: start-up banner, the bind guard and bind failures, and the HTTP side as a
// browser meets it (pages, overrides, login, the token gate, the Host check), driven by a Beast client.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "integration/child.hpp"
#include "integration/service_process.hpp"
#include "support/test_http_client.hpp"

namespace pelmox::test {
namespace {

using nlohmann::json;
using test_http::Client;
using test_http::Response;
namespace http = boost::beast::http;

// Each test gets its own home and working directories and a port from free_port; configure writes
// that port into config.toml, so the banner URL, the Client and the service's bind all use the
// same number.
class ServiceMode : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing a placeholder file makes the home directory exist on disk before the executable
    // starts with HOME pointing at it.
    home_.write(".keep", "");
    port_ = free_port();
  }
  // server_extra goes inside the [server] table, right after the port. rest follows it, so rest
  // must open its own table (such as [[skills]]) or its keys would still belong to [server]. Each
  // call rewrites config.toml whole, so calling it again replaces the earlier configuration rather
  // than adding to it.
  void configure(const std::string& server_extra, const std::string& rest = "") {
    work_.write("config.toml", "[llm]\napi_base = \"http://127.0.0.1:9/v1\"\napi_key = \"sk-test\"\nmodel = "
                               "\"fake-model\"\n[server]\nauto_open_browser = false\nport = " +
                                   std::to_string(port_) + "\n" + server_extra + "\n" + rest);
  }
  // Runs the executable to completion instead of in the background, for start-ups that are
  // expected to end. The environment changes keep a key or log level from the developer's shell
  // out of the stderr text that is compared exactly.
  ChildResult run_to_end() {
    ChildSpec spec;
    spec.cwd = work_.path();
    spec.env_set = {{"HOME", home_.path().string()}, {"NO_COLOR", "1"}};
    spec.env_unset = {"OPENAI_API_KEY", "PELMOX_API_KEY", "PELMOX_LOG"};
    return run_child(PELMOX_BIN, spec);
  }

  TempDir home_, work_;
  unsigned short port_ = 0;
};

TEST_F(ServiceMode, BannerThenPagesBuildInformationAndOverrides) {
  configure("", "[[skills]]\nname = \"s\"\ndescription = \"d\"\nprompt = \"p {input}\"\n");
  Service service(work_.path(), home_.path());
  // The banner's last line marks the end of start-up. Waiting for it before connecting keeps the
  // Client from racing the listener. On timeout or early exit, the collected output is printed.
  ASSERT_TRUE(service.wait_for("  Press Ctrl+C to stop.\n\n")) << service.output();
  const std::string out = service.output();
  const std::string rule = "  +----------------------------------------+\n";
  // Each banner line is matched as a substring, so other output may appear between the lines
  // without failing the test.
  for (const std::string& line :
       {"\n" + rule + "  |    Pelmox v0.3.0 - Web UI Mode     |\n" + rule + "\n",
        "  Web UI:    http://127.0.0.1:" + std::to_string(port_) + "\n", std::string("  Model:     fake-model\n"),
        std::string("  API:       http://127.0.0.1:9/v1\n"), std::string("  Autonomy:  supervised\n"),
        std::string("  Web Auth:  ENABLED (no password set)\n"), std::string("  Skills:    1 configured\n"),
        std::string("  tovira:    disabled\n")})
    EXPECT_TRUE(contains(out, line)) << line << "\n---\n" << out;
  // The config supplies api_key, so no missing-key notice may appear.
  EXPECT_FALSE(contains(out, "No API key")) << out;
  EXPECT_TRUE(contains(out, " (sub-agents: 1)\n")) << out;
  // The sessions directory is created in the working directory, not under HOME.
  EXPECT_TRUE(std::filesystem::is_directory(work_.path() / ".pelmox_sessions"));

  Client c(port_);
  Response build = c.get("/api/build");
  EXPECT_EQ(build.status, 200);
  // The body is compared byte for byte, so key order and spacing are part of what is checked.
  EXPECT_EQ(build.body, R"({"build":"77","git":"","version":"1.0.1"})");
  EXPECT_EQ(c.get("/api/auth-status").body, R"({"required":false})");
  EXPECT_EQ(c.get("/api/skills").body, R"({"skills":[{"description":"d","name":"s","prompt":"p {input}"}]})");
  // Even with no password configured and no token needed, a path outside the generated files is
  // refused with 403.
  EXPECT_EQ(c.get("/api/files?path=/etc/passwd").status, 403);
  EXPECT_EQ(c.get("/nope").status, 404);

  Response page = c.get("/");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("cache-control"), "no-store");
  // The embedded script is kept so it can be compared with what is served once the override is
  // older.
  const std::string embedded_script = c.get("/app.js").body;
  ASSERT_FALSE(embedded_script.empty());

  // web/app.js newer than the build replaces the embedded script; an older copy is ignored.
  work_.write("web/app.js", "console.log('override');\n");
  const std::string file = (work_.path() / "web/app.js").string();
  // Access and modification times are both set to 100 s after a fixed instant. The older pair
  // below uses 100 s before the same instant, so the two cases straddle it.
  timespec newer[2] = {{1788735807 + 100, 0}, {1788735807 + 100, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), newer, 0), 0);
  Response overridden = c.get("/app.js");
  EXPECT_EQ(overridden.body, "console.log('override');\n");  // the file exactly, nothing put in front
  EXPECT_EQ(overridden.header("content-type"), "application/javascript; charset=utf-8");
  timespec older[2] = {{1788735807 - 100, 0}, {1788735807 - 100, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), older, 0), 0);
  // Once the file's time moves back, the embedded script is served again. The choice is therefore
  // made per request from the file's time, not fixed when the override is first seen.
  EXPECT_EQ(c.get("/app.js").body, embedded_script);

  // A page whose host name was re-pointed at this machine is turned away.
  Response rebinding = c.get("/api/build", {{"Host", "attacker.example:" + std::to_string(port_)}});
  // 421 (Misdirected Request): a Host header naming another host is refused even though the
  // connection itself arrives on loopback.
  EXPECT_EQ(rebinding.status, 421);
}

TEST_F(ServiceMode, PasswordUsersAndTheTokenGate) {
  configure("web_password = \"hunter2\"\n[[server.web_users]]\nname = \"ann\"\npassword = \"ann-pw\"\n");
  Service service(work_.path(), home_.path());
  ASSERT_TRUE(service.wait_for("  Press Ctrl+C to stop.\n\n")) << service.output();
  // The banner names the setting that turned authentication on, without printing its value.
  EXPECT_TRUE(contains(service.output(), "  Web Auth:  ENABLED (password = config.web_password)\n"));

  Client c(port_);
  EXPECT_EQ(c.get("/api/auth-status").body, R"({"required":true})");
  // With users configured the shared password alone is not enough.
  EXPECT_EQ(c.post_json("/api/login", R"({"password":"hunter2"})").status, 401);
  // A known user name with the shared password also fails, so each listed user must log in with
  // their own password.
  EXPECT_EQ(c.post_json("/api/login", R"({"username":"ann","password":"hunter2"})").status, 401);
  Response ok = c.post_json("/api/login", R"({"username":"ann","password":"ann-pw"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  json body = json::parse(ok.body);
  // The user object is returned alongside the token; the name "ann" yields the initials "AN".
  EXPECT_EQ(body["user"], (json{{"id", "ann"}, {"initials", "AN"}, {"name", "ann"}}));
  const std::string token = body["token"];
  // An empty object is well-formed JSON but has no fields, giving 422. Sending a similar body
  // through request() with no extra headers, instead of post_json, gives 415.
  EXPECT_EQ(c.post_json("/api/login", "{}").status, 422);
  EXPECT_EQ(c.request(http::verb::post, "/api/login", {}, R"({"password":"x"})").status, 415);

  // Without a token, the file endpoint answers 401 before looking at the path. With the token as a
  // query parameter the gate is passed, and the path check then refuses with 403.
  Response gated = c.get("/api/files?path=/etc/passwd");
  EXPECT_EQ(gated.status, 401);
  EXPECT_EQ(gated.body, "unauthorized");
  Response refused = c.get("/api/files?path=/etc/passwd&token=" + token);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "not a generated file");
  // The refusal itself carries nosniff and a sandboxing content security policy.
  EXPECT_EQ(refused.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(refused.header("content-security-policy"),
            "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; sandbox");
  // With a valid token, the knowledge-base tree endpoint answers with a plain-text message,
  // matching the banner that reported tovira as disabled.
  EXPECT_EQ(c.get("/api/kb/tree?token=" + token).body, "tovira 未配置");

  // The service never writes a password or token into its output.
  EXPECT_FALSE(contains(service.output(), "hunter2"));
  EXPECT_FALSE(contains(service.output(), "ann-pw"));
  EXPECT_FALSE(contains(service.output(), token));
}

// Another site's page in the user's browser: its Origin keeps it from logging in or opening the WebSocket,
// while the service's own pages and the listed origins pass. Nothing secret reaches the output, even at the
// debug level.
TEST_F(ServiceMode, ForeignOriginsAreTurnedAwayAndSecretsStayOutOfTheLog) {
  // Written directly instead of through configure, so that the API key is a distinctive string to
  // search for in the log and allowed_origins can be added.
  work_.write("config.toml", "[llm]\napi_base = \"http://127.0.0.1:9/v1\"\napi_key = \"sk-very-secret-key\"\n"
                             "model = \"fake-model\"\n[server]\nauto_open_browser = false\nport = " +
                                 std::to_string(port_) +
                                 "\nweb_password = \"hunter2\"\nallowed_origins = [\"http://127.0.0.1:5173\"]\n");
  // PELMOX_LOG=debug is appended after the stripped environment, so debug logging is on while the
  // secrets are looked for.
  Service service(work_.path(), home_.path(), {"PELMOX_LOG=debug"});
  ASSERT_TRUE(service.wait_for("  Press Ctrl+C to stop.\n\n")) << service.output();
  Client c(port_);
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  const std::string login = R"({"password":"hunter2"})";
  struct Case {
    std::string origin;
    bool allowed;
  };
  // An absent Origin passes, as do the service's own origin and the listed one. Another site, the
  // literal "null" and the same host on a different port are refused, so differing only by port is
  // enough to turn a request away.
  const std::vector<Case> cases = {
      {"", true}, {own, true}, {"http://127.0.0.1:5173", true}, {"https://evil.example", false},
      {"http://127.0.0.1:1", false}, {"null", false},
  };
  std::string token;
  for (const auto& k : cases) {
    test_http::Headers h;
    if (!k.origin.empty()) h.push_back({"Origin", k.origin});
    Response r = c.post_json("/api/login", login, h);
    EXPECT_EQ(r.status, k.allowed ? 200 : 403) << k.origin;
    if (!k.allowed) { EXPECT_EQ(r.body, "origin not allowed") << k.origin; }
    // Any allowed login yields a token. The last one is kept for the WebSocket checks and for the
    // log search.
    if (r.status == 200) token = json::parse(r.body)["token"];
  }
  ASSERT_FALSE(token.empty());
  // A minimal version-13 WebSocket upgrade request. The key is a fixed sample value, since the
  // response body is not examined.
  test_http::Headers upgrade = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
                                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  for (const auto& k : cases) {
    test_http::Headers h = upgrade;
    if (!k.origin.empty()) h.push_back({"Origin", k.origin});
    Client fresh(port_);  // an accepted upgrade takes the connection over
    Response r = fresh.get("/ws?token=" + token, h);
    // Allowed origins get 101 Switching Protocols. A valid token does not get a refused origin
    // through.
    EXPECT_EQ(r.status, k.allowed ? 101 : 403) << k.origin;
  }

  // The pages run only the service's own scripts.
  EXPECT_EQ(c.get("/").header("content-security-policy").rfind("default-src 'none'; script-src 'self';", 0), 0u);

  const std::string out = service.output();
  // Each secret is searched for in the complete output after every request has been made,
  // including the token issued during this run.
  for (const std::string& secret : {std::string("sk-very-secret-key"), std::string("hunter2"), token})
    EXPECT_FALSE(contains(out, secret)) << secret << " in:\n" << out;
}

TEST_F(ServiceMode, GuardAndBindFailuresEndStartUp) {
  // Binding to all interfaces without web_password must stop start-up.
  configure("host = \"0.0.0.0\"\n");
  auto refused = run_to_end();
  EXPECT_EQ(refused.status, 1);
  // stderr is compared whole, so any change to the guard message's wording or line breaks fails
  // here.
  EXPECT_EQ(refused.err, "Error: Refusing to bind Pelmox to `0.0.0.0:" + std::to_string(port_) +
                             "` without [server].web_password.\nThis agent can execute shell commands and write "
                             "files; exposing it on a\nnon-loopback address without authentication is unsafe.\nFix: "
                             "set `web_password` in config.toml, bind to 127.0.0.1, or explicitly\nset "
                             "`enable_web_auth = false` to opt out of the guard.\n");
  // The guard refuses before anything of the banner is printed.
  EXPECT_FALSE(contains(refused.out, "Web UI")) << refused.out;

  // The port taken by someone else: the bind error, and no banner.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // SO_REUSEADDR lets this socket bind the port even if an earlier connection on it is still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening makes the port held, so the service's own bind on it fails with "in use".
  ASSERT_EQ(::listen(fd, 1), 0);
  configure("");
  auto taken = run_to_end();
  ::close(fd);
  EXPECT_EQ(taken.status, 1);
  EXPECT_TRUE(contains(taken.err, "Error: ")) << taken.err;
  EXPECT_TRUE(contains(taken.err, "in use")) << taken.err;
  EXPECT_FALSE(contains(taken.out, "Web UI")) << taken.out;
}

}  // namespace
}  // namespace pelmox::test
