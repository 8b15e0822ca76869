// What the operator API costs, in three parts.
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
// The server benchmarks report requests per second and the 99th percentile latency of their
// requests.
//
// On the real talmyr-node program (TALMYR_BENCH_NODE, else the one of this build tree):
// - Memory after large requests, the node started with no allocator settings in its
//   environment: 64 kept-alive connections each send one request with a head of about 1 MiB
//   and read its answer; the node's resident set is read before, while the 64 are kept alive,
//   and 10 s after all of them closed.
// - CPU per status request: six kept-alive loops of status requests for 10 s, the node started
//   with this machine's search path (its python3, a version manager's shim included, and its
//   container engine); the CPU time of the node and of the children it started, per answered
//   request, and in cores. The same loops of /healthz as the measure to compare with, and both
//   again with the llama.cpp sidecar on (a stand-in llama-server on its port, its /health
//   probes counted).
// - /healthz answers: 1 and 8 kept-alive loops of GET /healthz for 5 s; answers per second,
//   p99, and the node's CPU time and context switches per answer.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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
#include "platform/memstats.h"
#include "support/fake_llama.h"
#include "support/llama_env.h"
#include "support/raw_http.h"
#include "support/scoped_env.h"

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

using talmyr::testsupport::ScopedEnv;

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

// ---- Memory after large requests, on the node program --------------------------------------

constexpr int kLargeHeadConnections = 64;
// The head's padding: the whole head stays just under the API's 1 MiB head limit.
constexpr std::size_t kLargeHeadPad = 1040000;

std::string nodeProgram() {
  if (const char* p = std::getenv("TALMYR_BENCH_NODE"); p && *p) return p;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "src/node/talmyr-node").string();
}

double residentMiB(int pid) {
  return static_cast<double>(talmyr::platform::ReadResidentMemoryOf(pid).ResidentBytes) / (1 << 20);
}

