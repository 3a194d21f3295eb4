#pragma once
// What every request meets before the route table, whichever protocol carried it (HTTP/1.1 or a stream of an
// HTTP/2 connection), so that both answer alike:
//   - a body longer than the limit: 413 "Failed to buffer the request body: length limit exceeded";
//   - when every listening address is a loopback one, a `Host` (HTTP/2: `:authority`) that is not a loopback
//     name or address: 421 "unexpected Host header" (some paths are exempt);
//   - a request that does not parse: 400; a header block over the limit: 431 (both without a body).
// Then the Router's reply, with a handler that throws answered 500 "internal error".
//
// Thread-safety: a gate is read-only once built; answer_request may run on many threads at once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/router.hpp"

namespace pelmox {

// Request header blocks larger than this are refused.
inline constexpr std::uint32_t kRequestHeaderLimit = 16 * 1024;

struct RequestGate {
  std::size_t body_limit = kBodyLimit;
  bool check_host = false;  // every listening address is a loopback one
  // Paths that keep working whatever `Host` says.
  std::vector<std::string> host_check_exempt;

  // The refusal of a request by its head alone (Host, then the announced body length), or none.
  std::optional<HttpReply> check_head(const ServerRequest& head, std::optional<std::uint64_t> content_length) const;
};

HttpReply body_too_long_reply();
HttpReply malformed_request_reply();
HttpReply header_too_large_reply();

// The Router's reply to `request`; a handler that throws is logged and answered 500 "internal error".
awaitable<HttpReply> answer_request(const Router& router, const ServerRequest& request, std::string client_address);

}  // namespace pelmox
