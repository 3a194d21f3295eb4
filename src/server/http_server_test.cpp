// The service's HTTP side on a real loopback socket: route table, assets, body limits, login, the token gate,
// WebSocket admission and the Origin and Host checks, driven by a Beast client.

#include "server/http_server.hpp"

#include <future>
#include <sstream>

#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include "server/files_api.hpp"
#include "server/routes.hpp"
#include "support/scripted_model.hpp"
#include "support/served_router.hpp"
#include "support/test_http_client.hpp"
#include "support/ws_echo.hpp"

namespace pelmox {
namespace {

using test_http::Client;
using test_http::Response;
using test_http::WsClient;
using nlohmann::json;

using test_http::echo_session;

// The settings for one test's server: the server configuration handed to AuthState, whether the
// echo WebSocket handler is installed, the listening host, the Host-check exemptions, and an
// optional agent behind the file routes.
struct ServiceSetup {
  ServerConfig server;
  bool websocket = true;
  std::string host = "127.0.0.1";
  std::vector<std::string> host_check_exempt;
  std::shared_ptr<Agent> agent;
};

// Builds a fresh AppState, router and server for each test on a port chosen by the test server.
// Every test calls start before its first request.
class Http : public ::testing::Test {
 protected:
  void start(ServiceSetup setup = {}) {
    state_ = std::make_shared<AppState>();
    state_->auth = AuthState::from_config(setup.server);
    if (setup.agent) state_->host = std::make_shared<AgentHost>(setup.agent);
    state_->allowed_origins = setup.server.allowed_origins;
    // Two skills, one with an empty description, fix the exact JSON that /api/skills must return
    // later.
    state_->skills = {{"summarize", "Summarise a file", "Summarise {input} briefly"}, {"b", "", "p"}};
    // echo_session replies to each message with the text prefixed by "echo:", which
    // WebSocketAdmission checks.
    if (setup.websocket) state_->ws_handler = echo_session;
    auto assets = std::make_shared<AssetSource>();
    assets->embedded = embedded_web_client();
    // A directory that does not exist, so every asset comes from the embedded copy.
    assets->override_dir = "/nonexistent-pelmox-web";
    HttpServerOptions options;
    options.host_check_exempt = setup.host_check_exempt;
    const Status bound = served_.start(build_router(state_, assets), options, setup.host);
    // A failed bind stops start here, with the server's message shown in the failure.
    ASSERT_TRUE(bound.ok()) << bound.error().message;
    port_ = served_.port();
  }

  void TearDown() override { served_.stop(); }

  // Logs in on a connection of its own and returns the token, or an empty string when the reply
  // has no "token" key.
  std::string login_token(const std::string& password) {
    Client c(port_);
    Response r = c.post_json("/api/login", json{{"password", password}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).value("token", "");
  }

  test::ServedRouter served_;  // declared first: its event loop outlives the state built on it
  std::shared_ptr<AppState> state_;
  unsigned short port_ = 0;
};

TEST_F(Http, RouteTableAssetsAndBuildInformation) {
  start();
  Client c(port_);  // every request below on one kept-alive connection
  // Each listed asset route is either served from the embedded bundle, with its declared content
  // type and no-store caching, or answered 404 "not found" when this build has no such file.
  for (const AssetInfo& a : web_assets()) {
    Response r = c.get(std::string(a.route));
    const EmbeddedFile* f = find_embedded(embedded_web_client(), a.name);
    if (f) {
      EXPECT_EQ(r.status, 200) << a.name;
      EXPECT_EQ(r.body, f->bytes) << a.name;
      EXPECT_EQ(r.header("content-type"), a.content_type) << a.name;
      EXPECT_EQ(r.header("cache-control"), "no-store") << a.name;
    } else {
      EXPECT_EQ(r.status, 404) << a.name;
      EXPECT_EQ(r.body, "not found") << a.name;
    }
  }
  Response build = c.get("/api/build");
  EXPECT_EQ(build.status, 200);
  // The JSON keys come out in ascending order, so the whole body can be compared as a string.
  EXPECT_EQ(build.body, R"({"build":"77","git":"","version":"1.0.1"})");
  EXPECT_EQ(build.header("content-type"), "application/json");

  // HEAD announces the same Content-Length as the GET above but carries no body.
  Response head = c.request(http::verb::head, "/api/build");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(build.body.size()));
  EXPECT_TRUE(head.body.empty());

