// HTTP/2 on the service's port, against a real HttpServer on loopback: curl (prior knowledge and the h2c
// upgrade), nghttp and h2load as child processes, a Beast HTTP/1.1 client for the same requests, and a raw frame writer
// for what a well-behaved client never sends (floods of resets, SETTINGS and streams).

#include "server/http2_connection.hpp"

#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include "integration/child.hpp"
#include "server/files_api.hpp"
#include "server/http_server.hpp"
#include "server/routes.hpp"
#include "support/served_router.hpp"
#include "support/test_http_client.hpp"
#include "support/ws_echo.hpp"
#include "utils/text.hpp"

namespace pelmox {
namespace {

using nlohmann::json;
using test_http::Client;
using test_http::Response;

using test_http::echo_session;

// Bytes 0, 1, 2, ... of a streamed reply, given out in pieces of at most `max`; with `short_by`, it stops that
// many bytes before the length it announced.
class CountingBody : public BodySource {
 public:
  // short_by is subtracted from length in next(), so it must not exceed length. With it, length()
  // still announces the full count while the source runs dry that many bytes early, which is how
  // /test/short ends short of its promise.
  CountingBody(std::uint64_t length, std::uint64_t short_by = 0) : length_(length), short_by_(short_by) {}
  std::uint64_t length() const override { return length_; }
  // Each call appends bytes until the piece reaches min(max, 100000) or the position reaches
  // length minus short_by. Once that point is passed, every call returns an empty piece.
  awaitable<Result<std::string>> next(std::size_t max) override {
    std::string piece;
    while (piece.size() < std::min<std::size_t>(max, 100'000) && at_ < length_ - short_by_)
      piece.push_back(static_cast<char>(at_++ % 251));
    co_return piece;
  }
  // Builds the same sequence that next() gives out, from 0, for comparing a whole download byte
  // for byte.
  static std::string expected(std::uint64_t n) {
    std::string s;
    for (std::uint64_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i % 251));
    return s;
  }

 private:
  std::uint64_t length_, short_by_, at_ = 0;
};

// 3 MiB + 17 is 3145745 bytes. With 100000-byte pieces, that is 31 full pieces and a last one of
// 45745, so the reply ends on a partial piece.
constexpr std::uint64_t kStreamedLength = 3 * 1024 * 1024 + 17;

// A reply of curl's: the final response's status, headers (names lower-cased) and body, and the protocol that
// carried it ("HTTP/2", "HTTP/1.1").
struct CurlReply {
  // Stays -1 unless the child's status is copied in; parse_curl always copies it.
  int exit = -1;
  std::string protocol;
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string err;
  std::string header(const std::string& n) const {
    auto it = headers.find(n);
    return it == headers.end() ? std::string() : it->second;
  }
};

// With -i, curl prints each response's header block, ended by a blank line, before the body.
// Blocks are parsed in turn, and the first with a status of 200 or more is kept; whatever follows
// it is the body. The protocol is the status line's first word, e.g. "HTTP/2 200" gives "HTTP/2"
// and 200.
CurlReply parse_curl(const test::ChildResult& r) {
  CurlReply out;
  out.exit = r.status;
  out.err = r.err;
  std::string_view rest = r.out;
  for (;;) {
    auto end = rest.find("\r\n\r\n");
    // Output with no blank line (curl failed, say) returns exit and err, with status 0 and an
    // empty body.
    if (end == std::string_view::npos) return out;
    std::string_view block = rest.substr(0, end);
    rest.remove_prefix(end + 4);
    auto line_end = block.find("\r\n");
    std::string_view status_line = block.substr(0, line_end);
    out.protocol = std::string(status_line.substr(0, status_line.find(' ')));
    // The three characters after the first space are taken as the status code.
    out.status = std::atoi(std::string(status_line.substr(status_line.find(' ') + 1, 3)).c_str());
    out.headers.clear();
    // The status line is dropped first; the loop ends after the block's last line, where find
    // gives npos. Lines without a colon are skipped, and header names are lower-cased so lookups
    // need not match curl's case.
    while (line_end != std::string_view::npos) {
      block.remove_prefix(line_end + 2);
      line_end = block.find("\r\n");
      std::string_view line = block.substr(0, line_end);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      out.headers[test_http::lower(std::string(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
    }
    if (out.status >= 200) break;  // 1xx blocks (the upgrade's 101) come before the answer
  }
  // Empty for HEAD, since only the header block was printed.
  out.body = std::string(rest);
  return out;
}

// Proxy variables are unset so the tools reach the loopback server directly; the child is limited
// to 120 seconds.
test::ChildResult run_tool(const std::string& program, std::vector<std::string> args, std::string input = {}) {
  test::ChildSpec spec;
  spec.args = std::move(args);
  spec.input = std::move(input);
  spec.env_unset = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  spec.limit = std::chrono::seconds(120);
  return test::run_child(program, spec);
}

// ---- a raw HTTP/2 frame writer, for floods ----

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  // Frame header: 24-bit payload length big-endian, then type, flags and 4-byte stream id. For
  // example, a 13-byte payload starts with 00 00 0D.
  std::string f;
  const auto len = static_cast<std::uint32_t>(payload.size());
  f.push_back(static_cast<char>(len >> 16));
  f.push_back(static_cast<char>(len >> 8));
  f.push_back(static_cast<char>(len));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>((stream >> shift) & 0xff));
  f.append(payload);
  return f;
}

// Frame type codes from the HTTP/2 standard.
constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kGoaway = 7;
// Flag bits. ACK shares END_STREAM's bit but is read only on SETTINGS (and PING) frames.
constexpr std::uint8_t kEndStream = 1, kEndHeaders = 4, kAck = 1;

// GET /api/build from 127.0.0.1 in HPACK without indexing: :method GET, :scheme http, :path (literal),
// :authority (literal).
std::string request_block(std::string_view path = "/api/build") {
  // HPACK indexed fields from the static table: :method GET and :scheme http.
  std::string b = "\x82\x86";
  // Literal without indexing, with the name taken from static index 4 (:path). The length is one
  // byte with the Huffman bit clear, so the path must stay under 127 bytes.
  b += '\x04';
  b += static_cast<char>(path.size());
  b += path;
  // Literal without indexing for static index 1 (:authority), with a 9-byte value.
  b += '\x01';
  b += '\x09';
  b += "127.0.0.1";
  return b;
}

// Reads the first four bytes big-endian; the caller must pass at least four.
std::uint32_t be32(std::string_view s) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[i]);
  return v;
}

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

// Blocking HTTP/2 client on its own io_context. The constructor sends the preface and an empty
// SETTINGS frame, the first frame a client must send, so the server treats the rest as frames.
class RawH2 {
 public:
  explicit RawH2(unsigned short port) : socket_(io_) {
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    test_http::limit_waits(socket_, std::chrono::seconds(30));
    send(std::string(kHttp2Preface) + frame(kSettings, 0, 0, ""));
  }
  // Write errors are ignored: the server may already have closed after a GOAWAY, and the next read
  // then ends with none.
  void send(const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
  }
  // The next frame; none at the end of the connection.
  std::optional<Frame> next() {
    // Reads the 9-byte header first to learn the length, then waits for the whole payload.
    if (!fill(9)) return std::nullopt;
    Frame f;
    const std::size_t len =
        (std::size_t(std::uint8_t(in_[0])) << 16) | (std::size_t(std::uint8_t(in_[1])) << 8) | std::uint8_t(in_[2]);
    f.type = static_cast<std::uint8_t>(in_[3]);
    f.flags = static_cast<std::uint8_t>(in_[4]);
    // The top bit of the stream field is reserved, so it is masked off.
    f.stream = be32(std::string_view(in_).substr(5)) & 0x7fffffff;
    if (!fill(9 + len)) return std::nullopt;
    f.payload = in_.substr(9, len);
    // Bytes past this frame stay buffered for the next call.
    in_.erase(0, 9 + len);
    return f;
  }
  // Frames until a GOAWAY (its error code) or the end of the connection (none).
  std::optional<std::uint32_t> goaway() {
    // A GOAWAY payload is the last stream id (4 bytes) followed by the error code, hence the
    // offset 4.
    while (auto f = next())
      if (f->type == kGoaway) return be32(std::string_view(f->payload).substr(4));
    return std::nullopt;
  }

