#include "node/console/api.h"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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
  bool loopbackName = name == "127.0.0.1" || name == "::1" || text::equalFold(name, "localhost");
  if (!loopbackName || (name == "::1" && !host.starts_with("["))) return false;
  return !hostPort || *hostPort == port;
}

namespace {

// ---- Answers ------------------------------------------------------------------------------

// Writes the body built by fill, followed by a line feed, as the answer.
void writeJSON(httplib::Response& res, int status, const std::function<void(json::Writer&)>& fill) {
  std::string body;
  json::Writer w(body);
  fill(w);
  body.push_back('\n');
  res.status = status;
  res.set_content(body, "application/json");
}

void writeError(httplib::Response& res, int status, std::string_view message) {
  writeJSON(res, status, [&](json::Writer& w) { w.beginObject().field("error", message).endObject(); });
}

// ---- Request bodies -----------------------------------------------------------------------

// The first JSON value of the body bound to the fields (keys matched exactly, then ignoring
// case; unknown keys ignored; null leaves a field absent). False on any decoding error.
bool decodeBody(std::string_view body, std::initializer_list<json::Binding> fields) {
  auto node = json::parseFirst(body);
  if (!node) return false;
  return !json::decodeObject(*node, "request", fields);
}

// The body through the route's own reader, at most kOperatorAPIMaxBody bytes; absent when it
// is longer or cannot be read.
std::optional<std::string> readLimitedBody(const httplib::ContentReader& reader) {
  std::string body;
  bool tooLong = false;
  bool ok = reader([&](const char* data, size_t n) {
    if (body.size() + n > kOperatorAPIMaxBody) {
      tooLong = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (!ok || tooLong) return std::nullopt;
  return body;
}

// ---- In-process requests ----------------------------------------------------------------------

// The library's server with its one-request entry point in reach.
class LoopbackServer final : public httplib::Server {
 public:
  void answer(httplib::Stream& strm) {
    bool closed = false;
    (void)process_request(strm, true, closed, nullptr);
  }
};

// A connection in memory: reads the request's bytes, keeps the answer's.
class MemoryStream final : public httplib::Stream {
 public:
  MemoryStream(std::string_view request, int localPort) : in_(request), localPort_(localPort) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, in_.size());
    std::copy_n(in_.data(), n, ptr);
    in_.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = localPort_;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

  std::string out;

 private:
  std::string_view in_;
  int localPort_;
};

// ---- Threads --------------------------------------------------------------------------------

// One thread per connection, so that long benchmark requests never hold back the others;
// finished threads are joined as new connections arrive and all of them at shutdown.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    reapLocked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([fn = std::move(fn), done] {
                                fn();
                                done->store(true);
                              }),
                              done});
  }
  void shutdown() override {
    std::list<Worker> all;
    {
      std::lock_guard lk(mu_);
      all.swap(workers_);
    }
    for (auto& w : all) w.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapLocked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mu_;
  std::list<Worker> workers_;
};

}  // namespace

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

struct OperatorAPIServer::Impl {
  std::shared_ptr<OperatorRuntime> rt;
  OperatorAPIOptions opts;
  LoopbackServer svr;
  int boundPort = 0;
  std::string portText;
  // Every request's context derives from this one; shutdown cancels it.
  std::pair<core::Context, core::Cancel> lifetime = core::withCancel(core::Context::background());
  const core::Context& serverCtx = lifetime.first;
  std::once_flag shutdownOnce;
  // path -> the methods it answers ("GET" routes answer HEAD as well)
  std::vector<std::pair<std::string, std::string>> routes;

  Impl(std::shared_ptr<OperatorRuntime> r, OperatorAPIOptions o) : rt(std::move(r)), opts(std::move(o)) {}

  const std::string* methodOf(const std::string& path) const {
    for (const auto& [p, m] : routes) {
      if (p == path) return &m;
    }
    return nullptr;
  }

  // A request's context: cancelled at shutdown, with the route's own limit when given.
  std::pair<core::Context, core::Cancel> requestContext(core::Duration limit = core::Duration::zero()) const {
    if (limit > core::Duration::zero()) return core::withTimeout(serverCtx, limit);
    return core::withCancel(serverCtx);
  }

