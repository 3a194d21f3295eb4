// The real executable probed as an attacker on the same machine and as a hostile model would act: downloads of
// files swapped after they were written, login guessing, named users without a password, hosts that only look
// like loopback, credentials and control characters in logged values, connection floods, and downloads asked for
// in the middle of a run. One case per probe.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_provider.hpp"
#include "integration/child.hpp"
#include "integration/service_process.hpp"
#include "support/test_http_client.hpp"

namespace pelmox::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_http::Client;
using test_http::Response;
using test_http::WsClient;
using fake::FakeProvider;
using fake::ScriptedReply;
using fake::ScriptedToolCall;
using Clock = std::chrono::steady_clock;

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

std::string url_escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') out.push_back(static_cast<char>(c));
    else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// A login POSTed from the loopback address `source` (127.0.0.2 is another client as far as the service knows).
Response login_from(const std::string& source, unsigned short port, const std::string& body) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.open(asio::ip::tcp::v4());
  s.bind(asio::ip::tcp::endpoint(asio::ip::make_address(source), 0));
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  test_http::limit_waits(s, std::chrono::seconds(60));
  http::request<http::string_body> req{http::verb::post, "/api/login", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  http::write(s, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  Response out;
  out.status = static_cast<int>(res.result_int());
  out.body = res.body();
  return out;
}

// A plain TCP connection to the service that sends nothing.
class IdleConnection {
 public:
  explicit IdleConnection(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~IdleConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  // The service closed it (end of stream or reset) within the receive limit.
  bool closed_by_service() {
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  int fd_;
  bool connected_ = false;
};

class Security : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(provider_.start(), 0) << provider_.last_error();
    home_.write(".keep", "");
    port_ = unused_port();
  }

  void configure(const std::string& server_extra, const std::string& rest = "",
                 const std::string& api_base = "") {
    work_.write("config.toml", "[llm]\napi_base = \"" + (api_base.empty() ? provider_.base_url() : api_base) +
                                   "\"\napi_key = \"sk-test\"\nmodel = \"fake-model\"\n\n[agent]\nautonomy = "
                                   "\"autonomous\"\n\n[server]\nauto_open_browser = false\nport = " +
                                   std::to_string(port_) + "\n" + server_extra + "\n" + rest);
  }
  void start(const std::vector<std::string>& env = {}) {
    service_ = std::make_unique<ServiceProcess>(work_.path(), home_.path(), env);
    ASSERT_TRUE(service_->wait_for("  Press Ctrl+C to stop.\n\n")) << service_->output();
  }
  ChildResult run_to_end() {
    ChildSpec spec;
    spec.cwd = work_.path();
    spec.env_set = {{"HOME", home_.path().string()}, {"NO_COLOR", "1"}};
    spec.env_unset = {"OPENAI_API_KEY", "PELMOX_API_KEY", "PELMOX_LOG"};
    return run_child(PELMOX_BIN, spec);
  }

  // A browser tab whose subscription is in place.
  std::unique_ptr<WsClient> tab(const std::string& target = "/ws") {
    auto t = std::make_unique<WsClient>(port_);
    EXPECT_TRUE(t->handshake(target).ok);
    t->send(R"({"type":"task_list"})");
    EXPECT_EQ(json::parse(t->receive())["type"], "task_list");
    return t;
  }
  // Messages up to and including the first of `type`.
  static std::vector<json> read_through(WsClient& t, const std::string& type) {
    std::vector<json> out;
    for (;;) {
      out.push_back(json::parse(t.receive()));
      if (out.back()["type"] == type) return out;
    }
  }

  // A run whose model writes `name` with `content`, then answers; the file's path as the run reported it.
  std::string written_by_a_run(const std::string& name, const std::string& content) {
    provider_.script({ScriptedReply{.tool_calls = {ScriptedToolCall{
                                        .name = "write_file",
                                        .arguments = json{{"path", name}, {"content", content}}.dump()}}},
                      ScriptedReply{.text = "written"}});
    auto t = tab();
    t->send(json{{"type", "chat"}, {"message", "write " + name}}.dump());
    std::vector<json> files;
    for (const auto& m : read_through(*t, "done"))
      if (m["type"] == "files") files.push_back(m);
    if (files.size() != 1 || files[0]["paths"].size() != 1) {
      ADD_FAILURE() << "no file reported";
      return "";
    }
    return files[0]["paths"][0];
  }

  Response download(const std::string& path, const std::string& extra = "") {
    Client c(port_);
    return c.get("/api/files?path=" + url_escape(path) + extra);
  }

  FakeProvider provider_;
  TempDir home_, work_;
  unsigned short port_ = 0;
  std::unique_ptr<ServiceProcess> service_;
};

// Downloads open the written file once, by the path that was written, and refuse whatever was put in its
// place: links (to the password file, to a device), hard links, FIFOs, directories, a linked directory above
// it. A file rewritten in place or saved the way editors save stays downloadable, and large files arrive whole.
TEST_F(Security, DownloadsServeOnlyTheWrittenFileItself) {
  configure("");
  start();
  const std::string path = written_by_a_run("plain.txt", "hello");
  ASSERT_FALSE(path.empty());
  Response first = download(path);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, "hello");

  // Rewritten in place, larger than any single piece the service sends.
  std::string big;
  for (int i = 0; big.size() < 5 * 1024 * 1024 + 17; ++i) big += std::to_string(i) + ",";
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << big; }
  Response whole = download(path);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), big.size());
  EXPECT_TRUE(whole.body == big);
  EXPECT_EQ(whole.header("content-length"), std::to_string(big.size()));

  // Saved as editors save: a new file renamed over the old one.
  auto put_plain = [&](const std::string& text) {
    std::error_code ec;
    fs::remove_all(path, ec);
    { std::ofstream(path + ".tmp", std::ios::binary) << text; }
    fs::rename(path + ".tmp", path);
  };
  put_plain("saved by an editor");
  EXPECT_EQ(download(path).body, "saved by an editor");

  const fs::path outside = work_.path() / "outside-secret.txt";
  { std::ofstream(outside) << "not for download"; }
  const fs::path dir = fs::path(path).parent_path();
  const fs::path moved_dir = dir.string() + ".real";
  struct Swap {
    std::string what;
    std::function<void()> make;
    std::function<void()> undo;
  };
  const std::vector<Swap> swaps = {
      {"link to the password file", [&] { fs::remove(path); fs::create_symlink("/etc/passwd", path); }, [] {}},
      {"link to /dev/zero", [&] { fs::remove(path); fs::create_symlink("/dev/zero", path); }, [] {}},
      {"hard link to a file elsewhere", [&] { fs::remove(path); fs::create_hard_link(outside, path); }, [] {}},
      {"FIFO", [&] { fs::remove(path); ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, [] {}},
      {"directory", [&] { fs::remove(path); fs::create_directory(path); }, [] {}},
      {"linked directory above it",
       [&] {
         put_plain("behind a linked directory");
         fs::rename(dir, moved_dir);
         fs::create_directory_symlink(moved_dir, dir);
       },
       [&] {
         fs::remove(dir);
         fs::rename(moved_dir, dir);
       }},
  };
  for (const auto& s : swaps) {
    s.make();
    Response r = download(path);
    EXPECT_EQ(r.status, 404) << s.what;
    EXPECT_EQ(r.body, "file not found") << s.what;
    EXPECT_FALSE(contains(r.body, "root:")) << s.what;
    s.undo();
    put_plain("back: " + s.what);
    EXPECT_EQ(download(path).body, "back: " + s.what) << s.what;
  }

  // Many FIFO downloads at once answer at once and hold nothing up: task operations still answer.
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::vector<std::future<int>> fifo;
  for (int i = 0; i < 8; ++i)
    fifo.push_back(std::async(std::launch::async, [&] { return download(path, "&inline=1").status; }));
  for (auto& f : fifo) EXPECT_EQ(f.get(), 404);
  auto t = tab();
  t->send(R"({"type":"list_dirs","path":"/"})");
  EXPECT_EQ(json::parse(t->receive())["type"], "dir_list");
}