  EXPECT_EQ(c.get("/api/auth-status").body, R"({"required":false})");
  EXPECT_EQ(c.get("/api/skills").body,
            R"({"skills":[{"description":"Summarise a file","name":"summarize","prompt":"Summarise {input} briefly"},)"
            R"({"description":"","name":"b","prompt":"p"}]})");

  // An unknown path gets 404 with an empty body, unlike a missing asset. A known path with the
  // wrong method gets 405 and an Allow header.
  Response unknown = c.get("/nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_TRUE(unknown.body.empty());
  Response wrong_method = c.request(http::verb::post, "/api/build", {}, "");
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.header("allow"), "GET,HEAD");
  EXPECT_EQ(c.request(http::verb::get, "/api/login").status, 405);
  // The WeChat Work callback without its channel: its query is still read first.
  EXPECT_EQ(c.get("/wechat/callback?msg_signature=a&timestamp=b&nonce=c").body, "WeChat Work not configured");
  // Without its query parameters, the same callback route answers 400.
  EXPECT_EQ(c.get("/wechat/callback").status, 400);

  // HTTP/1.0 without keep-alive: answered, then closed.
  Response old = c.request(http::verb::get, "/api/build", {}, std::nullopt, 10);
  // The trailing 10 makes the request HTTP/1.0. With no keep-alive the server replies, then
  // half-closes, which the client sees as closed by the peer.
  EXPECT_EQ(old.status, 200);
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(Http, UnusableBodiesAreRefusedBeforeTheHandler) {
  start();
  struct Case {
    std::string label;
    test_http::Headers headers;
    std::string body;
    int status;
    std::string text;  // a prefix of the body
  };
  // Each case runs on a connection of its own, so no case depends on what an earlier one left on
  // the connection.
  const std::vector<Case> cases = {
      {"no content type", {}, R"({"password":"x"})", 415, "Expected request with `Content-Type: application/json`"},
      {"other content type", {{"Content-Type", "text/plain"}}, R"({"password":"x"})", 415, "Expected request"},
      {"malformed", {{"Content-Type", "application/json"}}, R"({"password":)", 400, "Failed to parse"},
      {"empty", {{"Content-Type", "application/json"}}, "", 400, "Failed to parse"},
      {"wrong shape", {{"Content-Type", "application/json"}}, R"({"username":"u"})", 422, "Failed to deserialize"},
      {"wrong type", {{"Content-Type", "application/json"}}, R"({"password":5})", 422, "Failed to deserialize"},
      {"json with charset", {{"Content-Type", "application/json; charset=utf-8"}}, R"({"password":"x"})", 200, ""},
  };
  for (const auto& c : cases) {
    Client client(port_);
    Response r = client.request(http::verb::post, "/api/login", c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.body;
    // rfind(text, 0) == 0 tests for a prefix, and an empty text always passes.
    EXPECT_EQ(r.body.rfind(c.text, 0), 0u) << c.label << ": " << r.body;
    if (c.status != 200) { EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.label; }
  }

  const std::string too_long = "Failed to buffer the request body: length limit exceeded";
  // Exactly at the limit is read; one byte more is refused, whether the length is announced or chunked.
  const std::string prefix = R"({"password":")", suffix = R"("})";
  // The prefix is 13 bytes and the suffix 2, so the padding is kBodyLimit minus 15 and the JSON is
  // exactly kBodyLimit bytes long.
  std::string at_limit = prefix + std::string(kBodyLimit - prefix.size() - suffix.size(), 'a') + suffix;
  ASSERT_EQ(at_limit.size(), kBodyLimit);
  Client fits(port_);
  EXPECT_EQ(fits.post_json("/api/login", at_limit).status, 200);

  Client announced(port_);
  // One byte over in an announced length is refused at the head by the parser's body limit,
  // answered 413, and the body is drained.
  Response over = announced.post_json("/api/login", at_limit + " ");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, too_long);

  Client chunked(port_);
  std::string big(kBodyLimit + 1, ' ');
  std::ostringstream raw;
  raw << "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      << "Transfer-Encoding: chunked\r\n\r\n" << std::hex << big.size() << "\r\n" << big << "\r\n0\r\n\r\n";
  chunked.send_raw(raw.str());
  Response over_chunked = chunked.read_response();
  EXPECT_EQ(over_chunked.status, 413);
  EXPECT_EQ(over_chunked.body, too_long);

  // A client that waits for "100 Continue" gets it, then its answer.
  Client waiting(port_);
  // Only the head is sent at first; the 100 must arrive before the body is sent.
  waiting.send_raw("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   "Expect: 100-continue\r\nContent-Length: 16\r\n\r\n");
  EXPECT_EQ(waiting.read_response(true).status, 100);
  waiting.send_raw(R"({"password":"x"})");
  EXPECT_EQ(waiting.read_response().status, 200);

  Client garbage(port_);
  // A request line that is not HTTP makes the parser fail, and the server answers 400 before
  // draining and closing.
  garbage.send_raw("NOT HTTP AT ALL\r\n\r\n");
  EXPECT_EQ(garbage.read_response().status, 400);
}

TEST_F(Http, PasswordGateAndLogin) {
  ServiceSetup setup;
  setup.server.web_password = "s3cret";
  start(setup);
  Client c(port_);
  EXPECT_EQ(c.get("/api/auth-status").body, R"({"required":true})");

  // The password comparison is case-sensitive: one letter in the other case is refused with 401.
  Response wrong = c.post_json("/api/login", R"({"password":"s3creT"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, R"({"ok":false})");

  // The user object in the reply is built from the username sent with the login.
  Response right = c.post_json("/api/login", R"({"username":"alice.b","password":"s3cret"})");
  ASSERT_EQ(right.status, 200);
  json body = json::parse(right.body);
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["user"], (json{{"id", "alice.b"}, {"name", "alice.b"}, {"initials", "AL"}}));
  EXPECT_EQ(right.body.find(R"({"ok":true,"token":")"), 0u);  // keys in ascending order
  const std::string token = body["token"];
  const std::string second = login_token("s3cret");
  // Two logins give two different tokens, and the cases below show that both stay valid.
  EXPECT_NE(token, second);

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // The token is checked first: no token, an empty one or an unknown one gives 401 "unauthorized".
  // A valid token passes on to the route's own answer, such as 403 for a file not on the list or
  // 400 for a missing path.
  const std::vector<Case> cases = {
      {"/api/files?path=/etc/passwd", 401, "unauthorized"},
      {"/api/files?path=/etc/passwd&token=", 401, "unauthorized"},
      {"/api/files?path=/etc/passwd&token=made-up", 401, "unauthorized"},
      {"/api/files?path=/etc/passwd&token=" + token, 403, "not a generated file"},
      {"/api/files?path=/etc/passwd&token=" + second, 403, "not a generated file"},  // both stay valid
      {"/api/files?token=" + token, 400, "missing path"},
      {"/api/kb/tree", 401, "unauthorized"},
      {"/api/kb/tree?token=" + token, 400, "tovira 未配置"},
      {"/api/kb/whatever?token=" + token, 400, "tovira 未配置"},
      {"/api/kb/search?q=x&token=" + token, 400, "tovira 未配置"},
      {"/api/kb/?token=" + token, 404, ""},
  };
  for (const auto& k : cases) {
    Response r = c.get(k.target);
    EXPECT_EQ(r.status, k.status) << k.target;
    EXPECT_EQ(r.body, k.body) << k.target;
    // Files responses carry nosniff and the files CSP even on errors.
    if (k.target.starts_with("/api/files")) {
      EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << k.target;
      EXPECT_EQ(r.header("content-security-policy"), kFilesCsp) << k.target;
    }
  }
}

TEST_F(Http, WithoutPasswordNothingIsGated) {
  ServiceSetup setup;
  setup.server.web_password = "pw";
  setup.server.enable_web_auth = false;  // turns every gate off
  start(setup);
  Client c(port_);
  EXPECT_EQ(c.get("/api/auth-status").body, R"({"required":false})");
  // With the gate off, the files route still applies its own rule and refuses a file that is not
  // on the generated list.
  EXPECT_EQ(c.get("/api/files?path=/etc/passwd").status, 403);
  EXPECT_EQ(c.get("/api/kb/tree").body, "tovira 未配置");
  Response any = c.post_json("/api/login", R"({"password":"anything"})");
  EXPECT_EQ(any.status, 200);
  // Any password is accepted here, and the reply's user has the initials OP.
  EXPECT_EQ(json::parse(any.body)["user"]["initials"], "OP");
  WsClient ws(port_);
  EXPECT_TRUE(ws.handshake("/ws").ok);
}

TEST_F(Http, WebSocketAdmission) {
  ServiceSetup setup;
  setup.server.web_password = "pw";
  setup.server.allowed_origins = {"http://localhost:5173/"};
  start(setup);
  const std::string token = login_token("pw");
  // The server's own origin, built from the bound port; the same host on another port counts as
  // foreign.
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);

  struct Case {
    std::string label;
    std::string target;
    test_http::Headers headers;
    bool ok;
    int status;
    std::string body;
  };
  // Every origin case carries a valid token. Host matching ignores case and the allowed entry's
  // trailing slash, https on the own host and port passes, a missing Origin passes, and "null" or
  // a foreign page gets 403.
  const std::vector<Case> cases = {
      {"no token", "/ws", {}, false, 401, "unauthorized"},
      {"empty token", "/ws?token=", {}, false, 401, "unauthorized"},
      {"made-up token", "/ws?token=abc", {}, false, 401, "unauthorized"},
      {"foreign page", "/ws?token=" + token, {{"Origin", "http://evil.example"}}, false, 403, "origin not allowed"},
      {"null origin", "/ws?token=" + token, {{"Origin", "null"}}, false, 403, "origin not allowed"},
      {"own page", "/ws?token=" + token, {{"Origin", own}}, true, 101, ""},
      {"own page behind TLS", "/ws?token=" + token, {{"Origin", "https://127.0.0.1:" + std::to_string(port_)}}, true,
       101, ""},
      {"own host, other port", "/ws?token=" + token, {{"Origin", "http://127.0.0.1:1"}}, false, 403,
       "origin not allowed"},
      {"listed page", "/ws?token=" + token, {{"Origin", "http://LOCALHOST:5173"}}, true, 101, ""},
      {"no origin (not a browser)", "/ws?token=" + token, {}, true, 101, ""},
  };
  for (const auto& c : cases) {
    WsClient ws(port_);
    auto r = ws.handshake(c.target, c.headers);
    EXPECT_EQ(r.ok, c.ok) << c.label;
    EXPECT_EQ(r.status, c.status) << c.label;
    if (!c.ok) {
      EXPECT_EQ(r.body, c.body) << c.label;
      continue;
    }
    // Each accepted handshake is checked end to end through the echo handler before closing.
    ws.send("hi " + c.label);
    EXPECT_EQ(ws.receive(), "echo:hi " + c.label);
    ws.close();
  }

  // Requests that are no handshake at all are told what is wrong, before the token matters.
  Client c(port_);
  // A GET that is not a handshake is told what it lacks, even without a token; with a token but no
  // key, the missing key is named.
  Response plain = c.get("/ws");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "Connection header did not include 'upgrade'");
  Response no_key = c.get("/ws?token=" + token,
                          {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}});
  EXPECT_EQ(no_key.status, 400);
  EXPECT_EQ(no_key.body, "`Sec-WebSocket-Key` header missing");
  Response head = c.request(http::verb::head, "/ws");
  // HEAD and POST on /ws get 405.
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(c.request(http::verb::post, "/ws", {}, "").status, 405);

