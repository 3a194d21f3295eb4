// The soak: a running service driven for minutes the way a busy desk drives it, watched for what it leaks.
//
// Fifty tabs (WebSocket connections) work over a fixed set of twenty tasks: each chat names its task, and a tab
// sends its next chat as soon as its previous run has ended. A tab closes after a few runs (now and then right
// after sending a chat, leaving the run to go on without it) and a fresh one opens in its place, asking for the
// status and the task list as a page does when it loads. One more connection stays open throughout: it counts
// the runs and every error, retry or abort, and approves the tool calls that wait for approval.
//
// The provider must end each final answer with the user message (fake_provider --echo-user): that is how a tab
// recognises the end of its own run among the events of everybody's runs, which every tab receives.
//
// The service process's resident memory, open descriptors, threads and child processes are sampled every few
// seconds. At 1 minute, half-way and at the end every tab finishes its run and stays open, nothing runs, and then
// the figures are taken, so the three are comparable. The soak fails when the descriptors or threads at the end
// differ from those at 1 minute, resident memory grew by 10% or more between them, a child process is left at a
// checkpoint, an error is seen, or a run does not end within its limit.
//
// Usage: soak --port N --pid PID [--minutes M] [--tabs 50] [--tasks 20]. Prints a Markdown table; exit status 0
// when the service held, 1 when it did not, 2 for bad arguments.

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using asio::awaitable;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kSampleEvery = 5s;
constexpr auto kReportEvery = 30s;
constexpr auto kRunLimit = 120s;             // a run not over by then never ends
constexpr auto kQuiesceLimit = 180s;         // every tab idle and every run over, at a checkpoint
constexpr auto kSettle = 3s;                 // closed connections linger up to 2 s on the service's side
constexpr int kMinRuns = 3, kMaxRuns = 8;    // runs of one tab before it closes
constexpr double kMemoryGrowthLimit = 10.0;  // percent, minute 1 to the end

// ---------------------------------------------------------------- the service process, from /proc

struct Sample {
  double rss_mb = 0;
  long fds = 0, threads = 0, children = 0;
};

long count_entries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  long n = 0;
  while (dirent* e = readdir(d)) {
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") ++n;
  }
  closedir(d);
  return n;
}

// The process's figures, or nothing when it is gone.
std::optional<Sample> sample(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream status(base + "/status");
  if (!status) return std::nullopt;
  Sample s;
  bool alive = true;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_mb = std::stod(line.substr(6)) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stol(line.substr(8));
    if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos) alive = false;
  }
  s.fds = count_entries(base + "/fd");
  if (!alive || s.fds < 0) return std::nullopt;
  // Children of every thread (a child belongs to the thread that started it).
  if (DIR* d = opendir((base + "/task").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(base + "/task/" + e->d_name + "/children");
      for (long child; in >> child;) ++s.children;
    }
    closedir(d);
  }
  return s;
}

// ---------------------------------------------------------------- shared state

using Ws = websocket::stream<tcp::socket>;

struct Checkpoint {
  std::string label;
  Sample figures;
  long runs = 0;
  bool at_rest = false;  // taken with every tab open and idle (the ones compared)
};

struct Soak {
  asio::io_context io;
  tcp::endpoint service;
  pid_t pid = 0;
  int tabs = 50, tasks = 20;
  double minutes = 10;

  Clock::time_point started;
  bool pausing = false;   // tabs park with their connection open at their next run boundary
  bool stopping = false;  // tabs close and end
  int parked = 0, slots_running = 0;
  asio::steady_timer resume{io};  // parked tabs wait on it; cancelled to let them go on

  std::map<std::string, Clock::time_point> pending;  // runs asked for whose answer nobody has seen yet
  long runs_done = 0;                                // `done` events, as the watcher saw them
  long tab_runs = 0;                                 // runs a tab saw to their end itself
  long left_running = 0;                             // runs whose tab closed right after asking
  long tabs_opened = 0;
  long frames = 0;  // frames delivered to all connections
  long approvals = 0;
  long compactions = 0;  // `info` events: a history was compacted
  long errors = 0, never_ended = 0;
  std::vector<std::string> problems;  // the first few, for the report
  std::vector<Checkpoint> checkpoints;
  std::vector<std::pair<double, Sample>> samples;

