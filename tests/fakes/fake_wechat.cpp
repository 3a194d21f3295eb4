/*
 * Serves a fake token-and-message HTTP API on a local port for tests. GET /cgi-bin/gettoken issues
 * numbered access tokens when corpid and corpsecret match. POST /cgi-bin/message/send accepts
 * well-formed text messages only with a live token, and every request and every accepted message
 * is recorded. start() binds a listener and runs a one-thread io_context, where accept_loop spawns
 * a serve coroutine per connection that asks Impl::handle for an Out, optionally waits, and writes
 * it. Test-side calls share `mu` with handle, while the listener and open sockets are touched only
 * on the server thread, which is why stop() posts its closing work there.
 */
#include "fakes/fake_wechat.hpp"

#include <fcntl.h>

#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "fakes/not_inherited.hpp"

namespace pelmox::fake {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

// Errors come back as a returned error_code, so awaited reads, writes and waits never throw out of
// a coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A request body larger than this fails the read, which ends that connection.
constexpr std::size_t kBodyLimit = 4 * 1024 * 1024;

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a query part. A '%' without two hex digits after it is kept literally, so
// "a%2Cb" becomes "a,b" and "100%" stays "100%"; '+' is left as it is.
std::string decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits on '&', then on the first '='. A key without '=' maps to "", and a repeated key keeps its
// last value: "corpid=x&flag&corpid=y" gives {corpid: "y", flag: ""}.
std::map<std::string, std::string> parse_query(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    const std::size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    const std::size_t eq = pair.find('=');
    out[decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

struct FakeWeChat::Impl {
  std::string corp_id, secret;
  mutable std::mutex mu;
  std::deque<WeChatAnswer> token_script, send_script;
  // Nullopt leaves "expires_in" out of unscripted token answers.
  std::optional<long long> token_lifetime = 7200;
  // A token leaves the live set only through expire_tokens, which moves it to the expired set so
  // send can tell 42001 from 40014.
  std::set<std::string> live_tokens, expired_tokens;
  // Numbers the issued tokens ("fake-token-1", "fake-token-2", …). It is never reset, so names
  // stay distinct across stop() and start().
  int issued = 0;
  // Counts every gettoken call, including scripted and failing ones.
  std::size_t token_calls = 0;
  std::vector<WeChatRequest> recorded;
  std::vector<WeChatDelivered> delivered;

  std::unique_ptr<asio::io_context> ioc;
  std::thread thread;
  // Touched on the server's thread only: what stop() closes, so that clients see the server go away.
  std::set<tcp::socket*> open_sockets;
  tcp::acceptor* acceptor = nullptr;
  unsigned short port = 0;
  std::string host = "127.0.0.1";
  std::string error;

  struct Out {
    int status = 200;
    std::string body;
    int delay_ms = 0;
  };

  // ordered_json keeps errcode and errmsg first and extras after them. An extra with an existing
  // key overwrites it in place.
  static std::string answer_json(const WeChatAnswer& a, ojson extra = ojson::object()) {
    ojson j{{"errcode", a.errcode}, {"errmsg", a.errmsg}};
    for (auto& [k, v] : extra.items()) j[k] = v;
    return j.dump();
  }

  // A raw body is sent verbatim, and the extras are then dropped.
  static Out from_script(const WeChatAnswer& a, ojson extra) {
    return Out{a.status, a.raw_body ? *a.raw_body : answer_json(a, std::move(extra)), a.delay_ms};
  }

  // A queued answer is used whatever credentials were sent. Only an unscripted answer checks them,
  // corpid first, so a request with both wrong gets 40013.
  Out token(const WeChatRequest& r) {
    std::lock_guard lock(mu);
    ++token_calls;
    std::optional<WeChatAnswer> scripted;
    if (!token_script.empty()) {
      scripted = token_script.front();
      token_script.pop_front();
    }
    WeChatAnswer a = scripted.value_or(WeChatAnswer{});
    if (!scripted) {
      a.expires_in = token_lifetime;
      auto id = r.query.find("corpid"), sec = r.query.find("corpsecret");
      if (id == r.query.end() || id->second != corp_id) a = WeChatAnswer{40013, "invalid corpid"};
      else if (sec == r.query.end() || sec->second != secret) a = WeChatAnswer{40001, "invalid credential"};
    }
    // A failing errcode or a raw body issues no token, so the live set is unchanged.
    if (a.errcode != 0 || a.raw_body) return from_script(a, ojson::object());
    // A scripted success still issues a real live token, so a later unscripted send with it
    // succeeds; its expires_in comes from the scripted answer, not token_lifetime.
    const std::string issued_token = "fake-token-" + std::to_string(++issued);
    live_tokens.insert(issued_token);
    ojson extra{{"access_token", issued_token}};
    if (a.expires_in) extra["expires_in"] = *a.expires_in;
    return from_script(a, std::move(extra));
  }

  // A queued answer skips every check and adds nothing to `delivered`. Otherwise an expired token
  // gives 42001 before the live check, and a missing or unknown token gives 40014.
  Out send(const WeChatRequest& r) {
    std::lock_guard lock(mu);
    if (!send_script.empty()) {
      WeChatAnswer a = send_script.front();
      send_script.pop_front();
      return from_script(a, a.errcode == 0 ? ojson{{"invaliduser", ""}} : ojson::object());
    }
    auto t = r.query.find("access_token");
    const std::string token = t == r.query.end() ? "" : t->second;
    if (expired_tokens.contains(token)) return from_script(WeChatAnswer{42001, "access_token expired"}, {});
    if (!live_tokens.contains(token)) return from_script(WeChatAnswer{40014, "invalid access_token"}, {});
    json body = json::parse(r.body, nullptr, false);
    // is_object() is tested first, so the later lookups only ever run on an object. Any other
    // shape, such as a numeric touser or msgtype "image", gets 40008.
    const bool shaped = body.is_object() && body.contains("touser") && body["touser"].is_string() &&
                        body.value("msgtype", json()) == "text" && body.contains("agentid") &&
                        body["agentid"].is_number_integer() && body.contains("text") && body["text"].is_object() &&
                        body["text"].contains("content") && body["text"]["content"].is_string();
    if (!shaped) return from_script(WeChatAnswer{40008, "invalid message type"}, {});
    const std::string content = body["text"]["content"];
    // Checked only after the shape, so an empty text in a well-formed message gets 44004 rather
    // than 40008.
    if (content.empty()) return from_script(WeChatAnswer{44004, "empty content"}, {});
    delivered.push_back({body["touser"], body["agentid"].get<long long>(), content});
    return from_script(WeChatAnswer{}, ojson{{"invaliduser", ""}});
  }

  std::string requests_json() const {
    std::lock_guard lock(mu);
    ojson arr = ojson::array();
    for (const auto& r : recorded)
      arr.push_back(ojson{{"method", r.method}, {"target", r.target}, {"content_type", r.content_type}, {"body", r.body}});
    // The replace handler substitutes invalid UTF-8 in recorded bodies, so dump() does not throw
    // on binary input.
    return arr.dump(-1, ' ', false, ojson::error_handler_t::replace);
  }

  // GET /_requests is answered before recording, so reading the record never changes it. Every
  // other request, even one that gets 404, is recorded before it is routed.
  Out handle(const http::request<http::string_body>& req) {
    WeChatRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    const std::size_t qm = r.target.find('?');
    r.path = r.target.substr(0, qm);
    if (qm != std::string::npos) r.query = parse_query(std::string_view(r.target).substr(qm + 1));
    if (auto it = req.find(http::field::content_type); it != req.end()) r.content_type = std::string(it->value());
    r.body = req.body();
    if (r.method == "GET" && r.path == "/_requests") return Out{200, requests_json()};
    {
      std::lock_guard lock(mu);
      recorded.push_back(r);
    }
    if (r.method == "GET" && r.path == "/cgi-bin/gettoken") return token(r);
    if (r.method == "POST" && r.path == "/cgi-bin/message/send") return send(r);
    return Out{404, R"({"errcode":404,"errmsg":"not found"})"};
  }
};

namespace {

using Impl = FakeWeChat::Impl;

asio::awaitable<void> serve(Impl& impl, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  // Registers the socket so stop() can close it. Forget removes it on every exit, including when
  // the suspended coroutine is destroyed with the io_context.
  impl.open_sockets.insert(&stream.socket());
  struct Forget {
    Impl& impl;
    tcp::socket* s;
    ~Forget() { impl.open_sockets.erase(s); }
  } forget{impl, &stream.socket()};
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    // An idle keep-alive connection is dropped after 60 seconds without a full request.
    stream.expires_after(std::chrono::seconds(60));
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (ec) break;
    const auto& req = parser.get();
    Impl::Out out = impl.handle(req);
    // The wait comes after handle, so the request is already recorded and any token already
    // issued. Only this coroutine is suspended, and other connections keep being served.
    if (out.delay_ms > 0) {
      asio::steady_timer timer(stream.get_executor(), std::chrono::milliseconds(out.delay_ms));
      co_await timer.async_wait(use_tuple);
    }
    http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
    // Every answer, including a raw body, is labelled as JSON.
    res.set(http::field::content_type, "application/json; charset=UTF-8");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(out.body);
    res.prepare_payload();
    stream.expires_after(std::chrono::seconds(30));
    auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
    // The connection ends after a failed write or when the client did not ask for keep-alive.
    if (wec || !req.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// The acceptor lives in this coroutine's frame. Its address is published so stop() can close it,
// and Forget clears it when the frame goes away.
asio::awaitable<void> accept_loop(Impl& impl, tcp::acceptor acceptor) {
  impl.acceptor = &acceptor;
  struct Forget {
    Impl& impl;
    ~Forget() { impl.acceptor = nullptr; }
  } forget{impl};
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    // Closing the acceptor in stop() aborts the pending accept, which ends the loop; any other
    // accept error is skipped and accepting goes on.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    not_inherited(socket.native_handle());
    asio::co_spawn(acceptor.get_executor(), serve(impl, std::move(socket)), asio::detached);
  }
}

}  // namespace

FakeWeChat::FakeWeChat(std::string corp_id, std::string secret) : impl_(std::make_shared<Impl>()) {
  impl_->corp_id = std::move(corp_id);
  impl_->secret = std::move(secret);
}

FakeWeChat::~FakeWeChat() { stop(); }

unsigned short FakeWeChat::start(unsigned short port, std::string host) {
  // A second start() while running returns the current port without rebinding.
  if (impl_->ioc) return impl_->port;
  beast::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) {
    impl_->error = "bad host address '" + host + "': " + ec.message();
    return 0;
  }
  // The concurrency hint of 1 matches the single thread that runs this context.
  auto ioc = std::make_unique<asio::io_context>(1);
  tcp::acceptor acceptor(*ioc);
  tcp::endpoint endpoint(address, port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) not_inherited(acceptor.native_handle());
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    impl_->error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message();
    return 0;
  }
  // With port 0 the system chooses a free port, so the actual one is read back from the bound
  // endpoint.
  impl_->port = acceptor.local_endpoint(ec).port();
  // An IPv6 literal is bracketed so api_base() forms a valid URL.
  impl_->host = address.is_v6() ? "[" + host + "]" : host;
  // The accept coroutine is queued before the thread starts running the context.
  asio::co_spawn(*ioc, accept_loop(*impl_, std::move(acceptor)), asio::detached);
  impl_->ioc = std::move(ioc);
  impl_->thread = std::thread([io = impl_->ioc.get()] { io->run(); });
  return impl_->port;
}

void FakeWeChat::stop() {
  if (!impl_->ioc) return;
  // Close the listener and every connection on the server's own thread, and wait until that is done.
  std::promise<void> closed;
  // Runs on the server thread, because open_sockets and acceptor take no lock.
  asio::post(*impl_->ioc, [impl = impl_.get(), &closed] {
    beast::error_code ignored;
    if (impl->acceptor) impl->acceptor->close(ignored);
    for (tcp::socket* s : impl->open_sockets) {
      s->shutdown(tcp::socket::shutdown_both, ignored);
      s->close(ignored);
    }
    closed.set_value();
  });
  // The wait is capped at 10 seconds, after which the context is stopped and joined regardless.
  closed.get_future().wait_for(std::chrono::seconds(10));
  impl_->ioc->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Destroying the context destroys the suspended coroutines with their sockets.
  impl_->ioc.reset();
}

// Appends to the queue rather than replacing it.
void FakeWeChat::script_token(std::vector<WeChatAnswer> answers) {
  std::lock_guard lock(impl_->mu);
  for (auto& a : answers) impl_->token_script.push_back(std::move(a));
}

void FakeWeChat::script_send(std::vector<WeChatAnswer> answers) {
  std::lock_guard lock(impl_->mu);
  for (auto& a : answers) impl_->send_script.push_back(std::move(a));
}

void FakeWeChat::set_token_lifetime(std::optional<long long> expires_in) {
  std::lock_guard lock(impl_->mu);
  impl_->token_lifetime = expires_in;
}

// Every token issued so far becomes expired, so sends with them get 42001 until a new gettoken
// issues a fresh one.
void FakeWeChat::expire_tokens() {
  std::lock_guard lock(impl_->mu);
  impl_->expired_tokens.insert(impl_->live_tokens.begin(), impl_->live_tokens.end());
  impl_->live_tokens.clear();
}

std::vector<WeChatRequest> FakeWeChat::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

std::vector<WeChatDelivered> FakeWeChat::delivered() const {
  std::lock_guard lock(impl_->mu);
  return impl_->delivered;
}

std::size_t FakeWeChat::token_requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->token_calls;
}

std::string FakeWeChat::api_base() const {
  // The returned base already ends in "/cgi-bin".
  return "http://" + impl_->host + ":" + std::to_string(impl_->port) + "/cgi-bin";
}

unsigned short FakeWeChat::port() const { return impl_->port; }

std::string FakeWeChat::last_error() const { return impl_->error; }

// Applies each top-level member as it is validated, so an error partway leaves earlier members
// applied. "token" and "send" append to the queues, and "token_lifetime" may be null to drop
// expires_in.
bool apply_wechat_script(FakeWeChat& api, const nlohmann::json& script, std::string& error) {
  if (!script.is_object()) {
    error = "the script must be a JSON object";
    return false;
  }
  auto answers = [&](const json& list, std::vector<WeChatAnswer>& out) {
    if (!list.is_array()) {
      error = "\"token\" and \"send\" must be arrays";
      return false;
    }
    for (const json& item : list) {
      if (!item.is_object()) {
        error = "an answer must be an object";
        return false;
      }
      WeChatAnswer a;
      for (const auto& [k, v] : item.items()) {
        // A known member with the wrong type is refused like an unknown one. For example,
        // {"errcode": "40001"} fails because the value is a string.
        if (k == "errcode" && v.is_number_integer()) a.errcode = v.get<int>();
        else if (k == "errmsg" && v.is_string()) a.errmsg = v.get<std::string>();
        else if (k == "raw_body" && v.is_string()) a.raw_body = v.get<std::string>();
        else if (k == "status" && v.is_number_integer()) a.status = v.get<int>();
        else if (k == "delay_ms" && v.is_number_integer()) a.delay_ms = v.get<int>();
        else if (k == "expires_in" && (v.is_null() || v.is_number_integer()))
          a.expires_in = v.is_null() ? std::nullopt : std::optional<long long>(v.get<long long>());
        else {
          error = "unknown or mistyped member \"" + k + "\"";
          return false;
        }
      }
      out.push_back(std::move(a));
    }
    return true;
  };
  for (const auto& [k, v] : script.items()) {
    std::vector<WeChatAnswer> list;
    if (k == "token") {
      if (!answers(v, list)) return false;
      api.script_token(std::move(list));
    } else if (k == "send") {
      if (!answers(v, list)) return false;
      api.script_send(std::move(list));
    } else if (k == "token_lifetime" && (v.is_null() || v.is_number_integer())) {
      api.set_token_lifetime(v.is_null() ? std::nullopt : std::optional<long long>(v.get<long long>()));
    } else {
      error = "unknown or mistyped member \"" + k + "\"";
      return false;
    }
  }
  return true;
}

}  // namespace pelmox::fake
