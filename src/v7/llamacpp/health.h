// The health probe of a llama.cpp server, and the test that an address is a local one.
//
// CheckHealth asks "<base>/health", then "<base>/v1/models" with GET; the first answer from
// 200 to 299 makes the server healthy. Both requests share one time-out (750 ms unless
// given), each answer's body is read to at most 1024 bytes, and only plain http on a loopback
// host is ever asked: any other address fails at once with "llama.cpp health endpoint must
// be local http", without a request.
//
// Stateless; safe to call from any thread (the transport must allow concurrent calls).
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/http.h"

namespace talmyr::llamacpp {

inline constexpr auto kHealthTimeout = std::chrono::milliseconds(750);

struct HealthCheckResult {
  bool Healthy = false;
  std::string Endpoint;  // "/health" or "/v1/models" when healthy; empty otherwise
  core::WallTime ProbedAt{};
  std::string Error;  // empty when healthy
};

// Probes the server at baseURL (trailing "/" ignored). A null client means the process-wide
// HTTP client; a time-out of zero or less means 750 ms. ProbedAt is the clock's time at the
// start. Failures read "/health: http 503 Service Unavailable; /v1/models: <transport error>"
// (cleaned, at most 256 characters).
HealthCheckResult CheckHealth(const core::Context& ctx, std::string_view baseURL, core::http::Transport* client,
                              core::Duration timeout, const core::Clock& clock = core::systemClock());

// True when the trimmed text parses as a URL with the scheme "http" (any case) whose host,
// without its port, is "localhost" in any case or a loopback IP address.
bool isLocalBaseURL(std::string_view url);

}  // namespace talmyr::llamacpp
