/*
 * Accepts TCP connections on one or more bound listeners and serves each connection as a coroutine
 * on a strand of its own. serve_connection first looks for the HTTP/2 client preface and hands
 * such a connection to Http2Connection; otherwise it loops reading HTTP/1.1 requests with a Beast
 * parser. Each request head goes through the RequestGate before its body is read, and a refused or
 * malformed request gets a reply from write_reply, after which its unread body is drained and the
 * connection closed. Accepted requests go to answer_request with the Router, and the reply is
 * written buffered or streamed, or the connection switches to h2c or WebSocket. bind must run
 * before serve because it fills the acceptor list and builds gate_, and a shared atomic counter
 * held through ConnectionSlot bounds how many connections are open at once.
 */
#include "server/http_server.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/span.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "server/http2_connection.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace pelmox {
namespace {

namespace websocket = beast::websocket;
using asio::ip::tcp;
// Completion token under which each awaited operation returns its error code as a tuple element
// instead of throwing, so every call below checks ec itself.
constexpr auto kTuple = asio::as_tuple(use_awaitable);

// After refusing a request whose body was not read, this much of it is read and dropped (bounded in time too),
// so the client sees the answer rather than a reset connection.
constexpr std::size_t kDrainLimit = 4 * 1024 * 1024;
// One deadline for the whole drain: drain_and_close sets expires_after once before its loop, not
// before each read.
constexpr std::chrono::seconds kDrainTime{3};

// Every message from this file goes to the logger named "server".
spdlog::logger& log() { return logger("server"); }

// Beast reports parser failures in its own http error category. Any code from that category counts
// as a parse error, while socket-level errors such as a reset, an end of stream or a timeout do
// not, and those end the connection without a reply.
bool is_parse_error(const boost::system::error_code& ec) {
  // The category is taken once from one http::error value, and only the category's identity is
  // compared.
  static const auto& http_category = make_error_code(http::error::bad_target).category();
  return ec.category() == http_category;
}

// Half-closes the sending side first, so the reply already written goes out followed by a FIN. It
// then reads and discards bytes until the peer closes, an error or timeout occurs, or kDrainLimit
// is reached. The socket is closed in every one of these cases.
awaitable<void> drain_and_close(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kDrainTime);
  std::size_t dropped = 0;
  char scratch[16384];
  // The check comes before each read, so the total can overshoot by one scratch buffer. For
  // example, 4 MiB minus 1 byte dropped allows one more read of up to 16 KiB.
  while (dropped < kDrainLimit) {
    auto read = stream.async_read_some(asio::buffer(scratch), kTuple);
    auto [ec, n] = co_await std::move(read);
    if (ec) break;
    dropped += n;
  }
  stream.socket().close(ignored);
}

// Pieces of a streamed body are asked for at most this large.
constexpr std::size_t kStreamPiece = 256 * 1024;

