/*
 * Tests the background writer and the conversation store built on it. The StoreWriter tests drive
 * the writer with hand-made capture, sink and launch functions, and block or park them to fix when
 * writes start and end. They check which generations reach the sink, on which thread, and how many
 * writes count. The ConversationStore tests use a temporary task file: untouched tasks must be
 * written back byte for byte, bursts of changes must coalesce, and a store in memory must leave no
 * file. The crash test reruns this test binary as a child that saves without pause, kills it with
 * SIGKILL at random moments, and checks that the file still holds one whole saved state.
 */
#include "memory/conversation_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

// The process environment, copied into the child's environment by spawn_child.
extern char** environ;

namespace pelmox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

class TempDir {
 public:
  // mkdtemp replaces the XXXXXX in place, so each test gets its own fresh directory.
  TempDir() {
    char tmpl[] = "/tmp/pelmox_store_XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path file() const { return path_ / ".pelmox_tasks.json"; }

 private:
  fs::path path_;
};

// Runs `body` on a small run time and waits for it.
void run_async(std::function<awaitable<void>()> body) {
  // One thread is enough: block_on returns only when the body's coroutine has ended.
  Runtime runtime(1);
  runtime.block_on([&]() -> awaitable<int> {
    co_await body();
    co_return 0;
  });
}

// One gate a test opens once.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false if the gate is still shut after `limit`, so a test fails instead of hanging.
  bool wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(StoreWriter, ABurstDuringAWriteCostsOneMoreWriteOfTheLatestState) {
  std::mutex mu;
  std::vector<std::string> written;  // the generation each write carried
  Gate first_started, release_first;
  // As the expectations below read it, the joined text shows the generation as the active task id,
  // e.g. generation 51 gives {"active_task_id":"51","tasks":[]}.
  auto capture = [](std::uint64_t& generation) {
    TaskFileImage image(std::to_string(generation), nullptr);
    image.finish();
    return image;
  };
  StoreWriter* self = nullptr;
  // The writer is built after its functions, so capture reaches it through `self`, which is set
  // right after construction.
  auto capture_now = [&](std::uint64_t& generation) {
    generation = self->generation();
    return capture(generation);
  };
  auto sink = [&](const TaskFileImage& image, const std::atomic<bool>&) -> Status {
    bool first = false;
    {
      std::lock_guard lock(mu);
      written.push_back(image.joined());
      first = written.size() == 1;
    }
    // The first write blocks until released, so the burst below lands while a write is running.
    if (first) {
      first_started.open();
      release_first.wait();
    }
    return ok_status();
  };
  // The writer lives on this stack: the test waits for its jobs to end before leaving.
  std::atomic<int> jobs{0};
  auto launch = [&](std::function<void()> job) {
    ++jobs;
    asio::post(blocking_pool(), [&jobs, job = std::move(job)] {
      job();
      --jobs;
    });
  };
  // Trace: the first changed() makes generation 1, and its write blocks. The 50 changes of the
  // burst raise the count to 51 and find running_ set. When the first write ends, run() sees 51 >
  // 1 and writes once more, carrying 51. That makes exactly two writes.
  StoreWriter writer(capture_now, sink, launch);
  self = &writer;

  writer.changed();
  ASSERT_TRUE(first_started.wait());
  // A waiter for the changes of the burst must not be released by the write that was running before them.
  std::atomic<bool> burst_on_disk{false};
  for (int i = 0; i < 50; ++i) writer.changed();
  // run_async blocks, so the waiter gets its own thread; its target is 51, which the write of
  // generation 1 does not reach.
  std::thread waiter([&] {
    run_async([&]() -> awaitable<void> {
      co_await writer.written();
      burst_on_disk = true;
    });
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(burst_on_disk.load());
  release_first.open();
  waiter.join();
  EXPECT_TRUE(burst_on_disk.load());
  // Both writes are done by now, so flush() finds nothing pending and writes nothing.
  writer.flush();
  while (jobs.load() != 0) std::this_thread::sleep_for(1ms);

  std::lock_guard lock(mu);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], R"({"active_task_id":"1","tasks":[]})");
  EXPECT_EQ(written[1], R"({"active_task_id":"51","tasks":[]})");
  EXPECT_EQ(writer.writes(), 2u);
}

// Jobs are parked instead of run, so the test decides when the background job gets its turn.
TEST(StoreWriter, FlushWritesOnTheCallingThreadWithoutWaitingForThePool) {
  std::vector<std::thread::id> threads;
  StoreWriter* self = nullptr;
  auto capture = [&](std::uint64_t& generation) {
    generation = self->generation();
    return TaskFileImage("", nullptr);
  };
  auto sink = [&](const TaskFileImage&, const std::atomic<bool>&) -> Status {
    threads.push_back(std::this_thread::get_id());
    // Every write fails here; finished() still moves written_ forward, so waiters are let go.
    return Error("disk full");  // a failed write still ends the waits; the next change tries again
  };
  std::vector<std::function<void()>> parked;  // jobs that got no thread yet
  auto launch = [&](std::function<void()> job) { parked.push_back(std::move(job)); };
  StoreWriter writer(capture, sink, launch);
  self = &writer;

  // changed_ and written_ are both 0 here, so flush() returns before writing.
  writer.flush();
  EXPECT_TRUE(threads.empty()) << "nothing was pending";
  // Only the first change launches a job; the second finds scheduled_ set.
  writer.changed();
  writer.changed();
  ASSERT_EQ(parked.size(), 1u);
  // No write is running, so flush() takes the write itself on this thread: it captures generation
  // 2, and written_ becomes 2 even though the sink fails.
  writer.flush();
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0], std::this_thread::get_id());
  // run() clears scheduled_, finds changed_ 2 <= written_ 2 and returns without a write.
  parked[0]();  // the job finds nothing left to write
  EXPECT_EQ(threads.size(), 1u);
  run_async([&]() -> awaitable<void> { co_await writer.written(); });

  // scheduled_ is clear again, so this change launches a second job, and that job makes the second
  // write.
  writer.changed();
  ASSERT_EQ(parked.size(), 2u);
  parked[1]();
  EXPECT_EQ(threads.size(), 2u);
  EXPECT_EQ(writer.writes(), 2u);
}

