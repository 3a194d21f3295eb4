// The web service as a browser sees it: the real executable in service mode with the fake provider behind it.
//   1. idle resident memory of the service, then with 1,000 idle WebSocket connections open;
//   2. fan-out: one run streaming 20,000 text_delta events watched by 1, 10 and 100 connections: the events
//      delivered per second over all connections, and how long the slowest connection took to receive all of
//      them (from the chat message to its 20,000th event) and how far behind the fastest one it finished.
//
// Usage: ws_fanout_bench <path of pelmox>. Prints Markdown table rows: | measure | result | target |. Nothing is
// asserted; a run that goes wrong (a connection that misses events, a service that does not start) is reported
// on standard error and the program fails.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "fakes/fake_provider.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kDeltas = 20'000;
constexpr int kIdleConnections = 1'000;
constexpr auto kRunLimit = std::chrono::seconds(60);

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

bool fail(const std::string& what) {
  std::fprintf(stderr, "ws_fanout_bench: %s\n", what.c_str());
  return false;
}

unsigned short free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Resident memory of a process in MB, from /proc.
double rss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// pelmox serving from `dir` (its config.toml there), its output in service.log there; killed and reaped with
// the object.
class Service {
 public:
  Service(const std::string& program, const fs::path& dir) {
    std::vector<std::string> env{"HOME=" + (dir / "home").string(), "NO_COLOR=1", "PELMOX_LOG=warn",
                                 "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string prog = fs::absolute(program).string();  // the child starts in `dir`
    char* argv[] = {prog.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const std::string log = (dir / "service.log").string();
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // not the fake provider's listening socket, for one
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    if (posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Service() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

  // Waits until the port accepts connections (at most 10 s).
  bool ready(unsigned short port) const {
    if (pid_ <= 0) return false;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
      asio::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      if (!ec) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  pid_t pid_ = 0;
};

using Ws = websocket::stream<tcp::socket>;

// Opens `n` tabs on `port` (blocking); false, with the reason reported, when one of them could not be opened.
bool open_tabs(asio::io_context& io, unsigned short port, int n, std::vector<std::unique_ptr<Ws>>& tabs) {
  for (int i = 0; i < n; ++i) {
    auto ws = std::make_unique<Ws>(io);
    boost::system::error_code ec;
    ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) ws->handshake("127.0.0.1:" + std::to_string(port), "/ws", ec);
    if (ec) return fail("connection " + std::to_string(i + 1) + " of " + std::to_string(n) + ": " + ec.message());
    tabs.push_back(std::move(ws));
  }
  return true;
}

// Reads (blocking) until the status reply, whose members are in byte order; false on a read error.
bool read_status(Ws& ws) {
  beast::flat_buffer b;
  for (;;) {
    boost::system::error_code ec;
    b.clear();
    ws.read(b, ec);
    if (ec) return false;
    const std::string_view text(static_cast<const char*>(b.data().data()), b.data().size());
    if (text.find(R"("type":"status")") != std::string_view::npos) return true;
  }
}

struct Watch {
  int deltas = 0;
  Clock::time_point last{};
  bool done = false;
};

// Reads the connection's frames straight off the socket: the service's frames are unmasked and unfragmented, so
// the header alone gives each payload, and a client this cheap measures the service rather than itself.
asio::awaitable<void> watch(Ws& ws, Watch& w) {
  tcp::socket& sock = ws.next_layer();
  std::vector<char> buf(1 << 18);
  std::size_t have = 0;
  constexpr std::string_view delta = R"({"type":"text_delta")", done = R"({"type":"done")";
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf.data() + have, buf.size() - have),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    have += n;
    std::size_t at = 0;
    for (;;) {
      if (have - at < 2) break;
      const auto* p = reinterpret_cast<const unsigned char*>(buf.data() + at);
      std::size_t header = 2, length = p[1] & 0x7F;
      if (length == 126) {
        if (have - at < 4) break;
        header = 4;
        length = (std::size_t{p[2]} << 8) | p[3];
      } else if (length == 127) {
        if (have - at < 10) break;
        header = 10;
        length = 0;
        for (int i = 2; i < 10; ++i) length = (length << 8) | p[i];
      }
      if (have - at < header + length) {
        if (header + length > buf.size()) buf.resize(header + length);
        break;
      }
      const std::string_view payload(buf.data() + at + header, length);
      at += header + length;
      if (payload.starts_with(delta)) {
        ++w.deltas;
        w.last = Clock::now();
      } else if (payload.starts_with(done)) {
        w.done = true;
        co_return;
      }
    }
    std::memmove(buf.data(), buf.data() + at, have - at);
    have -= at;
  }
}

struct FanOut {
  double events_per_s = 0;
  double slowest_ms = 0;  // chat sent -> the slowest connection's last delta
  double spread_ms = 0;   // fastest connection's last delta -> slowest's
};

// One streamed run watched by `n` connections; the first one asks.
bool fan_out(unsigned short port, int n, FanOut& out) {
  asio::io_context io;
  std::vector<std::unique_ptr<Ws>> tabs;
  if (!open_tabs(io, port, n, tabs)) return false;
  for (int i = 0; i < n; ++i) {
    // Answered once, the connection's subscription is in place before the run starts.
    boost::system::error_code ec;
    tabs[i]->write(asio::buffer(std::string(R"({"type":"get_status"})")), ec);
    if (ec || !read_status(*tabs[i])) return fail("no status on connection " + std::to_string(i));
  }
  std::fprintf(stderr, "ws_fanout_bench: %d text_delta to %d connection%s\n", kDeltas, n, n == 1 ? "" : "s");
  std::vector<Watch> watches(n);
  for (int i = 0; i < n; ++i) asio::co_spawn(io, watch(*tabs[i], watches[i]), asio::detached);
  const auto start = Clock::now();
  tabs[0]->write(asio::buffer(std::string(R"({"type":"chat","message":"stream"})")));
  io.run_for(kRunLimit);
  Clock::time_point first_end = Clock::time_point::max(), last_end{};
  long total = 0;
  for (int i = 0; i < n; ++i) {
    const Watch& w = watches[i];
    if (!w.done || w.deltas != kDeltas) {
      return fail(std::to_string(n) + " connections: connection " + std::to_string(i) + " received " +
                  std::to_string(w.deltas) + " of " + std::to_string(kDeltas) + " events" +
                  (w.done ? "" : " and no done"));
    }
    total += w.deltas;
    first_end = std::min(first_end, w.last);
    last_end = std::max(last_end, w.last);
  }
  out.slowest_ms = ms(last_end - start);
  out.spread_ms = ms(last_end - first_end);
  out.events_per_s = static_cast<double>(total) / std::chrono::duration<double>(last_end - start).count();
  for (auto& t : tabs) {
    boost::system::error_code ec;
    t->next_layer().close(ec);
  }
  return true;
}

bool run(const std::string& program) {
  // The idle connections need a descriptor each on both sides.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  pelmox::fake::FakeProvider provider;
  if (provider.start() == 0) return fail("fake provider: " + provider.last_error());
  provider.set_fallback(pelmox::fake::stream_deltas_reply(kDeltas));

  char tmpl[] = "/tmp/pelmox-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return fail("mkdtemp failed");
  const fs::path dir = tmpl;
  struct Cleanup {
    fs::path d;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  } cleanup{dir};
  fs::create_directories(dir / "home");
  const unsigned short port = free_port();
  std::ofstream(dir / "config.toml") << "[llm]\napi_base = \"" << provider.base_url()
                                     << "\"\napi_key = \"bench\"\nmodel = \"bench\"\n\n[server]\n"
                                        "auto_open_browser = false\nport = "
                                     << port << "\n";

  Service service(program, dir);
  if (!service.ready(port)) {
    std::ifstream in(dir / "service.log");
    return fail("the service did not start:\n" + std::string(std::istreambuf_iterator<char>(in), {}));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double idle = rss_mb(service.pid());

  double with_idle = 0;
  {
    asio::io_context io;
    std::vector<std::unique_ptr<Ws>> idle_tabs;
    if (!open_tabs(io, port, kIdleConnections, idle_tabs)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    with_idle = rss_mb(service.pid());
  }

  // A first run loads what the first model call needs (the HTTP client), so the figures below are steady ones.
  FanOut warm;
  if (!fan_out(port, 1, warm)) return false;
  std::vector<std::pair<int, FanOut>> results;
  for (int n : {1, 10, 100}) {
    FanOut r;
    if (!fan_out(port, n, r)) return false;
    results.emplace_back(n, r);
  }

  std::printf("| service idle, resident memory | %.1f MB | < 20 MB |\n", idle);
  std::printf("| service with %d idle WebSocket connections, resident memory | %.1f MB | < 60 MB |\n",
              kIdleConnections, with_idle);
  for (const auto& [n, r] : results) {
    std::printf("| %d text_delta to %d connection%s: delivered | %.0f events/s | |\n", kDeltas, n,
                n == 1 ? "" : "s", r.events_per_s);
    std::printf("| %d text_delta to %d connection%s: slowest has all (lag behind fastest) | %.0f ms (%.0f ms) |%s\n",
                kDeltas, n, n == 1 ? "" : "s", r.slowest_ms, r.spread_ms, n == 100 ? " < 2000 ms |" : " |");
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ws_fanout_bench <path of pelmox>\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  return run(argv[1]) ? 0 : 1;
}
