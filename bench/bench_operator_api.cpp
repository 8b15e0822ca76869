// What the operator API costs, in two parts.
//
// The server: GET /healthz over one kept-alive connection per client (1 and 8 clients) against
// the node's server, and against a bare cpp-httplib server in the same process that answers
// with the same bytes (body and headers). The bare server is set as the node's server is: no
// delayed sends (TCP_NODELAY) and no limit on the requests of a kept-alive connection (the
// library's default closes one after 5). The node's server runs its whole front (Host check,
// CORS, routing).
//
// The status on a node as it runs: a runtime manager and the node's own health report
// builder, so that every status request builds a fresh health report with its tool, disk and
// managed-runtime probes. The search path holds only wrappers that note each start in a log:
// a wrapper runs the real program when this machine has it (podman; python3 as the
// interpreter itself, not a version manager's shim), and otherwise stands in for it at the
// cost the real one has (a pause of kStandInCost, then the answer the probe wants). The
// benchmarks report the status requests' rate and 99th percentile latency for 1 and 8
// clients and the child processes each request starts, by program.
//
// Each benchmark reports requests per second and the 99th percentile latency of its requests.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "core/process.h"
#include "core/text.h"
#include "node/app/operator_api.h"
#include "node/app/wiring.h"
#include "node/console/api.h"
#include "node/ociruntime/manager.h"