// The head with the announced length, then the source's pieces as they come, each write bounded in time. A source
// that fails or ends early ends the connection: the head has promised a length that can no longer be kept.
awaitable<Status> write_streamed(beast::tcp_stream& stream, HttpReply& reply, unsigned version, bool head,
                                 bool keep_alive, std::chrono::seconds limit) {
  // Callers reach this only when streamed_body is set. length() is read once, announced as
  // Content-Length and used as the loop's bound.
  BodySource& source = *reply.streamed_body;
  const std::uint64_t length = source.length();
  http::response<http::buffer_body> res;
  // Assigning to the fields base replaces the response's headers with the reply's own, and the
  // status, version and keep-alive set next are applied on top.
  static_cast<http::fields&>(res) = std::move(reply.headers);
  res.result(reply.status);
  res.version(version);
  res.keep_alive(keep_alive);
  res.content_length(length);
  res.body().data = nullptr;
  // A null data pointer with more set tells the serializer the body comes in later writes. For
  // HEAD or an empty body, more stays false, so only the head is sent.
  res.body().more = !head && length > 0;
  http::response_serializer<http::buffer_body> sr{res};
  stream.expires_after(limit);
  // Sends the status line and fields only. The body pieces are pushed later through the same
  // serializer, which holds the progress between writes.
  auto writing_head = http::async_write_header(stream, sr, kTuple);
  auto [hec, hn] = co_await std::move(writing_head);
  if (hec) co_return Error(hec.message());
  if (head || length == 0) co_return ok_status();
  std::uint64_t sent = 0;
  while (sent < length) {
    // Asks for at most kStreamPiece bytes and never more than remains. For example, a 600 KiB body
    // is asked for as 256, 256, then 88 KiB, though a source may return less each time and the
    // loop simply asks again.
    auto producing = source.next(static_cast<std::size_t>(std::min<std::uint64_t>(kStreamPiece, length - sent)));
    Result<std::string> piece = co_await std::move(producing);
    if (!piece) co_return piece.error();
    // An empty piece would leave sent unchanged, so without this check the loop would never
    // finish.
    if (piece->empty()) co_return Error("the body ended before its announced length");
    sent += piece->size();
    res.body().data = piece->data();
    res.body().size = piece->size();
    // more turns false with the last piece, so the serializer completes the message after writing
    // it.
    res.body().more = sent < length;
    stream.expires_after(limit);
    auto writing = http::async_write(stream, sr, kTuple);
    auto [ec, n] = co_await std::move(writing);
    // need_buffer is the serializer's signal that it has used this piece and wants the next one,
    // so it is not treated as a failure.
    if (ec && ec != http::error::need_buffer) co_return Error(ec.message());
  }
  co_return ok_status();
}

// Writes a buffered reply, or hands a streamed one to write_streamed. Every write is bounded by
// limit, and a failure is returned as an Error with the socket's message; the caller decides
// whether to close.
awaitable<Status> write_reply(beast::tcp_stream& stream, HttpReply& reply, unsigned version, bool head, bool keep_alive,
                              std::chrono::seconds limit) {
  if (reply.streamed_body) {
    auto streaming = write_streamed(stream, reply, version, head, keep_alive, limit);
    co_return co_await std::move(streaming);
  }
  http::response<http::span_body<const char>> res;
  static_cast<http::fields&>(res) = std::move(reply.headers);
  res.result(reply.status);
  res.version(version);
  res.keep_alive(keep_alive);
  const std::string_view payload = reply.payload();
  // For HEAD, the length a GET would carry is announced without sending the bytes, matching the
  // HEAD test's Content-Length check.
  if (head) {
    res.content_length(payload.size());
  } else {
    // The span points into the reply's payload, which stays alive in this frame until the awaited
    // write completes; prepare_payload then sets Content-Length from the span's size.
    res.body() = beast::span<const char>(payload.data(), payload.size());
    res.prepare_payload();
  }
  stream.expires_after(limit);
  auto write = http::async_write(stream, res, kTuple);
  auto [ec, n] = co_await std::move(write);
  if (ec) co_return Error(ec.message());
  co_return ok_status();
}

// Takes the TCP stream by value, so from here on the WebSocket owns the connection. The handshake
// is answered against the request that was already parsed, and on success the handler runs for the
// rest of the connection. A failed handshake is only logged at debug level.
awaitable<void> upgrade(beast::tcp_stream stream, ServerRequest request, WsHandler handler, std::size_t limit) {
  stream.expires_never();  // the WebSocket stream keeps its own time limits
  WsStream ws(std::move(stream));
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // A message larger than limit makes the WebSocket read fail, as described for ws_message_limit.
  ws.read_message_max(limit);
  auto accept = ws.async_accept(request, kTuple);
  auto [ec] = co_await std::move(accept);
  if (ec) {
    log().debug("websocket handshake failed: {}", ec.message());
    co_return;
  }
  auto session = handler(std::move(ws));
  co_await std::move(session);
}

}  // namespace

// Construction goes through create because the class calls shared_from_this. The Private tag keeps
// other code off the public constructor, while make_shared can still reach it.
std::shared_ptr<HttpServer> HttpServer::create(asio::any_io_executor ex, std::shared_ptr<const Router> router,
                                               HttpServerOptions options) {
  return std::make_shared<HttpServer>(Private{}, std::move(ex), std::move(router), std::move(options));
}