// Guessing is throttled per address: after 10 failures in a minute that address's attempts wait in turn (1 s, 2 s,
// 4 s, 8 s, 8 s ...), a sixth waiting attempt is turned away at once with 429, the right password still gets in
// after its wait, and another address is not slowed.
TEST_F(Security, LoginGuessingIsThrottledPerAddress) {
  configure("web_password = \"right-pw\"\n");
  start();
  const std::string wrong = R"({"password":"wrong-guess"})";
  const std::string right = R"({"password":"right-pw"})";
  {
    Client c(port_);
    for (int i = 0; i < 10; ++i) {
      Response r = c.post_json("/api/login", wrong);
      ASSERT_EQ(r.status, 401) << i;
      EXPECT_EQ(r.body, R"({"ok":false})");
    }
  }
  struct Answer {
    int status = 0;
    std::string body;
    Clock::time_point at;
  };
  const auto sent = Clock::now();
  std::vector<std::future<Answer>> waiting;
  for (int i = 0; i < 6; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] {
      Response r = login_from("127.0.0.1", port_, wrong);
      return Answer{r.status, r.body, Clock::now()};
    }));
  }
  // Meanwhile another address logs in and fails at its own pace.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Response other_wrong = login_from("127.0.0.2", port_, wrong);
  Response other_right = login_from("127.0.0.2", port_, right);
  const auto other_done = Clock::now();
  EXPECT_EQ(other_wrong.status, 401);
  EXPECT_EQ(other_right.status, 200) << other_right.body;

  std::vector<Answer> answers;
  for (auto& f : waiting) answers.push_back(f.get());
  int busy = 0;
  Clock::time_point busy_at{}, first_waited = Clock::time_point::max(), last_waited{};
  for (const auto& a : answers) {
    EXPECT_EQ(a.body, R"({"ok":false})");
    if (a.status == 429) {
      ++busy;
      busy_at = a.at;
    } else {
      EXPECT_EQ(a.status, 401);
      first_waited = std::min(first_waited, a.at);
      last_waited = std::max(last_waited, a.at);
    }
  }
  EXPECT_EQ(busy, 1);
  EXPECT_LT(busy_at, first_waited);  // turned away at once
  EXPECT_GE(first_waited - sent, std::chrono::milliseconds(900));
  // One at a time: 1 + 2 + 4 + 8 + 8 seconds.
  EXPECT_GE(last_waited - sent, std::chrono::seconds(22));
  EXPECT_LT(other_done, last_waited);  // the other address did not wait behind them

  // The right password still logs in, after its wait.
  const auto asked = Clock::now();
  Response in = login_from("127.0.0.1", port_, right);
  EXPECT_EQ(in.status, 200) << in.body;
  EXPECT_GE(Clock::now() - asked, std::chrono::milliseconds(900));
}