 private:
  // Reads until n bytes are buffered. Any read error, the peer's close included, makes it false.
  bool fill(std::size_t n) {
    while (in_.size() < n) {
      char buf[16384];
      boost::system::error_code ec;
      const std::size_t got = socket_.read_some(asio::buffer(buf), ec);
      if (ec) return false;
      in_.append(buf, got);
    }
    return true;
  }
  // Declared before socket_, which is built from it in the constructor's initializer list.
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::string in_;
};

class Http2 : public ::testing::Test {
 protected:
  // Must be called first in each test: it builds the app state, the router and its two streaming
  // test routes, and binds the server, setting port_ and base_.
  void start() {
    state_ = std::make_shared<AppState>();
    ServerConfig server;
    server.web_password = "pw";
    LoginThrottle::Options throttle;
    // One failed login starts throttling. Later attempts wait 2 seconds, and only one may wait at
    // a time, so LoginLimitHoldsAcrossStreamsOfOneConnection expects one 401 and two 429s.
    throttle.failures = 1;
    throttle.first_delay = std::chrono::seconds(2);
    throttle.max_delay = std::chrono::seconds(2);
    throttle.max_waiting = 1;
    state_->auth = std::make_shared<AuthState>(std::vector<WebUser>{}, "pw", true, throttle);
    state_->skills = {{"summarize", "Summarise a file", "Summarise {input} briefly"}};
    state_->ws_handler = echo_session;
    auto assets = std::make_shared<AssetSource>();
    assets->embedded = embedded_web_client();
    assets->override_dir = "/nonexistent-pelmox-web";
    auto router = build_router(state_, assets);
    router->add(http::verb::get, "/test/stream", [](RequestContext&) -> awaitable<HttpReply> {
      HttpReply r;
      r.headers.set(http::field::content_type, "application/octet-stream");
      r.streamed_body = std::make_shared<CountingBody>(kStreamedLength);
      co_return r;
    });
    router->add(http::verb::get, "/test/short", [](RequestContext&) -> awaitable<HttpReply> {
      HttpReply r;
      // Announces the full length but ends 1000 bytes early, so the stream cannot be finished as
      // announced.
      r.streamed_body = std::make_shared<CountingBody>(kStreamedLength, 1000);
      co_return r;
    });
    HttpServerOptions options;
    // Lets the "foreign host, exempt path" case reach its route despite a foreign Host.
    options.host_check_exempt = {"/wechat/callback"};
    const Status bound = served_.start(router, options);
    ASSERT_TRUE(bound.ok()) << bound.error().message;
    port_ = served_.port();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
  }

