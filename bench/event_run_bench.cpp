// The event run under load, in one process on the run time the service uses:
//   1. throughput: the fake provider streams text fragments at full speed over HTTP through the chat client and
//      Agent::run_events into a counting sink (text_delta events per second);
//   2. latency: the provider pauses between fragments and writes its steady_clock time into each; the sink
//      compares it with its own clock when the fragment arrives as an event (same process, same clock);
//   3. the loop's own cost per iteration: an in-process model that answers at once with a tool call, on a history
//      of 200 messages, timed from one iteration's start to the next.
//
// Prints Markdown table rows: | measure | result | target |. Nothing is asserted; a run that goes wrong (missing
// events, an error event) is reported on standard error and the program fails.

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "fakes/fake_provider.hpp"
#include "llm/llm_client.hpp"
#include "runtime/runtime.hpp"
#include "tools/tool.hpp"
#include "utils/log.hpp"

namespace {

using namespace pelmox;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDeltas = 200'000;       // fragments of the throughput stream
constexpr int kThroughputRuns = 3;     // median of
constexpr int kPacedDeltas = 500;      // fragments of the latency stream
constexpr int kPauseMs = 2;            // between them
constexpr std::size_t kHistory = 200;  // messages before each loop run
constexpr int kLoopRuns = 20;          // loop runs of
constexpr int kToolRounds = 20;        // tool calls each, then an answer

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

bool fail(const std::string& what) {
  std::fprintf(stderr, "event_run_bench: %s\n", what.c_str());
  return false;
}

// Checks how a run ended: a final answer, then files and done, and no error on the way.
bool ended_well(const std::vector<std::string>& kinds, const Status& status, const char* which) {
  const bool shape = kinds.size() >= 3 && kinds[kinds.size() - 3] == "content" && kinds[kinds.size() - 2] == "files" &&
                     kinds.back() == "done";
  if (!status || !shape || std::count(kinds.begin(), kinds.end(), "error") > 0) {
    return fail(std::string(which) + ": the run did not end with its answer" +
                (status ? std::string() : ": " + status.error().message));
  }
  return true;
}

// Returns its "text" argument.
class EchoTool : public Tool {
 public:
  std::string name() const override { return "echo"; }
  ApiTool definition() const override {
    return make_definition("echo", "Returns its text.", string_params_schema({{"text", "what to return"}}, {"text"}));
  }
  awaitable<Result<ToolOutput>> execute(json args) override {
    co_return ToolOutput{string_arg(args, "text").value_or(""), std::nullopt};
  }
};

// A model that takes no time: each streamed reply is one tool call (its arguments new each time, so loop detection
// has nothing to say) until `rounds` calls are made, then a final answer.
class InstantModel : public ModelClient {
 public:
  int rounds = 0;

  const std::string& model() const override { return name_; }
  const std::string& api_base() const override { return base_; }
  ModelCapabilities capabilities() const override { return {}; }
  awaitable<Result<AssistantResponse>> chat(std::vector<Message>, std::vector<ApiTool>) override {
    co_return Error("the instant model only streams");
  }
  awaitable<Result<StreamReceiver>> chat_stream(std::vector<Message>, std::vector<ApiTool>) override {
    StreamChunk chunk;
    if (rounds > 0) {
      --rounds;
      ++calls_;
      chunk.tool_call = ToolCallDelta{0, "call_" + std::to_string(calls_), "echo",
                                      R"({"text":"round )" + std::to_string(calls_) + "\"}"};
    } else {
      chunk.content = "All rounds done.";
    }
    auto ex = co_await asio::this_coro::executor;
    co_return StreamReceiver::from_chunks(ex, {std::move(chunk)});
  }
  std::shared_ptr<ModelClient> with_model(const std::string&) const override {
    return std::make_shared<InstantModel>();
  }

 private:
  std::string name_ = "instant", base_ = "in-process";
  std::uint64_t calls_ = 0;
};

struct Bench {
  fs::path dir;
  std::shared_ptr<ToolRegistry> tools;

  std::unique_ptr<Agent> agent(ModelClientPtr model, const fs::path& file, std::uint64_t iterations) {
    auto a = std::make_unique<Agent>(std::move(model), tools, AgentOptions{iterations, ConversationStore::open_file(file.string())});
    a->set_autonomy(Autonomy::autonomous);
    return a;
  }

