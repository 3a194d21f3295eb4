/*
 * Exercises HttpClient against local TestServer handlers that write raw HTTP by hand. It covers
 * keep-alive reuse, canonical status phrases, the http_proxy variable, concurrent requests,
 * chunked streaming, back-pressure from a slow reader, cancellation, and failures returned as
 * error values. Each test builds its requests with request() outside any coroutine and drives the
 * client through run_async, which runs a two-thread io_context until no work is left. Assertions
 * are made only after that. Observations from server handler threads cross over through atomics,
 * Latch and eventually(), so a broken client makes a check fail within about 10 seconds instead of
 * hanging.
 */
#include "net/http_client.hpp"

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/test_http_server.hpp"

namespace pelmox {
namespace {

using namespace std::chrono_literals;
using test_http::RawRequest;
using test_http::reply;
using test_http::send_all;
using test_http::TestServer;

// Built outside the coroutines: g++ 12 rejects aggregate temporaries holding string literals inside them.
HttpRequest request(std::string method, std::string url, HttpHeaders headers = {}, std::string body = "") {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// Runs a coroutine to completion on a fresh two-thread io_context.
template <class F>
auto run_async(F make) {
  using T = typename decltype(make())::value_type;
  // Holds the coroutine's result. It stays empty if make() throws, because the completion handler
  // then rethrows the exception instead of letting *out be read as if it were set.
  std::optional<T> out;
  asio::io_context io;
  asio::co_spawn(
      io, [&]() -> awaitable<void> { out.emplace(co_await make()); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  // A second thread runs the same context so the client's work can proceed on two threads. Both
  // run() calls return only when no work is left, and the join orders the write to out before it
  // is read.
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  return std::move(*out);
}

// Waits (at most ~10 s) for a condition that another thread makes true.
template <class P>
bool eventually(P pred) {
  // 1000 polls 10 ms apart give the ~10 s bound. The last check after the loop catches a condition
  // that became true during the final sleep.
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// A one-shot signal between the test and a server handler.
struct Latch {
  std::promise<void> p;
  // Shared so that wait() can be const and can run on a server thread while the test thread calls
  // open(). open() must run at most once, since a second set_value on a promise throws.
  std::shared_future<void> f = p.get_future().share();
  void open() { p.set_value(); }
  // Returns false instead of hanging when open() has not happened within 10 s.
  bool wait() const { return f.wait_for(10s) == std::future_status::ready; }
};

// Two sequential fetches must share one connection. The handler echoes the method, target,
// Authorization header and body, and the final check expects the server to have seen exactly one
// connection.
TEST(HttpClient, RoundTripsOverOneKeptAliveConnection) {
  TestServer server([](int fd, const RawRequest& req) {
    std::string body = req.method + " " + req.target + " auth=" + req.header("Authorization") + " body=" + req.body;
    return send_all(fd, reply(200, "Fine", body, "X-Test: yes\r\n"));
  });
  auto client = HttpClient::create();
  auto get_request = request("GET", server.url("/a?x=1"), {{"Authorization", "Bearer k"}});
  auto post_request = request("POST", server.url("/b"), {{"Content-Type", "application/json"}}, "{}");
  // Both fetches run in one coroutine, so the POST starts only after the GET has finished, which
  // is what lets the second request reuse the first one's connection.
  auto both = run_async([&]() -> awaitable<std::vector<Result<HttpResponse>>> {
    std::vector<Result<HttpResponse>> out;
    out.push_back(co_await client->fetch(get_request, 1024));
    out.push_back(co_await client->fetch(post_request, 1024));
    co_return out;
  });
  auto& get = both[0];
  auto& post = both[1];
  ASSERT_TRUE(get.ok()) << get.error().message;
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->status_text, "200 OK");  // the canonical phrase, not the server's
  // Looked up in lower case although the server sent X-Test, so header lookup is expected to
  // ignore case.
  EXPECT_EQ(get->header("x-test"), "yes");
  EXPECT_EQ(get->body, "GET /a?x=1 auth=Bearer k body=");
  ASSERT_TRUE(post.ok()) << post.error().message;
  // This request carries no Authorization header, so the echo shows an empty auth value.
  EXPECT_EQ(post->body, "POST /b auth= body={}");
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClient, StatusTextUsesTheCanonicalPhrase) {
  const std::vector<std::pair<int, std::string>> cases = {{401, "401 Unauthorized"},
                                                          {429, "429 Too Many Requests"},
                                                          {503, "503 Service Unavailable"},
                                                          {599, "599 <unknown status code>"}};
  // 599 has no registered phrase, so status_text_for is expected to fall back to the placeholder
  // text.
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text_for(code), text);

  // The server's own phrase is "Nope", which the response must replace with the canonical one.
  TestServer server([](int fd, const RawRequest&) { return send_all(fd, reply(401, "Nope", "denied")); });
  auto client = HttpClient::create();
  auto r = run_async([&]() { return client->fetch(request("GET", server.url()), 1024); });
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->status_text, "401 Unauthorized");
  EXPECT_EQ(r->body, "denied");
}

TEST(HttpClient, HonoursTheProxyVariables) {
  TestServer proxy([](int fd, const RawRequest& req) { return send_all(fd, reply(200, "OK", req.target)); });
  auto saved = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  // The current values are saved so the process environment can be put back for later tests. Both
  // spellings of no_proxy are cleared so that neither can exempt the host.
  auto old_proxy = saved("http_proxy"), old_no_proxy = saved("no_proxy"), old_upper = saved("NO_PROXY");
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // Created only after the variables are set, so the client sees the proxy whether it reads the
  // environment at creation or per request.
  auto client = HttpClient::create();
  auto r = run_async([&]() { return client->fetch(request("GET", "http://provider.invalid/v1/models"), 1024); });
  auto restore = [](const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  };
  // Restored before any assertion, because a failing ASSERT returns from the test and would
  // otherwise leave the proxy set for the rest of the run.
  restore("http_proxy", old_proxy);
  restore("no_proxy", old_no_proxy);
  restore("NO_PROXY", old_upper);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->body, "http://provider.invalid/v1/models");  // the absolute form a proxy receives
}

// 40 requests run at once against a handler that delays each reply by 5 ms. Every body must echo
// its own target, and no transfer may remain active afterwards.
TEST(HttpClient, ServesManyConcurrentRequests) {
  TestServer server([](int fd, const RawRequest& req) {
    std::this_thread::sleep_for(5ms);
    return send_all(fd, reply(200, "OK", req.target));
  });
  auto client = HttpClient::create();
  constexpr int kRequests = 40;
  auto bodies = run_async([&]() -> awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto one = [&](int i) -> awaitable<std::string> {
      auto r = co_await client->fetch(request("GET", server.url("/" + std::to_string(i))), 64);
      co_return r.ok() ? r->body : "error: " + r.error().message;
    };
    std::vector<std::future<std::string>> futures;
    // Each request runs as its own coroutine on the same executor. use_future gives a std::future
    // for each one, so the results can be collected in index order.
    for (int i = 0; i < kRequests; ++i) futures.push_back(asio::co_spawn(ex, one(i), asio::use_future));
    std::vector<std::string> out;
    // f.get() blocks, so it is wrapped in run_blocking instead of being called directly on the
    // thread running this coroutine.
    for (auto& f : futures) out.push_back(co_await run_blocking([&f] { return f.get(); }));
    co_return out;
  });
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(bodies[i], "/" + std::to_string(i));
  // Every fetch has returned, so the count of active transfers must be back to zero.
  EXPECT_EQ(client->active_transfers(), 0u);
}

// The handler sends the first chunk, then waits on first_seen before sending the rest. This makes
// the test pass only if next_piece delivers data before the response is complete.
TEST(HttpClient, StreamsPiecesBeforeTheServerFinishes) {
  Latch first_seen;
  std::atomic<bool> held_until_seen{false};
  TestServer server([&](int fd, const RawRequest&) {
    send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
    // Records whether the latch opened rather than timing out. False means "first" reached the
    // reader only after the 10 s wait had expired.
    held_until_seen = first_seen.wait();
    return send_all(fd, "4\r\nrest\r\n0\r\n\r\n");
  });
  auto client = HttpClient::create();
  auto pieces = run_async([&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto stream = co_await client->send(request("GET", server.url()));
    if (!stream) co_return std::vector<std::string>{"error: " + stream.error().message};
    for (;;) {
      auto piece = co_await stream->next_piece();
      if (!piece) co_return std::vector<std::string>{"error: " + piece.error().message};
      // next_piece yields an error, an empty optional at the end of the body, or a piece of the
      // body. The empty optional ends the loop.
      if (!*piece) break;
      // Opens the latch only for the first piece, because Latch::open may be called once.
      if (out.empty()) first_seen.open();
      out.push_back(**piece);
    }
    co_return out;
  });
  EXPECT_EQ(pieces, (std::vector<std::string>{"first", "rest"}));
  EXPECT_TRUE(held_until_seen);
}

// The server tries to write 50 MiB while the client reads 1 MiB and then stops. The server's
// progress must stall, showing the transfer paused, and the client must hold at most 256 KiB.
// Dropping the stream must then close the connection, so that the server's next write fails.
TEST(HttpClient, SlowReaderPausesTheTransferAndDroppingItClosesTheConnection) {
  // 50u << 20 is 50 MiB, far more than socket buffers hold. A client that kept reading in the
  // background would therefore let the server finish.
  constexpr size_t kTotal = 50u << 20;
  std::atomic<size_t> written{0};
  std::atomic<bool> write_failed{false};
  TestServer server([&](int fd, const RawRequest&) {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n");
    std::string block(64 * 1024, 'x');
    while (written < kTotal) {
      if (!send_all(fd, block)) {
        write_failed = true;
        return false;
      }
      written += block.size();
    }
    return false;
  });
  auto client = HttpClient::create();
  auto outcome = run_async([&]() -> awaitable<std::string> {
    auto stream = co_await client->send(request("GET", server.url()));
    if (!stream) co_return "error: " + stream.error().message;
    size_t read = 0;
    // 1u << 20 is 1 MiB, read in full before the reader goes idle.
    while (read < (1u << 20)) {
      auto piece = co_await stream->next_piece();
      if (!piece || !*piece) co_return std::string("stream ended early");
      read += (*piece)->size();
    }
    // Stop reading; once the socket buffers are full the server cannot write any more.
    size_t last = 0;
    // Polls every 10 ms until written has been unchanged for 30 polls in a row (300 ms), or until
    // 1000 polls (~10 s) have passed.
    for (int stable = 0, i = 0; stable < 30 && i < 1000; ++i) {
      co_await asio::steady_timer(co_await asio::this_coro::executor, 10ms).async_wait(use_awaitable);
      stable = written == last ? stable + 1 : 0;
      last = written;
    }
    if (written >= kTotal) co_return std::string("server wrote everything");
    // A stall alone is not enough: more than 256 KiB buffered inside the client counts as failure
    // even when the server has stopped writing.
    if (client->buffered_bytes() > 256 * 1024)
      co_return "buffered " + std::to_string(client->buffered_bytes()) + " bytes";
    co_return std::string("paused");
  });  // the stream is dropped here
  EXPECT_EQ(outcome, "paused");
  // The stream is destroyed at the end of the coroutine. The connection must then close, so that
  // the server's blocked send fails.
  EXPECT_TRUE(eventually([&] { return write_failed.load(); }));
  EXPECT_TRUE(eventually([&] { return client->active_transfers() == 0; }));
  // The client's buffers must be released together with the transfer.
  EXPECT_EQ(client->buffered_bytes(), 0u);
}

// The handler sends the headers and then blocks in recv without sending any body. The read is
// limited to 100 ms, and abandoning it must close the connection so the server's recv returns 0 or
// fails.
TEST(HttpClient, CancelledReadEndsTheTransfer) {
  std::atomic<bool> peer_closed{false};
  TestServer server([&](int fd, const RawRequest&) {
    send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    char c;
    peer_closed = ::recv(fd, &c, 1, 0) <= 0;  // holds the body back until the client goes away
    return false;
  });
  auto client = HttpClient::create();
  auto outcome = run_async([&]() -> awaitable<std::string> {
    auto stream = co_await client->send(request("GET", server.url()));
    if (!stream) co_return "error: " + stream.error().message;
    // Moved into a shared_ptr so that both this coroutine and the abandoned read coroutine keep
    // the stream alive.
    auto owned = std::make_shared<HttpResponseStream>(std::move(*stream));
    // The abandoned read must own the stream: a parameter lives in the coroutine frame, a lambda capture does not.
    auto read = [](std::shared_ptr<HttpResponseStream> s) -> awaitable<std::string> {
      auto piece = co_await s->next_piece();
      co_return piece.ok() ? "a piece arrived" : piece.error().message;
    };
    // with_time_limit yields an empty value when 100 ms pass first. The test expects that outcome,
    // and then expects the transfer to end.
    auto piece = co_await with_time_limit(read(owned), 100ms);
    co_return piece ? *piece : std::string("timed out");
  });
  EXPECT_EQ(outcome, "timed out");
  EXPECT_TRUE(eventually([&] { return peer_closed.load(); }));
  EXPECT_TRUE(eventually([&] { return client->active_transfers() == 0; }));
}

// Four failures, each expected as an error Result with a fixed message rather than an exception.
// They are a refused connection, the 300 ms client limit against a server that never answers, a
// body over the size limit, and a header value containing CR LF.
TEST(HttpClient, FailuresAreErrorValues) {
  // closed_port() is used so that nothing listens at this address and the connect is refused.
  const std::string refused_url = "http://127.0.0.1:" + std::to_string(test_http::closed_port()) + "/";

  TestServer silent([](int fd, const RawRequest&) {
    char c;
    ::recv(fd, &c, 1, 0);  // never answers
    return false;
  });
  TestServer big([](int fd, const RawRequest&) { return send_all(fd, reply(200, "OK", std::string(100, 'b'))); });

  // The header value embeds CR LF followed by a second header line. The client must refuse to send
  // it.
  auto injecting = request("GET", big.url(), {{"X-A", "1\r\nX-B: 2"}});
  auto client = HttpClient::create();
  // A separate client with a 300 ms limit, so the silent server produces its timeout quickly. The
  // default client is used for the other cases.
  auto quick = HttpClient::create(300ms);
  auto errors = run_async([&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto refused = co_await client->fetch(request("GET", refused_url), 1024);
    out.push_back(refused.ok() ? "ok" : refused.error().message);
    auto slow = co_await quick->fetch(request("GET", silent.url()), 1024);
    out.push_back(slow.ok() ? "ok" : slow.error().message);
    // The body is 100 bytes and the limit is 10, so the response is refused with the size message.
    auto large = co_await client->fetch(request("GET", big.url()), 10);
    out.push_back(large.ok() ? "ok" : large.error().message);
    auto injected = co_await client->fetch(injecting, 1024);
    out.push_back(injected.ok() ? "ok" : injected.error().message);
    co_return out;
  });
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_TRUE(errors[0].starts_with("Couldn't connect to server")) << errors[0];
  EXPECT_TRUE(errors[1].starts_with("Timeout was reached")) << errors[1];
  EXPECT_EQ(errors[2], "response body exceeds 10 bytes");
  EXPECT_EQ(errors[3], "invalid HTTP header `X-A`");
}

}  // namespace
}  // namespace pelmox
