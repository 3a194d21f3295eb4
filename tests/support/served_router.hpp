#pragma once
// For the service's HTTP tests: our HttpServer serving a router on a loopback ephemeral port from two threads of
// its own event loop; stop() (or the end of the object) ends it and joins the threads. Test-only.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "server/http_server.hpp"
#include "utils/result.hpp"

namespace pelmox::test {

class ServedRouter {
 public:
  ServedRouter() = default;
  ServedRouter(const ServedRouter&) = delete;
  ServedRouter& operator=(const ServedRouter&) = delete;
  ~ServedRouter() { stop(); }

  // Fails with the bind error; the threads run either way, so stop() is always the way out.
  Status start(std::shared_ptr<Router> router, HttpServerOptions options = {}, std::string host = "127.0.0.1") {
    server_ = HttpServer::create(io_.get_executor(), std::move(router), std::move(options));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    Status bound = asio::co_spawn(io_, server_->bind(std::move(host), 0), asio::use_future).get();
    if (!bound) return bound;
    asio::co_spawn(io_, server_->serve(), asio::detached);
    return ok_status();
  }

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    if (server_) server_->stop();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  unsigned short port() const { return server_->endpoints().at(0).port(); }
  HttpServer& server() { return *server_; }
  // The event loop the server runs on, for test work that must run beside it.
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<HttpServer> server_;
  bool stopped_ = false;
};

}  // namespace pelmox::test