  void TearDown() override { served_.stop(); }

  CurlReply curl(std::vector<std::string> args) {
    // -i makes curl print headers for parse_curl; --max-time bounds each run.
    args.insert(args.begin(), {"-sS", "-i", "--max-time", "60"});
    return parse_curl(run_tool("/usr/bin/curl", std::move(args)));
  }

  // Holds request bodies and downloads written for curl.
  test::TempDir dir_;
  test::ServedRouter served_;  // declared first: its event loop outlives the state built on it
  std::shared_ptr<AppState> state_;
  unsigned short port_ = 0;
  std::string base_;
};

TEST_F(Http2, EveryRouteAnswersAlikeOverHttp1AndHttp2) {
  start();
  const std::string token = [&] {
    Client c(port_);
    Response r = c.post_json("/api/login", R"({"password":"pw"})");
    return json::parse(r.body).value("token", "");
  }();
  ASSERT_FALSE(token.empty());
  const test_http::Headers json_type = {{"Content-Type", "application/json"}};
  struct Case {
    std::string label;
    http::verb method;
    std::string target;
    test_http::Headers headers;
    std::optional<std::string> body;
  };
  // kBodyLimit bytes of 'a' inside a JSON wrapper, so the body is larger than the limit.
  const std::string over_limit = R"({"password":")" + std::string(kBodyLimit, 'a') + R"("})";
  const std::vector<Case> cases = {
      {"page", http::verb::get, "/", {}, {}},
      {"script", http::verb::get, "/app.js", {}, {}},
      {"mobile page", http::verb::get, "/mobile", {}, {}},
      {"build", http::verb::get, "/api/build", {}, {}},
      {"build, HEAD", http::verb::head, "/api/build", {}, {}},
      {"auth status", http::verb::get, "/api/auth-status", {}, {}},
      {"skills", http::verb::get, "/api/skills", {}, {}},
      {"unknown path", http::verb::get, "/nope", {}, {}},
      {"wrong method", http::verb::post, "/api/build", {}, std::string()},
      {"callback without channel", http::verb::get, "/wechat/callback", {}, {}},
      {"files without token", http::verb::get, "/api/files?path=/etc/passwd", {}, {}},
      {"files with token", http::verb::get, "/api/files?path=/etc/passwd&token=" + token, {}, {}},
      {"kb with token", http::verb::get, "/api/kb/tree?token=" + token, {}, {}},
      {"kb without token", http::verb::get, "/api/kb/tree", {}, {}},
      {"ws without token or upgrade", http::verb::get, "/ws", {}, {}},
      {"login, wrong password", http::verb::post, "/api/login", json_type, R"({"password":"no"})"},
      {"login, no content type", http::verb::post, "/api/login", {}, R"({"password":"no"})"},
      {"login, malformed", http::verb::post, "/api/login", json_type, R"({"password":)"},
      {"login, wrong shape", http::verb::post, "/api/login", json_type, R"({"user":1})"},
      {"login, foreign origin",
       http::verb::post,
       "/api/login",
       {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}},
       R"({"password":"pw"})"},
      {"login, body over the limit", http::verb::post, "/api/login", json_type, over_limit},
      {"foreign host", http::verb::get, "/api/build", {{"Host", "evil.example"}}, {}},
      {"foreign host, exempt path", http::verb::get, "/wechat/callback", {{"Host", "evil.example"}}, {}},
      {"rebinding host with port", http::verb::get, "/", {{"Host", "attacker.test:7878"}}, {}},
  };
  const std::vector<std::string> compared = {"content-type",   "cache-control",          "allow",
                                             "content-length", "x-content-type-options", "content-security-policy"};
  int n = 0;
  for (const auto& k : cases) {
    Client c(port_);
    // The HTTP/1.1 answer that the HTTP/2 one must match.
    Response one = c.request(k.method, k.target, k.headers, k.body);

    std::vector<std::string> args = {"--http2-prior-knowledge"};
    // curl's -X HEAD would wait for a body after the headers, so HEAD uses -I.
    if (k.method == http::verb::head)
      args.push_back("-I");
    else
      args.insert(args.end(), {"-X", std::string(http::to_string(k.method))});
    for (const auto& [name, value] : k.headers) args.insert(args.end(), {"-H", name + ": " + value});
    if (k.body) {
      const std::string file = "body" + std::to_string(n++);
      dir_.write(file, *k.body);
      args.insert(args.end(), {"--data-binary", "@" + (dir_.path() / file).string()});
      // Clears the form content type curl adds to --data-binary, so cases without headers send no
      // Content-Type.
      if (k.headers.empty()) args.insert(args.end(), {"-H", "Content-Type:"});
    }
    args.push_back(base_ + k.target);
    CurlReply two = curl(args);

    ASSERT_EQ(two.exit, 0) << k.label << ": " << two.err;
    EXPECT_EQ(two.protocol, "HTTP/2") << k.label;
    EXPECT_EQ(two.status, one.status) << k.label;
    EXPECT_EQ(two.body, one.body) << k.label;
    for (const auto& h : compared) EXPECT_EQ(two.header(h), one.header(h)) << k.label << ": " << h;
    // Hop-by-hop headers must not appear over HTTP/2.
    for (const char* h : {"connection", "keep-alive", "transfer-encoding", "upgrade"})
      EXPECT_FALSE(two.headers.count(h)) << k.label << ": " << h;
  }