// The first write runs until flush() sets abandon. The sink then fails, and write_once() returns
// without calling finished(). With abandon still set, run() stops its loop and clears running_,
// and flush() writes generation 2 on this thread.
TEST(StoreWriter, FlushGivesUpARunningWriteOfAnOlderStateAndWritesTheLatest) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::thread::id>> calls;
  Gate started;
  StoreWriter* self = nullptr;
  auto capture = [&](std::uint64_t& generation) {
    generation = self->generation();
    TaskFileImage image(std::to_string(generation), nullptr);
    image.finish();
    return image;
  };
  auto sink = [&](const TaskFileImage& image, const std::atomic<bool>& abandon) -> Status {
    bool first = false;
    {
      std::lock_guard lock(mu);
      calls.emplace_back(image.joined(), std::this_thread::get_id());
      first = calls.size() == 1;
    }
    if (!first) return ok_status();
    started.open();
    // A slow disk: the write takes until it is told to give up.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!abandon.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return abandon.load() ? Status(Error("abandoned")) : ok_status();
  };
  std::atomic<int> jobs{0};
  auto launch = [&](std::function<void()> job) {
    ++jobs;
    asio::post(blocking_pool(), [&jobs, job = std::move(job)] {
      job();
      --jobs;
    });
  };
  StoreWriter writer(capture, sink, launch);
  self = &writer;

  writer.changed();
  ASSERT_TRUE(started.wait());
  writer.changed();
  writer.flush();
  while (jobs.load() != 0) std::this_thread::sleep_for(1ms);

  std::lock_guard lock(mu);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].first, R"({"active_task_id":"2","tasks":[]})");
  EXPECT_EQ(calls[1].second, std::this_thread::get_id());
  EXPECT_EQ(writer.writes(), 1u) << "the write given up does not count";
  run_async([&]() -> awaitable<void> { co_await writer.written(); });
}