// A talmyr-node program with its home, key and data in a folder of its own, no hub (an address
// nothing answers) and its API on a free port, started with exactly the variables below plus
// `extra`; stopped with SIGTERM when the object goes.
struct NodeUnderTest {
  core::fs::TempDir dir = std::move(*core::fs::TempDir::make("talmyr-bench-node-"));
  int port = talmyr::testsupport::freeLoopbackPort();
  std::optional<core::process::Process> proc;
  std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  // Starts the program and waits (up to 30 s) until its API answers; the error otherwise.
  std::optional<std::string> start(const std::string& program, const std::string& path,
                                   const std::vector<std::string>& extra = {}) {
    namespace ts = talmyr::testsupport;
    if (::access(program.c_str(), X_OK) != 0) return "no talmyr-node program";
    core::process::Spec spec;
    spec.program = program;
    spec.env = std::vector<std::string>{"PATH=" + path,
                                        "HOME=" + dir.path(),
                                        "XDG_DATA_HOME=" + dir.path() + "/share",
                                        "TLM_HUB_URL=http://127.0.0.1:1",
                                        "TLM_KEY_PATH=" + dir.path() + "/node-key",
                                        "TLM_DATA_DIR=" + dir.path() + "/data",
                                        "TLM_UI_PORT=" + std::to_string(port)};
    spec.env->insert(spec.env->end(), extra.begin(), extra.end());
    spec.out = core::process::Sink::discard();
    spec.err = core::process::Sink::discard();
    spec.timeLimit = std::chrono::minutes(5);
    auto p = core::process::spawn(spec);
    if (!p) return "the node did not start";
    proc.emplace(std::move(*p));
    for (int i = 0; i < 300; ++i) {
      auto c = ts::RawConnection::open(port, std::chrono::seconds(1));
      if (c.valid() && c.send("GET /healthz HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n")) {
        auto a = c.readAnswer(std::chrono::seconds(5));
        if (a && a->status == 200) return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "the node's API did not answer";
  }
  int pid() const { return proc->pid(); }
  ~NodeUnderTest() {
    if (!proc) return;
    (void)proc->signal(SIGTERM);
    (void)proc->wait();
  }
};

void BM_NodeMemoryAfterLargeHeads(benchmark::State& state) {
  namespace ts = talmyr::testsupport;
  NodeUnderTest node;
  (void)core::fs::mkdirAll(node.dir.path() + "/bin", 0755);
  // Exactly these variables: nothing tunes the allocator from outside.
  if (auto err = node.start(nodeProgram(), node.dir.path() + "/bin")) {
    state.SkipWithError(err->c_str());
    return;
  }
  const int port = node.port;
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the start-up's own work settles
  const std::string request =
      "GET /healthz HTTP/1.1\r\n" + node.host + "X-Pad: " + std::string(kLargeHeadPad, 'x') + "\r\n\r\n";
  double before = 0, kept = 0, closed = 0;
  for (auto _ : state) {
    before = residentMiB(node.pid());
    std::vector<ts::RawConnection> conns;
    for (int i = 0; i < kLargeHeadConnections; ++i) {
      conns.push_back(ts::RawConnection::open(port));
      auto a = conns.back().send(request) ? conns.back().readAnswer(std::chrono::seconds(30)) : std::nullopt;
      if (!a || a->status != 200) {
        state.SkipWithError("a large request was not answered 200");
        break;
      }
    }
    kept = residentMiB(node.pid());
    conns.clear();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    closed = residentMiB(node.pid());
  }
  state.counters["rss_before_MiB"] = before;
  state.counters["rss_kept_alive_MiB"] = kept;
  state.counters["rss_10s_after_close_MiB"] = closed;
  state.counters["growth_after_close_MiB"] = closed - before;
}
BENCHMARK(BM_NodeMemoryAfterLargeHeads)->UseRealTime()->Unit(benchmark::kSecond)->Iterations(1);

// ---- CPU per status request, on the node program --------------------------------------------

constexpr int kStatusLoops = 6;
constexpr auto kStatusLoopTime = std::chrono::seconds(10);

// CPU seconds of a process (user and system) and, apart, of the children it has waited for,
// with theirs, from /proc/<pid>/stat.
struct CPUSeconds {
  double own = 0;
  double children = 0;
};
std::optional<CPUSeconds> cpuSecondsOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  for (const auto& f : core::text::splitN(core::text::trimSpace(stat.substr(close + 1)), " ", -1)) {
    fields.emplace_back(f);
  }
  // After the name: state is field 3; utime, stime, cutime and cstime are fields 14 to 17.
  if (fields.size() < 15) return std::nullopt;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return CPUSeconds{static_cast<double>(std::stoll(fields[11]) + std::stoll(fields[12])) / tick,
                    static_cast<double>(std::stoll(fields[13]) + std::stoll(fields[14])) / tick};
}

// Six kept-alive loops of GETs of `target` for 10 s, as a page in the operator's browser may
// send them, against the node program (TALMYR_BENCH_NODE, else this build tree's) with this
// machine's search path: its real python3 (a version manager's shim included) and container
// engine. The CPU the node and the children it started spent over the loops (and one second
// after, so that a build under way ends), per answered request.
//
// With `sidecar`, the node's llama.cpp sidecar is enabled and available (a server path and a
// GGUF stub) and a stand-in llama-server of this process holds its port, so that every status
// of the sidecar probes the stand-in's /health; the probes are counted, also per 2 s window of
// the loops.
void nodeLoopsCPU(benchmark::State& state, const std::string& target, bool sidecar) {
  namespace ts = talmyr::testsupport;
  std::optional<ts::FakeLlamaServer> standIn;
  std::vector<std::string> extra;
  NodeUnderTest node;
  if (sidecar) {
    standIn.emplace();
    auto model = ts::writeFakeGguf(node.dir.path() + "/tiny.gguf");
    const std::string server = node.dir.path() + "/llama-server";
    if (!standIn->start() || !model || core::fs::writeFile(server, "never run\n", {.mode = 0755})) {
      state.SkipWithError("the sidecar's stand-in could not be set up");
      return;
    }
    extra = {"TLM_LLAMA_CPP_ENABLED=1", "TLM_LLAMA_CPP_SERVER_PATH=" + server, "TLM_LLAMA_CPP_MODEL_PATH=" + *model,
             "TLM_LLAMA_CPP_PORT=" + std::to_string(standIn->port())};
  }
  const char* path = std::getenv("PATH");
  if (auto err = node.start(nodeProgram(), path ? path : "/usr/bin:/bin", extra)) {
    state.SkipWithError(err->c_str());
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));  // the start-up and the first reports settle
  auto probes = [&] { return standIn ? standIn->requests("/health").size() : std::size_t{0}; };
  double own = 0, children = 0;
  long answered = 0;
  std::size_t probed = 0;
  for (auto _ : state) {
    const auto before = cpuSecondsOf(node.pid());
    const std::size_t probesBefore = probes();
    std::atomic<long> done{0};
    const auto until = Clock::now() + kStatusLoopTime;
    std::vector<std::thread> loops;
    for (int t = 0; t < kStatusLoops; ++t) {
      loops.emplace_back([&] {
        httplib::Client c("127.0.0.1", node.port);
        c.set_keep_alive(true);
        c.set_read_timeout(60, 0);
        while (Clock::now() < until) {
          auto r = c.Get(target);
          if (r && r->status == 200) ++done;
        }
      });
    }
    for (auto& l : loops) l.join();
    probed = probes() - probesBefore;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto after = cpuSecondsOf(node.pid());
    if (!before || !after) {
      state.SkipWithError("the node's CPU times could not be read");
      return;
    }
    own = after->own - before->own;
    children = after->children - before->children;
    answered = done.load();
  }
  const double cpu = own + children;
  const double n = static_cast<double>(std::max<long>(answered, 1));
  state.counters["answered"] = static_cast<double>(answered);
  state.counters["cpu_ms_per_request"] = cpu * 1000 / n;
  state.counters["node_cpu_ms_per_request"] = own * 1000 / n;
  state.counters["children_cpu_ms_per_request"] = children * 1000 / n;
  state.counters["cpu_cores"] = cpu / std::chrono::duration<double>(kStatusLoopTime).count();
  if (sidecar) {
    state.counters["sidecar_probes"] = static_cast<double>(probed);
    state.counters["sidecar_probes_per_window"] =
        static_cast<double>(probed) / (std::chrono::duration<double>(kStatusLoopTime) / std::chrono::seconds(2));
  }
}