  // A login that succeeds over HTTP/2 gives a token that opens the gate on HTTP/1.1.
  dir_.write("login", R"({"password":"pw"})");
  CurlReply login = curl({"--http2-prior-knowledge", "-H", "Content-Type: application/json", "--data-binary",
                          "@" + (dir_.path() / "login").string(), base_ + "/api/login"});
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string granted = json::parse(login.body).value("token", "");
  Client c(port_);
  EXPECT_EQ(c.get("/api/kb/tree?token=" + granted).status, 400);  // past the gate: no knowledge base
}

TEST_F(Http2, StreamedRepliesArriveWholeAndAFailingOneResetsOnlyItsStream) {
  start();
  // All on one connection (upgraded by the first request: curl 7.88 cannot reuse a prior-knowledge one): the short
  // reply's stream is reset, the next request still answered.
  auto result =
      run_tool("/usr/bin/curl", {"-sS", "--http2", "--max-time", "60", "-o", (dir_.path() / "whole").string(),
                                 base_ + "/test/stream", "-o", (dir_.path() / "short").string(), base_ + "/test/short",
                                 "-o", (dir_.path() / "after").string(), base_ + "/api/build"});
  // curl reports a transfer error on stderr as "curl: (code)"; here it comes from the short
  // stream.
  EXPECT_NE(result.err.find("curl: ("), std::string::npos);  // the short one is an error
  EXPECT_EQ(dir_.read("whole"), CountingBody::expected(kStreamedLength));
  EXPECT_LT(dir_.read("short").size(), kStreamedLength);
  EXPECT_EQ(dir_.read("after"), R"({"build":"77","git":"","version":"1.0.1"})");
}

TEST_F(Http2, H2cUpgradeTakesTheRequestAsStreamOne) {
  start();
  // Without prior knowledge, --http2 on cleartext asks for an h2c upgrade, and the answer comes on
  // stream 1.
  CurlReply upgraded = curl({"--http2", base_ + "/api/build"});
  EXPECT_EQ(upgraded.protocol, "HTTP/2");
  EXPECT_EQ(upgraded.status, 200);
  EXPECT_EQ(upgraded.body, R"({"build":"77","git":"","version":"1.0.1"})");

  // HEAD as stream 1.
  CurlReply head = curl({"--http2", "-I", base_ + "/app.js"});
  EXPECT_EQ(head.protocol, "HTTP/2");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "application/javascript; charset=utf-8");
  EXPECT_TRUE(head.body.empty());