// kActive is the only task with a system message, and its id "act" is the one store_text marks as
// active.
const std::string kActive =
    R"({"id":"act","name":"active","created_at":3,"context":{"messages":[{"role":"system","content":"P"}],)"
    R"("timestamps":[1],"max_tokens":500},"workspace":null})";
// Valid but not how this program writes JSON: only an untouched copy keeps these bytes.
const std::string kOddA =
    R"({ "id" : "odd-a", "name":"\u7532 task", "created_at":1, "context":{"messages":[)"
    R"({"role":"user","content":"caf\u00e9 \/ x"},{"role":"assistant","content":"hi","extra":[1.50,true]}],)"
    R"("timestamps":[1,2],"max_tokens":500}, "workspace":"/w" })";
// kOddB has a field the program does not write and no timestamps; it must still come back
// unchanged.
const std::string kOddB =
    R"({"id":"odd-b","name":"B","created_at":2,"context":{"messages":[],"max_tokens":500},"unknown":{"k":null}})";

// Builds a task file, e.g. store_text("a", {X, Y}) gives {"active_task_id":"a","tasks":[X,Y]}.
std::string store_text(const std::string& active, const std::vector<std::string>& tasks) {
  std::string out = R"({"active_task_id":")" + active + R"(","tasks":[)";
  for (std::size_t i = 0; i < tasks.size(); ++i) out += (i ? "," : "") + tasks[i];
  return out + "]}";
}

// The file holds odd-a, the active task, and odd-b in that order, and the checks below find them
// by that position in the index.
TEST(ConversationStoreFile, UntouchedTasksAreWrittenBackByteForByteAndTheBudgetWaitsForFirstUse) {
  TempDir dir;
  write(dir.file(), store_text("act", {kOddA, kActive, kOddB}));
  auto store = ConversationStore::open_file(dir.file().string());
  store->with([](TaskStore& s) {
    s.set_system_prompt("P");
    s.set_budget(1000);
  });

  // The list shows every task's summary; only the active one brings its history.
  const json list = store->with([](TaskStore& s) { return s.summaries(); });
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], "odd-a");
  EXPECT_EQ(list[0]["name"], "甲 task");
  EXPECT_EQ(list[0]["messages"], 2);
  EXPECT_EQ(list[0]["workspace"], "/w");
  EXPECT_EQ(list[0]["created_at"], 1);
  // Only the active task is loaded with its history; the others report an empty one.
  EXPECT_EQ(list[0]["history"], json::array());
  EXPECT_EQ(list[1]["history"].size(), 1u);
  EXPECT_EQ(list[2]["messages"], 0);
  EXPECT_TRUE(list[2]["workspace"].is_null());

  // A run on the active task: only that task is rewritten, and it now has the configured budget.
  store->with([](TaskStore& s) {
    // persist() marks the change for writing; written() below waits until it is in the file.
    s.find("act")->context.push(UserMessage{"q"});
    s.persist();
  });
  run_async([&]() -> awaitable<void> { co_await store->written(); });
  const std::string after = read(dir.file());
  const auto index = index_task_file(after);
  ASSERT_TRUE(index) << index.error().message;
  ASSERT_EQ(index->tasks.size(), 3u);
  // Offsets and lengths from the index cut each task's bytes out of the new file for a
  // byte-for-byte comparison.
  EXPECT_EQ(after.substr(index->tasks[0].offset, index->tasks[0].length), kOddA);
  EXPECT_EQ(after.substr(index->tasks[2].offset, index->tasks[2].length), kOddB);
  const auto active = parse_task(std::string_view(after).substr(index->tasks[1].offset, index->tasks[1].length));
  ASSERT_TRUE(active);
  // The budget set after loading is applied when the active task is written back, e.g. 1000
  // instead of the file's 500.
  EXPECT_EQ(active->context.max_tokens(), 1000u);
  EXPECT_EQ(active->context.messages().size(), 2u);

  // Using a stored task builds it with the budget; renaming it rewrites it, and the others stay as they were.
  store->with([](TaskStore& s) {
    // find() builds the stored task with the configured budget, as the comparison with 1000 shows.
    EXPECT_EQ(s.find("odd-a")->context.max_tokens(), 1000u);
    EXPECT_TRUE(s.rename("odd-a", "renamed"));
  });
  store->flush();
  // A separate TaskStore reads the file, so the checks see what is on disk and not the store's
  // memory.
  const TaskStore reread = [&] {
    TaskStore s(dir.file().string());
    s.load();
    return s;
  }();
  EXPECT_EQ(reread.find("odd-a")->name, "renamed");
  EXPECT_EQ(reread.find("odd-a")->context.messages(),
            (std::vector<Message>{UserMessage{"café / x"}, AssistantMessage{"hi", std::nullopt, std::nullopt}}));
  const std::string last = read(dir.file());
  EXPECT_NE(last.find(kOddB), std::string::npos);
  // odd-a was rewritten, so its original bytes are gone, while odd-b's bytes are still there.
  EXPECT_EQ(last.find(kOddA), std::string::npos);
}

