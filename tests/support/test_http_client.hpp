#pragma once
// For tests only: a blocking HTTP/1.1 and WebSocket client over Beast that talks to a service on a loopback
// port, with every wait bounded by socket time limits, so a broken server fails a test instead of hanging it.

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace pelmox::test_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased; a repeated header keeps its last value
  std::string body;
  bool keep_alive = true;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& name) const { return headers.count(name) != 0; }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

inline std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline void limit_waits(tcp::socket& s, std::chrono::seconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count());
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One kept-alive connection; requests go one after another.
class Client {
 public:
  explicit Client(unsigned short port, std::string host = "127.0.0.1") : socket_(io_), host_(std::move(host)) {
    socket_.connect(tcp::endpoint(asio::ip::make_address(host_ == "::1" ? "::1" : "127.0.0.1"), port));
    limit_waits(socket_, std::chrono::seconds(30));
    host_header_ = (host_ == "::1" ? "[::1]" : host_) + ":" + std::to_string(port);
  }

  // `headers` may replace Host (give an empty value to leave it out).
  Response request(http::verb method, const std::string& target, const Headers& headers = {},
                   std::optional<std::string> body = std::nullopt, unsigned version = 11) {
    http::request<http::string_body> req{method, target, version};
    req.set(http::field::host, host_header_);
    for (const auto& [k, v] : headers) {
      if (v.empty()) req.erase(k);
      else req.set(k, v);
    }
    if (body) {
      req.body() = *body;
      req.prepare_payload();
    }
    http::write(socket_, req);
    return read_response(method == http::verb::head);
  }

  Response get(const std::string& target, const Headers& headers = {}) {
    return request(http::verb::get, target, headers);
  }
  Response post_json(const std::string& target, const std::string& body, Headers headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return request(http::verb::post, target, headers, body);
  }

  // Raw bytes, for requests a well-behaved client would not send.
  void send_raw(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

  Response read_response(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    parser.body_limit(512 * 1024 * 1024);
    http::read(socket_, buffer_, parser);
    auto& res = parser.get();
    Response out;
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) out.headers[lower(std::string(f.name_string()))] = std::string(f.value());
    out.body = res.body();
    out.keep_alive = res.keep_alive();
    return out;
  }

  // True when the server has closed the connection (reads end of stream).
  bool closed_by_peer() {
    boost::system::error_code ec;
    char c;
    socket_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  std::string host_;
  std::string host_header_;
  beast::flat_buffer buffer_;
};

// A WebSocket handshake: `ok` with the stream on success, else the refusal's status and body.
struct WsResult {
  bool ok = false;
  int status = 0;
  std::string body;
};

class WsClient {
 public:
  explicit WsClient(unsigned short port) : ws_(io_), port_(port) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    limit_waits(ws_.next_layer(), std::chrono::seconds(30));
  }

  WsResult handshake(const std::string& target, const Headers& headers = {}) {
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    websocket::response_type res;
    boost::system::error_code ec;
    ws_.handshake(res, "127.0.0.1:" + std::to_string(port_), target, ec);
    WsResult out;
    out.ok = !ec;
    out.status = static_cast<int>(res.result_int());
    out.body = res.body();
    return out;
  }

  void send(const std::string& text) { ws_.write(asio::buffer(text)); }
  std::string receive() {
    beast::flat_buffer b;
    ws_.read(b);
    return beast::buffers_to_string(b.data());
  }
  void close() {
    boost::system::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  unsigned short port_;
};

}  // namespace pelmox::test_http
