/*
 * Measures nesting with its own stack of (value, depth) pairs, returning as soon as any array or
 * object would sit deeper than the limit.
 */
#include "utils/json_depth.hpp"

#include <utility>
#include <vector>

namespace pelmox {

bool json_deeper_than(const nlohmann::json& value, std::size_t max_depth) {
  std::vector<std::pair<const nlohmann::json*, std::size_t>> todo{{&value, 0}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    if (depth + 1 > max_depth) return true;
    for (const auto& member : *v) todo.emplace_back(&member, depth + 1);
  }
  return false;
}

}  // namespace pelmox
