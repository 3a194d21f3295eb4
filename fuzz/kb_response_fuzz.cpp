// Answers of the knowledge-base service as they may arrive: any body gives hits, an answer or JSON to relay, or
// an error, never a crash; what is read can be written out again, and a failed answer's body becomes UTF-8 text
// whatever character set its Content-Type names.
//
// Input: the first line is the Content-Type value, the rest the body.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/tovira/tovira_tools.hpp"
#include "tovira/tovira_client.hpp"
#include "utils/text.hpp"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "kb_response_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nl = input.find('\n');
  const std::string_view content_type = input.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  if (!pelmox::is_valid_utf8(pelmox::body_text(body, content_type))) fault("an error body that is not UTF-8");

  if (auto search = pelmox::parse_search_response(body)) {
    for (const auto& hit : search->hits) (void)hit.to_json().dump();
    if (search->context && !pelmox::is_valid_utf8(*search->context)) fault("a context that is not UTF-8");
  }
  if (auto ask = pelmox::parse_ask_response(body)) {
    for (const auto& hit : ask->sources) (void)hit.to_json().dump();
  }
  // What the explorer relays and the categories tool walks.
  if (auto answer = pelmox::parse_json_answer(body)) {
    const nlohmann::json copy = *answer;
    (void)copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!pelmox::is_valid_utf8(pelmox::render_category_tree(*answer))) fault("a category tree that is not UTF-8");
  }
  return 0;
}
