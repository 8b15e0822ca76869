/*
 * Serves the node's operator HTTP API on 127.0.0.1. OperatorAPIServer wraps an Impl that holds the
 * runtime, the options, a route table and a lifetime context. Every request passes through
 * Impl::handle in a fixed order: Host check, CORS headers, refusal of a POST from a foreign page,
 * OPTIONS, route lookup, method check, refusal of a local-only GET from a foreign page, body size,
 * and only then the route's handler. Status, diagnostics, heartbeat-preview and model-benchmark
 * bodies come from OperatorAPIBodies. Shutdown cancels every request's context, then stops the
 * server.
 */
#include "node/console/api.h"

#include <array>
#include <map>
#include <mutex>
#include <utility>

#include "core/httpserver.h"
#include "core/log.h"
#include "core/text.h"
#include "node/console/logring.h"
#include "node/console/status.h"
#include "v7/llamacpp/benchmark.h"

namespace talmyr::node {

namespace text = core::text;
namespace json = core::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The desktop companion's embedded web view serves its pages under two fixed origins; the
// companion exists for Windows only, so this platform allows none.
static constexpr std::array<std::string_view, 0> kCompanionOrigins{};

bool allowLocalOrigin(std::string_view origin) {
  auto o = text::toLower(text::trimSpace(origin));
  if (o.empty()) return false;
  if (o.starts_with("http://localhost:") || o.starts_with("http://127.0.0.1:")) return true;
  for (auto allowed : kCompanionOrigins) {
    if (o == text::toLower(allowed)) return true;
  }
  return false;
}

bool allowedOperatorHost(std::string_view host, std::string_view port) {
  std::string_view name = host;
  std::optional<std::string_view> hostPort;
  if (name.starts_with("[")) {
    auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    auto rest = name.substr(close + 1);
    name = name.substr(1, close - 1);
    if (!rest.empty()) {
      if (!rest.starts_with(":")) return false;
      hostPort = rest.substr(1);
    }
  } else if (auto colon = name.find(':'); colon != std::string_view::npos) {
    hostPort = name.substr(colon + 1);
    name = name.substr(0, colon);
  }
  bool loopbackName = name == "127.0.0.1" || name == "::1" || text::equalFoldASCII(name, "localhost");
  if (!loopbackName || (name == "::1" && !host.starts_with("["))) return false;
  return !hostPort || *hostPort == port;
}

namespace {

// ---- Answers ------------------------------------------------------------------------------

using Request = core::http::ServerRequest;
using Response = core::http::ServerResponse;

// The answer's status and JSON body (which ends with its line feed).
void setJSON(Response& res, int status, std::string body) {
  // The body is sent as given; writeJSON adds the trailing line feed.
  res.status = status;
  res.setHeader("Content-Type", "application/json");
  res.body = std::move(body);
}

// Writes the body built by fill, followed by a line feed, as the answer.
void writeJSON(Response& res, int status, const std::function<void(json::Writer&)>& fill) {
  // The writer's own error state is not consulted; whatever fill wrote becomes the body.
  std::string body;
  json::Writer w(body);
  fill(w);
  body.push_back('\n');
  setJSON(res, status, std::move(body));
}

void writeError(Response& res, int status, std::string_view message) {
  // Every error answer has the shape {"error": message}.
  writeJSON(res, status, [&](json::Writer& w) { w.beginObject().field("error", message).endObject(); });
}

// The origin of a page's address: its scheme and authority ("https://a.example:8443" of
// "https://a.example:8443/x?y"); the whole trimmed text when it holds no "://".
std::string_view originOfURL(std::string_view url) {
  url = text::trimSpace(url);
  const auto scheme = url.find("://");
  // With no "://", the whole trimmed text is the origin, so a Referer such as "localhost:3000/x"
  // fails the local check.
  if (scheme == std::string_view::npos) return url;
  const auto end = url.find_first_of("/?#", scheme + 3);
  return url.substr(0, end);
}

// A request that a web page of another site made the browser send (refused on every POST and
// on the GET routes that call the hub or probe): its Origin is present and not a local one;
// or, without a local Origin, it says "Sec-Fetch-Site: cross-site"; or, with neither header (a
// browser without fetch metadata), its Referer names a page whose origin is not a local one.
// The command-line clients and curl send none of these; the desktop companion's pages send a
// local Origin.
bool fromForeignPage(const Request& req, std::string_view trimmedOrigin) {
  // A present Origin decides on its own; the fetch-metadata header and Referer are consulted only
  // without one.
  if (!trimmedOrigin.empty()) return !allowLocalOrigin(trimmedOrigin);
  // A blank Sec-Fetch-Site counts as absent. Any value other than cross-site, such as "same-site"
  // or "none", is not foreign.
  if (const auto site = req.header("Sec-Fetch-Site"); site && !text::trimSpace(*site).empty()) {
    return text::equalFoldASCII(text::trimSpace(*site), "cross-site");
  }
  const auto referer = req.header("Referer");
  // A request with none of the three headers is not foreign, which is what lets curl through.
  if (!referer || text::trimSpace(*referer).empty()) return false;
  return !allowLocalOrigin(originOfURL(*referer));
}

// ---- Request bodies -----------------------------------------------------------------------

// The first JSON value of the body bound to the fields (keys matched exactly, then ignoring
// case; unknown keys ignored; null leaves a field absent). False on any decoding error.
bool decodeBody(std::string_view body, std::initializer_list<json::Binding> fields) {
  // Only the first JSON value is read. Any decoding error, or a first value that is not an object,
  // gives false, which the routes answer with 400 invalid_json.
  auto node = json::parseFirst(body);
  if (!node) return false;
  return !json::decodeObject(*node, "request", fields);
}

}  // namespace

// Only the status body works by default. Unless the options replace them, diagnostics answers 500
// with the message below, the heartbeat preview answers 500 v7_heartbeat_preview_failed, and the
// model benchmark answers 400 model_benchmark_request_failed.
OperatorAPIBodies defaultOperatorAPIBodies() {
  OperatorAPIBodies b;
  b.status = [](const core::Context& ctx, OperatorRuntime& rt, std::string_view port, json::Writer& w) {
    writeOperatorRuntimeStatus(ctx, rt, port, w);
  };
  b.diagnostics = [](const core::Context&, OperatorRuntime&, std::string_view, json::Writer&) -> core::Result<void> {
    return core::fail(core::Error("operator diagnostics are not available in this build"));
  };
  b.heartbeatPreview = [](const core::Context&, OperatorRuntime&, json::Writer&) -> core::Result<void> {
    return core::fail(core::Error("v7 heartbeat preview is not available in this build"));
  };
  b.modelBenchmark = [](const core::Context&, OperatorRuntime&, std::string_view, int64_t, int64_t,
                        json::Writer&) -> core::Result<void> {
    return core::fail(core::Error("model benchmark is not available in this build"));
  };
  return b;
}

// ---- Server -----------------------------------------------------------------------------------

namespace {

// The limits of every connection to the API.
core::http::ServerLimits operatorAPILimits() {
  // Used both by the bound server and by answer() in process, so the two handle requests under the
  // same limits.
  core::http::ServerLimits limits;
  limits.headerTimeout = kOperatorAPIHeaderTimeout;
  limits.requestTimeout = kOperatorAPIRequestTimeout;
  limits.writeTimeout = kOperatorAPIWriteTimeout;
  limits.idleTimeout = kOperatorAPIIdleTimeout;
  limits.maxHeaderBytes = kOperatorAPIMaxHeaderBytes;
  limits.maxBodyBytes = kOperatorAPIMaxBody;
  limits.maxConnections = kOperatorAPIMaxConnections;
  limits.shutdownGrace = kOperatorAPIShutdownGrace;
  return limits;
}

}  // namespace

// Holds everything the handlers capture by this. Routes are registered once, before the server
// listens, and the map is only read after that.
struct OperatorAPIServer::Impl {
  using Handler = std::function<void(const Request&, Response&)>;
  struct Route {
    std::string method;  // "GET" (which answers HEAD as well) or "POST"
    // The route answers an over-long body itself; every other route answers it 413.
    bool readsOverlongBody = false;
    Handler handler;
    // A GET route that calls the hub or runs probes: refused to a page of another site.
    bool refusesForeignPages = false;
  };