  // The Host check applies before the upgrade.
  CurlReply foreign = curl({"--http2", "-H", "Host: evil.example", base_ + "/api/build"});
  // The upgrade request meets the Host check and is answered over HTTP/1.1 with 421.
  EXPECT_EQ(foreign.status, 421);
  EXPECT_EQ(foreign.body, "unexpected Host header");

  // A request with a body is served as HTTP/1.1.
  dir_.write("wrong", R"({"password":"no"})");
  CurlReply with_body = curl({"--http2", "-H", "Content-Type: application/json", "--data-binary",
                              "@" + (dir_.path() / "wrong").string(), base_ + "/api/login"});
  EXPECT_EQ(with_body.protocol, "HTTP/1.1");
  EXPECT_EQ(with_body.status, 401);

  // Settings that do not decode: no upgrade, an HTTP/1.1 answer.
  Client bad(port_);
  Response plain =
      bad.get("/api/build", {{"Connection", "Upgrade, HTTP2-Settings"}, {"Upgrade", "h2c"}, {"HTTP2-Settings", "!!!"}});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, R"({"build":"77","git":"","version":"1.0.1"})");

  // /ws stays a WebSocket over HTTP/1.1, HTTP2-Settings or not.
  const std::string token = [&] {
    Client c(port_);
    return json::parse(c.post_json("/api/login", R"({"password":"pw"})").body).value("token", "");
  }();
  test_http::WsClient ws(port_);
  // A WebSocket handshake carrying HTTP2-Settings still completes as a WebSocket.
  auto shake = ws.handshake("/ws?token=" + token, {{"HTTP2-Settings", "AAMAAABkAAQAoAAAAAIAAAAA"}});
  ASSERT_TRUE(shake.ok) << shake.status << " " << shake.body;
  ws.send("hi");
  EXPECT_EQ(ws.receive(), "echo:hi");
  ws.close();

  struct Offer {
    std::string connection, upgrade;
    bool taken;
  };
  // Taken only when Connection lists upgrade (in any case) and Upgrade names only h2c (in any
  // case). A list that also names websocket, a Connection without upgrade, or "h2" is not taken.
  const std::vector<Offer> offers = {
      {"Upgrade, HTTP2-Settings", "h2c", true},
      {"keep-alive, upgrade", "H2C", true},
      {"Upgrade", "websocket, h2c", false},
      {"Upgrade", "h2c, websocket", false},
      {"keep-alive", "h2c", false},
      {"Upgrade", "h2", false},
  };
  for (const auto& o : offers) {
    // Version 11 is HTTP/1.1.
    ServerRequest r{http::verb::get, "/", 11};
    r.set(http::field::connection, o.connection);
    r.set(http::field::upgrade, o.upgrade);
    r.set("HTTP2-Settings", "AAMAAABk");
    EXPECT_EQ(h2c_offer(r).has_value(), o.taken) << o.connection << " / " << o.upgrade;
  }
}

