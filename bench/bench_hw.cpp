// The cost of hardware detection and of one utilisation sample on this machine, in wall time
// and in child processes started. The heartbeat takes a sample every 30 s.
//
// Baseline: starting one trivial child ("true") through the process toolkit. Each benchmark
// reports its child count per call ("children") and its wall time in units of that baseline
// ("x_spawn"); the sample also reports its share of the 30 s heartbeat period.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "core/process.h"
#include "hw/hw.h"

namespace {

using namespace talmyr;
using SteadyClock = std::chrono::steady_clock;

class CountingRunner final : public core::process::Runner {
 public:
  core::Result<core::process::Outcome> run(const core::Context& ctx, const core::process::Spec& spec) override {
    children.fetch_add(1, std::memory_order_relaxed);
    return core::process::defaultRunner().run(ctx, spec);
  }
  std::atomic<int64_t> children{0};
};

class NoWait final : public core::Sleeper {
 public:
  std::optional<core::Error> sleep(const core::Context&, core::Duration) const override { return std::nullopt; }
};

core::process::Spec trueSpec() {
  core::process::Spec s;
  s.program = core::process::lookPath("true").value_or("/bin/true");
  return s;
}

// Mean wall time of starting and reaping one trivial child, measured once.
double spawnSeconds() {
  static const double secs = [] {
    auto spec = trueSpec();
    constexpr int kRuns = 50;
    auto start = SteadyClock::now();
    for (int i = 0; i < kRuns; ++i) (void)core::process::run(core::Context::background(), spec);
    return std::chrono::duration<double>(SteadyClock::now() - start).count() / kRuns;
  }();
  return secs;
}

template <class Fn>
void measure(benchmark::State& state, CountingRunner& runner, Fn&& fn) {
  double total = 0;
  for (auto _ : state) {
    auto start = SteadyClock::now();
    fn();
    total += std::chrono::duration<double>(SteadyClock::now() - start).count();
  }
  double perCall = total / static_cast<double>(state.iterations());
  state.counters["children"] = static_cast<double>(runner.children.load()) / static_cast<double>(state.iterations());
  state.counters["x_spawn"] = perCall / spawnSeconds();
  state.counters["ms"] = perCall * 1e3;
}

void BM_SpawnTrue(benchmark::State& state) {
  auto spec = trueSpec();
  for (auto _ : state) benchmark::DoNotOptimize(core::process::run(core::Context::background(), spec));
  state.counters["children"] = 1;
}

void BM_DetectCaps(benchmark::State& state) {
  CountingRunner runner;
  hw::Prober p(hw::Options{.ambient = core::Ambient().withRunner(runner)});
  measure(state, runner, [&] { benchmark::DoNotOptimize(p.DetectCaps()); });
}

void BM_SampleMetrics(benchmark::State& state) {
  CountingRunner runner;
  hw::Prober p(hw::Options{.ambient = core::Ambient().withRunner(runner)});
  measure(state, runner, [&] { benchmark::DoNotOptimize(p.SampleMetrics()); });
  state.counters["share_of_30s"] = state.counters["ms"] / 30000.0;
}

// The same sample without the 120 ms pause between the two processor readings: what the
// tool runs themselves cost.
void BM_SampleMetricsToolsOnly(benchmark::State& state) {
  CountingRunner runner;
  NoWait noWait;
  hw::Prober p(hw::Options{.ambient = core::Ambient().withRunner(runner).withSleeper(noWait)});
  measure(state, runner, [&] { benchmark::DoNotOptimize(p.SampleMetrics()); });
}

void BM_GetFreeVRAM(benchmark::State& state) {
  CountingRunner runner;
  hw::Prober p(hw::Options{.ambient = core::Ambient().withRunner(runner)});
  measure(state, runner, [&] { benchmark::DoNotOptimize(p.GetFreeVRAM()); });
}

}  // namespace

BENCHMARK(BM_SpawnTrue)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DetectCaps)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SampleMetrics)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_SampleMetricsToolsOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetFreeVRAM)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