  std::shared_ptr<OperatorRuntime> rt;
  OperatorAPIOptions opts;
  // This stays 0 for an unbound server, while portText still holds the configured text used by the
  // Host check.
  int boundPort = 0;
  std::string portText;
  // Every request's context derives from this one; shutdown cancels it.
  std::pair<core::Context, core::Cancel> lifetime = core::withCancel(core::Context::background());
  // This reference is valid only because lifetime is declared, and so initialised, before it.
  const core::Context& serverCtx = lifetime.first;
  std::once_flag shutdownOnce;
  std::map<std::string, Route, std::less<>> routes;
  // Last: destroyed first, so no request runs once the members above go.
  std::unique_ptr<core::http::Server> server;

  Impl(std::shared_ptr<OperatorRuntime> r, OperatorAPIOptions o) : rt(std::move(r)), opts(std::move(o)) {}

  // A request's context: cancelled at shutdown, with the route's own limit when given.
  std::pair<core::Context, core::Cancel> requestContext(core::Duration limit = core::Duration::zero()) const {
    // A zero or negative limit gives a context that only shutdown cancels.
    if (limit > core::Duration::zero()) return core::withTimeout(serverCtx, limit);
    return core::withCancel(serverCtx);
  }

  // Assigning by path replaces any earlier route of the same path.
  void get(const std::string& path, Handler h) { routes[path] = Route{"GET", false, std::move(h)}; }
  // A GET route that calls the hub or runs probes, which a page of another site may not make
  // the node do (fromForeignPage).
  void getLocal(const std::string& path, Handler h) { routes[path] = Route{"GET", false, std::move(h), true}; }
  void post(const std::string& path, Handler h) { routes[path] = Route{"POST", false, std::move(h)}; }
  // A POST route that reads its body itself, an over-long one included.
  void postReading(const std::string& path, Handler h) { routes[path] = Route{"POST", true, std::move(h)}; }

