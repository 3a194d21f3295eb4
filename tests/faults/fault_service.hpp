#pragma once
// The real pelmox service with a fault injected behind it: the fake provider (and, per test, a knowledge base,
// an MCP server or the WeChat Work API) answering badly or not at all, a browser tab on /ws, and the checks every
// fault shares — the run closes with its events, the task file stays whole, and the process is left with no more
// descriptors, threads or children than it had after a first good exchange. Test-only.

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_provider.hpp"
#include "integration/child.hpp"
#include "integration/service_process.hpp"

namespace pelmox::test {

using nlohmann::json;
using namespace std::chrono_literals;

// Cases whose retry schedule takes minutes run only when this is set (`make faults` sets it).
inline bool all_faults() {
  const char* v = std::getenv("PELMOX_FAULTS_ALL");
  return v && std::string(v) == "1";
}
#define SKIP_UNLESS_ALL_FAULTS(why)                                                               \
  do {                                                                                            \
    if (!::pelmox::test::all_faults()) GTEST_SKIP() << why << "; set PELMOX_FAULTS_ALL=1 to run"; \
  } while (0)

// What a process holds that a fault could leak: its open descriptors (by what they point at; every socket
// counts alike, since each connection has its own inode), its threads and its child processes.
struct Census {
  std::multiset<std::string> fds;
  int threads = 0;
  std::set<pid_t> children;
  std::set<pid_t> zombies;  // children that ended and were never waited for
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool is_zombie(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

inline Census census(pid_t pid) {
  namespace fs = std::filesystem;
  Census c;
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(proc / "fd", ec)) {
    std::error_code gone;
    std::string target = fs::read_symlink(entry.path(), gone).string();
    if (gone) continue;  // closed while we looked
    if (target.starts_with("socket:")) target = "socket";
    c.fds.insert(target);
  }
  std::istringstream status(slurp(proc / "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) c.threads = std::atoi(line.c_str() + 8);
  }
  for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
    std::istringstream kids(slurp(task.path() / "children"));
    for (pid_t kid = 0; kids >> kid;) {
      c.children.insert(kid);
      if (is_zombie(kid)) c.zombies.insert(kid);
    }
  }
  return c;
}

inline std::string describe(const Census& c) {
  std::string out = "threads " + std::to_string(c.threads) + ", children";
  for (pid_t p : c.children) out += " " + std::to_string(p) + (c.zombies.count(p) ? "(zombie)" : "");
  out += ", descriptors:";
  std::map<std::string, int> counts;
  for (const auto& f : c.fds) ++counts[f];
  for (const auto& [target, n] : counts) out += " " + target + (n > 1 ? " x" + std::to_string(n) : "");
  return out;
}

// Whether `now` holds nothing that `before` did not: no descriptor kind more often, no more threads, no child
// that was not there, no unreaped child.
inline bool within(const Census& now, const Census& before) {
  for (const auto& target : now.fds) {
    if (now.fds.count(target) > before.fds.count(target)) return false;
  }
  if (now.threads > before.threads || !now.zombies.empty()) return false;
  for (pid_t p : now.children) {
    if (!before.children.count(p)) return false;
  }
  return true;
}

// One browser tab on /ws. Reads wait at most `limit`, so a run that never closes fails the test instead of
// hanging it.
class Tab {
 public:
  Tab(unsigned short port, std::chrono::seconds limit) : ws_(io_) {
    namespace asio = boost::asio;
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
  }
  ~Tab() {
    boost::system::error_code ec;
    ws_.close(boost::beast::websocket::close_code::normal, ec);
  }

  void send(const json& message) {
    boost::system::error_code ec;
    ws_.text(true);
    ws_.write(boost::asio::buffer(message.dump()), ec);
    if (ec) ADD_FAILURE() << "write failed: " << ec.message();
  }
  // Messages up to and including the first of `type`; a failed read ends the list with {"type": "read failed"}.
  std::vector<json> read_through(const std::string& type) {
    std::vector<json> out;
    for (;;) {
      boost::beast::flat_buffer buf;
      boost::system::error_code ec;
      ws_.read(buf, ec);
      if (ec) {
        out.push_back({{"type", "read failed"}, {"why", ec.message()}});
        return out;
      }
      out.push_back(json::parse(boost::beast::buffers_to_string(buf.data())));
      if (out.back()["type"] == type) return out;
    }
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

inline std::vector<std::string> types_of(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.value("type", ""));
  return out;
}

inline std::vector<json> of_type(const std::vector<json>& events, const std::string& type) {
  std::vector<json> out;
  for (const auto& e : events)
    if (e.value("type", "") == type) out.push_back(e);
  return out;
}

// Events one per line, for failure messages.
inline std::string describe(const std::vector<json>& events) {
  std::string out;
  for (const auto& e : events) out += e.dump() + "\n";
  return out;
}

class FaultService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(provider_.start(), 0) << provider_.last_error();
    home_.write(".keep", "");
    port_ = unused_port();
  }

