#pragma once
// The web service's listener and connections: HTTP/1.1 with keep-alive over Beast, and HTTP/2 on the same port
// (a connection that opens with the HTTP/2 preface, or an HTTP/1.1 request upgraded with `Upgrade: h2c`; see
// http2_connection.hpp), every connection a coroutine
// on a strand of its own (so many are served at once on all the run time's threads), TCP_NODELAY on every
// accepted socket, request bodies bounded before they are read, and the WebSocket upgrade for a route that asks
// for it. What each request gets comes from the Router.
//
// At most `max_connections` connections are open at once (a WebSocket stays one until it closes); past that a
// new connection is closed as soon as it is accepted, so a flood cannot use up the process's descriptors.
//
// Refused before the route table is consulted, over either protocol: see request_gate.hpp.
//
// Thread-safety: bind, then serve once; stop may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "server/http2_connection.hpp"
#include "server/request_gate.hpp"
#include "server/router.hpp"
#include "utils/result.hpp"

namespace pelmox {

struct HttpServerOptions {
  std::size_t body_limit = kBodyLimit;
  // How long a kept-alive connection may wait for its next request, and a body or a reply may take to move.
  std::chrono::seconds idle_timeout{75};
  std::chrono::seconds io_timeout{60};
  // The largest WebSocket message a handler is given (larger ones close the connection).
  std::size_t ws_message_limit = 16 * 1024 * 1024;
  // Paths that keep working whatever `Host` says (a callback that carries its own signature and may come through
  // a reverse proxy that forwards a public host name).
  std::vector<std::string> host_check_exempt;
  // Connections open at once ([server].max_connections), WebSocket and callback connections included; past it
  // a new connection is closed as soon as it is accepted, with a warning at most once a minute.
  std::size_t max_connections = 1024;
  // Streams and limits of HTTP/2 connections (their time limits are the two above).
  Http2Options http2;
};

class HttpServer : public std::enable_shared_from_this<HttpServer> {
  struct Private {};

 public:
  static std::shared_ptr<HttpServer> create(asio::any_io_executor ex, std::shared_ptr<const Router> router,
                                            HttpServerOptions options = {});
  HttpServer(Private, asio::any_io_executor ex, std::shared_ptr<const Router> router, HttpServerOptions options);

  // Listens on every address that `host` resolves to (a bracketed IPv6 literal is taken without its brackets).
  // Succeeds when at least one address could be bound; otherwise the error of the last attempt, or "could not
  // resolve to any address".
  awaitable<Status> bind(std::string host, std::uint16_t port);
  // Listens on exactly these addresses (already resolved and checked by the caller), with the same outcome.
  Status bind(const std::vector<asio::ip::tcp::endpoint>& addresses);

  // The addresses `host` resolves to (a bracketed IPv6 literal without its brackets), duplicates removed, in the
  // resolver's order; the resolver's error, or "could not resolve to any address" when there are none.
  static awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> resolve(asio::any_io_executor ex, std::string host,
                                                                         std::uint16_t port);

  // Connections being served right now.
  std::size_t open_connections() const { return open_->load(); }

  std::vector<asio::ip::tcp::endpoint> endpoints() const { return endpoints_; }
  // Every listening address is a loopback one, so the Host check is on.
  bool loopback_only() const { return loopback_only_; }

  // Accepts connections until stop(). Connections already open go on until they end.
  awaitable<void> serve();
  void stop();

 private:
  // One place under the connection ceiling, given back when the connection's task ends.
  class ConnectionSlot {
   public:
    static std::optional<ConnectionSlot> take(const std::shared_ptr<std::atomic<std::size_t>>& count,
                                              std::size_t ceiling);
    ConnectionSlot(ConnectionSlot&& o) noexcept : count_(std::move(o.count_)) {}
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ~ConnectionSlot();

   private:
    explicit ConnectionSlot(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
    std::shared_ptr<std::atomic<std::size_t>> count_;
  };

  awaitable<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor);
  awaitable<void> serve_connection(asio::ip::tcp::socket socket, ConnectionSlot slot);
  void warn_at_ceiling();
  Http2Options http2_options() const {
    Http2Options o = options_.http2;
    o.idle_timeout = options_.idle_timeout;
    o.io_timeout = options_.io_timeout;
    return o;
  }

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;  // the acceptors are touched only here
  std::shared_ptr<const Router> router_;
  HttpServerOptions options_;
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors_;
  std::vector<asio::ip::tcp::endpoint> endpoints_;
  bool loopback_only_ = false;
  RequestGate gate_;  // set by bind
  std::shared_ptr<std::atomic<std::size_t>> open_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::atomic<std::int64_t> last_ceiling_warning_ms_{0};  // steady clock; 0: never warned
};

}  // namespace pelmox
