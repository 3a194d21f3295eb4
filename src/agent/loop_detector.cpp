/*
 * Builds a key from the tool name and raw arguments, counts its earlier copies in the sliding
 * window, then records it. Three or four earlier copies give a warning and five or more give a
 * stop.
 */
#include "agent/loop_detector.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace pelmox {

LoopCheck LoopDetector::check(const std::string& name, const std::string& arguments) {
  std::string key;
  key.reserve(name.size() + 1 + arguments.size());
  key.append(name).append(1, ':').append(arguments);

  // Earlier occurrences anywhere in the window, not only adjacent ones.
  const auto earlier = static_cast<std::uint64_t>(std::count(recent_.begin(), recent_.end(), key));
  recent_.push_back(std::move(key));
  // Trimming happens after counting, so the search covered up to 20 calls before this one.
  if (recent_.size() > kWindow) recent_.pop_front();

  LoopCheck out;
  out.count = earlier + 1;
  if (earlier >= kStopThreshold) {
    out.kind = LoopCheck::Kind::stop;
    out.message = fmt::format("Tool '{}' called {} times in a row — this looks like a loop. Stopping.", name, out.count);
  } else if (earlier >= kWarnThreshold) {
    out.kind = LoopCheck::Kind::warn;
    out.message = fmt::format("Tool '{}' has been called {} times — consider trying a different approach.", name,
                              out.count);
  }
  return out;
}

}  // namespace pelmox
