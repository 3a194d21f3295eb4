#pragma once
// The process-wide HTTP client of the services Pelmox calls on behalf of the user, not of the model: the
// knowledge base and the WeChat Work API. Each request is bounded to 30 seconds from connecting to its last
// byte; connections are pooled across both.
//
// Thread-safety: callable from any thread; the client is made on first use and lives as long as the process.

#include <chrono>

#include "net/http_client.hpp"

namespace pelmox {

inline constexpr std::chrono::milliseconds kServiceRequestLimit{30'000};

HttpClientPtr service_http_client();

}  // namespace pelmox