TEST_F(Http2, LoginLimitHoldsAcrossStreamsOfOneConnection) {
  start();
  dir_.write("wrong", R"({"password":"no"})");
  CurlReply first = curl({"--http2-prior-knowledge", "-H", "Content-Type: application/json", "--data-binary",
                          "@" + (dir_.path() / "wrong").string(), base_ + "/api/login"});
  // This failure starts the throttle configured in start().
  EXPECT_EQ(first.status, 401);
  // Throttled now: of three attempts on one connection, one waits its turn and the others are turned away at
  // once.
  std::vector<std::string> args = {"-nv", "-d", (dir_.path() / "wrong").string(), "-H",
                                   "content-type: application/json"};
  for (int i = 0; i < 3; ++i) args.push_back(base_ + "/api/login?attempt=" + std::to_string(i));
  auto result = run_tool("/usr/bin/nghttp", args);
  std::multiset<std::string> statuses;
  // Takes the three characters after each ":status: ".
  for (std::size_t at = result.out.find(":status: "); at != std::string::npos;
       at = result.out.find(":status: ", at + 1))
    statuses.insert(result.out.substr(at + 9, 3));
  EXPECT_EQ(statuses, (std::multiset<std::string>{"401", "429", "429"})) << result.out << result.err;
}

TEST_F(Http2, AFloodOfStreamsOnOneConnectionDoesNotStarveAnother) {
  start();
  // h2load runs alongside: 10000 requests over one connection, 100 streams at a time.
  auto flood = std::async(std::launch::async, [&] {
    return run_tool("/usr/bin/h2load", {"-n", "10000", "-c", "1", "-m", "100", base_ + "/api/build"});
  });
  // Meanwhile, ten HTTP/2 and ten HTTP/1.1 requests on fresh connections must still be answered.
  for (int i = 0; i < 10; ++i) {
    CurlReply r = curl({"--http2-prior-knowledge", base_ + "/api/auth-status"});
    EXPECT_EQ(r.status, 200);
    Client c(port_);
    EXPECT_EQ(c.get("/api/build").status, 200);
  }
  auto flooded = flood.get();
  // h2load's summary reports how many requests succeeded.
  EXPECT_NE(flooded.out.find("10000 succeeded"), std::string::npos) << flooded.out << flooded.err;
}

