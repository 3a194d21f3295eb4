#include "server/ws_connection.hpp"

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "server/ws_frame.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace pelmox {

namespace {

using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using wsframe::Opcode;

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kBusBatch = 256;
// The longest a streamed event waits for company: far inside one frame of the page (which draws per frame
// anyway), and long enough that a hundred tabs watching a stream leave the run most of the processor. A stream
// would have to carry two million fragments a second to outrun the bus's 2048 in that time.
constexpr auto kForwardPace = std::chrono::milliseconds(1);
// One write carries at most this many frames and about this many bytes; small payloads are copied next to
// their headers so that a burst of deltas leaves in one system call, large ones are referenced where they lie.
constexpr std::size_t kMaxBatchFrames = 1024;
constexpr std::size_t kMaxBatchBytes = 1u << 20;
constexpr std::size_t kInlinePayload = 4096;
constexpr auto kCloseLinger = std::chrono::seconds(2);

spdlog::logger& log() { return logger("server"); }

struct Outgoing {
  Opcode op;
  BusMessage payload;
};

// State shared by the connection's three tasks; touched only on the connection's strand.
struct Conn {
  Conn(tcp::socket s, Strand st, WsLimits l)
      : sock(std::move(s)), strand(st), limits(l), writer_wake(st, 1), room(st, 1) {}

  tcp::socket sock;
  Strand strand;
  WsLimits limits;
  std::deque<Outgoing> queue;
  std::size_t queued_bytes = 0;
  bool closing = false;  // the reader is done: no new frames are queued
  bool dead = false;     // the socket is closed or failed
  std::optional<std::string> final_close;  // close frame payload the writer sends last
  Signal writer_wake;    // something was queued, or the connection is ending
  Signal room;           // the writer took frames off a long queue
  std::optional<EventSubscriber> sub;

  void enqueue(Opcode op, BusMessage payload) {
    if (dead || closing || !payload) return;
    if (!queue.empty() && queued_bytes + payload->size() > limits.max_queued_bytes) {
      drop("outgoing queue over its limit");
      return;
    }
    queued_bytes += payload->size();
    queue.push_back(Outgoing{op, std::move(payload)});
    writer_wake.try_send(boost::system::error_code{});
  }

  // Queues the bus messages already published for this connection.
  void forward_pending() {
    for (bool more = true; more && sub && !closing && !dead;) {
      std::vector<BusMessage> batch = sub->try_recv_batch(kBusBatch);
      more = batch.size() == kBusBatch;
      for (auto& m : batch) enqueue(Opcode::text, std::move(m));
    }
  }

  // Ends the connection at once: pending and later reads and writes fail.
  void kill() {
    if (dead) return;
    dead = true;
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    wake_all();
  }

  void drop(const char* why) {
    if (dead) return;
    log().warn("dropping WebSocket connection: {}", why);
    kill();
  }

  // The reader is done: nothing more is queued or forwarded; the writer sends `close` (if any) and ends.
  void finish_reading(std::optional<std::string> close) {
    closing = true;
    final_close = std::move(close);
    queue.clear();
    queued_bytes = 0;
    sub.reset();  // ends a receive the forwarder is suspended in
    wake_all();
  }