  awaitable<bool> throughput(fake::FakeProvider& fake) {
    fake.script({fake::stream_deltas_reply(kDeltas)});
    fake.set_loop(true);
    auto client = LlmClient::create(fake.base_url(), "bench", "bench", 256, 0.2);
    auto a = agent(client, dir / "throughput.json", 5);
    std::vector<double> rates;
    for (int run = 0; run < kThroughputRuns; ++run) {
      a->clear_task("");
      std::size_t deltas = 0;
      std::vector<std::string> kinds;
      EventSink sink = [&](AgentEvent e) {
        if (std::holds_alternative<ev::TextDelta>(e)) {
          ++deltas;
        } else {
          kinds.emplace_back(event_type(e));
        }
      };
      const auto start = Clock::now();
      auto running = a->run_events(std::nullopt, "stream", sink);
      Status status = co_await std::move(running);
      const auto took = Clock::now() - start;
      if (!ended_well(kinds, status, "throughput")) co_return false;
      if (deltas != static_cast<std::size_t>(kDeltas)) {
        co_return fail("throughput: " + std::to_string(deltas) + " text_delta events of " + std::to_string(kDeltas));
      }
      rates.push_back(static_cast<double>(deltas) / std::chrono::duration<double>(took).count());
    }
    std::printf(
        "| event run, streamed text_delta events at full speed (%d per reply, over HTTP) | %.0f events/s | "
        ">= 100000/s |\n",
        kDeltas, percentile(rates, 0.5));
    co_return true;
  }

  awaitable<bool> latency(fake::FakeProvider& fake) {
    fake::ScriptedReply paced = fake::stream_deltas_reply(kPacedDeltas, true);
    paced.chunk_delay_ms = kPauseMs;
    fake.script({paced});
    fake.set_loop(true);
    auto client = LlmClient::create(fake.base_url(), "bench", "bench", 256, 0.2);
    auto a = agent(client, dir / "latency.json", 5);
    std::vector<double> added;  // ms from the fragment's write to its event
    std::vector<std::string> kinds;
    bool unreadable = false;
    EventSink sink = [&](AgentEvent e) {
      if (auto* d = std::get_if<ev::TextDelta>(&e)) {
        const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        long long sent = 0;
        auto [end, ec] = std::from_chars(d->delta.data(), d->delta.data() + d->delta.size(), sent);
        if (ec != std::errc() || end != d->delta.data() + d->delta.size()) unreadable = true;
        added.push_back(static_cast<double>(now - sent) / 1e6);
      } else {
        kinds.emplace_back(event_type(e));
      }
    };
    auto running = a->run_events(std::nullopt, "paced", sink);
    Status status = co_await std::move(running);
    if (!ended_well(kinds, status, "latency")) co_return false;
    if (unreadable || added.size() != static_cast<std::size_t>(kPacedDeltas)) {
      co_return fail("latency: " + std::to_string(added.size()) + " stamped fragments of " +
                     std::to_string(kPacedDeltas));
    }
    std::printf(
        "| event run, fragment written by the provider to its text_delta event (%d fragments, %d ms apart), "
        "p50 / p99 / max | %.3f / %.3f / %.3f ms | p99 < 1 ms |\n",
        kPacedDeltas, kPauseMs, percentile(added, 0.5), percentile(added, 0.99),
        *std::max_element(added.begin(), added.end()));
    co_return true;
  }

  // A conversation of `kHistory` messages: requests, tool calls and their results of everyday sizes.
  // Filled under the store lock: the background writer may be serialising the store at the same time.
  static void fill_history(Agent& a) {
    a.store().with([](TaskStore& s) { fill_task(*s.find(s.ensure_active("history"))); });
  }
  static void fill_task(Task& t) {
    Task* task = &t;
    for (std::size_t i = 0; task->context.messages().size() < kHistory; ++i) {
      const std::string n = std::to_string(i);
      switch (i % 4) {
        case 0:
          task->context.push(UserMessage{"Please look at file " + n +
                                         " and tell me what the configuration says "
                                         "about retries and time limits."});
          break;
        case 1:
          task->context.push(AssistantMessage{
              "Reading it.",
              std::vector<ToolCall>{{"call_h" + n, "function", {"read_file", R"({"path":"conf/)" + n + R"(.toml"})"}}},
              std::nullopt});
          break;
        case 2:
          task->context.push(ToolMessage{"call_h" + std::to_string(i - 1),
                                         "[llm]\nretries = 8\ntimeout_secs = 600\n" + std::string(300, '#') + "\n"});
          break;
        default:
          task->context.push(
              AssistantMessage{"The file sets 8 retries and a 600 second limit per request; nothing "
                               "else there concerns time.",
                               std::nullopt, std::nullopt});
      }
    }
  }

