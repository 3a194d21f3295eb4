#pragma once
// The route table of the web service: method and path to handler. A path that no route matches answers 404
// with an empty body; a known path asked with a method it does not serve answers 405 with an empty body and an
// `Allow` header. GET routes serve HEAD too (the connection leaves the body out).
//
// Patterns are literal segments and ":name" segments; a ":name" segment matches one non-empty segment, which
// reaches the handler percent-decoded. Paths match as sent (no decoding, no trailing-slash folding).
//
// Thread-safety: built once before serving; dispatch may then run on many threads at once.

#include <string>
#include <string_view>
#include <vector>

#include "server/http_types.hpp"

namespace pelmox {

class Router {
 public:
  using Handler = std::function<awaitable<HttpReply>(RequestContext&)>;

  // A second handler for the same method and pattern replaces the first.
  Router& add(http::verb method, std::string_view pattern, Handler handler);

  // The handler's reply, or the table's own 404 or 405. `client_address` reaches the handler in its context.
  awaitable<HttpReply> dispatch(const ServerRequest& request, std::string client_address = {}) const;

  // The path of a request target: an absolute-form target ("http://host/p?q") loses its scheme and authority,
  // the query is cut off. Exposed for the connection's checks and for tests.
  static std::string_view target_path(std::string_view target);
  static std::string_view target_query(std::string_view target);

 private:
  struct Route {
    std::vector<std::string> segments;  // ":name" marks a parameter
    std::vector<std::pair<http::verb, Handler>> methods;
  };
  // The route whose pattern matches `path`, filling `params`; nullptr when none does.
  const Route* match(std::string_view path, std::vector<std::string>& params) const;

  std::vector<Route> routes_;
};

}  // namespace pelmox