TEST_F(Http2, FloodsOfResetsSettingsAndStreamsAreCutOff) {
  start();
  {  // Rapid reset: streams opened and cancelled at once, far faster than the allowed rate.
    RawH2 raw(port_);
    std::string burst;
    // 2000 streams with odd ids 1 to 3999, each opened and cancelled at once, well past
    // reset_burst of 200. Any GOAWAY counts.
    for (std::uint32_t id = 1; id < 2 * 2000; id += 2) {
      burst += frame(kHeaders, kEndStream | kEndHeaders, id, request_block());
      burst += frame(kRstStream, 0, id, std::string("\0\0\0\x08", 4));  // CANCEL
    }
    raw.send(burst);
    EXPECT_TRUE(raw.goaway().has_value());
  }
  {  // SETTINGS, over and over.
    RawH2 raw(port_);
    std::string burst;
    // 500 empty SETTINGS frames, ten times settings_burst.
    for (int i = 0; i < 500; ++i) burst += frame(kSettings, 0, 0, "");
    raw.send(burst);
    EXPECT_EQ(raw.goaway(), 0xbu);  // ENHANCE_YOUR_CALM
  }
  {  // Streams up to the limit stay open while their bodies are awaited; the connection counts once, and another
     // connection is answered meanwhile. One stream more is refused (the stream or the whole connection).
    RawH2 raw(port_);
    // A sender can rely on its SETTINGS only once they are acknowledged, so the server's SETTINGS
    // is acked before the streams that should meet its stream limit.
    bool acked = false;
    while (!acked) {
      auto f = raw.next();
      ASSERT_TRUE(f);
      if (f->type == kSettings && !(f->flags & kAck)) {
        raw.send(frame(kSettings, kAck, 0, ""));
        acked = true;
      }
    }
    std::string burst;
    // 100 streams, ids 1 to 199, matching max_concurrent_streams. With no END_STREAM, each handler
    // waits for a body.
    for (std::uint32_t id = 1; id < 2 * 100; id += 2)  // bodies announced, never sent
      burst += frame(kHeaders, kEndHeaders, id, request_block("/api/login"));
    raw.send(burst);
    // Polls for up to 5 seconds (250 × 20 ms) until the server counts this one connection.
    for (int i = 0; i < 250 && served_.server().open_connections() != 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(served_.server().open_connections(), 1u);
    CurlReply other = curl({"--http2-prior-knowledge", base_ + "/api/build"});
    EXPECT_EQ(other.status, 200);

    // Stream 201 would be the 101st open stream.
    raw.send(frame(kHeaders, kEndHeaders, 201, request_block("/api/login")));
    bool refused = false;
    while (auto f = raw.next()) {
      // Either refusal passes: RST_STREAM REFUSED_STREAM on 201, or GOAWAY PROTOCOL_ERROR for the
      // whole connection.
      if ((f->type == kRstStream && f->stream == 201 && be32(f->payload) == 0x7) ||       // REFUSED_STREAM
          (f->type == kGoaway && be32(std::string_view(f->payload).substr(4)) == 0x1)) {  // PROTOCOL_ERROR
        refused = true;
        break;
      }
    }
    EXPECT_TRUE(refused);
  }
  // After all three floods, a fresh HTTP/1.1 connection is still answered.
  Client after(port_);
  EXPECT_EQ(after.get("/api/build").status, 200);
}

TEST_F(Http2, HeaderBlocksOverTheLimitAreRefused) {
  start();
  // A value of kRequestHeaderLimit bytes plus its name exceeds the header limit, so both protocols
  // refuse it with 431.
  const std::string big(kRequestHeaderLimit, 'x');
  Client one(port_);
  CurlReply two = curl({"--http2-prior-knowledge", "-H", "X-Big: " + big, base_ + "/api/build"});
  EXPECT_EQ(two.status, 431);
  EXPECT_EQ(one.get("/api/build", {{"X-Big", big}}).status, 431);
}

}  // namespace
}  // namespace pelmox