  void writeStatus(const core::Context& ctx, Response& res) {
    // Always 200: the status body writer returns nothing that could fail.
    writeJSON(res, 200, [&](json::Writer& w) { opts.bodies.status(ctx, *rt, portText, w); });
  }

  // Runs a hub call under its limit, answering 400 with the client's text on failure.
  template <class Fn>
  void hubCall(Response& res, core::Duration limit, Fn&& fn) {
    // The guard cancels the context when the call ends, success or failure.
    auto [ctx, cancel] = requestContext(limit);
    core::CancelGuard guard(cancel);
    // The client is read from the runtime's snapshot, taken once per call.
    auto client = rt->snapshot().client;
    if (!client) return writeError(res, 400, "hub client is not configured");
    fn(ctx, *client);
  }

  // handle() as the HTTP server calls it.
  core::http::ServerHandler handler() {
    // Captures this: valid while Impl lives, and server is destroyed before the other members.
    return [this](const core::Context&, const Request& req, Response& res) { handle(req, res); };
  }

  // The front handler, then the route.
  void handle(const Request& req, Response& res) {
    // A non-loopback Host, or a port that differs from the bound one, is refused before any header
    // is set. The answer is a bare 403 that closes the connection.
    if (!allowedOperatorHost(req.host, portText)) {
      res.status = 403;
      res.close = true;
      return;
    }
    const std::string origin = req.header("Origin").value_or("");
    auto trimmedOrigin = text::trimSpace(origin);
    // The Origin is echoed only when it is local; Vary tells caches that the answer depends on it.
    if (allowLocalOrigin(trimmedOrigin)) {
      res.setHeader("Access-Control-Allow-Origin", std::string(trimmedOrigin));
      res.setHeader("Vary", "Origin");
    }
    res.setHeader("Access-Control-Allow-Methods", "GET,POST,OPTIONS");
    res.setHeader("Access-Control-Allow-Headers", "Content-Type");
    // Every POST changes state or runs work: a page of another site gets nothing of it, on any
    // path, before anything of the route runs.
    if (req.method == "POST" && fromForeignPage(req, trimmedOrigin)) {
      res.status = 403;
      res.close = true;
      return;
    }
    // Answered 204 for any path, known or not, with the CORS headers set above.
    if (req.method == "OPTIONS") {
      res.status = 204;
      return;
    }
    auto route = routes.find(req.path);
    if (route == routes.end()) {
      res.status = 404;
      res.setHeader("Content-Type", "text/plain; charset=utf-8");
      res.body = "404 page not found\n";
      return;
    }
    const std::string& method = route->second.method;
    // A HEAD on a GET route runs the GET handler. The Allow header names what the route does take.
    if (req.method != method && !(method == "GET" && req.method == "HEAD")) {
      res.status = 405;
      res.setHeader("Allow", method == "GET" ? "GET, HEAD" : "POST");
      res.setHeader("Content-Type", "text/plain; charset=utf-8");
      res.body = "Method Not Allowed\n";
      return;
    }
    // Only getLocal routes get this check; plain GET routes such as status and logs answer any
    // page.
    if (route->second.refusesForeignPages && fromForeignPage(req, trimmedOrigin)) {
      res.status = 403;
      res.close = true;
      return;
    }
    // The two postReading routes see bodyTooLarge themselves and answer 400 invalid_json instead
    // of 413.
    if (req.bodyTooLarge && !route->second.readsOverlongBody) {
      res.status = 413;
      return;
    }
    route->second.handler(req, res);
  }