  // Every iteration ends by saving the task file, so where that file lies counts: `task_file` on a disk, or in
  // memory to see the loop's own work alone.
  awaitable<bool> loop_cost(fs::path task_file, const char* where) {
    auto model = std::make_shared<InstantModel>();
    auto a = agent(model, task_file, kToolRounds + 1);
    a->set_budget(128'000);  // a large-context model: the 200 messages stay whole
    std::vector<double> per_iteration;
    std::size_t history_size = 0;
    for (int run = 0; run < kLoopRuns; ++run) {
      a->clear_task("");
      fill_history(*a);
      history_size = a->store().with([](TaskStore& t) { return t.find(t.active_id())->context.messages().size(); });
      model->rounds = kToolRounds;
      std::vector<Clock::time_point> starts;
      std::vector<std::string> kinds;
      EventSink sink = [&](AgentEvent e) {
        if (auto* t = std::get_if<ev::Thinking>(&e); t && !t->reasoning) starts.push_back(Clock::now());
        kinds.emplace_back(event_type(e));
      };
      auto running = a->run_events(std::nullopt, "go", sink);
      Status status = co_await std::move(running);
      if (!ended_well(kinds, status, "loop")) co_return false;
      if (std::count(kinds.begin(), kinds.end(), "tool_result") != kToolRounds) {
        co_return fail("loop: not every round ran its tool");
      }
      for (std::size_t i = 1; i < starts.size(); ++i) per_iteration.push_back(ms(starts[i] - starts[i - 1]));
    }
    double total = 0;
    for (double v : per_iteration) total += v;
    std::printf(
        "| event run, one iteration with an instant model and a tool call, history of %zu messages (and "
        "growing by 2), task file %s, mean / p50 / p99 | %.3f / %.3f / %.3f ms | < 1 ms |\n",
        history_size, where, total / static_cast<double>(per_iteration.size()), percentile(per_iteration, 0.5),
        percentile(per_iteration, 0.99));
    co_return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The agent's own log lines would end up among the table rows; its failures show in the events instead.
  init_logging(LogSettings{.filter = "off"});
  const fs::path dir = fs::temp_directory_path() / ("pelmox-event-run-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  setenv("HOME", dir.c_str(), 1);  // new tasks get their workspaces under ~/.pelmox

  // Where the system offers a memory file system, the loop is timed there too.
  fs::path memory_dir;
  std::error_code no_shm;
  if (fs::is_directory("/dev/shm", no_shm)) {
    memory_dir = fs::path("/dev/shm") / dir.filename();
    if (!fs::create_directories(memory_dir, no_shm)) memory_dir.clear();
  }

  fake::FakeProvider fake;
  if (fake.start() == 0) {
    std::fprintf(stderr, "event_run_bench: %s\n", fake.last_error().c_str());
    return 1;
  }
  Bench bench{dir, std::make_shared<ToolRegistry>(30)};
  bench.tools->register_tool(std::make_shared<EchoTool>());

  // Arguments choose parts (throughput, latency, loop), for profiling one; none: all three.
  auto wanted = [&](const char* part) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i) {
      if (std::string(argv[i]) == part) return true;
    }
    return false;
  };
  Runtime rt;
  const int rc = rt.block_on([&]() -> awaitable<int> {
    if (wanted("throughput")) {
      auto part = bench.throughput(fake);
      if (!co_await std::move(part)) co_return 1;
    }
    if (wanted("latency")) {
      auto part = bench.latency(fake);
      if (!co_await std::move(part)) co_return 1;
    }
    if (wanted("loop")) {
      auto on_disk = bench.loop_cost(dir / "loop.json", "in the temporary directory");
      if (!co_await std::move(on_disk)) co_return 1;
      if (!memory_dir.empty()) {
        auto in_memory = bench.loop_cost(memory_dir / "loop.json", "in /dev/shm");
        if (!co_await std::move(in_memory)) co_return 1;
      }
    }
    co_return 0;
  });
  fake.stop();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  if (!memory_dir.empty()) fs::remove_all(memory_dir, ignored);
  return rc;
}
