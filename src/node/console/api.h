// The loopback operator API: JSON over HTTP on 127.0.0.1 for the desktop companion and the
// node's own command-line clients. Nineteen routes: status, diagnostics, jobs and logs; the
// llama.cpp sidecar (status, start, stop, restart, benchmark); the public-AI and
// declared-country preferences; claim, payout and the three account-connection calls through
// the hub; the v7 heartbeat preview and the model benchmark run; /healthz.
//
// There is no authentication: the API listens on the loopback interface only and answers
// only requests whose host is a loopback name (127.0.0.1, localhost or [::1], any ASCII letter
// case, with no port or the API's), so a web page cannot reach it through a name that
// resolves to 127.0.0.1; any other host gets 403 with no body before anything else runs. The
// host is the one the server reads (core/httpserver.h): an absolute-form target's authority,
// else the one Host field (two, or none in HTTP/1.1, are refused with 400). A request that a
// page of another site sent (an Origin that is not a local one, or "Sec-Fetch-Site: cross-site"
// without a local Origin, or, with neither header (a browser without fetch metadata), a
// Referer whose origin (scheme and authority) is not a local one) gets 403 with no body, the
// connection closed and nothing run, when it is a POST (on any path: every route it reaches
// changes state or runs work) or a GET (or HEAD) of a route that calls the hub or runs probes
// (connect/status, diagnostics, the heartbeat preview, the sidecar's status, which probes its
// server). The status and the other reads are served to any page; requests without these
// headers (the command-line clients, curl) and a local page's pass. OPTIONS gets 204 on any
// path; a known path with another method 405 and an Allow header; an unknown one 404.
//
// Limits (the server is core/httpserver.h): a request's head at most 1 MiB and its body,
// chunked or not, at most 1 MiB (an over-long body on the benchmark and model benchmark routes
// is "invalid_json", elsewhere 413; nothing past the cap is read); the head within 5 s and the
// whole request within 15 s of its first byte, an answer written within 305 s, an idle
// kept-alive connection closed after 60 s; at most 64 connections at once, well below the
// node's descriptors (one more gets 503). A POST without Content-Length or chunked body has an
// empty body. The port is the API's own (no SO_REUSEPORT): a second node on it fails to bind.
// Each connection runs on a thread of its own (no pool that long benchmarks could fill) and
// each request under a context that the shutdown cancels, plus its route's own limit.
// Shutdown, at any moment (also while the server starts), stops listening, closes every
// connection not running a route at once, cancels those contexts and waits at most 5 s for
// the requests under way.
//
// The status, diagnostics, heartbeat preview and model benchmark bodies come from
// OperatorAPIBodies: the status body is the one of status.h (the status and diagnostics share
// one health report for 2 s, and status requests one scan of the files and the sidecar, see
// runtime.h); the node's composition hands in the diagnostics, heartbeat preview and model
// benchmark builders, which otherwise answer their route's failure. The sidecar routes and the
// llama.cpp benchmark go through the runtime's shared sidecar manager; a benchmark's result is
// kept in the runtime's store, which the status shows.
//
// Thread-safety: the server's methods may be called from any thread; handlers share only the
// operator runtime (which locks itself), the log ring and the components it hands out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/ambient.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/tasks.h"
#include "node/console/runtime.h"