constexpr const char* kStatusTarget = "/api/v1/operator/status";

void BM_NodeStatusCPU(benchmark::State& state) { nodeLoopsCPU(state, kStatusTarget, false); }
BENCHMARK(BM_NodeStatusCPU)->UseRealTime()->Unit(benchmark::kSecond)->Iterations(1);

// ---- CPU per status answer against CPU per /healthz answer, sidecar off and on ----------------

// The twins of the status loops: /healthz under the same loads, and both with the sidecar on.
void BM_NodeHealthzCPU(benchmark::State& state) { nodeLoopsCPU(state, "/healthz", false); }
BENCHMARK(BM_NodeHealthzCPU)->UseRealTime()->Unit(benchmark::kSecond)->Iterations(1);

void BM_NodeStatusCPUSidecarOn(benchmark::State& state) { nodeLoopsCPU(state, kStatusTarget, true); }
BENCHMARK(BM_NodeStatusCPUSidecarOn)->UseRealTime()->Unit(benchmark::kSecond)->Iterations(1);

void BM_NodeHealthzCPUSidecarOn(benchmark::State& state) { nodeLoopsCPU(state, "/healthz", true); }
BENCHMARK(BM_NodeHealthzCPUSidecarOn)->UseRealTime()->Unit(benchmark::kSecond)->Iterations(1);
// ---- /healthz on the node program -----------------------------------------------------------

constexpr auto kNodeHealthzTime = std::chrono::seconds(5);

// Context switches (voluntary and not) of every thread a process has now, from /proc.
std::optional<long> contextSwitchesOf(int pid) {
  std::error_code ec;
  long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  if (ec) return std::nullopt;
  return total;
}

// Kept-alive loops of GET /healthz, one connection per client (1 and 8), for 5 s against the
// node program (TALMYR_BENCH_NODE, else this build tree's), started with an empty search path:
// answers per second, the 99th percentile latency, and the node's CPU time and context switches
// per answer (counted while every connection is still open, so that its thread's count is in).
void BM_NodeHealthz(benchmark::State& state) {
  NodeUnderTest node;
  (void)core::fs::mkdirAll(node.dir.path() + "/bin", 0755);
  if (auto err = node.start(nodeProgram(), node.dir.path() + "/bin")) {
    state.SkipWithError(err->c_str());
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the start-up's own work settles
  const int clients = static_cast<int>(state.range(0));
  Latencies lat;
  long answered = 0;
  double seconds = 0, cpu = 0;
  long switches = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<httplib::Client>> conns;
    for (int t = 0; t < clients; ++t) {
      conns.push_back(std::make_unique<httplib::Client>("127.0.0.1", node.port));
      conns.back()->set_keep_alive(true);
      conns.back()->set_read_timeout(60, 0);
      if (auto r = conns.back()->Get("/healthz"); !r || r->status != 200) {
        state.SkipWithError("the node did not answer /healthz");
        return;
      }
    }
    std::atomic<long> done{0};
    std::atomic<bool> failed{false};
    const auto cpuBefore = cpuSecondsOf(node.pid());
    const auto switchesBefore = contextSwitchesOf(node.pid());
    const auto start = Clock::now();
    const auto until = start + kNodeHealthzTime;
    std::vector<std::thread> loops;
    for (int t = 0; t < clients; ++t) {
      loops.emplace_back([&, t] {
        std::vector<double> mine;
        while (Clock::now() < until) {
          const auto sent = Clock::now();
          auto r = conns[t]->Get("/healthz");
          if (!r || r->status != 200) {
            failed = true;
            return;
          }
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        }
        done += static_cast<long>(mine.size());
        lat.add(mine);
      });
    }
    for (auto& l : loops) l.join();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto cpuAfter = cpuSecondsOf(node.pid());
    const auto switchesAfter = contextSwitchesOf(node.pid());
    if (failed) {
      state.SkipWithError("a /healthz request failed");
      return;
    }
    if (!cpuBefore || !cpuAfter || !switchesBefore || !switchesAfter) {
      state.SkipWithError("the node's CPU times could not be read");
      return;
    }
    answered = done.load();
    cpu = cpuAfter->own - cpuBefore->own;
    switches = *switchesAfter - *switchesBefore;
  }
  const double n = static_cast<double>(std::max<long>(answered, 1));
  state.counters["answered"] = static_cast<double>(answered);
  state.counters["answers_per_second"] = static_cast<double>(answered) / seconds;
  state.counters["p99_us"] = lat.p99();
  state.counters["node_cpu_us_per_answer"] = cpu * 1e6 / n;
  state.counters["node_ctx_switches_per_answer"] = static_cast<double>(switches) / n;
}
BENCHMARK(BM_NodeHealthz)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
