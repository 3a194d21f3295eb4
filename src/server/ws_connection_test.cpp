/*
 * Tests serve_websocket end to end over real loopback sockets. Each case spawns serve_one on an
 * acceptor, connects Beast clients to it and drives both sides as coroutines under run_sync. The
 * fixture's ctx_ and bus_ supply the message handlers and the event bus, so a message published on
 * bus_ should reach every subscribed tab. Each case then checks how many served connections
 * returned and that the bus has no subscribers left, which shows that the connection's tasks ended
 * and released their subscription.
 */
#include "server/ws_connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "runtime/run_sync.hpp"
#include "support/ws_fixture.hpp"

namespace pelmox {
namespace {

using tcp = asio::ip::tcp;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Client = websocket::stream<beast::tcp_stream>;

// A real socket pair over loopback: the server side is upgraded as the HTTP layer does it and then served.
class WsConnection : public test::WsFixture {
 protected:
  // Does the server side of one connection: accepts it, completes the upgrade handshake as the
  // HTTP layer would, then serves it. `ended` goes up only after serve_websocket returns, so a
  // case can tell that the server really let the connection go.
  awaitable<void> serve_one(tcp::acceptor& acceptor, WsLimits limits, int& ended) {
    auto accepting = acceptor.async_accept(use_awaitable);
    tcp::socket sock = co_await std::move(accepting);
    WsStream ws(std::move(sock));
    co_await ws.async_accept(use_awaitable);
    auto serving = serve_websocket(std::move(ws), ctx_, limits);
    co_await std::move(serving);
    ++ended;
  }

  // The receive buffer is set before connecting so that it applies to this connection; the drop
  // test passes 4096 so the server's writes back up after only a few kilobytes.
  awaitable<std::unique_ptr<Client>> connect(tcp::endpoint at, std::optional<int> receive_buffer = {}) {
    auto ex = co_await asio::this_coro::executor;
    auto client = std::make_unique<Client>(ex);
    auto& sock = client->next_layer().socket();
    sock.open(tcp::v4());
    if (receive_buffer) sock.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
    co_await sock.async_connect(at, use_awaitable);
    co_await client->async_handshake("127.0.0.1", "/ws", use_awaitable);
    co_return client;
  }

  // `binary` picks the frame type, so the same helper sends both text frames and binary frames.
  static awaitable<void> send_text(Client& c, std::string text, bool binary = false) {
    c.binary(binary);
    co_await c.async_write(asio::buffer(text), use_awaitable);
  }

