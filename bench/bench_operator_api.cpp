// What the operator API adds to a status request: GET /api/v1/operator/status over one
// kept-alive connection per client thread (1 and 8 threads) against the node's server, and
// against a bare server in the same process that answers every GET with the same bytes (with
// TCP_NODELAY, as the node's server). The
// node's server runs its whole front (Host check, CORS, routing) and builds the status body
// afresh for each request; the sidecar is off, there is no runtime manager. Each benchmark
// reports requests per second and the 99th percentile latency of its requests.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "node/console/api.h"

namespace {

namespace core = talmyr::core;
namespace node = talmyr::node;
using Clock = std::chrono::steady_clock;

constexpr int kRequestsPerThread = 500;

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

// kRequestsPerThread status requests from each of `threads` clients, each on its own
// kept-alive connection.
void drive(benchmark::State& state, int port, int threads) {
  Latencies lat;
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
      clients.emplace_back([&] {
        httplib::Client c("127.0.0.1", port);
        c.set_keep_alive(true);
        std::vector<double> mine;
        mine.reserve(kRequestsPerThread);
        for (int i = 0; i < kRequestsPerThread; ++i) {
          auto start = Clock::now();
          auto r = c.Get("/api/v1/operator/status");
          if (!r || r->status != 200) {
            state.SkipWithError("status request failed");
            return;
          }
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        lat.add(mine);
      });
    }
    for (auto& c : clients) c.join();
  }
  state.SetItemsProcessed(state.iterations() * threads * kRequestsPerThread);
  state.counters["p99_us"] = lat.p99();
}

struct NodeServer {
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

}  // namespace

BENCHMARK_MAIN();
