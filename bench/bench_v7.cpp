// The v7 protocol layer's own costs.
//
// BM_ProofCarryingOutput   the proof-carrying output of 4 KiB and of 64 MiB of output bytes:
//                          content id, manifest with per-chunk hashes, evidence payload.
// BM_Sha256OnePass         the baseline: one SHA-256 pass over the same bytes. The proof needs
//                          the whole hash and, above one chunk (4 MiB), the chunk hashes as
//                          well, so about 2 passes is its floor there and about 1 below.
// Each run reports its peak resident-set growth; the output bytes are made before the probe,
// so the figure shows what building the proof adds on top of them.
// scripts/bench.sh prints the ratios (bench_v7.sh).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/crypto.h"
#include "memory_probe.h"
#include "v7/proofrunner/proofrunner.h"

using namespace talmyr;

namespace {

using benchsupport::MemoryProbe;

std::vector<uint8_t> outputBytes(int64_t n) {
  std::vector<uint8_t> out(static_cast<size_t>(n));
  uint32_t x = 2463534242u;
  for (auto& b : out) {  // xorshift: incompressible, not all one value
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

proofrunner::RunnerResultInput proofInput(int64_t n) {
  proofrunner::RunnerResultInput in;
  in.JobID = "job-bench";
  in.AssignmentID = "assignment-bench";
  in.NodeID = "node-bench";
  in.RunnerKind = "native_streaming";
  in.AgentVersion = "1.2.101";
  in.ModelID = "tiny.gguf";
  in.ModelRevision = "r1";
  in.QuantizationID = "q4_0";
  in.OutputBytes = outputBytes(n);
  in.MeteringUnits = 1;
  in.ArtifactKind = "result_json";
  in.StartedAtUnixMs = 1700000000000;
  in.FinishedAtUnixMs = 1700000000500;
  return in;
}

void BM_ProofCarryingOutput(benchmark::State& state) {
  const auto in = proofInput(state.range(0));
  MemoryProbe probe;
  {
    // The heap one finished proof holds, sampled outside the timed loop.
    auto out = proofrunner::BuildProofCarryingOutput(in);
    if (!out) state.SkipWithError(out.error().text().c_str());
    probe.sampleHeap();
  }
  for (auto _ : state) {
    auto out = proofrunner::BuildProofCarryingOutput(in);
    benchmark::DoNotOptimize(out);
  }
  probe.report(state);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Sha256OnePass(benchmark::State& state) {
  const auto bytes = outputBytes(state.range(0));
  MemoryProbe probe;
  for (auto _ : state) {
    auto d = core::crypto::sha256(core::crypto::ByteView(bytes));
    benchmark::DoNotOptimize(d);
  }
  probe.report(state);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

#define SIZES Arg(4 << 10)->Arg(64 << 20)->UseRealTime()
BENCHMARK(BM_ProofCarryingOutput)->SIZES;
BENCHMARK(BM_Sha256OnePass)->SIZES;

}  // namespace

BENCHMARK_MAIN();
