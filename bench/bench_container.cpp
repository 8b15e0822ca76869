// The node's own overhead per container job, with real podman and a local busybox image.
//
// BM_NodeContainerJob     one job through the node: signed work poll from the loopback fake
//                         hub, dispatch, image pull attempt, container run, artifact upload
//                         with its manifest, runtime probes for the receipt keys and the
//                         signed receipt.
// BM_PodmanRunAlone       the baseline: the same `podman run` (same arguments, same image and
//                         job file) started directly, output discarded.
// BM_PodmanPullAttempt    what the node's pull step costs on its own (the local image is not
//                         in any registry, so the pull fails at once and the cached image runs).
// BM_JobOverheadPaired    the node's own time per job: each round runs, in a rotating order,
//                         one job through the node and, started directly, the engine commands
//                         a job needs (the pull attempt, the run, the daemon version query the
//                         receipt's runtime keys rest on); the round's overhead is the node's
//                         time minus those three. Counters: medians over the rounds (ms), and
//                         the 90th percentile of the overhead. Pairing within a round keeps a
//                         machine whose load drifts from skewing the difference.
// BM_NodeJobGiBOutput     a job whose container writes 1 GiB to its output: counters give the
//                         node's CPU time (user + system, whole process) and the rise of its
//                         peak resident memory during the job.
// BM_PodmanGiBOutputAlone the same container run directly, its output read by a plain loop
//                         (1 MiB reads, nothing kept): wall time and that reader's CPU time.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "core/log.h"
#include "core/process.h"
#include "core/stats.h"
#include "hub/client.h"
#include "node/engines/registry.h"
#include "node/jobs/dispatch.h"
#include "node/jobs/version.h"
#include "node/ociruntime/manager.h"
#include "runner/container.h"
#include "runner/container_internal.h"
#include "support/container_fixtures.h"
#include "support/fake_hub.h"

namespace {

using namespace talmyr;
namespace process = core::process;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
const std::string kSpec = R"({"task":"bench","note":"container overhead"})";

// Discards log lines: the benchmark measures the node, not the terminal.
class QuietHandler final : public core::log::Handler {
 public:
  bool enabled(core::log::Level) const override { return false; }
  void handle(core::log::Level, std::string_view, const std::vector<core::log::Attr>&) override {}
};

struct Setup {
  std::optional<testsupport::PodmanImage> image;
  std::string error;
  testsupport::ScratchDir dir;
  testsupport::FakeHub hub;
  testsupport::TestServer payloads;
  std::unique_ptr<hub::Client> client;
  std::map<std::string, std::string, std::less<>> env;
  std::shared_ptr<node::RuntimeManager> runtime;
  node::DispatchDeps deps;
  std::atomic<int> jobs{0};

  Setup() {
    core::log::setDefault(std::make_shared<QuietHandler>());
    auto img = testsupport::podmanTestImage();
    if (!img) {
      error = img.error().text();
      return;
    }
    image = *img;
    payloads.on("GET", "/gib.sh", [](const testsupport::RecordedRequest&) {
      return testsupport::Reply::text(200, "head -c " + std::to_string(kGiB) + " /dev/zero\n");
    });
    if (!payloads.start() || !hub.start()) std::abort();
    hub.setLongPollWait(std::chrono::milliseconds(0));
    auto keys = core::crypto::generateKeyPair().value();
    client = std::make_unique<hub::Client>(hub::New(hub.baseUrl(), keys.publicKey, keys.privateKey));
    env = {{"TLM_WORK_DIR", dir.file("work")}, {"PATH", std::getenv("PATH")}, {"TLM_ALLOW_LOOPBACK_DOWNLOADS", "1"}};
    auto contract = node::resolveRuntimeContractMetadata(node::agentVersion);
    runtime = node::newRuntimeManager(node::agentVersion, contract.value_or(node::RuntimeContractMetadata{}));
    deps = node::defaultDispatchDeps();
    deps.engineForKind = node::executionEngineForKind;
    deps.seams.ambient = core::Ambient().withEnv(core::mapGetenv(env));
  }

  // One assignment through the work poll and the dispatcher; false when no receipt arrived.
  bool runJob(const std::string& spec) {
    std::string id = "bench-" + std::to_string(++jobs);
    hub.queueWork({{"job_id", id}, {"image", image->ref}, {"spec_json", spec}, {"units", 1}});
    auto ctx = core::Context::background();
    auto work = client->FetchWork(ctx);
    if (!work || !*work) return false;
    node::processWork(ctx, client.get(), **work, "none", nullptr, runtime, false, deps);
    auto receipts = hub.requests("/api/v1/node/receipt");
    return !receipts.empty() && receipts.back().json["job_id"] == id;
  }

  // The node's run command for the job, started directly.
  process::Spec directRun(const std::string& spec, process::Sink out) {
    auto work = dir.file("direct");
    std::filesystem::create_directories(work);
    std::ofstream(work + "/job.json") << spec;
    runner::runArgsInput in;
    in.containerName = "tlm_bench_direct_" + std::to_string(++jobs);
    in.workDir = work;
    in.memory = "8g";
    in.cpus = "4";
    in.image = image->ref;
    process::Spec s;
    s.program = image->podman;
    s.args = runner::buildRunArgs(in);
    s.combinedOutput = true;
    s.out = std::move(out);
    return s;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

std::uint64_t readStatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size()));
  }
  return 0;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_NodeContainerJob(benchmark::State& state) {
  auto& s = setup();
  if (!s.image) return state.SkipWithError(s.error.c_str());
  if (!s.runJob(kSpec)) return state.SkipWithError("warm-up job sent no receipt");
  for (auto _ : state) {
    if (!s.runJob(kSpec)) return state.SkipWithError("job sent no receipt");
  }
}