  void problem(const std::string& what) {
    if (problems.size() < 20) problems.push_back(what);
    std::fprintf(stderr, "soak: %s\n", what.c_str());
  }
  double elapsed() const { return std::chrono::duration<double>(Clock::now() - started).count(); }
};

awaitable<void> sleep_for(Soak& s, Clock::duration d) {
  asio::steady_timer t(s.io, d);
  co_await t.async_wait(kTuple);
}

std::string_view text_of(const beast::flat_buffer& b) {
  return {static_cast<const char*>(b.data().data()), b.data().size()};
}

// The `type` of a server message: agent events lead with it; the service's other messages have their keys in
// byte order and are parsed.
std::string type_of(std::string_view payload) {
  constexpr std::string_view lead = R"({"type":")";
  if (payload.starts_with(lead)) {
    const auto end = payload.find('"', lead.size());
    if (end != std::string_view::npos) return std::string(payload.substr(lead.size(), end - lead.size()));
  }
  const json j = json::parse(payload, nullptr, false);
  if (j.is_object() && j.contains("type") && j["type"].is_string()) return j["type"].get<std::string>();
  return "";
}

// The chat text of a run: names the tab, its generation and the run, and comes back at the end of the answer.
std::string run_token(int slot, long gen, int run) {
  return "soak-" + std::to_string(slot) + "-" + std::to_string(gen) + "-" + std::to_string(run);
}

// The run token an answer ends with, if any.
std::string token_in(std::string_view payload) {
  const auto at = payload.find("soak-");
  if (at == std::string_view::npos) return "";
  auto end = at + 5;
  while (end < payload.size() && (std::isdigit(static_cast<unsigned char>(payload[end])) || payload[end] == '-')) {
    ++end;
  }
  return std::string(payload.substr(at, end - at));
}

awaitable<bool> send(Ws& ws, const std::string& text) {
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), kTuple);
  co_return !ec;
}

awaitable<std::shared_ptr<Ws>> connect(Soak& s) {
  auto ws = std::make_shared<Ws>(s.io);
  auto [ec] = co_await ws->next_layer().async_connect(s.service, kTuple);
  if (ec) co_return nullptr;
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = 10s;  // the opening and the closing handshake
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws->set_option(limits);
  ws->read_message_max(64u << 20);
  auto [hs] = co_await ws->async_handshake(s.service.address().to_string() + ":" + std::to_string(s.service.port()),
                                           "/ws", kTuple);
  if (hs) co_return nullptr;
  co_return ws;
}

// ---------------------------------------------------------------- the watcher

awaitable<void> watch(Soak& s, std::shared_ptr<Ws> ws) {
  beast::flat_buffer b;
  for (;;) {
    b.clear();
    auto [ec, n] = co_await ws->async_read(b, kTuple);
    if (ec) {
      if (!s.stopping) s.problem("the watching connection ended: " + ec.message());
      co_return;
    }
    ++s.frames;
    const std::string_view payload = text_of(b);
    const std::string type = type_of(payload);
    if (type == "done") {
      ++s.runs_done;
    } else if (type == "content") {
      if (const std::string token = token_in(payload); !token.empty()) s.pending.erase(token);
    } else if (type == "info") {
      ++s.compactions;
    } else if (type == "approval_request") {
      const json j = json::parse(payload, nullptr, false);
      if (j.is_discarded() || !j.contains("id")) {
        s.problem("an approval request without an id: " + std::string(payload));
        continue;
      }
      ++s.approvals;
      const std::string answer = json{{"type", "approve"}, {"id", j["id"]}, {"approved", true}}.dump();
      if (!co_await send(*ws, answer)) {
        s.problem("the watching connection could not approve");
      }
    } else if (type == "error" || type == "retry" || type == "task_aborted" || type == "stopped") {
      ++s.errors;
      s.problem("event: " + std::string(payload.substr(0, 300)));
    }
  }
}

// ---------------------------------------------------------------- a tab

struct Tab {
  explicit Tab(std::shared_ptr<Ws> w, asio::io_context& io) : ws(std::move(w)), wake(io) {}
  std::shared_ptr<Ws> ws;
  asio::steady_timer wake;  // cancelled when the run ends or the connection does
  std::string token;        // of the run the tab waits for
  bool answered = false;    // the answer ending with `token` went by; the next `done` ends that run
  bool run_over = false;
  bool ended = false;  // the connection is gone
};

