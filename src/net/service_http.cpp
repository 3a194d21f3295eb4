#include "net/service_http.hpp"

namespace pelmox {

HttpClientPtr service_http_client() {
  // Made once, on first use: a process that never calls these services starts no transfer thread for them.
  static const HttpClientPtr client = HttpClient::create(kServiceRequestLimit);
  return client;
}

}  // namespace pelmox
