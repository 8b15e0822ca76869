// What the operator API adds to a status request, in two parts.
//
// First, the server: GET /api/v1/operator/status over one kept-alive connection per client
// thread (1 and 8 threads) against the node's server, and against a bare server in the same
// process that answers every GET with the same bytes (with TCP_NODELAY, as the node's server).
// The node's server runs its whole front (Host check, CORS, routing) and builds the status body
// afresh for each request; the sidecar is off, there is no runtime manager, the model cache is
// an empty temporary folder.
//
// Then what the bodies cost on a node as it runs: a runtime manager and the node's own health
// report builder and diagnostics, so that every status and diagnostics request builds a fresh
// health report with its tool, disk and managed-runtime probes. The search path holds only stub
// programs (the container engines, python, git, the GPU tools) that note each start in a log:
// the benchmarks count the child processes one request starts, and time status and diagnostics
// requests against /healthz on the same server.
//
// Each benchmark reports requests per second and the 99th percentile latency of its requests.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "node/app/operator_api.h"
#include "node/app/wiring.h"
#include "node/console/api.h"
#include "node/ociruntime/manager.h"

namespace {

namespace core = talmyr::core;
namespace node = talmyr::node;
using Clock = std::chrono::steady_clock;

constexpr int kRequestsPerThread = 500;
// A request of the second part starts child processes: fewer of them.
constexpr int kRuntimeRequests = 40;

struct Latencies {
  std::mutex mu;
  std::vector<double> us;
  void add(const std::vector<double>& part) {
    std::lock_guard lk(mu);
    us.insert(us.end(), part.begin(), part.end());
  }
  double p99() {
    if (us.empty()) return 0;
    std::sort(us.begin(), us.end());
    return us[std::min(us.size() - 1, static_cast<size_t>(0.99 * static_cast<double>(us.size())))];
  }
};

// `requests` GETs of path from each of `threads` clients, each on its own kept-alive
// connection.
void drive(benchmark::State& state, int port, int threads, const char* path = "/api/v1/operator/status",
           int requests = kRequestsPerThread) {
  Latencies lat;
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
      clients.emplace_back([&] {
        httplib::Client c("127.0.0.1", port);
        c.set_keep_alive(true);
        std::vector<double> mine;
        mine.reserve(requests);
        for (int i = 0; i < requests; ++i) {
          auto start = Clock::now();
          auto r = c.Get(path);
          if (!r || r->status != 200) {
            state.SkipWithError("request failed");
            return;
          }
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        lat.add(mine);
      });
    }
    for (auto& c : clients) c.join();
  }
  state.SetItemsProcessed(state.iterations() * threads * requests);
  state.counters["p99_us"] = lat.p99();
}

// Sets an environment variable for the fixture's life.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
};

struct NodeServer {
  core::fs::TempDir dir = std::move(*core::fs::TempDir::make("talmyr-bench-operator-"));
  ScopedEnv cache{"TLM_MODEL_CACHE_DIR", dir.path() + "/models"};
  std::unique_ptr<node::OperatorAPIServer> server;
  std::thread serving;
  NodeServer() {
    node::OperatorRuntimeArgs args;
    args.agentVersion = "1.2.3";
    args.hubURL = "https://hub.example";
    args.caps.CPUCores = 8;
    args.caps.RAMBytes = 16ull << 30;
    auto rt = node::newOperatorRuntime(args);
    server = std::move(*node::OperatorAPIServer::bind(rt, "0"));
    serving = std::thread([this] { (void)server->serve(); });
  }
  ~NodeServer() {
    server->shutdown();
    serving.join();
  }
  // The bytes the node answers, for the bare server to repeat.
  std::string body() const {
    httplib::Client c("127.0.0.1", server->port());
    return c.Get("/api/v1/operator/status")->body;
  }
};

struct BareServer {
  httplib::Server svr;
  int port = 0;
  std::thread serving;
  explicit BareServer(std::string body) {
    svr.Get("/api/v1/operator/status", [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
    svr.set_tcp_nodelay(true);  // the same transport setting as the node's server
    port = svr.bind_to_any_port("127.0.0.1");
    serving = std::thread([this] { svr.listen_after_bind(); });
  }
  ~BareServer() {
    svr.stop();
    serving.join();
  }
};

void BM_StatusNodeServer(benchmark::State& state) {
  NodeServer s;
  drive(state, s.server->port(), static_cast<int>(state.range(0)));
}
BENCHMARK(BM_StatusNodeServer)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StatusBareServer(benchmark::State& state) {
  std::string body = NodeServer().body();
  BareServer s(body);
  drive(state, s.port, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_StatusBareServer)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- With a runtime manager and the node's probes -------------------------------------------

// The programs a health report may start, each a stub that notes its start and succeeds
// quietly.
constexpr const char* kStubTools[] = {"podman", "docker", "nerdctl", "python3", "python",  "git",
                                      "nvidia-smi", "rocm-smi", "wmic", "ffmpeg", "node", "npx"};

struct RuntimeNode {
  core::fs::TempDir dir = std::move(*core::fs::TempDir::make("talmyr-bench-operator-"));
  std::string starts = dir.path() + "/starts.log";
  std::optional<ScopedEnv> path, home, cache;
  std::unique_ptr<node::OperatorAPIServer> server;
  std::thread serving;

  RuntimeNode() {
    const std::string bin = dir.path() + "/bin";
    (void)core::fs::mkdirAll(bin, 0755);
    for (const char* tool : kStubTools) {
      const std::string file = bin + "/" + tool;
      std::ofstream(file) << "#!/bin/sh\necho " << tool << " >> '" << starts << "'\n";
      ::chmod(file.c_str(), 0755);
    }
    // sh itself stays reachable for the stubs through its absolute path.
    path.emplace("PATH", bin);
    home.emplace("HOME", dir.path());
    cache.emplace("TLM_MODEL_CACHE_DIR", dir.path() + "/models");

    node::OperatorRuntimeArgs args;
    args.agentVersion = "1.2.3";
    args.hubURL = "https://hub.example";
    args.caps.CPUCores = 8;
    args.caps.RAMBytes = 16ull << 30;
    args.buildHealthReport = node::operatorHealthReportBuilder();
    auto rt = node::newOperatorRuntime(args);
    rt->setRuntimeManager(node::newRuntimeManager("1.2.3", {}));
    server = std::move(*node::OperatorAPIServer::bind(rt, "0", node::nodeOperatorAPIOptions()));
    serving = std::thread([this] { (void)server->serve(); });
  }
  ~RuntimeNode() {
    server->shutdown();
    serving.join();
  }
  long startsSoFar() const {
    std::ifstream in(starts);
    long n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
};

void runtimeRoute(benchmark::State& state, const char* path) {
  RuntimeNode n;
  const long before = n.startsSoFar();
  drive(state, n.server->port(), 1, path, kRuntimeRequests);
  state.counters["child_starts_per_request"] =
      static_cast<double>(n.startsSoFar() - before) / static_cast<double>(state.iterations() * kRuntimeRequests);
}

void BM_RuntimeHealthz(benchmark::State& state) { runtimeRoute(state, "/healthz"); }
BENCHMARK(BM_RuntimeHealthz)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RuntimeStatus(benchmark::State& state) { runtimeRoute(state, "/api/v1/operator/status"); }
BENCHMARK(BM_RuntimeStatus)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RuntimeDiagnostics(benchmark::State& state) { runtimeRoute(state, "/api/v1/operator/diagnostics"); }
BENCHMARK(BM_RuntimeDiagnostics)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
