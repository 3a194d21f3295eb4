#pragma once
// Notices a model repeating the same tool call with the same arguments: the recent calls of one task are kept
// in a short window, and a call seen often enough in it is first skipped with a warning, then ends the run.
//
// Thread-safety: none; one detector belongs to one task and is used by the run holding the agent.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace pelmox {

struct LoopCheck {
  enum class Kind { pass, warn, stop } kind = Kind::pass;
  std::string message;      // empty for pass
  std::uint64_t count = 0;  // occurrences in the window, this call included
};

class LoopDetector {
 public:
  static constexpr std::size_t kWindow = 20;
  static constexpr std::uint64_t kWarnThreshold = 3, kStopThreshold = 5;

  // Always records the call. Key "{name}:{arguments}" with the arguments text exactly as sent, so arguments
  // that differ only in spacing or member order count as different calls.
  LoopCheck check(const std::string& name, const std::string& arguments);

 private:
  std::deque<std::string> recent_;  // oldest first, at most kWindow
};

}  // namespace pelmox