awaitable<void> read_tab(Soak& s, std::shared_ptr<Tab> tab) {
  beast::flat_buffer b;
  for (;;) {
    b.clear();
    auto [ec, n] = co_await tab->ws->async_read(b, kTuple);
    if (ec) break;
    ++s.frames;
    const std::string_view payload = text_of(b);
    if (payload.starts_with(R"({"type":"text_delta")")) continue;  // the bulk of the traffic
    const std::string type = type_of(payload);
    if (type == "content" && !tab->token.empty() && token_in(payload) == tab->token) {
      tab->answered = true;
    } else if (type == "done" && tab->answered) {
      tab->answered = false;
      tab->run_over = true;
      tab->wake.cancel();
    } else if (type == "error" && !payload.starts_with(R"({"type")")) {
      // A reply to this tab alone (the watcher reports the broadcast ones).
      ++s.errors;
      s.problem("reply: " + std::string(payload.substr(0, 300)));
    }
  }
  tab->ended = true;
  tab->wake.cancel();
}

// A new tab, loaded as a page loads: it asks for the status and the task list.
awaitable<std::shared_ptr<Tab>> open_tab(Soak& s) {
  auto ws = co_await connect(s);
  if (!ws) co_return nullptr;
  auto tab = std::make_shared<Tab>(std::move(ws), s.io);
  ++s.tabs_opened;
  asio::co_spawn(s.io, read_tab(s, tab), asio::detached);
  if (!co_await send(*tab->ws, R"({"type":"get_status"})") || !co_await send(*tab->ws, R"({"type":"task_list"})")) {
    co_return nullptr;
  }
  co_return tab;
}

awaitable<void> close_tab(std::shared_ptr<Tab> tab) {
  if (!tab->ended) co_await tab->ws->async_close(websocket::close_code::normal, kTuple);
  // The reader sees the close answered (or the handshake limit pass) and ends; a socket that hangs is cut.
  const auto limit = Clock::now() + 15s;
  while (!tab->ended) {
    if (Clock::now() >= limit) {
      boost::system::error_code ec;
      tab->ws->next_layer().close(ec);
    }
    tab->wake.expires_after(1s);
    co_await tab->wake.async_wait(kTuple);
  }
}

// Waits for the run of `tab->token` to end; false when it did not within the limit or the connection ended.
awaitable<bool> run_ends(std::shared_ptr<Tab> tab) {
  const auto limit = Clock::now() + kRunLimit;
  while (!tab->run_over && !tab->ended && Clock::now() < limit) {
    tab->wake.expires_at(limit);
    co_await tab->wake.async_wait(kTuple);
  }
  co_return tab->run_over;
}

awaitable<void> park(Soak& s) {
  ++s.parked;
  while (s.pausing && !s.stopping) co_await s.resume.async_wait(kTuple);
  --s.parked;
}

awaitable<void> slot(Soak& s, int index) {
  ++s.slots_running;
  std::mt19937 rng(static_cast<unsigned>(index) + 1);
  const std::string task = "soak-task-" + std::to_string(index % s.tasks);
  for (long gen = 0; !s.stopping; ++gen) {
    auto tab = co_await open_tab(s);
    if (!tab) {
      s.problem("tab " + std::to_string(index) + " could not open");
      co_await sleep_for(s, 1s);
      continue;
    }
    const int runs = std::uniform_int_distribution<int>(kMinRuns, kMaxRuns)(rng);
    const bool leave_running = std::uniform_int_distribution<int>(0, 3)(rng) == 0;
    for (int run = 1; run <= runs; ++run) {
      if (s.pausing) co_await park(s);
      if (s.stopping) break;
      tab->token = run_token(index, gen, run);
      tab->run_over = false;
      tab->answered = false;
      s.pending.emplace(tab->token, Clock::now());
      const std::string chat = json{{"type", "chat"}, {"message", tab->token}, {"task_id", task}}.dump();
      if (!co_await send(*tab->ws, chat)) {
        s.problem("tab " + std::to_string(index) + " could not send a chat");
        s.pending.erase(tab->token);
        break;
      }
      if (leave_running && run == runs) {
        ++s.left_running;
        break;
      }
      if (!co_await run_ends(tab)) {
        if (!tab->ended) {
          ++s.never_ended;
          s.problem("run " + tab->token + " did not end within " + std::to_string(kRunLimit.count()) + " s");
        } else {
          s.problem("tab " + std::to_string(index) + " lost its connection during a run");
        }
        s.pending.erase(tab->token);
        break;
      }
      ++s.tab_runs;
    }
    co_await close_tab(tab);
  }
  --s.slots_running;
}