namespace {

namespace core = talmyr::core;
namespace node = talmyr::node;
using Clock = std::chrono::steady_clock;

constexpr int kHealthzRequests = 2000;
// A status request starts child processes: fewer of them, shared among the clients.
constexpr int kStatusRequests = 16;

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

// `requests` GETs of path from each of `clients` clients, each on its own kept-alive
// connection.
void drive(benchmark::State& state, int port, const char* path, int requests) {
  const int clients = static_cast<int>(state.range(0));
  Latencies lat;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
      threads.emplace_back([&] {
        httplib::Client c("127.0.0.1", port);
        c.set_keep_alive(true);
        c.set_read_timeout(60, 0);
        std::vector<double> mine;
        mine.reserve(static_cast<size_t>(requests));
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
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * clients * requests);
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

node::OperatorRuntimeArgs runtimeArgs() {
  node::OperatorRuntimeArgs args;
  args.agentVersion = "1.2.3";
  args.hubURL = "https://hub.example";
  args.caps.CPUCores = 8;
  args.caps.RAMBytes = 16ull << 30;
  return args;
}

// An operator API server serving on a thread of its own.
struct Serving {
  std::unique_ptr<node::OperatorAPIServer> server;
  std::thread thread;
  explicit Serving(std::unique_ptr<node::OperatorAPIServer> s) : server(std::move(s)) {
    thread = std::thread([this] { (void)server->serve(); });
  }
  ~Serving() {
    server->shutdown();
    thread.join();
  }
  int port() const { return server->port(); }
};

// ---- /healthz: the node's server against a bare one --------------------------------------

struct HealthzAnswer {
  std::string body;
  httplib::Headers headers;
};

HealthzAnswer nodeHealthz(int port) {
  httplib::Client c("127.0.0.1", port);
  auto r = c.Get("/healthz");
  HealthzAnswer a;
  if (!r) return a;
  a.body = r->body;
  for (const auto& [k, v] : r->headers) {
    if (k != "Content-Length" && k != "Content-Type" && k != "Connection" && k != "Keep-Alive") a.headers.emplace(k, v);
  }
  return a;
}

struct BareServer {
  httplib::Server svr;
  int port = 0;
  std::thread serving;
  explicit BareServer(HealthzAnswer answer) {
    svr.Get("/healthz", [answer](const httplib::Request&, httplib::Response& res) {
      res.headers = answer.headers;
      res.set_content(answer.body, "application/json");
    });
    // The same transport settings as the node's server.
    svr.set_tcp_nodelay(true);
    svr.set_keep_alive_max_count(1 << 30);
    port = svr.bind_to_any_port("127.0.0.1");
    serving = std::thread([this] { svr.listen_after_bind(); });
  }
  ~BareServer() {
    svr.stop();
    serving.join();
  }
};

void BM_HealthzNodeServer(benchmark::State& state) {
  Serving s(std::move(*node::OperatorAPIServer::bind(node::newOperatorRuntime(runtimeArgs()), "0")));
  drive(state, s.port(), "/healthz", kHealthzRequests);
}
BENCHMARK(BM_HealthzNodeServer)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_HealthzBareServer(benchmark::State& state) {
  HealthzAnswer answer;
  {
    Serving s(std::move(*node::OperatorAPIServer::bind(node::newOperatorRuntime(runtimeArgs()), "0")));
    answer = nodeHealthz(s.port());
  }
  BareServer bare(answer);
  drive(state, bare.port, "/healthz", kHealthzRequests);
}
BENCHMARK(BM_HealthzBareServer)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- The status on a node with its runtime manager ----------------------------------------

// What a stand-in costs in place of a program this machine lacks: about what the real one
// takes for the probe's command (a podman version, a python import that fails).
constexpr const char* kStandInCost = "0.1";

// The programs a status request may start (the others of the health report are only looked up
// on the search path), and what a stand-in answers.
struct Tool {
  const char* name;
  const char* standInOutput;
};
constexpr Tool kTools[] = {{"podman", "4.9.3"}, {"python3", ""}};

// The real program of a tool on the search path, when there is one. python3 is taken as the
// interpreter it runs, so that a version manager's shim does not count.
std::optional<std::string> realProgram(const std::string& name) {
  auto found = core::process::lookPath(name);
  if (!found) return std::nullopt;
  if (name != "python3") return *found;
  core::process::Spec spec;
  spec.program = *found;
  spec.args = {"-c", "import sys; print(sys.executable)"};
  spec.out = core::process::Sink::capture(4096);
  spec.timeLimit = std::chrono::seconds(30);
  auto r = core::process::run(core::Context::background(), spec);
  if (core::process::errorOf(r)) return std::nullopt;
  auto exe = std::string(core::text::trimSpace(r->output));
  if (exe.empty()) return std::nullopt;
  return exe;
}

struct RuntimeNode {
  core::fs::TempDir dir = std::move(*core::fs::TempDir::make("talmyr-bench-operator-"));
  std::string starts = dir.path() + "/starts.log";
  std::map<std::string, bool> real;  // tool -> the real program runs
  std::optional<ScopedEnv> path, home, cache;
  std::optional<Serving> serving;

  RuntimeNode() {
    const std::string bin = dir.path() + "/bin";
    (void)core::fs::mkdirAll(bin, 0755);
    for (const Tool& tool : kTools) {
      const std::string file = bin + "/" + tool.name;
      std::ofstream script(file);
      script << "#!/bin/sh\necho " << tool.name << " >> '" << starts << "'\n";
      if (auto program = realProgram(tool.name)) {
        script << "exec '" << *program << "' \"$@\"\n";
        real[tool.name] = true;
      } else {
        script << "/bin/sleep " << kStandInCost << "\n";
        if (*tool.standInOutput) script << "echo " << tool.standInOutput << "\n";
        // A python stand-in finds no module, as a bare interpreter would not.
        if (std::string(tool.name) == "python3") script << "exit 1\n";
        real[tool.name] = false;
      }
      script.close();
      ::chmod(file.c_str(), 0755);
    }
    // sh itself stays reachable for the wrappers through its absolute path.
    path.emplace("PATH", bin);
    home.emplace("HOME", dir.path());
    cache.emplace("TLM_MODEL_CACHE_DIR", dir.path() + "/models");

    node::OperatorRuntimeArgs args = runtimeArgs();
    args.buildHealthReport = node::operatorHealthReportBuilder();
    auto rt = node::newOperatorRuntime(args);
    rt->setRuntimeManager(node::newRuntimeManager("1.2.3", {}));
    serving.emplace(std::move(*node::OperatorAPIServer::bind(rt, "0", node::nodeOperatorAPIOptions())));
  }
  ~RuntimeNode() {
    serving.reset();
    path.reset();
  }
  std::map<std::string, long> startsSoFar() const {
    std::ifstream in(starts);
    std::map<std::string, long> n;
    for (std::string line; std::getline(in, line);) ++n[line];
    return n;
  }
};

void BM_StatusWithRuntime(benchmark::State& state) {
  RuntimeNode n;
  const auto before = n.startsSoFar();
  const int perClient = kStatusRequests / static_cast<int>(state.range(0));
  drive(state, n.serving->port(), "/api/v1/operator/status", perClient);
  const double requests = static_cast<double>(state.iterations() * state.range(0) * perClient);
  const auto after = n.startsSoFar();
  double all = 0;
  for (const Tool& tool : kTools) {
    auto count = [&](const std::map<std::string, long>& m) {
      auto it = m.find(tool.name);
      return it == m.end() ? 0L : it->second;
    };
    const double per = static_cast<double>(count(after) - count(before)) / requests;
    state.counters[std::string(tool.name) + "_starts_per_request"] = per;
    state.counters[std::string(tool.name) + "_real"] = n.real[tool.name] ? 1 : 0;
    all += per;
  }
  state.counters["child_starts_per_request"] = all;
}
BENCHMARK(BM_StatusWithRuntime)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
