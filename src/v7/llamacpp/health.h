// The health probe of a llama.cpp server, the question which model it serves, and the test
// that an address is a local one.
//
// CheckHealth asks "<base>/health", then "<base>/v1/models" with GET; the first answer from
// 200 to 299 makes the server healthy. Both requests share one time-out (750 ms unless
// given), each answer's body is read to at most 1024 bytes, and only plain http on a loopback
// host is ever asked: any other address fails at once with "llama.cpp health endpoint must
// be local http", without a request.
//
// ServedModelIDs asks "<base>/v1/models" once, under the same rules (its answer read to at
// most 64 KiB): llama-server lists the model it loaded under the path it was given with
// "--model" (or its "--alias").
//
// Stateless; safe to call from any thread (the transport must allow concurrent calls).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"

namespace talmyr::llamacpp {

inline constexpr auto kHealthTimeout = std::chrono::milliseconds(750);

struct HealthCheckResult {
  bool Healthy = false;
  std::string Endpoint;  // "/health" or "/v1/models" when healthy; empty otherwise
  core::WallTime ProbedAt{};
  std::string Error;  // empty when healthy
  bool Answered = false;  // some HTTP answer came back (any status): something serves the port
};

// Probes the server at baseURL (trailing "/" ignored). A null client means the process-wide
// HTTP client; a time-out of zero or less means 750 ms. ProbedAt is the clock's time at the
// start. Failures read "/health: http 503 Service Unavailable; /v1/models: <transport error>"
// (cleaned, at most 256 characters).
HealthCheckResult CheckHealth(const core::Context& ctx, std::string_view baseURL, core::http::Transport* client,
                              core::Duration timeout, const core::Clock& clock = core::systemClock());

// The "id" of every entry of the "data" list that GET <base>/v1/models answers. An error when
// the address is not local http, no answer came within the time-out (zero or less: 750 ms),
// the status is not 2xx, or the body is not such a list within 64 KiB.
core::Result<std::vector<std::string>> ServedModelIDs(const core::Context& ctx, std::string_view baseURL,
                                                      core::http::Transport* client, core::Duration timeout);

// True when the trimmed text parses as a URL with the scheme "http" (any case) whose host,
// without its port, is "localhost" in any case or a loopback IP address.
bool isLocalBaseURL(std::string_view url);

}  // namespace talmyr::llamacpp