// ---------------------------------------------------------------- checkpoints

// Lets every tab finish its run and park with its connection open, and waits until no run is left; then takes the
// figures. `last`: the tabs close afterwards instead of going on.
awaitable<bool> checkpoint(Soak& s, const std::string& label, bool last) {
  s.pausing = true;
  s.resume.expires_at(Clock::time_point::max());
  const auto limit = Clock::now() + kQuiesceLimit;
  while ((s.parked < s.slots_running || !s.pending.empty()) && Clock::now() < limit) {
    co_await sleep_for(s, 100ms);
  }
  if (!s.pending.empty()) {
    for (const auto& [token, since] : s.pending) {
      ++s.never_ended;
      s.problem("run " + token + " never ended (its tab had closed)");
    }
    s.pending.clear();
  }
  if (s.parked < s.slots_running) s.problem(label + ": not every tab came to rest");
  co_await sleep_for(s, kSettle);
  auto figures = sample(s.pid);
  if (figures) s.checkpoints.push_back({label, *figures, s.runs_done, true});
  if (last) s.stopping = true;
  s.pausing = false;
  s.resume.cancel();
  co_return figures.has_value();
}

awaitable<void> sampler(Soak& s) {
  auto next_report = Clock::now();
  while (!s.stopping) {
    auto figures = sample(s.pid);
    if (!figures) {
      s.problem("the service process is gone");
      s.io.stop();
      co_return;
    }
    s.samples.emplace_back(s.elapsed(), *figures);
    if (Clock::now() >= next_report) {
      next_report += kReportEvery;
      std::fprintf(stderr, "soak: %5.0f s  rss %6.1f MB  fds %4ld  threads %3ld  runs %7ld  errors %ld\n", s.elapsed(),
                   figures->rss_mb, figures->fds, figures->threads, s.runs_done, s.errors);
    }
    co_await sleep_for(s, kSampleEvery);
  }
}

awaitable<void> drive(Soak& s) {
  if (auto start = sample(s.pid)) {
    s.checkpoints.push_back({"start, no connection", *start, 0, false});
  } else {
    s.problem("the service process is gone");
    co_return;
  }
  auto watcher = co_await connect(s);
  if (!watcher) {
    s.problem("the watching connection could not open");
    co_return;
  }
  s.started = Clock::now();
  asio::co_spawn(s.io, watch(s, watcher), asio::detached);
  asio::co_spawn(s.io, sampler(s), asio::detached);
  for (int i = 0; i < s.tabs; ++i) asio::co_spawn(s.io, slot(s, i), asio::detached);

  std::vector<double> at{1.0};
  const double half = std::round(s.minutes / 2);
  if (half > 1 && half < s.minutes) at.push_back(half);
  if (s.minutes > 1) at.push_back(s.minutes);
  for (std::size_t i = 0; i < at.size(); ++i) {
    const auto when =
        s.started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at[i] * 60));
    while (Clock::now() < when) co_await sleep_for(s, std::min<Clock::duration>(when - Clock::now(), 1s));
    char label[32];
    std::snprintf(label, sizeof label, "%g min", at[i]);
    if (!co_await checkpoint(s, label, i + 1 == at.size())) {
      s.problem("the service process is gone");
      s.io.stop();
      co_return;
    }
  }
  s.stopping = true;
  s.resume.cancel();
  const auto limit = Clock::now() + 30s;
  while (s.slots_running > 0 && Clock::now() < limit) co_await sleep_for(s, 100ms);
  co_await watcher->async_close(websocket::close_code::normal, kTuple);
  co_await sleep_for(s, kSettle);
  if (auto end = sample(s.pid)) s.checkpoints.push_back({"end, all closed", *end, s.runs_done, false});
  s.io.stop();
}

