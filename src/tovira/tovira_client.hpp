#pragma once
// The client of the Tovira knowledge-base service: search, ask, the category tree and plain GETs of its browsing
// API, each one HTTP request on the process-wide 30-second service client (net/service_http.hpp).
//
// Requests: the base address (the configured base_api with every trailing "/" removed) followed by the path;
// "Authorization: Bearer <key>" only when the key is not empty (the key never reaches a log line); JSON bodies
// with their keys in ascending byte order. A status outside 200..299 is an error whose text holds the status
// line ("404 Not Found", "599 <unknown status code>") and, except for the category tree, the response body read
// in the character set its Content-Type names (UTF-8 by default; GBK and every other charset iconv knows are
// turned into UTF-8). Transport failures (refused connection, the 30-second limit) carry the HTTP client's text.
// Nothing is retried here.
//
// Thread-safety: a ToviraClient never changes once made and may be used by any number of coroutines at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "utils/result.hpp"

namespace pelmox {

// One retrieved chunk. Missing fields take these defaults; a field of the wrong JSON type makes the whole
// response unreadable; other keys are ignored.
struct KbHit {
  std::string chunk_id;
  std::string doc_id;
  std::string doc_title;
  std::string doc_path;
  std::vector<std::string> category_path;
  std::string chunk_content;
  std::uint64_t chunk_index = 0;
  std::uint64_t start_offset = 0;
  std::uint64_t end_offset = 0;
  float score = 0;  // held as the service's 32-bit float: 0.855 shows as 0.86 with two decimals

  // All ten keys; the score as the shortest decimal of its float value, null when it is not finite.
  nlohmann::json to_json() const;
};

struct KbSearchResp {
  std::vector<KbHit> hits;              // "hits"; missing: none
  std::optional<std::string> context;   // "context"; missing or null: none
};

struct KbAskResp {
  std::string answer;         // "answer"; missing: ""
  std::vector<KbHit> sources; // "sources"; missing: none
};

// The response readers. Errors carry the JSON reader's description (syntax) or name the member and the type
// it should have had. A key that occurs twice anywhere in an ask response makes it unreadable.
Result<KbSearchResp> parse_search_response(std::string_view body);
Result<KbAskResp> parse_ask_response(std::string_view body);
// Any JSON answer, kept as the service wrote it for callers that relay or walk it (get, categories,
// search_json). One nested deeper than kMaxAnswerDepth levels is refused ("answer nested deeper than {} levels"):
// relaying it would recurse as deep.
inline constexpr std::size_t kMaxAnswerDepth = 256;
Result<nlohmann::json> parse_json_answer(std::string_view body);

// "category_id={}&domain_id={}&q={}&limit={}&offset={}", each part only when given (the texts only when not
// empty), in this order; category_id and domain_id inserted unchanged, q percent-encoded (unreserved ASCII
// kept, every other byte "%XX" in upper-case hex). Empty when no part is given.
std::string document_list_query(const std::optional<std::string>& category_id,
                                 const std::optional<std::string>& domain_id, const std::optional<std::string>& q,
                                 std::optional<std::int64_t> limit, std::optional<std::int64_t> offset);
std::string percent_encode(std::string_view text);

// The body of a failed response as UTF-8 text: decoded from the charset the Content-Type value names (none:
// UTF-8); bytes that do not decode become U+FFFD, and a charset nobody knows is read as UTF-8.
std::string body_text(std::string_view body, std::optional<std::string_view> content_type);

class ToviraClient {
 public:
  // Bodies this large are not a knowledge-base answer; the request fails instead of growing without bound.
  static constexpr std::size_t kBodyLimit = 32u * 1024 * 1024;
  static constexpr std::uint64_t kSearchMaxTopK = 50;
  static constexpr std::uint64_t kAskMaxTopK = 20;

  // `http` none: the process-wide service client.
  ToviraClient(std::string_view base_api, std::string api_key, HttpClientPtr http = nullptr);

  // The base address without trailing "/"; "" means no service (search and ask answer empty, get fails).
  const std::string& base_url() const { return base_url_; }

  // POST /api/v1/search {"expand_graph": true, "query", "top_k" in 1..50}. Empty base: an empty result, no
  // request. Error "tovira search failed (<status line>): <body>".
  awaitable<Result<KbSearchResp>> search(std::string query, std::uint64_t top_k) const;
  // The same request, its answer returned as the service wrote it (any JSON), for callers that relay it.
  awaitable<Result<nlohmann::json>> search_json(std::string query, std::uint64_t top_k) const;
  // POST /api/v1/ask {"query", "top_k" in 1..20}. Empty base: an empty answer, no request.
  // Error "tovira ask failed (<status line>): <body>".
  awaitable<Result<KbAskResp>> ask(std::string query, std::uint64_t top_k) const;
  // GET /api/v1/categories/tree, any JSON. Error "tovira categories failed (<status line>): <code>"; the body
  // of a failure is not read.
  awaitable<Result<nlohmann::json>> categories() const;
  // GET path[?query], any JSON. Empty base: "tovira 未配置". Error "tovira <path> failed (<status line>): <body>".
  // Bytes that would cut the URL short ("?" and "#" in the path, "#" in the query) or cannot stand in a URL
  // (spaces, controls, non-ASCII) are percent-encoded; the rest goes as given.
  awaitable<Result<nlohmann::json>> get(std::string path, std::string query) const;

 private:
  awaitable<Result<std::string>> search_body(std::string query, std::uint64_t top_k) const;
  awaitable<Result<HttpResponse>> send(std::string method, std::string path_and_query, std::string body) const;

  std::string base_url_;
  std::string api_key_;
  HttpClientPtr http_;
};

using ToviraClientPtr = std::shared_ptr<const ToviraClient>;

// A client for this address, or none when it is blank (surrounding white space ignored).
ToviraClientPtr make_tovira_client(std::string_view base_api, std::string api_key);

}  // namespace pelmox
