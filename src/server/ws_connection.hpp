#pragma once
// One browser tab's WebSocket after the upgrade: a reader that handles the client's frames one at a time, a
// forwarder that passes every event-bus message on, and a writer that drains the connection's outgoing queue
// into the socket, many frames per write.
//
// - Frames: text frames are client messages; a binary frame is handled like text when its bytes are valid UTF-8
//   and ignored otherwise; pings are answered; a message over 16 MiB closes the connection (1009).
// - While a frame is being handled (a handler may wait for a run to end) no further frame is read, but bus
//   messages keep flowing, so the tab goes on watching the run live.
// - The outgoing queue is bounded: the forwarder stops taking bus messages while the queue is long (the bus then
//   skips for this tab alone), and a connection whose queue still outgrows the limit, or whose peer stops
//   reading so that a write stalls, is dropped.
// - Closing the tab ends only this connection: a run it started goes on for the others.
//
// Thread-safety: serve_websocket runs its three tasks on one strand of the stream's executor; any number of
// connections may be served at once.

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>

#include "runtime/runtime.hpp"
#include "server/app_state.hpp"
#include "server/ws_protocol.hpp"

namespace pelmox {

// An upgraded connection as the HTTP layer hands it over.
using WsStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

struct WsLimits {
  std::size_t max_message = 16u << 20;        // a client message beyond this closes the connection
  std::size_t max_queued_bytes = 64u << 20;   // outgoing bytes waiting beyond this drop the connection
  std::size_t forward_high_water = 4096;      // queued messages at which bus forwarding pauses
  std::chrono::seconds write_stall{30};       // a batch (at most 1 MiB) not written within this drops it
};

// Serves the upgraded connection until the peer closes it, it fails, or it is dropped. The handshake must be
// complete and nothing of the client's frames read yet.
awaitable<void> serve_websocket(WsStream ws, std::shared_ptr<const WsContext> ctx, WsLimits limits = {});

// The handler of /ws over the service's shared state: every upgraded connection is served with one context
// built from `state` (which it keeps alive).
WsHandler make_ws_handler(const std::shared_ptr<AppState>& state, WsLimits limits = {});

}  // namespace pelmox