TEST(ConversationStoreFile, ChangesReachTheFileInTheBackgroundAndBurstsCoalesce) {
  TempDir dir;
  auto store = ConversationStore::open_file(dir.file().string());
  EXPECT_TRUE(store->persistent());
  // create_task returns the id it was given, "t".
  const std::string id = store->with([](TaskStore& s) { return s.create_task("t", "first", "/tmp"); });
  ASSERT_EQ(id, "t");
  run_async([&]() -> awaitable<void> { co_await store->written(); });
  EXPECT_NE(read(dir.file()).find(R"("name":"first")"), std::string::npos);

  const std::uint64_t before = store->writes();
  for (int i = 1; i <= 300; ++i) {
    store->with([i](TaskStore& s) { s.rename("t", "name " + std::to_string(i)); });
  }
  run_async([&]() -> awaitable<void> { co_await store->written(); });
  EXPECT_NE(read(dir.file()).find(R"("name":"name 300")"), std::string::npos);
  // 300 renames in a burst must cost fewer than 100 writes, because changes made during a write
  // share the next one.
  EXPECT_LT(store->writes() - before, 100u);
  // The atomic write leaves no temporary file behind once it has ended.
  EXPECT_FALSE(fs::exists(dir.path() / ".pelmox_tasks.json.tmp"));

  // flush puts a change on disk before it returns, from any thread.
  store->with([](TaskStore& s) { s.rename("t", "flushed"); });
  // flush() is called from a thread that is not the test's own and must still return with the
  // change on disk.
  std::thread([&] { store->flush(); }).join();
  EXPECT_NE(read(dir.file()).find(R"("name":"flushed")"), std::string::npos);
}

TEST(ConversationStoreMemory, NeverTouchesAFile) {
  TempDir dir;
  const auto cwd = fs::current_path();
  // Running from the empty temp directory means any file the store wrote under a relative path
  // would show up there.
  fs::current_path(dir.path());
  auto store = ConversationStore::in_memory();
  EXPECT_FALSE(store->persistent());
  store->with([](TaskStore& s) { s.create_task(std::nullopt, "x", "/tmp"); });
  run_async([&]() -> awaitable<void> { co_await store->written(); });
  store->flush();
  EXPECT_EQ(store->writes(), 0u);
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // Restores the working directory for the tests that follow.
  fs::current_path(cwd);
}

// ---- kill -9 during saves ----

constexpr const char* kChildVariable = "PELMOX_STORE_CRASH_CHILD";

std::string step_text(std::size_t n) { return "step " + std::to_string(n); }