  void wake_all() {
    writer_wake.try_send(boost::system::error_code{});
    room.try_send(boost::system::error_code{});
  }
};

using ConnPtr = std::shared_ptr<Conn>;

awaitable<void> reader(ConnPtr c, std::shared_ptr<const WsContext> ctx) {
  wsframe::FrameParser parser(c->limits.max_message);
  std::weak_ptr<Conn> weak = c;
  Reply reply = [weak](std::string text) {
    auto conn = weak.lock();
    if (!conn) return;
    auto msg = std::make_shared<const std::string>(std::move(text));
    asio::dispatch(conn->strand, [conn, msg = std::move(msg)]() mutable {
      // Broadcasts published before this reply go out before it, even while the forwarder gathers a batch.
      conn->forward_pending();
      conn->enqueue(Opcode::text, std::move(msg));
    });
  };
  std::optional<std::string> close;
  for (;;) {
    if (c->dead) break;
    wsframe::Event ev = parser.next();
    if (ev.kind == wsframe::Event::need_more) {
      // Wait for bytes without a buffer of our own, then take them through the thread's one buffer straight into
      // the parser: a thousand idle tabs then cost no read buffers at all.
      auto waiting = c->sock.async_wait(tcp::socket::wait_read, asio::as_tuple(use_awaitable));
      auto [ec] = co_await std::move(waiting);
      if (ec) break;  // the connection was dropped
      thread_local std::vector<char> chunk(kReadChunk);
      boost::system::error_code read_ec;
      const std::size_t n = c->sock.read_some(asio::buffer(chunk), read_ec);
      if (read_ec == asio::error::would_block || read_ec == asio::error::try_again) continue;
      if (read_ec) break;  // the peer went away
      parser.feed(std::string_view(chunk.data(), n));
      continue;
    }
    if (ev.kind == wsframe::Event::message) {
      if (!ev.text && !is_valid_utf8(ev.payload)) continue;
      auto handling = handle_client_text(ctx, std::move(ev.payload), reply);
      co_await std::move(handling);
      continue;
    }
    if (ev.kind == wsframe::Event::ping) {
      c->enqueue(Opcode::pong, std::make_shared<const std::string>(std::move(ev.payload)));
      continue;
    }
    if (ev.kind == wsframe::Event::pong) continue;
    if (ev.kind == wsframe::Event::close) {
      close = ev.code == wsframe::kNoStatus ? std::string() : wsframe::close_payload(ev.code);
    } else {  // fail
      log().debug("closing WebSocket connection: {}", ev.payload);
      close = wsframe::close_payload(ev.code, ev.payload);
    }
    break;
  }
  c->finish_reading(std::move(close));
}

awaitable<void> forwarder(ConnPtr c) {
  for (;;) {
    if (c->closing || c->dead || !c->sub) break;
    if (c->queue.size() >= c->limits.forward_high_water) {
      auto waiting = c->room.async_receive(asio::as_tuple(use_awaitable));
      auto [ec] = co_await std::move(waiting);
      if (ec) break;
      continue;
    }
    auto receiving = c->sub->recv_batch(kBusBatch);
    std::vector<BusMessage> batch = co_await std::move(receiving);
    if (batch.empty()) break;  // the bus ended, or the subscriber was dropped
    const bool caught_up = batch.size() < kBusBatch;
    for (auto& m : batch) c->enqueue(Opcode::text, std::move(m));
    if (caught_up) {
      // A stream publishes event after event; taking each as it comes would wake this connection and write to
      // its socket once per event, which a hundred tabs cannot afford. So after a batch the next one gathers for
      // a moment: the first event after a quiet spell still leaves at once, the ones of a stream leave together.
      asio::steady_timer pace(c->strand, kForwardPace);
      auto pausing = pace.async_wait(asio::as_tuple(use_awaitable));
      co_await std::move(pausing);
    }
  }
}

// Writes `bufs` unless that takes longer than `limit`; false when it failed or stalled.
awaitable<bool> timed_write(ConnPtr c, const std::vector<asio::const_buffer>& bufs, std::chrono::seconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(c->strand, limit);
  auto writing = asio::async_write(c->sock, bufs, asio::as_tuple(use_awaitable));
  auto waiting = timer.async_wait(asio::as_tuple(use_awaitable));
  auto either = std::move(writing) || std::move(waiting);
  auto first = co_await std::move(either);
  if (first.index() == 1) {
    c->drop("a write stalled");
    co_return false;
  }
  auto [ec, n] = std::get<0>(first);
  co_return !ec;
}

awaitable<void> writer(ConnPtr c) {
  std::vector<Outgoing> batch;
  std::string inline_bytes;
  struct Piece {
    const char* external;  // nullptr: a range of inline_bytes
    std::size_t offset, length;
  };
  std::vector<Piece> pieces;
  std::vector<asio::const_buffer> bufs;
  for (;;) {
    if (c->dead) break;
    if (c->queue.empty()) {
      if (c->closing) break;
      auto waiting = c->writer_wake.async_receive(asio::as_tuple(use_awaitable));
      auto [ec] = co_await std::move(waiting);
      if (ec) break;
      continue;
    }
    batch.clear();
    std::size_t bytes = 0;
    while (!c->queue.empty() && batch.size() < kMaxBatchFrames && bytes < kMaxBatchBytes) {
      bytes += c->queue.front().payload->size();
      batch.push_back(std::move(c->queue.front()));
      c->queue.pop_front();
    }
    c->queued_bytes -= std::min(bytes, c->queued_bytes);
    c->room.try_send(boost::system::error_code{});

    // First every header and small payload into one buffer (it must not move once buffers point into it).
    inline_bytes.clear();
    pieces.clear();
    std::size_t run_start = 0;
    for (const auto& out : batch) {
      wsframe::append_header(inline_bytes, out.op, out.payload->size());
      if (out.payload->size() <= kInlinePayload) {
        inline_bytes.append(*out.payload);
        continue;
      }
      pieces.push_back(Piece{nullptr, run_start, inline_bytes.size() - run_start});
      pieces.push_back(Piece{out.payload->data(), 0, out.payload->size()});
      run_start = inline_bytes.size();
    }
    pieces.push_back(Piece{nullptr, run_start, inline_bytes.size() - run_start});
    bufs.clear();
    for (const auto& p : pieces) {
      if (p.length == 0) continue;
      bufs.emplace_back(p.external ? p.external : inline_bytes.data() + p.offset, p.length);
    }
    auto writing = timed_write(c, bufs, c->limits.write_stall);
    const bool written = co_await std::move(writing);
    batch.clear();  // the payloads may be freed now
    if (!written) {
      c->kill();
      break;
    }
  }
  if (!c->dead && c->final_close) {
    const std::string frame = wsframe::encode_frame(Opcode::close, *c->final_close);
    std::vector<asio::const_buffer> one{asio::buffer(frame)};
    auto writing = timed_write(c, one, kCloseLinger);
    const bool written = co_await std::move(writing);
    if (written) {
      // Let the peer read our close frame before the socket goes: stop sending, then wait (briefly) for its
      // end of the stream instead of resetting the connection under it.
      boost::system::error_code ec;
      c->sock.shutdown(tcp::socket::shutdown_send, ec);
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer timer(c->strand, kCloseLinger);
      std::vector<char> sink(4096);
      for (;;) {
        auto reading = c->sock.async_read_some(asio::buffer(sink), asio::as_tuple(use_awaitable));
        auto waiting = timer.async_wait(asio::as_tuple(use_awaitable));
        auto either = std::move(reading) || std::move(waiting);
        auto first = co_await std::move(either);
        if (first.index() == 1) break;
        auto [read_ec, n] = std::get<0>(first);
        if (read_ec || n == 0) break;
      }
    }
  }
  c->kill();
}

}  // namespace