  void get(const std::string& path, httplib::Server::Handler h) {
    routes.emplace_back(path, "GET");
    svr.Get(path, std::move(h));
  }
  void post(const std::string& path, httplib::Server::Handler h) {
    routes.emplace_back(path, "POST");
    svr.Post(path, std::move(h));
  }
  void postReading(const std::string& path, httplib::Server::HandlerWithContentReader h) {
    routes.emplace_back(path, "POST");
    svr.Post(path, std::move(h));
  }

  void writeStatus(const core::Context& ctx, httplib::Response& res) {
    writeJSON(res, 200, [&](json::Writer& w) { opts.bodies.status(ctx, *rt, portText, w); });
  }

  // Runs a hub call under its limit, answering 400 with the client's text on failure.
  template <class Fn>
  void hubCall(httplib::Response& res, core::Duration limit, Fn&& fn) {
    auto [ctx, cancel] = requestContext(limit);
    core::CancelGuard guard(cancel);
    auto client = rt->snapshot().client;
    if (!client) return writeError(res, 400, "hub client is not configured");
    fn(ctx, *client);
  }

  httplib::Server::HandlerResponse front(const httplib::Request& req, httplib::Response& res) {
    using HR = httplib::Server::HandlerResponse;
    if (!allowedOperatorHost(req.get_header_value("Host"), portText)) {
      res.status = 403;
      res.set_header("Connection", "close");
      return HR::Handled;
    }
    auto origin = req.get_header_value("Origin");
    auto trimmedOrigin = text::trimSpace(origin);
    if (allowLocalOrigin(trimmedOrigin)) {
      res.set_header("Access-Control-Allow-Origin", std::string(trimmedOrigin));
      res.set_header("Vary", "Origin");
    }
    res.set_header("Access-Control-Allow-Methods", "GET,POST,OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Content-Type");
    if (req.method == "POST" && !trimmedOrigin.empty() && !allowLocalOrigin(trimmedOrigin)) {
      res.status = 403;
      res.set_header("Connection", "close");
      return HR::Handled;
    }
    if (req.method == "OPTIONS") {
      res.status = 204;
      return HR::Handled;
    }
    const auto* method = methodOf(req.path);
    if (!method) {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      return HR::Handled;
    }
    bool allowed = req.method == *method || (*method == "GET" && req.method == "HEAD");
    if (!allowed) {
      res.status = 405;
      res.set_header("Allow", *method == "GET" ? "GET, HEAD" : "POST");
      res.set_content("Method Not Allowed\n", "text/plain; charset=utf-8");
      return HR::Handled;
    }
    return HR::Unhandled;
  }

  void registerRoutes();
};