  void registerRoutes();
};

void OperatorAPIServer::Impl::registerRoutes() {
  get("/healthz", [this](const Request&, Response& res) {
    writeJSON(res, 200, [&](json::Writer& w) {
      // api_port is portText: the bound port for a bound server, the configured text for an
      // unbound one.
      w.beginObject().field("api_port", portText).field("ok", true).field("version", rt->agentVersion()).endObject();
    });
  });

  get("/api/v1/operator/status", [this](const Request&, Response& res) {
    auto [ctx, cancel] = requestContext();
    core::CancelGuard guard(cancel);
    writeStatus(ctx, res);
  });

  get("/api/v1/operator/jobs", [this](const Request&, Response& res) {
    auto jobs = rt->recentJobsSnapshot();
    writeJSON(res, 200, [&](json::Writer& w) {
      // current_job is null when no job runs; jobs lists the recent ones.
      w.beginObject().key("current_job");
      if (jobs.current) {
        jobs.current->toJson(w);
      } else {
        w.null();
      }
      w.key("jobs").beginArray();
      for (const auto& j : jobs.recent) j.toJson(w);
      w.endArray().endObject();
    });
  });

  get("/api/v1/operator/logs", [](const Request& req, Response& res) {
    // A limit outside 1..1000, or one that does not parse, silently keeps 200. For example,
    // limit=5000 returns at most 200 lines.
    long long limit = 200;
    // Kept in a local so that the trimmed view below stays valid.
    const std::string param = req.queryValue("limit");  // the view below reads it
    auto raw = text::trimSpace(param);
    if (!raw.empty()) {
      auto n = text::parseInt(raw);
      if (n && *n >= 1 && *n <= 1000) limit = *n;
    }
    auto lines = operatorLogRing.tail(limit);
    writeJSON(res, 200, [&](json::Writer& w) {
      w.beginObject().key("lines").beginArray();
      for (const auto& l : lines) w.string(l);
      w.endArray().endObject();
    });
  });

  getLocal("/api/v1/operator/diagnostics", [this](const Request&, Response& res) {
    auto [ctx, cancel] = requestContext();
    core::CancelGuard guard(cancel);
    std::string body;
    json::Writer w(body);
    // On failure, whatever was written to body is dropped and replaced by the error's text with
    // 500.
    if (auto r = opts.bodies.diagnostics(ctx, *rt, portText, w); !r) return writeError(res, 500, r.error().text());
    body.push_back('\n');
    setJSON(res, 200, std::move(body));
  });

  getLocal("/api/v1/operator/debug/v7-heartbeat-preview", [this](const Request&, Response& res) {
    auto [ctx, cancel] = requestContext();
    core::CancelGuard guard(cancel);
    std::string body;
    json::Writer w(body);
    // The builder's own error text is dropped; the answer is always the fixed failure object.
    if (!opts.bodies.heartbeatPreview(ctx, *rt, w)) {
      return writeJSON(res, 500, [](json::Writer& e) {
        e.beginObject().field("error", "v7_heartbeat_preview_failed").field("ok", false).endObject();
      });
    }
    body.push_back('\n');
    setJSON(res, 200, std::move(body));
  });

  // ---- llama.cpp sidecar
  using SidecarOp = llamacpp::LlamaCppSidecarStatusView (OperatorRuntime::*)(const core::Context&);
  // Binds one runtime member function to a route. Each operation answers 200 with the sidecar
  // view, whatever state that view reports.
  auto sidecarRoute = [this](SidecarOp op) {
    return [this, op](const Request&, Response& res) {
      auto [ctx, cancel] = requestContext();
      core::CancelGuard guard(cancel);
      auto view = ((*rt).*op)(ctx);
      writeJSON(res, 200, [&](json::Writer& w) { view.toJson(w); });
    };
  };
  // Status only reads state, so it is a local GET; start, stop and restart change state and are
  // POSTs.
  getLocal("/api/v1/operator/llamacpp/status", sidecarRoute(&OperatorRuntime::llamaCppSidecarStatusView));
  post("/api/v1/operator/llamacpp/start", sidecarRoute(&OperatorRuntime::startLlamaCppSidecar));
  post("/api/v1/operator/llamacpp/stop", sidecarRoute(&OperatorRuntime::stopLlamaCppSidecar));
  post("/api/v1/operator/llamacpp/restart", sidecarRoute(&OperatorRuntime::restartLlamaCppSidecar));

  postReading("/api/v1/operator/llamacpp/benchmark",
              [this](const Request& req, Response& res) {
                // A disabled benchmark answers 404, as if the route were absent.
                if (!llamacpp::BenchmarkEnabledFromEnv(opts.ambient.env())) {
                  return writeError(res, 404, "llamacpp_benchmark_disabled");
                }
                std::string modelID;
                int64_t maxTokens = 0, timeoutMs = 0, measuredRuns = 0, warmupRuns = 0;
                std::optional<double> temperature;
                std::optional<bool> streaming;
                if (req.bodyTooLarge || !decodeBody(req.body, {{"model_id", &modelID},
                                                               {"max_tokens", &maxTokens, "int"},
                                                               {"temperature", &temperature},
                                                               {"timeout_ms", &timeoutMs},
                                                               {"streaming", &streaming},
                                                               {"measured_runs", &measuredRuns, "int"},
                                                               {"warmup_runs", &warmupRuns, "int"}})) {
                  return writeError(res, 400, "invalid_json");
                }
                llamacpp::BenchmarkConfig cfg;
                cfg.ModelID = modelID;
                // A zero or absent value takes the default: 32 tokens, 60000 ms, 3 measured runs
                // and 1 warmup run. So "warmup_runs": 0 still runs one warmup. An absent
                // temperature is 0, and absent streaming is true.
                cfg.MaxTokens = maxTokens == 0 ? 32 : maxTokens;
                cfg.Temperature = temperature.value_or(0);
                cfg.TimeoutMs = timeoutMs == 0 ? 60000 : timeoutMs;
                cfg.Streaming = streaming.value_or(true);
                cfg.MeasuredRuns = measuredRuns == 0 ? 3 : measuredRuns;
                cfg.WarmupRuns = warmupRuns == 0 ? 1 : warmupRuns;
                // Only negative values are refused here; all other checks are left to
                // NormalizeBenchmarkConfig.
                if (cfg.MaxTokens < 0 || cfg.TimeoutMs < 0 || cfg.MeasuredRuns < 0 || cfg.WarmupRuns < 0 ||
                    cfg.Temperature < 0) {
                  return writeError(res, 400, "invalid_benchmark_config");
                }
                cfg = llamacpp::NormalizeBenchmarkConfig(cfg);
                // The request's context is bounded by the normalised time-out, and shutdown still
                // cancels it earlier.
                auto [ctx, cancel] = requestContext(core::millisSaturated(cfg.TimeoutMs));
                core::CancelGuard guard(cancel);
                auto snapshot = rt->runLlamaCppBenchmark(ctx, cfg);
                writeJSON(res, 200, [&](json::Writer& w) { snapshot.toJson(w); });
              });

  postReading("/api/v1/operator/v7/model-benchmark/run",
              [this](const Request& req, Response& res) {
                std::string modelID;
                int64_t maxTokens = 0, timeoutMs = 0;
                if (req.bodyTooLarge || !decodeBody(req.body, {{"model_id", &modelID},
                                                               {"max_tokens", &maxTokens, "int"},
                                                               {"timeout_ms", &timeoutMs}})) {
                  return writeError(res, 400, "invalid_json");
                }
                // A timeout_ms of 0, absent or negative gives no positive limit, so only shutdown
                // bounds this context.
                auto [ctx, cancel] = requestContext(core::millisSaturated(timeoutMs));
                core::CancelGuard guard(cancel);
                std::string out;
                json::Writer w(out);
                // A failing body, or one that wrote nothing, gives the same 400 without the
                // underlying error.
                if (!opts.bodies.modelBenchmark(ctx, *rt, modelID, maxTokens, timeoutMs, w) || out.empty()) {
                  return writeError(res, 400, "model_benchmark_request_failed");
                }
                out.push_back('\n');
                setJSON(res, 200, std::move(out));
              });

  // ---- Preferences
  post("/api/v1/operator/preferences/public-ai", [this](const Request& req, Response& res) {
    std::optional<bool> enabled;
    // A JSON null leaves enabled absent and is answered "enabled required".
    if (!decodeBody(req.body, {{"enabled", &enabled}})) return writeError(res, 400, "invalid_json");
    if (!enabled) return writeError(res, 400, "enabled required");
    // After a successful update, the answer is the full status, so the caller sees the new state.
    if (auto r = rt->updatePublicAIOptIn(*enabled); !r) return writeError(res, 500, r.error().text());
    auto [ctx, cancel] = requestContext();
    core::CancelGuard guard(cancel);
    writeStatus(ctx, res);
  });

  post("/api/v1/operator/preferences/declared-country", [this](const Request& req, Response& res) {
    std::optional<std::string> country;
    if (!decodeBody(req.body, {{"country", &country}})) return writeError(res, 400, "invalid_json");
    if (!country) return writeError(res, 400, "country required");
    // An empty country skips the code check and is passed on empty. Any other text must normalise
    // to a two-letter code.
    auto c = std::string(text::trimSpace(*country));
    if (!c.empty() && normalizeDeclaredCountry(c).empty()) {
      return writeError(res, 400, "country must be an ISO 3166-1 alpha-2 code");
    }
    if (auto r = rt->updateDeclaredCountry(c); !r) return writeError(res, 500, r.error().text());
    auto [ctx, cancel] = requestContext();
    core::CancelGuard guard(cancel);
    writeStatus(ctx, res);
  });

  // ---- Hub calls
  post("/api/v1/operator/claim", [this](const Request& req, Response& res) {
    std::string code;
    // An absent code leaves the string empty, and it is sent to the hub as is.
    if (!decodeBody(req.body, {{"code", &code}})) return writeError(res, 400, "invalid_json");
    hubCall(res, seconds(15), [&](const core::Context& ctx, const hub::Client& client) {
      auto r = client.RedeemClaimCode(ctx, text::trimSpace(code));
      std::optional<core::Error> err;
      if (!r) err = r.error();
      // The outcome is recorded in the runtime whether the redemption succeeded or failed.
      rt->recordClaim(err);
      if (err) return writeError(res, 400, err->text());
      writeJSON(res, 200, [](json::Writer& w) { w.beginObject().field("status", "claimed").endObject(); });
    });
  });

  post("/api/v1/operator/payout", [this](const Request& req, Response& res) {
    std::string account, currency;
    if (!decodeBody(req.body, {{"stripe_connect_id", &account}, {"currency", &currency}})) {
      return writeError(res, 400, "invalid_json");
    }
    hubCall(res, seconds(15), [&](const core::Context& ctx, const hub::Client& client) {
      auto r = client.SavePayout(ctx, text::trimSpace(account), text::trimSpace(currency));
      std::optional<core::Error> err;
      if (!r) err = r.error();
      // As with a claim, the payout outcome is recorded before the answer is written.
      rt->recordPayout(err);
      if (err) return writeError(res, 400, err->text());
      writeJSON(res, 200, [](json::Writer& w) { w.beginObject().field("status", "saved").endObject(); });
    });
  });

  post("/api/v1/operator/connect/create", [this](const Request& req, Response& res) {
    std::string email, country;
    if (!decodeBody(req.body, {{"email", &email}, {"country", &country}})) return writeError(res, 400, "invalid_json");
    hubCall(res, seconds(20), [&](const core::Context& ctx, const hub::Client& client) {
      // Account creation records nothing in the runtime, unlike claim and payout.
      auto r = client.CreateConnectAccount(ctx, text::trimSpace(email), text::trimSpace(country));
      if (!r) return writeError(res, 400, r.error().text());
      writeJSON(res, 200, [&](json::Writer& w) { w.beginObject().field("account_id", *r).endObject(); });
    });
  });

  post("/api/v1/operator/connect/onboarding-link", [this](const Request& req, Response& res) {
    std::string account;
    if (!decodeBody(req.body, {{"account_id", &account}})) return writeError(res, 400, "invalid_json");
    hubCall(res, seconds(20), [&](const core::Context& ctx, const hub::Client& client) {
      auto r = client.ConnectOnboardingLink(ctx, text::trimSpace(account));
      if (!r) return writeError(res, 400, r.error().text());
      writeJSON(res, 200, [&](json::Writer& w) { w.beginObject().field("url", *r).endObject(); });
    });
  });

  getLocal("/api/v1/operator/connect/status", [this](const Request& req, Response& res) {
    // The account comes from the query string; a missing or blank one is refused before the hub
    // client is looked up.
    auto account = std::string(text::trimSpace(req.queryValue("account_id")));
    if (account.empty()) return writeError(res, 400, "account_id required");
    hubCall(res, seconds(15), [&](const core::Context& ctx, const hub::Client& client) {
      auto r = client.ConnectStatus(ctx, account);
      if (!r) return writeError(res, 400, r.error().text());
      writeJSON(res, 200,
                [&](json::Writer& w) { w.beginObject().field("account_id", account).field("onboarded", *r).endObject(); });
    });
  });
}

OperatorAPIServer::OperatorAPIServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// shutdown runs once, so an earlier explicit call makes this one a no-op.
OperatorAPIServer::~OperatorAPIServer() { shutdown(); }

core::Result<std::unique_ptr<OperatorAPIServer>> OperatorAPIServer::bind(std::shared_ptr<OperatorRuntime> rt,
                                                                         std::string_view port,
                                                                         OperatorAPIOptions opts) {
  // Port 0 is accepted, in which case the system chooses a port and port() reports the one chosen.
  // The error message quotes the port untrimmed.
  auto p = text::parseInt(text::trimSpace(port));
  if (!p || *p < 0 || *p > 65535) return core::fail(core::Error("listen tcp: address 127.0.0.1:" + std::string(port) + ": invalid port"));
  auto impl = std::make_unique<Impl>(std::move(rt), std::move(opts));
  // Routes are registered before listen, because the server may call the handler as soon as it
  // listens.
  impl->registerRoutes();
  auto server = core::http::Server::listen("127.0.0.1", static_cast<int>(*p), impl->handler(), operatorAPILimits());
  if (!server) return core::fail(server.error());
  impl->boundPort = (*server)->port();
  // The Host check compares against the actual bound port, not the text passed in.
  impl->portText = std::to_string(impl->boundPort);
  impl->server = std::move(*server);
  return std::unique_ptr<OperatorAPIServer>(new OperatorAPIServer(std::move(impl)));
}

// No socket is opened, and port() stays 0. answer() still works, while serve() returns an error.
std::unique_ptr<OperatorAPIServer> OperatorAPIServer::unbound(std::shared_ptr<OperatorRuntime> rt,
                                                             std::string_view port, OperatorAPIOptions opts) {
  auto impl = std::make_unique<Impl>(std::move(rt), std::move(opts));
  impl->registerRoutes();
  impl->portText = std::string(text::trimSpace(port));
  return std::unique_ptr<OperatorAPIServer>(new OperatorAPIServer(std::move(impl)));
}

int OperatorAPIServer::port() const { return impl_->boundPort; }

// Runs one raw HTTP request through the same front handler and routes, without a socket, under the
// same limits.
std::string OperatorAPIServer::answer(std::string_view request) {
  auto limits = operatorAPILimits();
  return core::http::answerInProcess(request, impl_->handler(), limits);
}

std::optional<core::Error> OperatorAPIServer::serve() {
  if (!impl_->server) return core::Error("operator API server is not bound");
  return impl_->server->serve();
}

void OperatorAPIServer::shutdown() {
  // Cancelling the lifetime first ends every request context in flight, then the server stops.
  // Later calls do nothing.
  std::call_once(impl_->shutdownOnce, [this] {
    impl_->lifetime.second();
    if (impl_->server) impl_->server->shutdown();
  });
}

void startOperatorAPIServer(const core::Context& ctx, std::shared_ptr<OperatorRuntime> rt, const std::string& port,
                            core::TaskGroup& tasks, OperatorAPIOptions opts) {
  auto p = std::string(text::trimSpace(port));
  // A missing runtime, an empty port or "0" starts no API, although bind itself would accept 0.
  if (!rt || p.empty() || p == "0") return;
  auto bound = OperatorAPIServer::bind(std::move(rt), p, std::move(opts));
  if (!bound) {
    core::log::warn("operator API stopped", {{"error", bound.error()}});
    return;
  }
  // Shared so that both tasks keep the server alive until both are done.
  std::shared_ptr<OperatorAPIServer> server = std::move(*bound);
  auto addr = "127.0.0.1:" + p;
  // Waits for the caller's context to end, then shuts the server down, which also ends the serve
  // loop in the other task.
  tasks.spawn("operator API shutdown failed", [ctx, server] {
    ctx.waitDone();
    server->shutdown();
  });
  tasks.spawn("operator API failed", [server, addr] {
    core::log::info("operator API listening", {{"addr", addr}});
    // An error from serve is logged, not returned; a clean stop logs nothing.
    if (auto err = server->serve()) core::log::warn("operator API stopped", {{"error", *err}});
  });
}

}  // namespace talmyr::node