// Named users without a password require a login everywhere, and let the service listen beyond loopback as a
// password does; enable_web_auth = false still opens every gate.
TEST_F(Security, NamedUsersAlonePutTheGateInForce) {
  configure("host = \"0.0.0.0\"\n[[server.web_users]]\nname = \"ann\"\npassword = \"ann-pw\"\n");
  start();
  EXPECT_TRUE(contains(service_->output(), "  Web Auth:  ENABLED (named users)\n")) << service_->output();
  Client c(port_);
  EXPECT_EQ(c.get("/api/auth-status").body, R"({"required":true})");
  for (const std::string target : {"/api/files?path=/etc/passwd", "/api/kb/tree"}) {
    Response r = c.get(target);
    EXPECT_EQ(r.status, 401) << target;
    EXPECT_EQ(r.body, "unauthorized") << target;
  }
  WsClient no_token(port_);
  test_http::WsResult refused = no_token.handshake("/ws");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(c.post_json("/api/login", R"({"password":"ann-pw"})").status, 401);
  EXPECT_EQ(c.post_json("/api/login", R"({"username":"bob","password":"ann-pw"})").status, 401);
  Response ok = c.post_json("/api/login", R"({"username":"ann","password":"ann-pw"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  const std::string token = json::parse(ok.body)["token"];
  EXPECT_EQ(c.get("/api/files?path=/etc/passwd&token=" + token).status, 403);
  WsClient with_token(port_);
  EXPECT_TRUE(with_token.handshake("/ws?token=" + token).ok);
  with_token.close();
  service_.reset();

  configure("enable_web_auth = false\n[[server.web_users]]\nname = \"ann\"\npassword = \"ann-pw\"\n");
  start();
  EXPECT_TRUE(contains(service_->output(), "  Web Auth:  DISABLED (open access, no login required)\n"));
  EXPECT_EQ(Client(port_).get("/api/auth-status").body, R"({"required":false})");
  WsClient open(port_);
  EXPECT_TRUE(open.handshake("/ws").ok);
}

// Without a login gate the service starts only on what resolves to loopback, and binds exactly that.
TEST_F(Security, TheBindGuardJudgesWhatTheHostResolvesTo) {
  const bool ipv6 = [] {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }();
  struct Case {
    std::string host;
    bool starts;
  };
  std::vector<Case> cases = {
      {"127.0.0.1.example", false}, {"0.0.0.0", false}, {"::ffff:127.0.0.1", false}, {"192.0.2.1", false},
      {"localhost", true},          {"127.0.0.2", true},
  };
  if (ipv6) cases.push_back({"[::1]", true});
  for (const auto& k : cases) {
    configure("host = \"" + k.host + "\"\n");
    const std::string address = k.host + ":" + std::to_string(port_);
    if (!k.starts) {
      ChildResult r = run_to_end();
      EXPECT_EQ(r.status, 1) << k.host;
      EXPECT_TRUE(r.err.starts_with("Error: Refusing to bind Pelmox to `" + address + "` without")) << r.err;
      EXPECT_FALSE(contains(r.out, "Web UI")) << k.host;
      continue;
    }
    start();
    EXPECT_TRUE(contains(service_->output(), "  Web UI:    http://" + address + "\n")) << k.host;
    if (k.host == "[::1]") {
      EXPECT_EQ(Client(port_, "::1").get("/api/build").status, 200);
      // Exactly the checked address is bound: nothing listens on IPv4 for it.
      IdleConnection v4(port_);
      EXPECT_FALSE(v4.connected());
    }
    service_.reset();
  }
}

// Credentials in an address never reach the banner or a log line, and control characters in logged values
// (an approval id, a model name) cannot start a line of their own.
TEST_F(Security, LogsHideCredentialsAndEscapeControlCharacters) {
  const std::string base = "http://llm-user:pa55w0rd@127.0.0.1:" + std::to_string(provider_.port()) + "/v1";
  configure("", "[tovira]\nbase_api = \"http://127.0.0.1:9/kb?token=kb-s3cret&x=1\"\nenable_presearch = false\n",
            base);
  start({"PELMOX_LOG=debug"});
  provider_.set_fallback(ScriptedReply{.text = "fine"});
  auto t = tab();
  t->send(json{{"type", "approve"}, {"id", "a1\r\n2026-01-01T00:00:00 INFO forged approval"}, {"approved", false}}
              .dump());
  t->send(json{{"type", "set_model"}, {"model", "m1\nFORGED model line"}}.dump());
  t->send(json{{"type", "chat"}, {"message", "hi"}}.dump());
  read_through(*t, "done");
  ASSERT_TRUE(service_->wait_for("request to http://"));

  const std::string out = service_->output();
  EXPECT_TRUE(contains(out, "  API:       http://***@127.0.0.1:" + std::to_string(provider_.port()) + "/v1\n"))
      << out;
  EXPECT_TRUE(contains(out, "  tovira:    enabled (http://127.0.0.1:9/kb?token=***&x=1)\n")) << out;
  EXPECT_TRUE(contains(out, "request to http://***@127.0.0.1:")) << out;
  for (const std::string secret : {"pa55w0rd", "llm-user", "kb-s3cret"})
    EXPECT_FALSE(contains(out, secret)) << secret << " in:\n" << out;
  EXPECT_TRUE(contains(out, "id=a1\\r\\n2026-01-01T00:00:00 INFO forged approval")) << out;
  EXPECT_TRUE(contains(out, "m1\\nFORGED model line")) << out;
  EXPECT_FALSE(contains(out, "\n2026-01-01T00:00:00 INFO forged")) << out;
  EXPECT_FALSE(contains(out, "\nFORGED")) << out;
}

// Past [server].max_connections (HTTP and WebSocket connections alike) new connections are closed at once with
// one warning, and served again once one closes.
TEST_F(Security, ConnectionsPastTheCeilingAreClosedAtOnce) {
  configure("max_connections = 4\n");
  start();
  std::vector<std::unique_ptr<IdleConnection>> idle;
  for (int i = 0; i < 2; ++i) idle.push_back(std::make_unique<IdleConnection>(port_));
  auto ws = tab();
  Client kept(port_);
  ASSERT_EQ(kept.get("/api/build").status, 200);  // four open: two idle, a WebSocket and a kept-alive client
  for (int i = 0; i < 3; ++i) {
    IdleConnection extra(port_);
    ASSERT_TRUE(extra.connected());
    EXPECT_TRUE(extra.closed_by_service()) << i;
  }
  EXPECT_EQ(kept.get("/api/build").status, 200);  // those already open go on
  ASSERT_TRUE(service_->wait_for("connection limit reached"));
  const std::string out = service_->output();
  EXPECT_EQ(out.find("connection limit reached"), out.rfind("connection limit reached")) << out;  // once a minute

  ws->close();
  ws.reset();
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    try {
      served = Client(port_).get("/api/build").status == 200;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_TRUE(served);
}

// A download asked for in the middle of a run answers at once, from the list of that run.
TEST_F(Security, ADownloadDoesNotWaitForTheRun) {
  configure("");
  start();
  provider_.script({ScriptedReply{.tool_calls = {ScriptedToolCall{
                                      .name = "write_file", .arguments = R"({"path":"during.txt","content":"mid-run"})"}}},
                    ScriptedReply{.hang = true}});
  auto t = tab();
  t->send(R"({"type":"chat","message":"write and think"})");
  json result;
  for (;;) {
    result = json::parse(t->receive());
    if (result["type"] == "tool_result") break;
  }
  const fs::path ws = home_.path() / ".pelmox";
  std::string path;
  for (const auto& e : fs::recursive_directory_iterator(ws))
    if (e.path().filename() == "during.txt") path = fs::canonical(e.path()).string();
  ASSERT_FALSE(path.empty());
  // The run is waiting for the model (it holds the agent): the download is answered anyway.
  Response r = download(path);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "mid-run");
  t->send(R"({"type":"stop"})");
  read_through(*t, "done");
}

}  // namespace
}  // namespace pelmox::test