void BM_PodmanRunAlone(benchmark::State& state) {
  auto& s = setup();
  if (!s.image) return state.SkipWithError(s.error.c_str());
  for (auto _ : state) {
    auto r = process::run(core::Context::background(), s.directRun(kSpec, process::Sink::discard()));
    if (!r || !r->ok()) return state.SkipWithError("podman run failed");
  }
}

void BM_PodmanPullAttempt(benchmark::State& state) {
  auto& s = setup();
  if (!s.image) return state.SkipWithError(s.error.c_str());
  for (auto _ : state) {
    process::Spec p{.program = s.image->podman, .args = {"pull", s.image->ref}};
    p.combinedOutput = true;
    p.out = process::Sink::discard();
    (void)process::run(core::Context::background(), p);
  }
}

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_JobOverheadPaired(benchmark::State& state) {
  auto& s = setup();
  if (!s.image) return state.SkipWithError(s.error.c_str());
  if (!s.runJob(kSpec)) return state.SkipWithError("warm-up job sent no receipt");
  auto engine = [&](std::vector<std::string> args) {
    process::Spec p{.program = s.image->podman, .args = std::move(args)};
    p.combinedOutput = true;
    p.out = process::Sink::discard();
    return process::run(core::Context::background(), p);
  };
  std::vector<double> node, run, pull, version, overhead;
  std::size_t round = 0;
  for (auto _ : state) {
    double t[4] = {};
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t step = (round + k) % 4;
      const auto t0 = std::chrono::steady_clock::now();
      switch (step) {
        case 0:
          if (!s.runJob(kSpec)) return state.SkipWithError("job sent no receipt");
          break;
        case 1: {
          auto r = process::run(core::Context::background(), s.directRun(kSpec, process::Sink::discard()));
          if (!r || !r->ok()) return state.SkipWithError("podman run failed");
          break;
        }
        case 2:
          (void)engine({"pull", s.image->ref});
          break;
        case 3:
          if (auto r = engine({"version", "--format", "{{.Server.Version}}"}); !r || !r->ok()) {
            return state.SkipWithError("podman version failed");
          }
          break;
      }
      t[step] = msSince(t0);
    }
    ++round;
    node.push_back(t[0]);
    run.push_back(t[1]);
    pull.push_back(t[2]);
    version.push_back(t[3]);
    overhead.push_back(t[0] - t[1] - t[2] - t[3]);
  }
  auto median = [](const std::vector<double>& v) { return core::percentileFloat64(v, 50); };
  state.counters["node_ms"] = median(node);
  state.counters["run_ms"] = median(run);
  state.counters["pull_ms"] = median(pull);
  state.counters["version_ms"] = median(version);
  state.counters["overhead_ms"] = median(overhead);
  state.counters["overhead_p90_ms"] = core::percentileFloat64(overhead, 90);
}

void BM_NodeJobGiBOutput(benchmark::State& state) {
  auto& s = setup();
  if (!s.image) return state.SkipWithError(s.error.c_str());
  const std::string spec = R"({"payload_url":")" + s.payloads.baseUrl() + R"(/gib.sh"})";
  double cpu = 0, peakRise = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak resident set
    const auto before = readStatusKiB("VmRSS:");
    const double c0 = cpuSeconds();
    if (!s.runJob(spec)) return state.SkipWithError("job sent no receipt");
    cpu += cpuSeconds() - c0;
    peakRise = std::max(peakRise, double(readStatusKiB("VmHWM:")) - double(before));
  }
  state.counters["node_cpu_s"] = cpu / double(state.iterations());
  state.counters["peak_rss_rise_MiB"] = peakRise / 1024.0;
}

void BM_PodmanGiBOutputAlone(benchmark::State& state) {
  // The least any reader of the output pays: the same run, its output read in 1 MiB pieces
  // and thrown away.
  auto& s = setup();
  if (!s.image) return state.SkipWithError(s.error.c_str());
  auto work = s.dir.file("direct");
  std::filesystem::create_directories(work);
  std::ofstream(work + "/payload.bin") << "head -c " << kGiB << " /dev/zero\n";
  double cpu = 0;
  std::vector<char> buf(std::size_t{1} << 20);
  for (auto _ : state) {
    auto spec = s.directRun("{}", process::Sink::discard());
    std::string cmd = spec.program;
    for (const auto& a : spec.args) cmd += " '" + a + "'";
    const double c0 = cpuSeconds();
    FILE* f = ::popen(cmd.c_str(), "r");
    if (f == nullptr) return state.SkipWithError("popen failed");
    std::uint64_t total = 0;
    for (ssize_t n; (n = ::read(fileno(f), buf.data(), buf.size())) > 0;) total += std::uint64_t(n);
    ::pclose(f);
    cpu += cpuSeconds() - c0;
    if (total != kGiB) return state.SkipWithError("short output");
  }
  state.counters["reader_cpu_s"] = cpu / double(state.iterations());
  std::filesystem::remove(work + "/payload.bin");
}

}  // namespace

BENCHMARK(BM_PodmanRunAlone)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PodmanPullAttempt)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodeContainerJob)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JobOverheadPaired)->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PodmanGiBOutputAlone)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodeJobGiBOutput)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
