/*
 * Asks a llama.cpp server over loopback http whether it is healthy and which model IDs it serves.
 * Both calls trim trailing slashes from the base and refuse any base that isLocalBaseURL rejects,
 * without sending anything. Both then send GET requests with "Connection: close" through the given
 * transport or the shared client, and both turn a time-out of zero or less into 750 ms.
 * CheckHealth tries two paths under one deadline and gathers each failure into one text, while
 * ServedModelIDs decodes the "data" list of a single answer.
 */
#include "v7/llamacpp/health.h"

#include "core/json.h"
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

  // Both requests share this one deadline, so a slow "/health" leaves "/v1/models" less time. The
  // guard cancels the deadline when the function returns.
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
    // The flag is set on any HTTP answer, even a 503, so a failed probe can still show that
    // something serves the port.
    result.Answered = true;
    // The first 2xx answer ends the probe: "/v1/models" is asked only when "/health" fails.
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
  // Failures are joined with "; " and cut to 256 characters, for example "/health: http 503
  // Service Unavailable; /v1/models: <transport error>".
  result.Error = cleanStatusText(joined, 256);
  return result;
}

namespace {

constexpr std::size_t kMaxModelsAnswer = 64 * 1024;

struct modelEntry {
  std::string ID;
  static void fromJson(const core::json::Node& n, modelEntry& out, core::json::DecodeState& st) {
    core::json::decodeObject(n, {{"id", &out.ID}}, st);
  }
};

struct modelList {
  std::vector<modelEntry> Data;
  static void fromJson(const core::json::Node& n, modelList& out, core::json::DecodeState& st) {
    core::json::decodeObject(n, {{"data", &out.Data}}, st);
  }
};

}  // namespace

core::Result<std::vector<std::string>> ServedModelIDs(const core::Context& ctx, std::string_view rawBase,
                                                      core::http::Transport* client, core::Duration timeout) {
  const std::string base(text::trimRight(text::trimSpace(rawBase), "/"));
  if (base.empty() || !isLocalBaseURL(base)) {
    return core::fail(core::Error("llama.cpp models endpoint must be local http"));
  }
  if (timeout <= core::Duration::zero()) timeout = kHealthTimeout;
  core::http::Transport& transport = client != nullptr ? *client : core::http::sharedClient();
  core::http::Request req;
  req.method = "GET";
  req.url = base + "/v1/models";
  req.headers = {{"Connection", "close"}};
  req.timeout = timeout;
  req.bodyLimit = kMaxModelsAnswer;
  // A redirect is not followed, so a 3xx answer is reported as a status failure.
  req.redirects = core::http::Redirects::None;
  auto resp = transport.send(ctx, req);
  // The checks run in this order: a transport failure, then a status outside 2xx, then a body cut
  // at 64 KiB. A truncated answer is therefore reported as too large rather than as bad JSON.
  if (!resp) return core::fail(core::wrap("/v1/models", resp.error()));
  if (!resp->ok()) return core::fail(core::Error("/v1/models: http " + resp->statusLine()));
  if (resp->truncated) return core::fail(core::Error("/v1/models: answer over 64 KiB"));
  modelList list;
  if (auto err = core::json::unmarshal(resp->body, list, "models")) return core::fail(core::wrap("/v1/models", *err));
  std::vector<std::string> ids;
  ids.reserve(list.Data.size());
  // The IDs are moved out in the order the server listed them.
  for (auto& m : list.Data) ids.push_back(std::move(m.ID));
  return ids;
}

}  // namespace talmyr::llamacpp
