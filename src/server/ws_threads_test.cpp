// Several connections at once on a four-thread event loop, as the service runs them: chats (runs that outlive
// the frame that started them), stops, approvals, switches and task operations interleave across threads. Run
// under ThreadSanitizer this is where a member read or written outside the host's lock rules shows; under any
// build, every run must end with its "done", every reply must be a message, and the task file must stay whole.

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "memory/task_file.hpp"
#include "support/ws_fixture.hpp"

namespace pelmox {
namespace {

using json = nlohmann::json;
using test::WsFixture;

constexpr int kConnections = 4;
constexpr int kRounds = 3;
constexpr int kChatsPerRound = 2;

class WsThreads : public WsFixture {
 protected:
  void SetUp() override {
    WsFixture::SetUp();
    // Room for every event of every run: a lagging reader would skip a "done" and fail the count for nothing.
    bus_ = EventBus::create(1 << 16);
    ctx_->bus = bus_;
  }

  // One connection's frames, one at a time as a connection sends them, on its own strand.
  awaitable<void> connection(int c, std::vector<std::string>& bad_replies, std::mutex& mu) {
    auto created = std::make_shared<std::string>();
    Reply reply = [&bad_replies, &mu, created](std::string text) {
      json j = json::parse(text, nullptr, false);
      std::lock_guard lock(mu);
      if (!j.is_object() || !j.contains("type")) bad_replies.push_back(text);
      if (j.is_object() && j.value("type", "") == "task_created") *created = j.value("id", "");
    };
    // Named before co_await: g++ 12 mishandles temporaries inside a co_await expression.
    auto send = [&](const json& frame) -> awaitable<void> {
      auto handling = handle_client_text(ctx_, frame.dump(), reply);
      co_await std::move(handling);
    };
    const std::string me = std::to_string(c);
    for (int r = 0; r < kRounds; ++r) {
      const json create = {{"type", "task_create"}, {"name", "conn " + me}};
      auto creating = send(create);
      co_await std::move(creating);
      std::string id;
      {
        std::lock_guard lock(mu);
        id = *created;
      }
      json chat = {{"type", "chat"}, {"message", "hello from " + me}, {"task_id", id}};
      if (r % 2 == 1) chat.update({{"provider", "alt"}, {"model", "alt-" + me}});
      const std::vector<json> frames = {
          chat,
          {{"type", "get_status"}},
          {{"type", "task_rename"}, {"id", id}, {"name", "renamed " + me}},
          {{"type", "approve"}, {"id", "call_" + me}, {"approved", r % 2 == 0}},
          {{"type", "stop"}},
          {{"type", "task_switch"}, {"id", id}},
          {{"type", "set_model"}, {"model", "m-" + me}},
          {{"type", "set_autonomy"}, {"level", c % 2 ? "yolo" : "autonomous"}},
          {{"type", "task_list"}},
          {{"type", "chat"}, {"message", "again from " + me}},
          {{"type", "clear_context"}, {"task_id", id}},
          {{"type", "set_provider"}, {"name", "alt"}},
          {{"type", "list_dirs"}},
          {{"type", "task_delete"}, {"id", id}},
      };
      for (const json& frame : frames) {
        auto sending = send(frame);
        co_await std::move(sending);
      }
    }
  }
};

TEST_F(WsThreads, ConnectionsOnFourThreadsEndEveryRunAndKeepTheTaskFileWhole) {
  // Each run asks for a tool (a missing file: a failed call the model is told about), then answers.
  fake::ScriptedReply tool_call;
  tool_call.tool_calls = {fake::ScriptedToolCall{.name = "read_file", .arguments = R"({"path":"missing.txt"})"}};
  fake::ScriptedReply answer;
  answer.text = "an answer in some pieces";
  answer.fragments = 5;
  provider_.script({tool_call, answer});
  provider_.set_loop(true);

  // The service's loop: four threads; stopped and joined however the test ends.
  struct Loop {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    Loop() {
      for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
    }
    void finish() {
      work.reset();
      for (auto& t : threads) t.join();
      threads.clear();
    }
    ~Loop() {
      if (threads.empty()) return;
      io.stop();
      finish();
    }
  } loop;

  // Subscribed before any connection starts, so that no run's events go by unseen.
  auto sub = bus_->subscribe();
  constexpr int kChats = kConnections * kRounds * kChatsPerRound;
  auto watching = [](EventBus::Subscriber& sub) -> awaitable<int> {
    int dones = 0;
    while (dones < kChats) {
      auto batch = co_await sub.recv_batch();
      if (batch.empty()) break;  // closed: the bound below passed
      for (const auto& m : batch) {
        if (json::parse(*m, nullptr, false).value("type", "") == "done") ++dones;
      }
    }
    co_return dones;
  };
  auto seen = asio::co_spawn(loop.io, watching(sub), asio::use_future);

  std::mutex mu;
  std::vector<std::string> bad_replies;
  std::vector<std::future<void>> connections;
  for (int c = 0; c < kConnections; ++c) {
    connections.push_back(asio::co_spawn(asio::make_strand(loop.io), connection(c, bad_replies, mu), asio::use_future));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  for (auto& f : connections) {
    ASSERT_EQ(f.wait_until(deadline), std::future_status::ready) << "a connection's frames never ended";
    f.get();
  }
  const bool all_done = seen.wait_until(deadline) == std::future_status::ready;
  if (!all_done) bus_->close();
  EXPECT_TRUE(all_done) << "a run never ended";
  EXPECT_EQ(seen.get(), kChats);
  loop.finish();

  EXPECT_TRUE(bad_replies.empty()) << bad_replies.front();
  // The provider and model choices written back from several threads leave one readable config.toml.
  auto config = parse_config(read(config_path_));
  EXPECT_TRUE(config.ok()) << read(config_path_);
  // Every task was deleted by the connection that made it; the chats without a task made the rest. The file on
  // disk holds exactly what the host lists.
  agent_->store().flush();
  auto text = read_task_file((dir_ / "tasks.json").string());
  ASSERT_TRUE(text) << text.error().message;
  auto index = index_task_file(*text);
  ASSERT_TRUE(index) << index.error().message;
  const json listed = ctx_->host->task_list()["tasks"];
  ASSERT_EQ(index->tasks.size(), listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(index->tasks[i].id, listed[i]["id"]);
}

}  // namespace
}  // namespace pelmox