void OperatorAPIServer::Impl::registerRoutes() {
  get("/healthz", [this](const httplib::Request&, httplib::Response& res) {
    auto version = rt->snapshot().agentVersion;
    writeJSON(res, 200, [&](json::Writer& w) {
      w.beginObject().field("api_port", portText).field("ok", true).field("version", version).endObject();
    });
  });

  get("/api/v1/operator/status", [this](const httplib::Request&, httplib::Response& res) {
    auto [ctx, cancel] = requestContext();
    core::CancelGuard guard(cancel);
    writeStatus(ctx, res);
  });

  get("/api/v1/operator/jobs", [this](const httplib::Request&, httplib::Response& res) {
    auto jobs = rt->recentJobsSnapshot();
    writeJSON(res, 200, [&](json::Writer& w) {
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

  get("/api/v1/operator/logs", [](const httplib::Request& req, httplib::Response& res) {
    long long limit = 200;
    const std::string param = req.get_param_value("limit");  // the view below reads it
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

  get("/api/v1/operator/diagnostics", [this](const httplib::Request&, httplib::Response& res) {
    auto [ctx, cancel] = requestContext();
    core::CancelGuard guard(cancel);
    std::string body;
    json::Writer w(body);
    if (auto r = opts.bodies.diagnostics(ctx, *rt, portText, w); !r) return writeError(res, 500, r.error().text());
    body.push_back('\n');
    res.status = 200;
    res.set_content(body, "application/json");
  });

  get("/api/v1/operator/debug/v7-heartbeat-preview", [this](const httplib::Request&, httplib::Response& res) {
    auto [ctx, cancel] = requestContext();
    core::CancelGuard guard(cancel);
    std::string body;
    json::Writer w(body);
    if (!opts.bodies.heartbeatPreview(ctx, *rt, w)) {
      return writeJSON(res, 500, [](json::Writer& e) {
        e.beginObject().field("error", "v7_heartbeat_preview_failed").field("ok", false).endObject();
      });
    }
    body.push_back('\n');
    res.status = 200;
    res.set_content(body, "application/json");
  });

  // ---- llama.cpp sidecar
  using SidecarOp = llamacpp::LlamaCppSidecarStatusView (OperatorRuntime::*)(const core::Context&);
  auto sidecarRoute = [this](SidecarOp op) {
    return [this, op](const httplib::Request&, httplib::Response& res) {
      auto [ctx, cancel] = requestContext();
      core::CancelGuard guard(cancel);
      auto view = ((*rt).*op)(ctx);
      writeJSON(res, 200, [&](json::Writer& w) { view.toJson(w); });
    };
  };
  get("/api/v1/operator/llamacpp/status", sidecarRoute(&OperatorRuntime::llamaCppSidecarStatusView));
  post("/api/v1/operator/llamacpp/start", sidecarRoute(&OperatorRuntime::startLlamaCppSidecar));
  post("/api/v1/operator/llamacpp/stop", sidecarRoute(&OperatorRuntime::stopLlamaCppSidecar));
  post("/api/v1/operator/llamacpp/restart", sidecarRoute(&OperatorRuntime::restartLlamaCppSidecar));

  postReading("/api/v1/operator/llamacpp/benchmark",
              [this](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
                if (!llamacpp::BenchmarkEnabledFromEnv(opts.ambient.env())) {
                  res.set_header("Connection", "close");  // the body stays unread
                  return writeError(res, 404, "llamacpp_benchmark_disabled");
                }
                auto body = readLimitedBody(reader);
                std::string modelID;
                int64_t maxTokens = 0, timeoutMs = 0, measuredRuns = 0, warmupRuns = 0;
                std::optional<double> temperature;
                std::optional<bool> streaming;
                if (!body || !decodeBody(*body, {{"model_id", &modelID},
                                                 {"max_tokens", &maxTokens, "int"},
                                                 {"temperature", &temperature},
                                                 {"timeout_ms", &timeoutMs},
                                                 {"streaming", &streaming},
                                                 {"measured_runs", &measuredRuns, "int"},
                                                 {"warmup_runs", &warmupRuns, "int"}})) {
                  res.set_header("Connection", "close");
                  return writeError(res, 400, "invalid_json");
                }
                llamacpp::BenchmarkConfig cfg;
                cfg.ModelID = modelID;
                cfg.MaxTokens = maxTokens == 0 ? 32 : maxTokens;
                cfg.Temperature = temperature.value_or(0);
                cfg.TimeoutMs = timeoutMs == 0 ? 60000 : timeoutMs;
                cfg.Streaming = streaming.value_or(true);
                cfg.MeasuredRuns = measuredRuns == 0 ? 3 : measuredRuns;
                cfg.WarmupRuns = warmupRuns == 0 ? 1 : warmupRuns;
                if (cfg.MaxTokens < 0 || cfg.TimeoutMs < 0 || cfg.MeasuredRuns < 0 || cfg.WarmupRuns < 0 ||
                    cfg.Temperature < 0) {
                  return writeError(res, 400, "invalid_benchmark_config");
                }
                cfg = llamacpp::NormalizeBenchmarkConfig(cfg);
                auto [ctx, cancel] = requestContext(cfg.TimeoutMs > 0 ? core::Duration(milliseconds(cfg.TimeoutMs))
                                                                      : core::Duration::zero());
                core::CancelGuard guard(cancel);
                auto snapshot = rt->runLlamaCppBenchmark(ctx, cfg);
                writeJSON(res, 200, [&](json::Writer& w) { snapshot.toJson(w); });
              });

  postReading("/api/v1/operator/v7/model-benchmark/run",
              [this](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
                auto body = readLimitedBody(reader);
                std::string modelID;
                int64_t maxTokens = 0, timeoutMs = 0;
                if (!body || !decodeBody(*body, {{"model_id", &modelID},
                                                 {"max_tokens", &maxTokens, "int"},
                                                 {"timeout_ms", &timeoutMs}})) {
                  res.set_header("Connection", "close");
                  return writeError(res, 400, "invalid_json");
                }
                auto [ctx, cancel] = requestContext(timeoutMs > 0 ? core::Duration(milliseconds(timeoutMs))
                                                                  : core::Duration::zero());
                core::CancelGuard guard(cancel);
                std::string out;
                json::Writer w(out);
                if (!opts.bodies.modelBenchmark(ctx, *rt, modelID, maxTokens, timeoutMs, w) || out.empty()) {
                  return writeError(res, 400, "model_benchmark_request_failed");
                }
                out.push_back('\n');
                res.status = 200;
                res.set_content(out, "application/json");
              });

  // ---- Preferences
  post("/api/v1/operator/preferences/public-ai", [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<bool> enabled;
    if (!decodeBody(req.body, {{"enabled", &enabled}})) return writeError(res, 400, "invalid_json");
    if (!enabled) return writeError(res, 400, "enabled required");
    if (auto r = rt->updatePublicAIOptIn(*enabled); !r) return writeError(res, 500, r.error().text());
    auto [ctx, cancel] = requestContext();
    core::CancelGuard guard(cancel);
    writeStatus(ctx, res);
  });

  post("/api/v1/operator/preferences/declared-country", [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> country;
    if (!decodeBody(req.body, {{"country", &country}})) return writeError(res, 400, "invalid_json");
    if (!country) return writeError(res, 400, "country required");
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
  post("/api/v1/operator/claim", [this](const httplib::Request& req, httplib::Response& res) {
    std::string code;
    if (!decodeBody(req.body, {{"code", &code}})) return writeError(res, 400, "invalid_json");
    hubCall(res, seconds(15), [&](const core::Context& ctx, const hub::Client& client) {
      auto r = client.RedeemClaimCode(ctx, text::trimSpace(code));
      std::optional<core::Error> err;
      if (!r) err = r.error();
      rt->recordClaim(err);
      if (err) return writeError(res, 400, err->text());
      writeJSON(res, 200, [](json::Writer& w) { w.beginObject().field("status", "claimed").endObject(); });
    });
  });

  post("/api/v1/operator/payout", [this](const httplib::Request& req, httplib::Response& res) {
    std::string account, currency;
    if (!decodeBody(req.body, {{"stripe_connect_id", &account}, {"currency", &currency}})) {
      return writeError(res, 400, "invalid_json");
    }
    hubCall(res, seconds(15), [&](const core::Context& ctx, const hub::Client& client) {
      auto r = client.SavePayout(ctx, text::trimSpace(account), text::trimSpace(currency));
      std::optional<core::Error> err;
      if (!r) err = r.error();
      rt->recordPayout(err);
      if (err) return writeError(res, 400, err->text());
      writeJSON(res, 200, [](json::Writer& w) { w.beginObject().field("status", "saved").endObject(); });
    });
  });

  post("/api/v1/operator/connect/create", [this](const httplib::Request& req, httplib::Response& res) {
    std::string email, country;
    if (!decodeBody(req.body, {{"email", &email}, {"country", &country}})) return writeError(res, 400, "invalid_json");
    hubCall(res, seconds(20), [&](const core::Context& ctx, const hub::Client& client) {
      auto r = client.CreateConnectAccount(ctx, text::trimSpace(email), text::trimSpace(country));
      if (!r) return writeError(res, 400, r.error().text());
      writeJSON(res, 200, [&](json::Writer& w) { w.beginObject().field("account_id", *r).endObject(); });
    });
  });

  post("/api/v1/operator/connect/onboarding-link", [this](const httplib::Request& req, httplib::Response& res) {
    std::string account;
    if (!decodeBody(req.body, {{"account_id", &account}})) return writeError(res, 400, "invalid_json");
    hubCall(res, seconds(20), [&](const core::Context& ctx, const hub::Client& client) {
      auto r = client.ConnectOnboardingLink(ctx, text::trimSpace(account));
      if (!r) return writeError(res, 400, r.error().text());
      writeJSON(res, 200, [&](json::Writer& w) { w.beginObject().field("url", *r).endObject(); });
    });
  });

  get("/api/v1/operator/connect/status", [this](const httplib::Request& req, httplib::Response& res) {
    auto account = std::string(text::trimSpace(req.get_param_value("account_id")));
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

OperatorAPIServer::~OperatorAPIServer() { shutdown(); }

namespace {

// The server of a runtime with its limits, front checks and routes; not bound yet.
std::unique_ptr<OperatorAPIServer::Impl> newImpl(std::shared_ptr<OperatorRuntime> rt, OperatorAPIOptions opts) {
  auto impl = std::make_unique<OperatorAPIServer::Impl>(std::move(rt), std::move(opts));
  auto& svr = impl->svr;
  svr.new_task_queue = [] { return new ThreadPerConnection(); };
  // The nearest the library has to the header, request and write limits: every read of a
  // request at most 5 s, every write of an answer at most 305 s, idle connections 5 s.
  svr.set_read_timeout(5, 0);
  svr.set_write_timeout(305, 0);
  svr.set_keep_alive_timeout(5);
  svr.set_payload_max_length(kOperatorAPIMaxBody);
  // Answers go out at once: a head and body written apart must not wait for the client's
  // delayed acknowledgement.
  svr.set_tcp_nodelay(true);
  OperatorAPIServer::Impl* raw = impl.get();
  svr.set_pre_routing_handler([raw](const httplib::Request& req, httplib::Response& res) { return raw->front(req, res); });
  impl->registerRoutes();
  return impl;
}

}  // namespace

core::Result<std::unique_ptr<OperatorAPIServer>> OperatorAPIServer::bind(std::shared_ptr<OperatorRuntime> rt,
                                                                         std::string_view port,
                                                                         OperatorAPIOptions opts) {
  auto p = text::parseInt(text::trimSpace(port));
  if (!p || *p < 0 || *p > 65535) return core::fail(core::Error("listen tcp: address 127.0.0.1:" + std::string(port) + ": invalid port"));
  auto impl = newImpl(std::move(rt), std::move(opts));
  auto& svr = impl->svr;
  int bound = 0;
  if (*p == 0) {
    bound = svr.bind_to_any_port("127.0.0.1");
    if (bound <= 0) return core::fail(core::Error("listen tcp 127.0.0.1:0: cannot bind"));
  } else {
    if (!svr.bind_to_port("127.0.0.1", static_cast<int>(*p))) {
      return core::fail(core::Error("listen tcp 127.0.0.1:" + std::to_string(*p) + ": address already in use"));
    }
    bound = static_cast<int>(*p);
  }
  impl->boundPort = bound;
  impl->portText = std::to_string(bound);
  return std::unique_ptr<OperatorAPIServer>(new OperatorAPIServer(std::move(impl)));
}

std::unique_ptr<OperatorAPIServer> OperatorAPIServer::unbound(std::shared_ptr<OperatorRuntime> rt,
                                                              std::string_view port, OperatorAPIOptions opts) {
  auto impl = newImpl(std::move(rt), std::move(opts));
  impl->portText = std::string(text::trimSpace(port));
  return std::unique_ptr<OperatorAPIServer>(new OperatorAPIServer(std::move(impl)));
}

std::string OperatorAPIServer::answer(std::string_view request) {
  MemoryStream conn(request, impl_->boundPort);
  impl_->svr.answer(conn);
  return std::move(conn.out);
}

int OperatorAPIServer::port() const { return impl_->boundPort; }

std::optional<core::Error> OperatorAPIServer::serve() {
  if (impl_->serverCtx.done()) return std::nullopt;
  if (!impl_->svr.listen_after_bind() && !impl_->serverCtx.done()) {
    return core::Error("operator API listener failed");
  }
  return std::nullopt;
}

void OperatorAPIServer::shutdown() {
  std::call_once(impl_->shutdownOnce, [this] {
    impl_->lifetime.second();
    impl_->svr.stop();
  });
}

void startOperatorAPIServer(const core::Context& ctx, std::shared_ptr<OperatorRuntime> rt, const std::string& port,
                            core::TaskGroup& tasks, OperatorAPIOptions opts) {
  auto p = std::string(text::trimSpace(port));
  if (!rt || p.empty() || p == "0") return;
  auto bound = OperatorAPIServer::bind(std::move(rt), p, std::move(opts));
  if (!bound) {
    core::log::warn("operator API stopped", {{"error", bound.error()}});
    return;
  }
  std::shared_ptr<OperatorAPIServer> server = std::move(*bound);
  auto addr = "127.0.0.1:" + p;
  tasks.spawn("operator API shutdown failed", [ctx, server] {
    ctx.waitDone();
    server->shutdown();
  });
  tasks.spawn("operator API failed", [server, addr] {
    core::log::info("operator API listening", {{"addr", addr}});
    if (auto err = server->serve()) core::log::warn("operator API stopped", {{"error", *err}});
  });
}

}  // namespace talmyr::node
