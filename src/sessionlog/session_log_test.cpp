#include "sessionlog/session_log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace pelmox {
namespace {

namespace fs = std::filesystem;
using test::lines_of;
using test::TempDir;

TEST(SessionLog, FileNameKeepsUnicodeAlphanumericsAndDashesAndReplacesEverythingElse) {
  struct Case {
    std::string id, name;
  };
  const Case cases[] = {
      {"5f0c2a1e-9b3d-4c6e-8f10-2a3b4c5d6e7f", "5f0c2a1e-9b3d-4c6e-8f10-2a3b4c5d6e7f.jsonl"},
      {"../etc/passwd", "___etc_passwd.jsonl"},
      {"a b\tc_d.e", "a_b_c_d_e.jsonl"},
      {"é中文٣²½Ⅻ", "é中文٣²½Ⅻ.jsonl"},         // letters and numbers of any script
      {"x\xcc\x81y😀", "x_y_.jsonl"},              // a combining mark and an emoji are neither: one '_' each
      {"bad\xff\xfe" "end", "bad__end.jsonl"},      // broken UTF-8: one '_' per invalid byte
      {"", ".jsonl"},
  };
  for (const auto& c : cases) EXPECT_EQ(SessionLog::file_name(c.id), c.name) << c.id;
}

TEST(SessionLog, EachSessionHasItsOwnFileAndNumberingEvenWhenWrittenConcurrently) {
  TempDir tmp;
  auto log = SessionLog::open(tmp.path());
  ASSERT_TRUE(log);
  const std::vector<std::string> sessions = {"run-one", "run-two", "a/b.c"};
  constexpr int kEvents = 100;
  std::vector<std::thread> writers;
  for (const auto& s : sessions) {
    writers.emplace_back([&log, s] {
      for (int i = 0; i < kEvents; ++i) log->record(s, ev::TextDelta{.delta = std::to_string(i)});
    });
  }
  for (auto& t : writers) t.join();

  for (const auto& s : sessions) {
    SCOPED_TRACE(s);
    const auto lines = lines_of(tmp.path() / SessionLog::file_name(s));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kEvents));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const json line = json::parse(lines[i]);
      EXPECT_EQ(line["seq"], i + 1);
      EXPECT_EQ(line["session"], s);  // the id as given, not the file name
      EXPECT_EQ(line["event"]["delta"], std::to_string(i));
    }
  }
  // "a/b.c" went to a flat file of the directory, not into a sub-directory.
  EXPECT_TRUE(fs::is_regular_file(tmp.path() / "a_b_c.jsonl"));
  EXPECT_FALSE(fs::exists(tmp.path() / "a"));
}

// Every run has its own session id, so a counter kept past the run's `done` would be memory lost for good: a
// long-running service would grow by one entry per run.
TEST(SessionLog, FinishedRunsLeaveNoCounterBehindAndRunningOnesKeepNumbering) {
  TempDir tmp;
  auto log = SessionLog::open(tmp.path());
  ASSERT_TRUE(log);
  constexpr int kRuns = 200;
  for (int run = 0; run < kRuns; ++run) {
    const std::string id = "run-" + std::to_string(run);
    log->record(id, ev::Thinking{.iteration = 1});
    log->record(id, ev::TextDelta{.delta = "a"});
    if (run == 7) log->record("in-progress", ev::Thinking{.iteration = 1});
    log->record(id, ev::Files{});
    log->record(id, ev::Done{});
  }
  EXPECT_EQ(log->open_sessions(), 1u);  // only the run that has not ended
  log->record("in-progress", ev::TextDelta{.delta = "b"});
  log->record("in-progress", ev::Done{});
  EXPECT_EQ(log->open_sessions(), 0u);

  for (const std::string id : {"run-0", "run-199", "in-progress"}) {
    SCOPED_TRACE(id);
    const auto lines = lines_of(tmp.path() / SessionLog::file_name(id));
    ASSERT_FALSE(lines.empty());
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(json::parse(lines[i])["seq"], i + 1);
    EXPECT_EQ(json::parse(lines.back())["event"]["type"], "done");
  }
}

}  // namespace
}  // namespace pelmox