namespace talmyr::node {

inline constexpr std::size_t kOperatorAPIMaxBody = 1 << 20;
inline constexpr std::size_t kOperatorAPIMaxHeaderBytes = 1 << 20;
inline constexpr core::Duration kOperatorAPIHeaderTimeout = std::chrono::seconds(5);
inline constexpr core::Duration kOperatorAPIRequestTimeout = std::chrono::seconds(15);
inline constexpr core::Duration kOperatorAPIWriteTimeout = std::chrono::seconds(305);
inline constexpr core::Duration kOperatorAPIIdleTimeout = std::chrono::seconds(60);
inline constexpr core::Duration kOperatorAPIShutdownGrace = std::chrono::seconds(5);
inline constexpr std::size_t kOperatorAPIMaxConnections = 64;

// True for an origin that may drive the API from a browser: "http://localhost:" or
// "http://127.0.0.1:" followed by anything, or one of the desktop companion's web-view
// origins (none on this platform); trimmed and compared in lower case.
bool allowLocalOrigin(std::string_view origin);

// True when the host names the loopback interface (127.0.0.1, localhost, [::1]; any ASCII
// letter case) with no port or with `port`.
bool allowedOperatorHost(std::string_view host, std::string_view port);

// The body builders the API does not own. Each writes one JSON value; a builder that fails
// returns its error and the route answers its failure (see the top of this file).
struct OperatorAPIBodies {
  // The status body (also the answer of the two preference routes).
  std::function<void(const core::Context&, OperatorRuntime&, std::string_view port, core::json::Writer&)> status;
  std::function<core::Result<void>(const core::Context&, OperatorRuntime&, std::string_view port, core::json::Writer&)>
      diagnostics;
  std::function<core::Result<void>(const core::Context&, OperatorRuntime&, core::json::Writer&)> heartbeatPreview;
  // The model benchmark run: model id, max tokens, time-out in ms. A result that is fit to
  // show is written even with an error; a bare error answers "model_benchmark_request_failed".
  std::function<core::Result<void>(const core::Context&, OperatorRuntime&, std::string_view modelID, int64_t maxTokens,
                                   int64_t timeoutMs, core::json::Writer&)>
      modelBenchmark;
};

// The status body of status.h and, for the others, their route's failure.
OperatorAPIBodies defaultOperatorAPIBodies();

struct OperatorAPIOptions {
  // The environment the benchmark switch (TLM_LLAMA_CPP_BENCH) is read from.
  core::Ambient ambient;
  OperatorAPIBodies bodies = defaultOperatorAPIBodies();
};

class OperatorAPIServer {
 public:
  // Binds 127.0.0.1:port ("0": a free port, for tests); the error when it cannot.
  static core::Result<std::unique_ptr<OperatorAPIServer>> bind(std::shared_ptr<OperatorRuntime> rt,
                                                               std::string_view port, OperatorAPIOptions opts = {});
  // A server that listens nowhere and answers only through answer(), as one bound to `port`
  // would (tests and fuzzing drive the API through it without a socket).
  static std::unique_ptr<OperatorAPIServer> unbound(std::shared_ptr<OperatorRuntime> rt, std::string_view port,
                                                    OperatorAPIOptions opts = {});
  ~OperatorAPIServer();
  OperatorAPIServer(const OperatorAPIServer&) = delete;
  OperatorAPIServer& operator=(const OperatorAPIServer&) = delete;

  // The bound port (0 for an unbound server).
  int port() const;
  // Answers the requests given as the bytes a client sends on one connection (request line,
  // headers, body) with the bytes the server writes back, in process and without a socket:
  // the same parsing, limits, front checks and routes as requests that arrive on the port
  // (time limits aside), on the calling thread. The bytes end the connection.
  std::string answer(std::string_view request);
  // Serves until shutdown; the error when serving ends otherwise.
  std::optional<core::Error> serve();
  // Stops listening, closes idle and still-reading connections and cancels every request's
  // context; serve() returns once the requests under way have ended, at most 5 s later.
  // Idempotent; also before or while serve() starts.
  void shutdown();

  struct Impl;

 private:
  explicit OperatorAPIServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Does nothing without a runtime, or when the trimmed port is empty or "0". Otherwise binds,
// logs "operator API listening" (addr) and serves in `tasks`, and shuts the server down
// within 5 s once ctx ends; a failed bind or serve logs "operator API stopped" (error) and
// the node goes on without the API.
void startOperatorAPIServer(const core::Context& ctx, std::shared_ptr<OperatorRuntime> rt, const std::string& port,
                            core::TaskGroup& tasks, OperatorAPIOptions opts = {});

}  // namespace talmyr::node
