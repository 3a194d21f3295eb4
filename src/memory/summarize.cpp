/*
 * Asks the model client to compress a list of messages into one digest string. The messages are
 * placed between a fixed system instruction and a closing user request and sent in one chat call.
 * The reply's content is used, or reasoning_content when content is blank; either one is trimmed
 * and given a fixed prefix.
 */
#include "memory/summarize.hpp"

#include "utils/text.hpp"

namespace pelmox {
namespace {

constexpr const char* kInstruction =
    "你是对话历史压缩器。请把下面的多轮对话（可能是用户任务指令、助手分析、工具调用与结果）压缩成一段精炼的中文摘要，"
    "要求：1) 保留原始任务目标、已完成的步骤和关键结果（文件路径、数据结论、决策依据）；2) "
    "保留尚未完成或待办的事项；3) 丢弃低价值的重复尝试与过程噪声；4) 输出纯摘要文本，不要 JSON，不要解释。";
constexpr const char* kRequest = "请基于上述历史生成压缩摘要，覆盖目标、已完成、关键产出、未完成事项。";

}  // namespace

awaitable<Result<std::string>> summarize(ModelClientPtr client, std::vector<Message> messages) {
  std::vector<Message> conversation;
  conversation.reserve(messages.size() + 2);
  conversation.emplace_back(SystemMessage{kInstruction});
  // The messages are taken by value and moved in, so the caller's vector is left untouched.
  for (auto& m : messages) conversation.push_back(std::move(m));
  conversation.emplace_back(UserMessage{kRequest});

  auto request = client->chat(std::move(conversation), {});
  auto reply = co_await std::move(request);
  if (!reply) co_return Error("summarize chat failed: " + reply.error().message);
  const std::string content = reply->content.value_or("");
  if (!is_blank(content)) co_return "【历史对话摘要】" + std::string(trim(content));
  const std::string reasoning = reply->reasoning_content.value_or("");
  if (!is_blank(reasoning)) co_return "【历史摘要】" + std::string(trim(reasoning));
  co_return Error("summarize chat returned empty digest");
}

}  // namespace pelmox
