// The memory benchmark's streaming kernel at the spec's two largest shapes (1,000,000 x 16 and
// 3,906 x 4,096), against two baselines with glibc's exp: the same two passes written as a plain
// double loop without checks, and the straightforward way that stores the shard in a vector
// first; plus the explicit form on a stored request. Each run
// reports its heap growth and its peak resident-set growth (the peak is reset before each
// benchmark through /proc/self/clear_refs); scripts/bench.sh prints the
// ratios (bench_memorybench.sh).
#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <vector>

#include "memory_probe.h"
#include "v7/memorybench/attention.h"
#include "v7/memorybench/generator.h"

using namespace talmyr;
using namespace talmyr::memorybench;

namespace {

using benchsupport::MemoryProbe;

void BM_Streaming(benchmark::State& state) {
  const int64_t tokens = state.range(0), dim = state.range(1);
  MemoryProbe probe;
  for (auto _ : state) {
    auto s = computePartialAttentionSummaryFromSeedWithMetadata(42, "shard", tokens, dim, "req", "job", 1);
    if (!s) state.SkipWithError(s.error().text().c_str());
    probe.sampleHeap();
    benchmark::DoNotOptimize(s);
  }
  probe.report(state);
  state.SetItemsProcessed(state.iterations() * tokens * (dim + 1));
}

// The straightforward way: draw the shard into memory, then loop with glibc's exp.
void BM_BaselineStoredGlibc(benchmark::State& state) {
  const int64_t tokens = state.range(0), dim = state.range(1);
  MemoryProbe probe;
  for (auto _ : state) {
    std::vector<double> logits(static_cast<size_t>(tokens));
    std::vector<double> values(static_cast<size_t>(tokens * dim));
    LaggedFibonacciSource src;
    src.Seed(42);
    for (int64_t t = 0; t < tokens; ++t) {
      logits[t] = nextSyntheticAttentionLogit(src);
      for (int64_t k = 0; k < dim; ++k) values[t * dim + k] = nextSyntheticAttentionValue(src);
    }
    probe.sampleHeap();
    double mx = -std::numeric_limits<double>::infinity();
    for (double l : logits) mx = l > mx ? l : mx;
    std::vector<double> weighted(static_cast<size_t>(dim), 0.0);
    double sum = 0;
    for (int64_t t = 0; t < tokens; ++t) {
      const double e = std::exp(logits[t] - mx);
      for (int64_t k = 0; k < dim; ++k) weighted[k] += values[t * dim + k] * e;
      sum += e;
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(weighted.data());
  }
  probe.report(state);
  state.SetItemsProcessed(state.iterations() * tokens * (dim + 1));
}

// The same two passes over the generator as the streaming kernel, written as a plain double
// loop with glibc's exp and no checks: what correct rounding and the checks cost.
void BM_BaselineStreamingGlibc(benchmark::State& state) {
  const int64_t tokens = state.range(0), dim = state.range(1);
  MemoryProbe probe;
  for (auto _ : state) {
    LaggedFibonacciSource src;
    src.Seed(42);
    double mx = -std::numeric_limits<double>::infinity();
    for (int64_t t = 0; t < tokens; ++t) {
      const double l = nextSyntheticAttentionLogit(src);
      for (int64_t k = 0; k < dim; ++k) (void)src.NextUnitDouble();
      mx = l > mx ? l : mx;
    }
    std::vector<double> weighted(static_cast<size_t>(dim), 0.0);
    double sum = 0;
    src.Seed(42);
    for (int64_t t = 0; t < tokens; ++t) {
      const double e = std::exp(nextSyntheticAttentionLogit(src) - mx);
      for (int64_t k = 0; k < dim; ++k) weighted[k] += nextSyntheticAttentionValue(src) * e;
      sum += e;
    }
    probe.sampleHeap();
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(weighted.data());
  }
  probe.report(state);
  state.SetItemsProcessed(state.iterations() * tokens * (dim + 1));
}

// The explicit form on a request drawn in advance (the drawing is not timed).
void BM_ExplicitKernel(benchmark::State& state) {
  const int64_t tokens = state.range(0), dim = state.range(1);
  MemoryProbe probe;
  const auto req = GenerateSyntheticAttentionRequest(42, "shard", tokens, dim);
  probe.sampleHeap();
  for (auto _ : state) {
    auto s = ComputePartialAttentionSummary(req);
    if (!s) state.SkipWithError(s.error().text().c_str());
    benchmark::DoNotOptimize(s);
  }
  probe.report(state);
  state.SetItemsProcessed(state.iterations() * tokens * (dim + 1));
}

#define SHAPES Args({1000000, 16})->Args({3906, 4096})->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_Streaming)->SHAPES;
BENCHMARK(BM_BaselineStoredGlibc)->SHAPES;
BENCHMARK(BM_BaselineStreamingGlibc)->SHAPES;
BENCHMARK(BM_ExplicitKernel)->SHAPES;

}  // namespace

BENCHMARK_MAIN();