// strand_ serializes all acceptor work, and accept_loop gives each connection a separate strand
// made from ex_.
HttpServer::HttpServer(Private, asio::any_io_executor ex, std::shared_ptr<const Router> router,
                       HttpServerOptions options)
    : ex_(ex), strand_(asio::make_strand(ex)), router_(std::move(router)), options_(std::move(options)) {}

awaitable<Result<std::vector<tcp::endpoint>>> HttpServer::resolve(asio::any_io_executor ex, std::string host,
                                                                   std::uint16_t port) {
  // Only a string of at least two characters with brackets at both ends is unwrapped, so "[::1]"
  // resolves as the literal ::1.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::resolver resolver(ex);
  // numeric_service makes the port string a number only, never a service name to look up.
  auto resolving = resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service, kTuple);
  auto [rec, results] = co_await std::move(resolving);
  if (rec) co_return Error(rec.message());
  std::vector<tcp::endpoint> out;
  for (const auto& entry : results) {
    const tcp::endpoint ep = entry.endpoint();
    // A linear search keeps the first occurrence of each endpoint in the resolver's order.
    if (std::find(out.begin(), out.end(), ep) == out.end()) out.push_back(ep);
  }
  if (out.empty()) co_return Error("could not resolve to any address");
  co_return out;
}

awaitable<Status> HttpServer::bind(std::string host, std::uint16_t port) {
  // Resolution errors are passed through unchanged, and the synchronous overload does the binding.
  auto resolving = resolve(ex_, std::move(host), port);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return resolved.error();
  co_return bind(*resolved);
}

// Each endpoint goes through open, reuse_address, v6_only for IPv6, bind and listen. The first
// failing step skips that endpoint and keeps its message, and one bound endpoint is enough for
// success.
Status HttpServer::bind(const std::vector<tcp::endpoint>& addresses) {
  std::optional<std::string> last_error;
  bool all_loopback = true;
  for (const tcp::endpoint& ep : addresses) {
    bool seen = false;
    // endpoints_ holds the local endpoints actually bound, so a requested port 0 never matches a
    // recorded one and is bound again.
    for (const auto& b : endpoints_) seen = seen || (b.address() == ep.address() && b.port() == ep.port());
    if (seen) continue;
    auto acceptor = std::make_shared<tcp::acceptor>(strand_);
    boost::system::error_code ec;
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    // v6_only keeps an IPv6 listener to IPv6 alone, so an IPv4 address on the same port can be
    // bound by its own acceptor.
    if (!ec && ep.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      log().debug("cannot listen on {}: {}", ep.address().to_string(), ec.message());
      last_error = ec.message();
      continue;
    }
    // local_endpoint records the real port, which is how a caller learns the port when 0 was
    // requested.
    endpoints_.push_back(acceptor->local_endpoint(ec));
    // Only addresses that were actually bound count toward loopback_only_, so an address that
    // failed to bind cannot switch the Host check off.
    all_loopback = all_loopback && ep.address().is_loopback();
    acceptors_.push_back(std::move(acceptor));
  }
  // This tests acceptors_, not just this call's endpoints, so a later call succeeds if any earlier
  // call bound something. With nothing bound and no attempt made, the fallback message is
  // returned.
  if (acceptors_.empty()) return Error(last_error.value_or("could not resolve to any address"));
  loopback_only_ = all_loopback;
  // The gate is rebuilt after each successful bind with the body limit, the loopback flag and the
  // exempt paths; requests read by serve_connection use this copy.
  gate_ = RequestGate{options_.body_limit, loopback_only_, options_.host_check_exempt};
  return ok_status();
}

