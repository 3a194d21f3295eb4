// The knowledge base's costs, in one process on the run time the service uses, against the fake Tovira service
// over real loopback HTTP:
//   1. the pre-search: the time from handing a request to the event run until the model is asked, with and
//      without a knowledge base answering at once (the difference is what the pre-search adds);
//   2. the explorer's relay: /api/kb/search through the service's HTTP server to a fake that answers after
//      5 ms, round trip minus those 5 ms (what the service adds, client included), and round trip minus a direct
//      request to the same fake (what the relay alone adds).
//
// Prints Markdown table rows: | measure | result | target |. Nothing is asserted; a run that goes wrong is reported
// on standard error and the program fails.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "agent/agent.hpp"
#include "fakes/fake_tovira.hpp"
#include "runtime/runtime.hpp"
#include "server/http_server.hpp"
#include "server/kb_api.hpp"
#include "support/test_http_client.hpp"
#include "utils/log.hpp"

namespace {

using namespace pelmox;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 200;           // event runs per variant
constexpr int kRequests = 500;       // explorer searches
constexpr int kUpstreamDelayMs = 5;  // the fake's wait before each answer

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

int fail(const std::string& what) {
  std::fprintf(stderr, "kb_bench: %s\n", what.c_str());
  return 1;
}

// Answers at once and notes when it was first asked.
class ClockedModel : public ModelClient {
 public:
  Clock::time_point asked;
  const std::string& model() const override { return name_; }
  const std::string& api_base() const override { return name_; }
  ModelCapabilities capabilities() const override { return {.streaming = false}; }
  awaitable<Result<AssistantResponse>> chat(std::vector<Message>, std::vector<ApiTool>) override {
    asked = Clock::now();
    co_return AssistantResponse{std::string("ok"), std::nullopt, std::nullopt};
  }
  awaitable<Result<StreamReceiver>> chat_stream(std::vector<Message>, std::vector<ApiTool>) override {
    co_return Error("not streaming");
  }
  std::shared_ptr<ModelClient> with_model(const std::string&) const override {
    return std::make_shared<ClockedModel>();
  }

 private:
  std::string name_ = "clocked";
};

// The time from run_events to the model's first request, per run.
awaitable<std::vector<double>> to_first_request(ToviraClientPtr kb, const fs::path& dir) {
  auto model = std::make_shared<ClockedModel>();
  auto tools = ToolRegistry::with_builtins(false, false, 5, std::nullopt);
  auto agent = std::make_shared<Agent>(
      model, tools, AgentOptions{5, ConversationStore::open_file((dir / (kb ? "kb.json" : "none.json")).string())});
  agent->set_knowledge_base(kb);
  std::vector<double> out;
  for (int i = 0; i < kRuns + 10; ++i) {
    const auto start = Clock::now();
    auto running = agent->run_events(std::nullopt, "年度报告 " + std::to_string(i), nullptr);
    auto st = co_await std::move(running);
    if (!st) {
      std::fprintf(stderr, "kb_bench: %s\n", st.error().message.c_str());
      co_return std::vector<double>{};
    }
    if (i >= 10) out.push_back(ms(model->asked - start));  // the first runs warm connections and caches
  }
  co_return out;
}

}  // namespace

int main() {
  init_logging(LogSettings{.filter = std::string("error")});
  const fs::path dir = fs::temp_directory_path() / ("pelmox-kb-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("HOME", dir.c_str(), 1);

  fake::FakeTovira kb;
  if (kb.start() == 0) return fail(kb.last_error());

  // ---- 1. the pre-search
  {
    Runtime runtime;
    std::vector<double> without, with;
    runtime.block_on([&]() -> awaitable<int> {
      without = co_await to_first_request(nullptr, dir);
      with = co_await to_first_request(make_tovira_client(kb.base_url(), ""), dir);
      co_return 0;
    });
    if (without.size() != kRuns || with.size() != kRuns) return fail("an event run failed");
    const double added50 = percentile(with, 0.5) - percentile(without, 0.5);
    std::printf("| pre-search: request to first model request, no knowledge base (p50 / p99) | %.2f / %.2f ms | |\n",
                percentile(without, 0.5), percentile(without, 0.99));
    std::printf("| pre-search: the same with a knowledge base answering at once (p50 / p99) | %.2f / %.2f ms | |\n",
                percentile(with, 0.5), percentile(with, 0.99));
    std::printf("| pre-search: added (p50) | %.2f ms | < 2 ms |\n", added50);
  }

  // ---- 2. the explorer's relay
  {
    kb.set_library_delay_ms(kUpstreamDelayMs);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    auto state = std::make_shared<AppState>();
    state->auth = AuthState::from_config(ServerConfig{});
    state->kb = std::make_shared<KbSlot>("", make_tovira_client(kb.base_url(), ""));
    auto router = std::make_shared<Router>();
    add_kb_routes(*router, state);
    auto server = HttpServer::create(io.get_executor(), router, HttpServerOptions{});
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
    auto bound = asio::co_spawn(io, server->bind("127.0.0.1", 0), asio::use_future).get();
    if (!bound) return fail(bound.error().message);
    asio::co_spawn(io, server->serve(), asio::detached);
    const unsigned short port = server->endpoints().at(0).port();

    test_http::Client through(port);
    test_http::Client direct(kb.port());
    std::vector<double> relayed, straight;
    const std::string body = R"({"expand_graph":true,"query":"部署","top_k":8})";
    for (int i = 0; i < kRequests + 20; ++i) {
      auto t0 = Clock::now();
      auto r = through.get("/api/kb/search?q=%E9%83%A8%E7%BD%B2");
      auto t1 = Clock::now();
      auto d = direct.post_json("/api/v1/search", body);
      auto t2 = Clock::now();
      if (r.status != 200 || d.status != 200) return fail("a search failed: " + r.body);
      if (i < 20) continue;
      relayed.push_back(ms(t1 - t0));
      straight.push_back(ms(t2 - t1));
    }
    std::vector<double> over_delay, over_direct;
    for (std::size_t i = 0; i < relayed.size(); ++i) {
      over_delay.push_back(relayed[i] - kUpstreamDelayMs);
      over_direct.push_back(relayed[i] - straight[i]);
    }
    std::printf("| /api/kb/search round trip minus the fake's 5 ms (p50 / p99) | %.2f / %.2f ms | p99 < 2 ms |\n",
                percentile(over_delay, 0.5), percentile(over_delay, 0.99));
    std::printf("| /api/kb/search round trip minus a direct request to the fake (p50 / p99) | %.2f / %.2f ms | |\n",
                percentile(over_direct, 0.5), percentile(over_direct, 0.99));
    server->stop();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  kb.stop();
  fs::remove_all(dir);
  return 0;
}
