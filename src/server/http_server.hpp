#pragma once
// The web service's listener and connections: HTTP/1.1 with keep-alive over Beast, every connection a coroutine
// on a strand of its own (so many are served at once on all the run time's threads), TCP_NODELAY on every
// accepted socket, request bodies bounded before they are read, and the WebSocket upgrade for a route that asks
// for it. What each request gets comes from the Router.
//
// Refused before the route table is consulted:
//   - a body longer than the limit: 413 "Failed to buffer the request body: length limit exceeded";
//   - when every listening address is a loopback one, a `Host` that is not a loopback name or address: 421;
//   - a request that does not parse: 400.
//
// Thread-safety: bind, then serve once; stop may be called from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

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

  std::vector<asio::ip::tcp::endpoint> endpoints() const { return endpoints_; }
  // Every listening address is a loopback one, so the Host check is on.
  bool loopback_only() const { return loopback_only_; }

  // Accepts connections until stop(). Connections already open go on until they end.
  awaitable<void> serve();
  void stop();

 private:
  awaitable<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor);
  awaitable<void> serve_connection(asio::ip::tcp::socket socket);

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;  // the acceptors are touched only here
  std::shared_ptr<const Router> router_;
  HttpServerOptions options_;
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors_;
  std::vector<asio::ip::tcp::endpoint> endpoints_;
  bool loopback_only_ = false;
};

}  // namespace pelmox