  // A page of another site cannot log in either.
  Response foreign = c.post_json("/api/login", R"({"password":"pw"})", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(c.post_json("/api/login", R"({"password":"pw"})", {{"Origin", own}}).status, 200);
}

TEST_F(Http, WebSocketRouteNeedsAProtocol) {
  ServiceSetup setup;
  setup.websocket = false;
  start(setup);
  // With no WebSocket handler installed, the handshake to /ws gets 404.
  WsClient ws(port_);
  auto r = ws.handshake("/ws");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, 404);
}

TEST_F(Http, LoopbackServiceRefusesForeignHostNames) {
  ServiceSetup setup;
  setup.host_check_exempt = {"/api/auth-status"};
  start(setup);
  ASSERT_TRUE(served_.server().loopback_only());
  struct Case {
    std::string host;
    int status;
  };
  // Loopback names and addresses pass with or without a port and in any case. Other names, private
  // addresses, a port that is not a number or another IPv6 address get 421, and a request with no
  // Host passes.
  const std::vector<Case> cases = {
      {"127.0.0.1:" + std::to_string(port_), 200}, {"localhost", 200}, {"LocalHost:80", 200},
      {"127.8.9.10:1", 200}, {"[::1]:7878", 200}, {"[::1]", 200}, {"[::ffff:127.0.0.1]:1", 200},
      {"evil.example", 421}, {"evil.example:7878", 421}, {"localhost.evil.example", 421},
      {"192.168.1.2:7878", 421}, {"127.0.0.1:abc", 421}, {"[::2]:1", 421}, {"", 200},  // no Host at all
  };
  for (const auto& c : cases) {
    Client client(port_);
    Response r = client.get("/api/build", {{"Host", c.host}});
    EXPECT_EQ(r.status, c.status) << c.host;
    if (c.status == 421) {
      EXPECT_EQ(r.body, "unexpected Host header") << c.host;
      Client exempt(port_);
      // The exempt path still answers 200 for every Host that was refused.
      EXPECT_EQ(exempt.get("/api/auth-status", {{"Host", c.host}}).status, 200) << c.host;
    }
  }
}

TEST_F(Http, ManyConnectionsAtOnce) {
  start();
  std::vector<std::unique_ptr<Client>> clients;
  // All 32 connections are opened before any request and kept open through three rounds, so a
  // server that served one connection to its end before the next would stall.
  for (int i = 0; i < 32; ++i) clients.push_back(std::make_unique<Client>(port_));
  // Each connection stays open while the others are served, so none waits for another to end.
  for (int round = 0; round < 3; ++round)
    for (auto& c : clients) EXPECT_EQ(c->get("/api/build").status, 200);
}

namespace fs = std::filesystem;

// The agent's own latest run decides which files may be fetched.
class GeneratedFiles : public Http {
 protected:
  void SetUp() override {
    // A directory per process holds the workspace and the task store. It is wiped first, so
    // whatever an earlier test process left at that path does not matter.
    dir_ = fs::temp_directory_path() / ("pelmox-files-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "ws");
    model_ = std::make_shared<testing_support::ScriptedModel>();
    auto tools = ToolRegistry::with_builtins(false, true, 5, std::nullopt);
    agent_ = std::make_shared<Agent>(model_, tools, AgentOptions{25, ConversationStore::open_file((dir_ / "tasks.json").string())});
    agent_->set_autonomy(Autonomy::autonomous);
    task_ = agent_->store().with([&](TaskStore& s) { return s.create_task(std::nullopt, "t", (dir_ / "ws").string()); });
  }
  void TearDown() override {
    Http::TearDown();
    agent_->store().flush();  // the task file is written in the background
    fs::remove_all(dir_);
  }
  // One event run in which the model writes `files` (path, content) and then answers.
  void run_writing(const std::vector<std::pair<std::string, std::string>>& files) {
    using testing_support::call;
    // Scripts the model with one reply holding every write_file call, if there are any, then a
    // text reply. The run is driven on the server's io context and waited for through a future.
    std::vector<ToolCall> calls;
    for (std::size_t i = 0; i < files.size(); ++i)
      calls.push_back(call("w" + std::to_string(i),
                           json{{"path", files[i].first}, {"content", files[i].second}}.dump(), "write_file"));
    model_->replies.clear();
    if (!calls.empty()) model_->replies.push_back(testing_support::calls(calls));
    model_->replies.push_back(testing_support::text("done"));
    auto status =
        asio::co_spawn(served_.io(), agent_->run_events(task_, "write", [](AgentEvent) {}), asio::use_future).get();
    ASSERT_TRUE(status.ok()) << status.error().message;
  }
  std::string url(const fs::path& p, const std::string& extra = "") {
    return "/api/files?path=" + p.string() + extra;
  }

  fs::path dir_;
  std::shared_ptr<testing_support::ScriptedModel> model_;
  std::shared_ptr<Agent> agent_;
  std::string task_;
};

TEST_F(GeneratedFiles, OnlyTheLatestRunsFilesAreServed) {
  ServiceSetup setup;
  setup.agent = agent_;
  start(setup);
  // The three files cover a nested path, an upper-case extension with a NUL byte in the content,
  // and a name with quotes and a space.
  run_writing({{"out/report.txt", "report body"}, {"chart.PNG", std::string("PNG\0data", 8)},
               {"say \"hi\".txt", "q"}});
  const fs::path ws = dir_ / "ws";
  Client c(port_);

  Response download = c.get(url(ws / "out/report.txt"));
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body, "report body");
  EXPECT_EQ(download.header("content-type"), "application/octet-stream");
  EXPECT_EQ(download.header("content-disposition"), "attachment; filename=\"report.txt\"");
  EXPECT_EQ(download.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(download.header("content-security-policy"), kFilesCsp);

  // Another spelling of the same file (and surrounding spaces) is the same file.
  EXPECT_EQ(c.get(url(ws / "out/../out/./report.txt") + "%20").status, 200);

  // inline=1 or true serves an image type with no attachment header, while inline=0 gives an
  // attachment.
  Response image = c.get(url(ws / "chart.PNG", "&inline=1"));
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.header("content-type"), "image/png");
  EXPECT_FALSE(image.has("content-disposition"));
  EXPECT_EQ(image.body, std::string("PNG\0data", 8));
  EXPECT_EQ(c.get(url(ws / "chart.PNG", "&inline=true")).header("content-type"), "image/png");
  EXPECT_EQ(c.get(url(ws / "chart.PNG", "&inline=0")).header("content-disposition"),
            "attachment; filename=\"chart.PNG\"");
  // Quotes in the file name are escaped with backslashes inside the quoted filename.
  EXPECT_EQ(c.get("/api/files?path=" + (ws / "say").string() + "%20%22hi%22.txt").header("content-disposition"),
            "attachment; filename=\"say \\\"hi\\\".txt\"");

