// config.toml as a user might have edited it: any text must give a Config or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)pelmox::parse_config(text);
  (void)pelmox::parse_mcp_server_config(text);
  return 0;
}
