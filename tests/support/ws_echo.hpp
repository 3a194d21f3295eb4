#pragma once
// A WebSocket handler for tests of the listener: echoes every text message back, prefixed "echo:", until the client
// closes.
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "server/http_types.hpp"

namespace pelmox::test_http {

inline awaitable<void> echo_session(WsStream ws) {
  for (;;) {
    beast::flat_buffer buffer;
    auto reading = ws.async_read(buffer, asio::as_tuple(use_awaitable));
    auto [ec, n] = co_await std::move(reading);
    if (ec) co_return;
    std::string reply = "echo:" + beast::buffers_to_string(buffer.data());
    auto writing = ws.async_write(asio::buffer(reply), asio::as_tuple(use_awaitable));
    auto [wec, wn] = co_await std::move(writing);
    if (wec) co_return;
  }
}

}  // namespace pelmox::test_http