  // Reads one whole message and parses it as JSON, so a reply that isn't JSON fails the case.
  static awaitable<json> read_json(Client& c) {
    beast::flat_buffer buf;
    co_await c.async_read(buf, use_awaitable);
    co_return json::parse(beast::buffers_to_string(buf.data()));
  }
};

TEST_F(WsConnection, RepliesBroadcastsBinaryFramesPingsAndClose) {
  int ended = 0;
  auto body = [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Two serve_one tasks share the acceptor, one for each of the two clients connected below.
    for (int i = 0; i < 2; ++i) asio::co_spawn(ex, serve_one(acceptor, {}, ended), asio::detached);
    auto a = co_await connect(acceptor.local_endpoint());
    auto b = co_await connect(acceptor.local_endpoint());

    co_await send_text(*a, R"({"type":"task_list"})");
    EXPECT_EQ((co_await read_json(*a))["type"], "task_list");
    // A binary frame of UTF-8 is a message like any other; one of other bytes is ignored.
    co_await send_text(*a, R"({"type":"get_status"})", true);
    EXPECT_EQ((co_await read_json(*a))["type"], "status");
    // This frame gets no reply. Otherwise the read at the "nope" request below would see that
    // reply instead of the error.
    co_await send_text(*a, "\xff\xfe{", true);
    std::string pong;
    a->control_callback([&](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pong = std::string(payload);
    });
    // The pong is only captured by the control callback while a read is in progress, so it is
    // checked after the next read_json.
    co_await a->async_ping("are you there", use_awaitable);
    co_await send_text(*a, R"({"type":"nope"})");
    json err = co_await read_json(*a);
    EXPECT_EQ(err["type"], "error");
    EXPECT_EQ(pong, "are you there");
    // b is subscribed once it has been answered.
    co_await send_text(*b, R"({"type":"task_list"})");
    EXPECT_EQ((co_await read_json(*b))["type"], "task_list");

    // Both tabs see every broadcast, in publish order, whatever their sizes (small ones travel next to their
    // frame headers, large ones on their own).
    const std::vector<std::string> texts = {"0", std::string(300, 'm'), std::string(100000, 'l'), "3"};
    // The 300-byte message is copied next to its frame header (at most 4096 bytes). The
    // 100000-byte one goes out as a separate buffer with a 127 length marker and an 8-byte length.
    for (const auto& t : texts) bus_->publish(json{{"type", "info"}, {"message", t}}.dump());
    for (Client* c : {a.get(), b.get()}) {
      for (const auto& t : texts) EXPECT_EQ((co_await read_json(*c))["message"], t);
    }

    // Closing one tab leaves the other working.
    co_await a->async_close(websocket::close_code::normal, use_awaitable);
    co_await send_text(*b, R"({"type":"task_list"})");
    EXPECT_EQ((co_await read_json(*b))["type"], "task_list");
    co_await b->async_close(websocket::close_code::going_away, use_awaitable);
  };
  run_sync(body());
  EXPECT_EQ(ended, 2);
  // No subscribers means the finish step of both connections reset their subscription.
  EXPECT_EQ(bus_->subscriber_count(), 0u);
}

TEST_F(WsConnection, BrokenFramesCloseWithTheirCode) {
  struct Case {
    const char* name;
    std::string payload;
    bool binary;
    websocket::close_code code;
  };
  // max_message is lowered to 1024 below, so the 2000-byte frame is too big. It is sent as binary
  // so that only its size is at issue.
  const std::vector<Case> cases = {
      {"message over the limit", std::string(2000, 'x'), true, websocket::close_code::too_big},
      {"text that is not UTF-8", "{\"type\":\"\xc3\x28\"}", false, websocket::close_code::bad_payload},
  };
  for (const auto& c : cases) {
    int ended = 0;
    auto body = [&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      asio::co_spawn(ex, serve_one(acceptor, WsLimits{.max_message = 1024}, ended), asio::detached);
      auto client = co_await connect(acceptor.local_endpoint());
      co_await send_text(*client, c.payload, c.binary);
      beast::flat_buffer buf;
      // as_tuple keeps the error from throwing. websocket::error::closed means the server sent a
      // close frame, whose code reason() then shows.
      auto [ec, n] = co_await client->async_read(buf, asio::as_tuple(use_awaitable));
      EXPECT_EQ(ec, websocket::error::closed) << c.name << ": " << ec.message();
      EXPECT_EQ(client->reason().code, c.code) << c.name;
    };
    run_sync(body());
    EXPECT_EQ(ended, 1) << c.name;
  }
}

// A handler waiting for the agent lock holds up this connection's frames but not its broadcasts.
TEST_F(WsConnection, BroadcastsKeepFlowingWhileAHandlerWaits) {
  int ended = 0;
  auto body = [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(ex, serve_one(acceptor, {}, ended), asio::detached);
    auto client = co_await connect(acceptor.local_endpoint());
    co_await send_text(*client, R"({"type":"task_list"})");
    EXPECT_EQ((co_await read_json(*client))["type"], "task_list");

    // The agent lock is held here, so the get_status handler waits and the reader reads no further
    // frame until it is released.
    auto held = ctx_->host->agent_lock_for_tests().try_lock();
    EXPECT_TRUE(held.has_value());
    co_await send_text(*client, R"({"type":"get_status"})");
    co_await send_text(*client, R"({"type":"task_list"})");  // waits behind get_status
    // Published while the reader is stuck in get_status. It arriving first shows that the
    // forwarder and writer run apart from the reader.
    bus_->publish(R"({"type":"text_delta","delta":"live"})");
    EXPECT_EQ((co_await read_json(*client))["delta"], "live");
    held->release();
    EXPECT_EQ((co_await read_json(*client))["type"], "status");
    // After release, the replies come in the order the frames were sent.
    EXPECT_EQ((co_await read_json(*client))["type"], "task_list");
    co_await client->async_close(websocket::close_code::normal, use_awaitable);
  };
  run_sync(body());
  EXPECT_EQ(ended, 1);
}

// A tab that stops reading is dropped, by its queue's limit or by a stalled write, instead of growing.
TEST_F(WsConnection, PeerThatStopsReadingIsDropped) {
  // Queue limit: the default high water of 4096 messages of about 16 KiB allows about 64 MiB, far
  // past the 256 KiB limit, so the queue limit drops the tab first. Stalled write: forwarding
  // pauses at 64 messages, about 1 MiB, which is well under the default 64 MiB queue limit, so the
  // one-second write stall must be what drops it.
  const std::vector<std::pair<const char*, WsLimits>> cases = {
      {"queue limit", WsLimits{.max_queued_bytes = 256 * 1024}},
      {"stalled write", WsLimits{.forward_high_water = 64, .write_stall = std::chrono::seconds(1)}},
  };
  const std::string big = json{{"type", "text_delta"}, {"delta", std::string(16 * 1024, 'w')}}.dump();
  for (const auto& [name, limits] : cases) {
    int ended = 0;
    auto body = [&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      asio::co_spawn(ex, serve_one(acceptor, limits, ended), asio::detached);
      // A 4096-byte receive buffer makes the server's socket fill up soon once the client stops
      // reading.
      auto client = co_await connect(acceptor.local_endpoint(), 4096);
      co_await send_text(*client, R"({"type":"task_list"})");
      EXPECT_EQ((co_await read_json(*client))["type"], "task_list");
      // Never read again; keep publishing until the server lets go (bounded, so a fault fails the test).
      asio::steady_timer pause(ex);
      for (int i = 0; i < 200000 && ended == 0; ++i) {
        bus_->publish(big);
        // Every 64th round sleeps a millisecond. The other rounds wait on an expired timer, which
        // still yields so the server's tasks can run.
        pause.expires_after(std::chrono::milliseconds(i % 64 == 0 ? 1 : 0));
        co_await pause.async_wait(use_awaitable);
      }
    };
    run_sync(body());
    EXPECT_EQ(ended, 1) << name;
    EXPECT_EQ(bus_->subscriber_count(), 0u) << name;
  }
}

}  // namespace
}  // namespace pelmox
