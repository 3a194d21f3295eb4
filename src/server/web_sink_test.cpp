#include "server/web_sink.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "runtime/run_sync.hpp"
#include "support/temp_dir.hpp"

namespace pelmox {
namespace {

namespace fs = std::filesystem;
using test::lines_of;
using test::read_all;
using test::TempDir;

std::uint64_t wall_millis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// One event of most shapes: absent optionals, a nested value, lists, numbers, text that needs escaping.
std::vector<AgentEvent> sample_run() {
  const json data = {{"zeta", 1}, {"alpha", {{"y", true}, {"b", nullptr}}}};
  return {
      ev::Thinking{.iteration = 1},
      ev::TextDelta{.delta = "Hel\"lo\n中"},
      ev::StepStatus{.label = "read_file", .status = "running"},
      ev::ToolResult{.name = "read_file", .result = "ok", .success = true, .structured_data = data},
      ev::Usage{.prompt_tokens = 3, .completion_tokens = 4, .total_tokens = 7},
      ev::Files{.paths = {"/tmp/a.txt"}},
      ev::Done{},
  };
}

TEST(WebSink, PublishesTypeFirstThenWritesOneSortedLinePerEvent) {
  TempDir tmp;
  auto log = SessionLog::open(tmp.path() / "deep" / ".pelmox_sessions");
  ASSERT_TRUE(log);
  auto bus = EventBus::create();
  auto sub = bus->subscribe();
  const std::string session = "5f0c2a1e-9b3d-4c6e-8f10-2a3b4c5d6e7f";
  auto sink = make_web_sink(bus, log, session);

  const auto events = sample_run();
  const auto before = wall_millis();
  for (const auto& e : events) sink(e);
  const auto after = wall_millis();

  // The bus carries exactly the WebSocket form, in emission order.
  auto published = run_sync(sub.recv_batch(100));
  ASSERT_EQ(published.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(*published[i], to_json(events[i]));
  EXPECT_EQ(*published[0], R"({"type":"thinking","iteration":1})");

  const auto lines = lines_of(log->directory() / (session + ".jsonl"));
  ASSERT_EQ(lines.size(), events.size());
  EXPECT_EQ(read_all(log->directory() / (session + ".jsonl")).back(), '\n');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const json line = json::parse(lines[i]);
    // Written sorted at every level: re-serialising the sorted parse gives the very same text.
    EXPECT_EQ(line.dump(), lines[i]);
    EXPECT_EQ(line.size(), 4u);
    EXPECT_EQ(line["seq"], i + 1);
    EXPECT_EQ(line["session"], session);
    EXPECT_GE(line["ts"].get<std::uint64_t>(), before);
    EXPECT_LE(line["ts"].get<std::uint64_t>(), after);
    EXPECT_EQ(line["event"], json::parse(to_json(events[i])));
  }
  EXPECT_TRUE(lines[0].starts_with(R"({"event":{"iteration":1,"type":"thinking"},"seq":1,"session":")"));
  EXPECT_EQ(lines[2].find("detail"), std::string::npos);  // absent, not null
  EXPECT_NE(lines[3].find(R"("structured_data":{"alpha":{"b":null,"y":true},"zeta":1})"), std::string::npos);
}

TEST(WebSink, LogFailuresAreSilentAndTheBusStillGetsEveryEvent) {
  TempDir tmp;
  // The directory cannot be made: a file stands where a parent should be.
  std::ofstream(tmp.path() / "plain-file") << "x";
  EXPECT_FALSE(SessionLog::open(tmp.path() / "plain-file" / ".pelmox_sessions"));
  EXPECT_FALSE(SessionLog::open(tmp.path() / "plain-file"));

  // Without a log the sink only publishes.
  auto bus = EventBus::create();
  auto sub = bus->subscribe();
  auto no_log = make_web_sink(bus, nullptr, "s1");
  no_log(ev::Content{.text = "answer"});
  EXPECT_EQ(**run_sync(sub.recv()), R"({"type":"content","text":"answer"})");

  // A directory removed while running: lines are dropped, publishing goes on, the directory is not recreated;
  // once it exists again lines resume and numbering never went back.
  auto log = SessionLog::open(tmp.path() / "sessions");
  ASSERT_TRUE(log);
  auto sink = make_web_sink(bus, log, "s2");
  sink(ev::Info{.message = "one"});
  fs::remove_all(log->directory());
  sink(ev::Info{.message = "two"});
  EXPECT_FALSE(fs::exists(log->directory()));
  fs::create_directory(log->directory());
  sink(ev::Info{.message = "three"});
  const auto lines = lines_of(log->directory() / "s2.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0])["seq"], 3);
  EXPECT_EQ(run_sync(sub.recv_batch(10)).size(), 3u);
}

}  // namespace
}  // namespace pelmox