  EXPECT_EQ(c.get("/api/files?path=/etc/passwd").body, "not a generated file");
  fs::create_symlink(ws / "out/report.txt", dir_ / "link.txt");
  // The link lies outside the workspace, but it resolves to a generated file.
  EXPECT_EQ(c.get(url(dir_ / "link.txt")).status, 200);  // a link to a generated file is that file

  // A file removed from disk stays on the list, so it gets 404 rather than 403.
  fs::remove(ws / "out/report.txt");
  Response gone = c.get(url(ws / "out/report.txt"));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "file not found");

  // The next run starts a new list: the earlier links answer 403 from then on.
  run_writing({});
  Response earlier = c.get(url(ws / "chart.PNG"));
  EXPECT_EQ(earlier.status, 403);
  EXPECT_EQ(earlier.body, "not a generated file");
}

// The list has a lock of its own: a fetch is answered while a run holds the agent.
TEST_F(GeneratedFiles, AFetchDoesNotWaitForTheAgentLock) {
  ServiceSetup setup;
  setup.agent = agent_;
  start(setup);
  run_writing({{"a.txt", "A"}});
  // The test thread holds the agent lock; the fetch must still answer and leave no waiter queued
  // on it.
  AsyncMutex& lock = state_->host->agent_lock_for_tests();
  auto held = lock.try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(Client(port_).get(url(dir_ / "ws/a.txt")).body, "A");
  EXPECT_EQ(lock.waiting(), 0u);
  // Releases the lock so the run and teardown can take it.
  held.reset();
}

TEST(FileHeaders, InlineTypesAndAttachmentNames) {
  // Only image extensions, matched in any case after the last dot, get an inline type. html, a
  // name with no dot and a bare "png" fall back to octet-stream.
  const std::vector<std::pair<std::string, std::string>> types = {
      {"a.png", "image/png"}, {"b.JPG", "image/jpeg"}, {"c.jpeg", "image/jpeg"}, {"d.gif", "image/gif"},
      {"e.webp", "image/webp"}, {"f.bmp", "image/bmp"}, {"g.SVG", "image/svg+xml"},
      {"h.html", "application/octet-stream"}, {"noext", "application/octet-stream"},
      {"x.tar.png", "image/png"}, {"png", "application/octet-stream"}};
  for (const auto& [name, type] : types) EXPECT_EQ(inline_content_type(name), type) << name;
  EXPECT_EQ(attachment_disposition("r.txt"), "attachment; filename=\"r.txt\"");
  EXPECT_EQ(attachment_disposition("报告.txt"), "attachment; filename=\"报告.txt\"");
  // A backslash and a quote in the name are each escaped with a backslash.
  EXPECT_EQ(attachment_disposition("a\\b\"c"), "attachment; filename=\"a\\\\b\\\"c\"");
  // A name holding CR, LF or NUL drops the filename parameter entirely.
  EXPECT_EQ(attachment_disposition("bad\r\nSet-Cookie: x"), "attachment");
  EXPECT_EQ(attachment_disposition(std::string("nul\0", 4)), "attachment");
}

}  // namespace
}  // namespace pelmox