  // `agent`: lines of [agent]; `extra`: more sections; `env`: "NAME=value" entries for the service.
  void start(const std::string& agent = "", const std::string& extra = "", const std::vector<std::string>& env = {}) {
    work_.write("config.toml", "[llm]\napi_base = \"" + provider_.base_url() +
                                   "\"\napi_key = \"sk-test\"\nmodel = \"fake-model\"\n\n[agent]\n"
                                   "autonomy = \"autonomous\"\n" +
                                   agent + "\n[server]\nauto_open_browser = false\nport = " + std::to_string(port_) +
                                   "\n" + extra);
    service_ = std::make_unique<ServiceProcess>(work_.path(), home_.path(), env);
    ASSERT_TRUE(service_->wait_for("Press Ctrl+C to stop.")) << service_->output();
  }

  // A tab answered once, so its subscription is in place.
  std::unique_ptr<Tab> tab(std::chrono::seconds limit = 120s) {
    auto t = std::make_unique<Tab>(port_, limit);
    t->send({{"type", "task_list"}});
    t->read_through("task_list");
    return t;
  }

  // A run of `text` from `t`, through its "done".
  std::vector<json> chat(Tab& t, const std::string& text) {
    t.send({{"type", "chat"}, {"message", text}});
    return t.read_through("done");
  }

  // One good exchange, so that everything made on first use (connection pools, the engine threads of the HTTP
  // clients, ...) exists; then what the process holds.
  Census warm_up(Tab& t) {
    provider_.script({fake::ScriptedReply{.text = "warm"}});
    auto events = chat(t, "warm up");
    EXPECT_EQ(of_type(events, "content").size(), 1u) << describe(events);
    provider_.clear_requests();
    return census(service_->pid());
  }

  // The last events of a run are its closing ones: `closing` (e.g. {"error"} or {"content"}), "files", "done".
  static void expect_closed(const std::vector<json>& events, const std::vector<std::string>& closing) {
    std::vector<std::string> expected = closing;
    expected.push_back("files");
    expected.push_back("done");
    const auto kinds = types_of(events);
    ASSERT_GE(kinds.size(), expected.size()) << describe(events);
    EXPECT_EQ(std::vector<std::string>(kinds.end() - static_cast<long>(expected.size()), kinds.end()), expected)
        << describe(events);
    for (const auto& e : events) EXPECT_NE(e["type"], "read failed") << describe(events);
  }

  // The task file parses and has the shape a restart reads back; `last_user` is the latest user message of the
  // active task, and every tool call in it has its result.
  void expect_task_file(const std::string& last_user) {
    namespace fs = std::filesystem;
    EXPECT_FALSE(fs::exists(work_.path() / ".pelmox_tasks.json.tmp"));
    json file = json::parse(work_.read(".pelmox_tasks.json"), nullptr, false);
    ASSERT_TRUE(file.is_object()) << work_.read(".pelmox_tasks.json");
    ASSERT_TRUE(file["active_task_id"].is_string());
    ASSERT_TRUE(file["tasks"].is_array());
    const json* active = nullptr;
    for (const auto& task : file["tasks"]) {
      EXPECT_TRUE(task["id"].is_string() && task["name"].is_string() && task["created_at"].is_number_unsigned());
      EXPECT_TRUE(task["workspace"].is_string() || task["workspace"].is_null());
      ASSERT_TRUE(task["context"]["messages"].is_array()) << task.dump();
      if (task["id"] == file["active_task_id"]) active = &task;
    }
    ASSERT_NE(active, nullptr) << file.dump();
    std::string user;
    std::set<std::string> asked, answered;
    for (const auto& m : (*active)["context"]["messages"]) {
      if (m["role"] == "user") user = m["content"];
      if (m["role"] == "assistant" && m.contains("tool_calls") && m["tool_calls"].is_array()) {
        for (const auto& c : m["tool_calls"]) asked.insert(c["id"].get<std::string>());
      }
      if (m["role"] == "tool") answered.insert(m["tool_call_id"].get<std::string>());
    }
    EXPECT_EQ(user, last_user);
    EXPECT_EQ(asked, answered) << (*active).dump();
  }

  // Polls (at most `limit`) until the process holds no more than `before`; fails with both listings otherwise.
  void expect_nothing_left(const Census& before, std::chrono::seconds limit = 30s) {
    Census now;
    const bool settled = eventually(
        [&] {
          now = census(service_->pid());
          return within(now, before);
        },
        limit);
    EXPECT_TRUE(settled) << "before: " << describe(before) << "\nafter:  " << describe(now);
  }

  fake::FakeProvider provider_;
  TempDir home_, work_;
  unsigned short port_ = 0;
  std::unique_ptr<ServiceProcess> service_;
};

}  // namespace pelmox::test