awaitable<void> HttpServer::serve() {
  auto self = shared_from_this();
  // The list is copied so the number of loops and of messages awaited below stays fixed.
  auto acceptors = acceptors_;
  if (acceptors.empty()) co_return;
  // Every listener has its own loop; serve() ends when all of them have.
  auto done = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(
      ex_, acceptors.size());
  for (const auto& a : acceptors) {
    auto loop = accept_loop(a);
    // The completion handler runs whether the loop returned or threw, and it keeps the server
    // alive. try_send always finds room, because the channel holds one message per acceptor.
    asio::co_spawn(strand_, std::move(loop), [self, done](std::exception_ptr) {
      done->try_send(boost::system::error_code{});
    });
  }
  // Returns only after one message per acceptor, that is, after every accept loop has ended,
  // normally through stop.
  for (std::size_t i = 0; i < acceptors.size(); ++i) {
    auto ended = done->async_receive(kTuple);
    co_await std::move(ended);
  }
}

// Posted to strand_ because acceptors are touched only there. Closing an acceptor makes its
// pending async_accept fail, which ends that loop; open connections carry on.
void HttpServer::stop() {
  asio::post(strand_, [self = shared_from_this()] {
    for (auto& a : self->acceptors_) {
      boost::system::error_code ignored;
      a->close(ignored);
    }
  });
}

awaitable<void> HttpServer::accept_loop(std::shared_ptr<tcp::acceptor> acceptor) {
  auto self = shared_from_this();
  for (;;) {
    // Each connection gets a strand of its own: its coroutines never run at once, different connections do.
    asio::any_io_executor conn_ex = asio::make_strand(ex_);
    // Accepting onto conn_ex gives the new socket the connection's strand from the start.
    auto accepting = acceptor->async_accept(conn_ex, kTuple);
    auto [ec, socket] = co_await std::move(accepting);
    if (ec) {
      // operation_aborted or a closed acceptor means stop ran. Any other error is logged, and
      // accepting resumes after the pause.
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      log().error("accept error: {}", ec.message());
      // Out of descriptors or memory: a short pause keeps the loop from spinning while the condition lasts.
      asio::steady_timer pause(ex_, std::chrono::milliseconds(50));
      auto waiting = pause.async_wait(kTuple);
      co_await std::move(waiting);
      continue;
    }
    // take succeeds only while fewer than max_connections are open. The slot moves into
    // serve_connection's frame, so the count drops when that coroutine ends in any way.
    auto slot = ConnectionSlot::take(open_, options_.max_connections);
    if (!slot) {
      // At the ceiling: closed at once, so a flood cannot take the descriptors that runs and child processes
      // need; the warning is rate-limited so that the flood does not fill the log either.
      boost::system::error_code ignored;
      socket.close(ignored);
      warn_at_ceiling();
      continue;
    }
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    if (nodelay_ec) log().warn("failed to set TCP_NODELAY on incoming connection: {}", nodelay_ec.message());
    auto serving = self->serve_connection(std::move(socket), std::move(*slot));
    // Exceptions escaping a connection are logged and absorbed here, so they never reach the
    // accept loop.
    asio::co_spawn(conn_ex, std::move(serving), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        log().warn("connection ended by an error: {}", x.what());
      } catch (...) {
        log().warn("connection ended by an unknown error");
      }
    });
  }
}

// Allows at most one warning per 60 s across threads: 0 means never warned, and the
// compare-exchange lets only one of several racing callers log. For example, after a warning at
// 1000 ms, a call at 30000 ms returns because 29000 is less than 60000.
void HttpServer::warn_at_ceiling() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  std::int64_t last = last_ceiling_warning_ms_.load();
  if (last != 0 && now_ms - last < 60'000) return;
  if (!last_ceiling_warning_ms_.compare_exchange_strong(last, now_ms)) return;
  log().warn("connection limit reached ({} open, [server].max_connections): new connections are closed",
             options_.max_connections);
}

// A moved-from slot has a null count_, so only the last owner gives the place back.
HttpServer::ConnectionSlot::~ConnectionSlot() {
  if (count_) count_->fetch_sub(1);
}