// The saving child: continues the numbered steps of the active task from what the file holds, one change at a
// time, each handed to the background writer, until it is killed.
TEST(StoreCrash, Child) {
  // The variable is set only by spawn_child, so in a normal run this test skips itself.
  const char* file = std::getenv(kChildVariable);
  if (file == nullptr) GTEST_SKIP() << "run by KillDuringSavesLeavesTheOldOrTheNewFile";
  auto store = ConversationStore::open_file(file);
  std::size_t next = store->with([](TaskStore& s) {
    // The same budget as the max_tokens the parent writes into every task of the file.
    s.set_budget(100'000'000);
    // The message count is the next step number, because the messages are step 0 to step count-1.
    return s.find(s.active_id())->context.messages().size();
  });
  // Never ends on its own; the parent's SIGKILL stops it, often in the middle of a write.
  for (;;) {
    store->with([&](TaskStore& s) {
      s.find(s.active_id())->context.push(UserMessage{step_text(next)});
      s.persist();
    });
    ++next;
    std::this_thread::sleep_for(200us);
  }
}

// Reruns this test binary with only the child test selected and the file path in the environment.
// stdout goes to /dev/null, and the function returns -1 if the spawn fails.
pid_t spawn_child(const std::string& file) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kChildVariable) + "=" + file);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=StoreCrash.Child";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

TEST(StoreCrash, KillDuringSavesLeavesTheOldOrTheNewFile) {
  TempDir dir;
  // A store of some megabytes, so that a kill lands inside a write often.
  std::vector<std::string> tasks;
  std::vector<std::string> untouched;
  // Builds 12 tasks of 60 messages of 4000 letters each, about 2.9 MB; each task uses its own
  // letter.
  for (int t = 0; t < 12; ++t) {
    std::string messages;
    for (int m = 0; m < 60; ++m) {
      messages += std::string(m ? "," : "") + R"({"role":"user","content":")" + std::string(4000, 'a' + t) + "\"}";
    }
    untouched.push_back(R"({"id":"big)" + std::to_string(t) + R"(","name":"n","created_at":1,"context":{"messages":[)" +
                        messages + R"(],"timestamps":[],"max_tokens":100000000},"workspace":null})");
  }
  tasks = untouched;
  tasks.push_back(R"({"id":"act","name":"active","created_at":1,"context":{"messages":[{"role":"user","content":")" +
                  step_text(0) + R"("}],"timestamps":[0],"max_tokens":100000000},"workspace":null})");
  write(dir.file(), store_text("act", tasks));

  // A fixed seed makes the kill delays, 150 to 499 ms, the same in every run.
  std::mt19937 rng(7);
  // The file starts with one step, step 0.
  std::size_t last_steps = 1;
  for (int round = 0; round < 8; ++round) {
    // Each child goes on from the steps the previous child's last completed save left in the file.
    const pid_t child = spawn_child(dir.file().string());
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + rng() % 350));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that skipped, failed or exited was not killed, so the round would test nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own, status " << status;

    // The file parses whole, holds every untouched task as it was, and a run of steps with no gap: the state
    // of some completed save, never a mix of two.
    const std::string text = read(dir.file());
    const auto index = index_task_file(text);
    ASSERT_TRUE(index) << "round " << round << ": " << index.error().message;
    // The 12 untouched tasks plus the active one.
    ASSERT_EQ(index->tasks.size(), untouched.size() + 1);
    for (std::size_t i = 0; i < untouched.size(); ++i) {
      ASSERT_EQ(text.substr(index->tasks[i].offset, index->tasks[i].length), untouched[i]) << "round " << round;
    }
    const auto active = parse_task(std::string_view(text).substr(index->tasks.back().offset, index->tasks.back().length));
    ASSERT_TRUE(active);
    const auto& messages = active->context.messages();
    // Every message n must be step n: a gap or a repeated step would mean a mix of two saves.
    for (std::size_t n = 0; n < messages.size(); ++n) {
      ASSERT_EQ(messages[n], Message(UserMessage{step_text(n)})) << "round " << round;
    }
    // The count may only grow from round to round, since every child starts from the file.
    EXPECT_GE(messages.size(), last_steps) << "a save went back in time";
    last_steps = messages.size();
    // A .bak file would mean a child found the task file unreadable or corrupt and moved it aside.
    for (const auto& e : fs::directory_iterator(dir.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".pelmox_tasks.json.bak")) << e.path();
    }
  }
  // At least one save in the eight rounds must have reached the file.
  EXPECT_GT(last_steps, 1u) << "no save ever completed";
}

}  // namespace
}  // namespace pelmox
