#pragma once
// How much the agent may do without asking: supervised calls that can change the system wait for approval.

#include <string_view>

namespace pelmox {

enum class Autonomy { supervised, autonomous, yolo };

// The whole text lower-cased, then compared exactly (no trimming); any other text means supervised.
Autonomy parse_autonomy(std::string_view text);
const char* autonomy_name(Autonomy a);

}  // namespace pelmox
