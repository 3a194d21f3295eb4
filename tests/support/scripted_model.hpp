#pragma once
// For the agent's tests: a model answering from a script in process, and small tools with known behaviour.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "llm/model_client.hpp"
#include "tools/tool.hpp"

namespace pelmox::testing_support {

struct ScriptedStream {
  std::vector<StreamChunk> chunks;
  bool hang = false;  // after the chunks the stream neither ends nor fails
};

// Answers `chat` from `replies` and `chat_stream` from `streams`, remembering every history it was sent. A
// stream call without a scripted stream fails, so a caller that falls back to `chat` is answered there.
class ScriptedModel : public ModelClient {
 public:
  std::deque<Result<AssistantResponse>> replies;
  std::deque<ScriptedStream> streams;
  std::vector<std::vector<Message>> seen;
  ModelCapabilities caps;
  std::chrono::milliseconds chat_delay{0};
  std::string model_ = "scripted", base_ = "http://scripted";

  const std::string& model() const override { return model_; }
  const std::string& api_base() const override { return base_; }
  ModelCapabilities capabilities() const override { return caps; }

  awaitable<Result<AssistantResponse>> chat(std::vector<Message> messages, std::vector<ApiTool>) override {
    seen.push_back(std::move(messages));
    if (chat_delay.count() > 0) {
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer timer(ex, chat_delay);
      co_await timer.async_wait(use_awaitable);
    }
    if (replies.empty()) co_return Error("script exhausted");
    auto r = std::move(replies.front());
    replies.pop_front();
    co_return r;
  }

  awaitable<Result<StreamReceiver>> chat_stream(std::vector<Message> messages, std::vector<ApiTool>) override {
    if (streams.empty()) co_return Error("no stream scripted");
    seen.push_back(std::move(messages));
    ScriptedStream s = std::move(streams.front());
    streams.pop_front();
    auto ex = co_await asio::this_coro::executor;
    if (!s.hang) co_return StreamReceiver::from_chunks(std::move(ex), std::move(s.chunks));
    auto channel = std::make_shared<StreamReceiver::Channel>(ex, StreamReceiver::kCapacity);
    for (auto& c : s.chunks) channel->try_send(boost::system::error_code{}, std::move(c));
    co_return StreamReceiver(std::move(channel));  // nothing else holds the sending end: it never ends
  }

  std::shared_ptr<ModelClient> with_model(const std::string& name) const override {
    auto copy = std::make_shared<ScriptedModel>();
    copy->model_ = name;
    return copy;
  }
};

// echo: returns its `text` argument; fails when the arguments have a `fail` member.
class EchoTool : public Tool {
 public:
  std::string name() const override { return "echo"; }
  ApiTool definition() const override { return make_definition("echo", "Echo text back.", json::object()); }
  awaitable<Result<ToolOutput>> execute(json args) override {
    if (args.contains("fail")) co_return Error("echo failed");
    co_return ToolOutput{args.value("text", std::string()), std::nullopt};
  }
};

// A tool that asks for approval, and runs a hook when it runs.
class HookTool : public Tool {
 public:
  HookTool(std::string name, bool approval, std::function<void()> hook = {})
      : name_(std::move(name)), approval_(approval), hook_(std::move(hook)) {}
  std::string name() const override { return name_; }
  ApiTool definition() const override { return make_definition(name_, "Test tool.", json::object()); }
  bool requires_approval() const override { return approval_; }
  awaitable<Result<ToolOutput>> execute(json) override {
    if (hook_) hook_();
    co_return ToolOutput{name_ + " ran", std::nullopt};
  }

 private:
  std::string name_;
  bool approval_;
  std::function<void()> hook_;
};

inline AssistantResponse text(std::string t) { return AssistantResponse{std::move(t), std::nullopt, std::nullopt}; }
inline AssistantResponse calls(std::vector<ToolCall> cs) {
  return AssistantResponse{std::nullopt, std::move(cs), std::nullopt};
}
inline ToolCall call(std::string id, std::string args, std::string name = "echo") {
  return ToolCall{std::move(id), "function", {std::move(name), std::move(args)}};
}

inline StreamChunk text_chunk(std::string t) {
  StreamChunk c;
  c.content = std::move(t);
  return c;
}
inline StreamChunk reasoning_chunk(std::string t) {
  StreamChunk c;
  c.reasoning = std::move(t);
  return c;
}
inline StreamChunk tool_chunk(std::uint64_t index, std::optional<std::string> id, std::optional<std::string> name,
                              std::optional<std::string> args) {
  StreamChunk c;
  c.tool_call = ToolCallDelta{index, std::move(id), std::move(name), std::move(args)};
  return c;
}
inline StreamChunk usage_chunk(std::uint32_t prompt, std::uint32_t completion) {
  StreamChunk c;
  c.usage = Usage{prompt, completion, prompt + completion};
  return c;
}

}  // namespace pelmox::testing_support