awaitable<void> serve_websocket(WsStream ws, std::shared_ptr<const WsContext> ctx, WsLimits limits) {
  Strand strand = asio::make_strand(ws.get_executor());
  // From here on the frames are ours; the stream's own idle timer must not act on the connection.
  namespace websocket = boost::beast::websocket;
  websocket::stream_base::timeout no_timer{};
  no_timer.handshake_timeout = websocket::stream_base::none();
  no_timer.idle_timeout = websocket::stream_base::none();
  no_timer.keep_alive_pings = false;
  ws.set_option(no_timer);
  tcp::socket sock = ws.next_layer().release_socket();
  boost::system::error_code ec;
  sock.set_option(asio::socket_base::keep_alive(true), ec);  // a vanished peer is noticed eventually
  sock.non_blocking(true, ec);  // the reader reads only what is there (see reader)
  auto c = std::make_shared<Conn>(std::move(sock), strand, limits);
  if (ctx->bus) c->sub.emplace(ctx->bus->subscribe());
  log().info("WebSocket connected");
  using namespace asio::experimental::awaitable_operators;
  auto reading = asio::co_spawn(strand, reader(c, ctx), use_awaitable);
  auto forwarding = asio::co_spawn(strand, forwarder(c), use_awaitable);
  auto writing = asio::co_spawn(strand, writer(c), use_awaitable);
  try {
    auto all = std::move(reading) && std::move(forwarding) && std::move(writing);
    co_await std::move(all);
  } catch (const std::exception& e) {
    log().debug("WebSocket connection ended: {}", e.what());
  }
  // Whatever ended the tasks, the socket and the subscriber go with the connection.
  auto finish = [c] {
    c->sub.reset();
    c->kill();
  };
  asio::dispatch(strand, std::move(finish));
  log().info("WebSocket disconnected");
}

WsHandler make_ws_handler(const std::shared_ptr<AppState>& state, WsLimits limits) {
  auto ctx = std::make_shared<WsContext>();
  ctx->config_path = state->config_path;
  ctx->host = state->host;
  ctx->bus = state->events;
  ctx->session_log = state->session_log;
  ctx->skills = state->skills;
  ctx->kb = state->kb;
  std::shared_ptr<const WsContext> shared = std::move(ctx);
  return [shared, limits](WsStream ws) { return serve_websocket(std::move(ws), shared, limits); };
}

}  // namespace pelmox