// On a failed exchange, now is reloaded with the current count and checked against ceiling again,
// so concurrent takes never push the count past ceiling. With a ceiling of 0, every take fails.
std::optional<HttpServer::ConnectionSlot> HttpServer::ConnectionSlot::take(
    const std::shared_ptr<std::atomic<std::size_t>>& count, std::size_t ceiling) {
  std::size_t now = count->load();
  do {
    if (now >= ceiling) return std::nullopt;
  } while (!count->compare_exchange_weak(now, now + 1));
  return ConnectionSlot(count);
}

awaitable<void> HttpServer::serve_connection(tcp::socket socket, ConnectionSlot slot) {
  auto self = shared_from_this();
  boost::system::error_code peer_ec;
  // If the peer address cannot be read, client_address stays empty, and the connection is still
  // served.
  const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
  std::string client_address;
  if (!peer_ec) {
    asio::ip::address a = peer.address();
    // An IPv4 client reaching an IPv6 socket is still that IPv4 address.
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    client_address = a.to_string();
  }
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  {
    // HTTP/2 with prior knowledge: the connection's first bytes are the client preface.
    stream.expires_after(options_.idle_timeout);
    // Reads until the buffered bytes either hold the whole preface or stop being a prefix of it.
    // For example, a first read of "GET / HTTP/1.1..." differs at its first byte, so the loop ends
    // and the bytes stay in buffer for the HTTP/1.1 parser.
    for (;;) {
      const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (seen.size() >= kHttp2Preface.size() || !kHttp2Preface.starts_with(seen)) break;
      auto reading = stream.async_read_some(buffer.prepare(4096), kTuple);
      auto [ec, n] = co_await std::move(reading);
      // An error or idle timeout before the choice is made ends the connection without a reply.
      if (ec) co_return;
      buffer.commit(n);
    }
    const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (seen.starts_with(kHttp2Preface)) {
      // Time limits now come from Http2Connection, which receives the idle and io timeouts through
      // http2_options.
      stream.expires_never();
      Http2Connection h2(co_await asio::this_coro::executor, router_, gate_, http2_options(), client_address);
      // The bytes already read have left the socket, so they are passed to run along with it.
      auto serving = h2.run(stream.release_socket(), std::string(seen));
      co_await std::move(serving);
      co_return;
    }
  }
  for (;;) {
    // A fresh parser is made for each request, while buffer carries over, so bytes pipelined after
    // the previous request are parsed next.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kRequestHeaderLimit);
    // The parser applies body_limit to an announced Content-Length as soon as the head is read, as
    // well as to the bytes read later.
    parser.body_limit(options_.body_limit);
    stream.expires_after(options_.idle_timeout);
    auto reading_header = http::async_read_header(stream, buffer, parser, kTuple);
    auto [hec, hn] = co_await std::move(reading_header);
    // Errors that are not parse errors, such as a timeout, a reset or a peer closing between
    // requests, end the connection without a reply.
    if (hec) {
      if (is_parse_error(hec)) {
        // An announced length above the limit ends the header already.
        HttpReply bad = hec == http::error::body_limit     ? body_too_long_reply()
                        : hec == http::error::header_limit ? header_too_large_reply()
                                                           : malformed_request_reply();
        // HTTP/1.1 is used because a failed head may not give a usable version. Keep-alive is
        // false, since the connection is drained and closed next.
        auto writing = write_reply(stream, bad, 11, false, false, options_.io_timeout);
        co_await std::move(writing);
        auto closing = drain_and_close(stream);
        co_await std::move(closing);
      }
      co_return;
    }
    const auto& head = parser.get();
    const unsigned version = head.version();
    const bool is_head = head.method() == http::verb::head;

    // Empty when the head announces no length, for example a chunked body; the gate then judges
    // only what the head says.
    const auto announced = parser.content_length();
    std::optional<HttpReply> refused =
        gate_.check_head(head, announced ? std::optional<std::uint64_t>(*announced) : std::nullopt);
    // An h2c upgrade is taken only by a request without a body; one with a body is served as HTTP/1.1.
    std::optional<std::string> h2c = parser.is_done() ? h2c_offer(head) : std::nullopt;
    // The body is read only when the head was accepted and more bytes are expected. A refused
    // request skips reading and leaves its body to drain_and_close.
    if (!refused && !parser.is_done()) {
      auto expect = head.find(http::field::expect);
      // The interim 100 goes out only when the client asked for it and the head passed, so a
      // refused client gets the final status instead.
      if (expect != head.end() && ascii_lower(trim(expect->value())) == "100-continue") {
        http::response<http::empty_body> go_on{http::status::continue_, version};
        stream.expires_after(options_.io_timeout);
        auto writing = http::async_write(stream, go_on, kTuple);
        auto [wec, wn] = co_await std::move(writing);
        if (wec) co_return;
      }
      stream.expires_after(options_.io_timeout);
      auto reading_body = http::async_read(stream, buffer, parser, kTuple);
      auto [bec, bn] = co_await std::move(reading_body);
      // A chunked body only reveals its size while being read, so it is caught here rather than at
      // the head.
      if (bec == http::error::body_limit) {
        refused = body_too_long_reply();
      } else if (bec) {
        if (is_parse_error(bec)) {
          HttpReply bad = malformed_request_reply();
          auto writing = write_reply(stream, bad, version, false, false, options_.io_timeout);
          co_await std::move(writing);
          auto closing = drain_and_close(stream);
          co_await std::move(closing);
        }
        co_return;
      }
    }
    if (refused) {
      // Every refusal closes the connection: keep-alive is false, and the unread body is drained
      // only when the reply was written.
      auto writing = write_reply(stream, *refused, version, is_head, false, options_.io_timeout);
      auto written = co_await std::move(writing);
      if (written) {
        auto closing = drain_and_close(stream);
        co_await std::move(closing);
      }
      co_return;
    }

    // release moves the parsed message out of the parser, which is dropped at the end of this
    // iteration.
    ServerRequest request = parser.release();
    if (h2c) {
      Http2Connection h2(co_await asio::this_coro::executor, router_, gate_, http2_options(), client_address);
      // take_upgrade gets the offered settings and the request to adopt; the 101 is written only
      // when it succeeds.
      auto taken = h2.take_upgrade(*h2c, std::move(request));
      if (taken) {
        static constexpr std::string_view kSwitching =
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
        stream.expires_after(options_.io_timeout);
        // The 101 is fixed text, written as raw bytes without a Beast response object.
        auto writing = asio::async_write(stream, asio::buffer(kSwitching), kTuple);
        auto [wec, wn] = co_await std::move(writing);
        if (wec) co_return;
        stream.expires_never();
        // Anything the client sent beyond the request is already in buffer and would be lost with
        // the stream, so it is handed to run.
        const std::string rest(static_cast<const char*>(buffer.data().data()), buffer.size());
        auto serving = h2.run(stream.release_socket(), rest);
        co_await std::move(serving);
        co_return;
      }
      // Settings that do not decode: the request is answered as the HTTP/1.1 request it also is.
      log().debug("h2c upgrade refused: {}", taken.error().message);
    }
    auto answering = answer_request(*router_, request, client_address);
    HttpReply reply = co_await std::move(answering);
    // A reply carrying an upgrade handler hands the stream to the WebSocket code. No HTTP reply is
    // written here; the handshake's answer comes from async_accept.
    if (reply.upgrade) {
      auto upgrading = upgrade(std::move(stream), std::move(request), std::move(reply.upgrade),
                               options_.ws_message_limit);
      co_await std::move(upgrading);
      co_return;
    }
    // Follows the request's version and Connection header; for example, HTTP/1.0 without
    // keep-alive gives false.
    const bool keep_alive = request.keep_alive();
    auto writing = write_reply(stream, reply, version, is_head, keep_alive, options_.io_timeout);
    auto written = co_await std::move(writing);
    // If the reply could not be written, the connection ends.
    if (!written) co_return;
    if (!keep_alive) {
      boost::system::error_code ignored;
      // The half-close lets the client see end of stream after the reply; the socket itself closes
      // when stream is destroyed at co_return.
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

}  // namespace pelmox
