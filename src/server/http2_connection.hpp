#pragma once
// One cleartext HTTP/2 connection (nghttp2's server session), on the socket the listener accepted: either the
// client started with the HTTP/2 preface, or it asked an HTTP/1.1 request to upgrade with `Upgrade: h2c`, and
// that request becomes stream 1.
//
// Every stream's request meets the same gate and the same Router as an HTTP/1.1 request (`:authority` is its
// Host), so a route answers alike over both; hop-by-hop headers of a reply are not sent. Handlers of different
// streams run at once; a streamed reply (a download) is pulled from its source only as fast as the peer's flow
// control takes it.
//
// Bounded: streams open at once, the header block of a request, the request bodies held in memory (past a budget
// the connection window is no longer reopened until handlers are done with theirs), SETTINGS entries per frame
// and SETTINGS frames per second, queued acknowledgements, resets per second (a rapid reset ends the connection
// with GOAWAY), CONTINUATION frames per header block. Without open streams the connection lives `idle_timeout`;
// with streams but no handler working, bytes must move within `io_timeout`, and so must every write.
//
// Thread-safety: the session and the streams are touched only on the connection's executor (a strand), where
// run() and every coroutine of the connection execute.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "server/request_gate.hpp"
#include "server/router.hpp"
#include "utils/result.hpp"

namespace pelmox {

// The HTTP/2 client connection preface; a connection that begins with it speaks HTTP/2 from the first byte.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct Http2Options {
  std::chrono::seconds idle_timeout{75};
  std::chrono::seconds io_timeout{60};
  std::uint32_t max_concurrent_streams = 100;
  std::uint32_t initial_window = 1024 * 1024;
  // Request bodies held by one connection at once, beyond which the connection window stays shut.
  std::size_t body_budget = 8 * 1024 * 1024;
  // Resets by the peer: a burst, then this many per second.
  std::uint64_t reset_burst = 200;
  std::uint64_t resets_per_second = 33;
  // SETTINGS frames from the peer: a burst, then this many per second.
  std::uint32_t settings_burst = 50;
  std::uint32_t settings_per_second = 5;
};

class Http2Connection {
 public:
  // `ex` must be the strand the socket's connection runs on.
  Http2Connection(asio::any_io_executor ex, std::shared_ptr<const Router> router, RequestGate gate,
                  Http2Options options, std::string client_address);
  ~Http2Connection();
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // Takes an HTTP/1.1 request that asked for h2c as stream 1; `settings` is its HTTP2-Settings value
  // (base64url). An error when that is not a valid SETTINGS payload: the request is then not upgraded (and
  // left as it was). Only before run().
  Status take_upgrade(std::string_view settings, ServerRequest&& request);

  // Serves until the connection ends. `received`: bytes already read from the socket (the preface, or what
  // followed an upgraded request).
  awaitable<void> run(asio::ip::tcp::socket socket, std::string received);

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;  // shared with the connection's coroutines, which may end after run() returns
};

// The `Upgrade: h2c` offer of an HTTP/1.1 request: its HTTP2-Settings value, or none when the request does not
// ask for h2c (a WebSocket upgrade never does).
std::optional<std::string> h2c_offer(const ServerRequest& request);

}  // namespace pelmox