// ---------------------------------------------------------------- the report

bool report(const Soak& s) {
  std::printf("| soak | resident memory | descriptors | threads | child processes | runs completed |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const auto& c : s.checkpoints) {
    std::printf("| %s | %.1f MB | %ld | %ld | %ld | %ld |\n", c.label.c_str(), c.figures.rss_mb, c.figures.fds,
                c.figures.threads, c.figures.children, c.runs);
  }
  double peak = 0;
  for (const auto& [t, f] : s.samples) peak = std::max(peak, f.rss_mb);
  const double secs = s.samples.empty() ? 0 : s.samples.back().first;
  std::printf(
      "\n%d tabs over %d tasks, %g min: %ld runs completed (%.1f/s), %ld seen to their end by their tab, "
      "%ld left running by a closing tab; %ld tabs opened; %ld approvals; %ld histories compacted; %ld frames "
      "delivered; peak resident memory %.1f MB\n",
      s.tabs, s.tasks, s.minutes, s.runs_done, secs > 0 ? s.runs_done / secs : 0.0, s.tab_runs, s.left_running,
      s.tabs_opened, s.approvals, s.compactions, s.frames, peak);

  std::vector<std::string> failures = s.problems;
  // Minute 1 against the end: the first and the last checkpoint taken with the tabs at rest.
  std::vector<const Checkpoint*> rest;
  for (const auto& c : s.checkpoints) {
    if (c.at_rest) rest.push_back(&c);
  }
  if (rest.size() >= 2) {
    const Sample& a = rest.front()->figures;
    const Sample& b = rest.back()->figures;
    const double growth = a.rss_mb > 0 ? (b.rss_mb - a.rss_mb) / a.rss_mb * 100 : 0;
    std::printf("%s to %s: resident memory %+.1f%% (%+.1f MB), descriptors %+ld, threads %+ld\n",
                rest.front()->label.c_str(), rest.back()->label.c_str(), growth, b.rss_mb - a.rss_mb, b.fds - a.fds,
                b.threads - a.threads);
    if (growth >= kMemoryGrowthLimit) failures.push_back("resident memory grew by 10% or more");
    if (b.fds != a.fds) failures.push_back("open descriptors changed");
    if (b.threads != a.threads) failures.push_back("threads changed");
  } else {
    failures.push_back("fewer than two checkpoints were taken");
  }
  for (const auto* c : rest) {
    if (c->figures.children != 0) failures.push_back(c->label + ": child processes left");
  }
  if (s.runs_done == 0) failures.push_back("no run completed");
  if (s.errors > 0) failures.push_back(std::to_string(s.errors) + " errors seen");
  if (s.never_ended > 0) failures.push_back(std::to_string(s.never_ended) + " runs never ended");
  if (failures.empty()) {
    std::printf("soak: held\n");
    return true;
  }
  std::printf("soak: FAILED\n");
  for (const auto& f : failures) std::printf("  - %s\n", f.c_str());
  return false;
}

int usage(const char* why) {
  std::fprintf(stderr, "soak: %s\nusage: soak --port N --pid PID [--minutes M] [--tabs 50] [--tasks 20]\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Soak s;
  long port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage(("no value for " + arg).c_str());
    char* end = nullptr;
    const double v = std::strtod(argv[++i], &end);
    if (*end != '\0' || v <= 0) return usage(("bad value for " + arg).c_str());
    if (arg == "--port")
      port = static_cast<long>(v);
    else if (arg == "--pid")
      s.pid = static_cast<pid_t>(v);
    else if (arg == "--minutes")
      s.minutes = v;
    else if (arg == "--tabs")
      s.tabs = static_cast<int>(v);
    else if (arg == "--tasks")
      s.tasks = static_cast<int>(v);
    else
      return usage(("unknown argument " + arg).c_str());
  }
  if (port <= 0 || port > 65535 || s.pid <= 0) return usage("--port and --pid are needed");
  if (s.minutes <= 1) return usage("--minutes must be more than 1 (minute 1 is compared with the end)");
  s.service = tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  asio::co_spawn(s.io, drive(s), asio::detached);
  s.io.run();
  return report(s) ? 0 : 1;
}
