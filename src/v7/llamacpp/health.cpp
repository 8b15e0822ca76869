#include "v7/llamacpp/health.h"

#include "core/text.h"
#include "core/url.h"
#include "v7/llamacpp/manager.h"

namespace talmyr::llamacpp {

namespace text = core::text;

bool isLocalBaseURL(std::string_view raw) {
  auto u = core::url::parse(text::trimSpace(raw));
  if (!u || text::toLower(u->scheme) != "http") return false;
  if (u->hostname.empty()) return false;
  return core::url::isLoopbackHostname(u->hostname);
}

HealthCheckResult CheckHealth(const core::Context& ctx, std::string_view rawBase, core::http::Transport* client,
                              core::Duration timeout, const core::Clock& clock) {
  HealthCheckResult result;
  result.ProbedAt = clock.now();
  const std::string base(text::trimRight(text::trimSpace(rawBase), "/"));
  if (base.empty() || !isLocalBaseURL(base)) {
    result.Error = "llama.cpp health endpoint must be local http";
    return result;
  }
  if (timeout <= core::Duration::zero()) timeout = kHealthTimeout;
  core::http::Transport& transport = client != nullptr ? *client : core::http::sharedClient();

  auto [probeCtx, cancel] = core::withTimeout(ctx, timeout);
  core::CancelGuard guard(cancel);
  std::vector<std::string> problems;
  for (std::string_view path : {"/health", "/v1/models"}) {
    core::http::Request req;
    req.method = "GET";
    req.url = base + std::string(path);
    // llama-server answers a request on a kept-alive connection only after a delayed
    // acknowledgement (about 40 ms); a probe on a connection of its own is answered at once.
    req.headers = {{"Connection", "close"}};
    req.timeout = timeout;
    req.bodyLimit = 1024;
    auto resp = transport.send(probeCtx, req);
    if (!resp) {
      problems.push_back(std::string(path) + ": " + cleanStatusText(resp.error().text(), 120));
      continue;
    }
    if (resp->ok()) {
      result.Healthy = true;
      result.Endpoint = std::string(path);
      return result;
    }
    problems.push_back(std::string(path) + ": http " + resp->statusLine());
  }
  std::string joined;
  for (const auto& p : problems) {
    if (!joined.empty()) joined += "; ";
    joined += p;
  }
  result.Error = cleanStatusText(joined, 256);
  return result;
}

}  // namespace talmyr::llamacpp
