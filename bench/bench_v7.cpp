// The v7 protocol layer's own costs.
//
// BM_MemoryFastPath        a memory benchmark job through its fast path with the proof block
//                          switched on, its receipt sent to the loopback fake hub; the counter
//                          node_us is the path's time less the time spent in hub requests.
// BM_MemoryExecute         the baseline: the package's execution alone
//                          (ExecuteBenchmarkAssignmentWithReceiptTimings) of the same spec.
// Both at 256 tokens x 64 values and 1,000,000 tokens x 16 values; the ratio node_us / Execute
// is what the fast path adds around the task (events, metadata, proof, status records).
// BM_ProofCarryingOutput   the proof-carrying output of 4 KiB and of 64 MiB of output bytes:
//                          content id, manifest with per-chunk hashes, evidence payload.
// BM_Sha256OnePass         the baseline: one SHA-256 pass over the same bytes. The proof needs
//                          the whole hash and, above one chunk (4 MiB), the chunk hashes as
//                          well, so about 2 passes is its floor there and about 1 below.
// Each run reports its peak resident-set growth; the output bytes are made before the probe,
// so the figure shows what building the proof adds on top of them.
// scripts/bench.sh prints the ratios (bench_v7.sh).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/http.h"
#include "core/log.h"
#include "diagnostics/workloop.h"
#include "hub/client.h"
#include "memory_probe.h"
#include "node/fastpaths/handlers.h"
#include "support/fake_hub.h"
#include "v7/memorybench/benchmark.h"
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

// ---- The memory benchmark's fast path ----------------------------------------------------

// Passes every request to the shared HTTP client and adds up the time spent in it.
class TimingTransport final : public core::http::Transport {
 public:
  core::Result<core::http::Response> send(const core::Context& ctx, const core::http::Request& req) override {
    const auto start = std::chrono::steady_clock::now();
    auto res = core::http::sharedClient().send(ctx, req);
    spent_ += std::chrono::steady_clock::now() - start;
    return res;
  }
  core::Duration spent() const { return spent_; }
  void reset() { spent_ = {}; }

 private:
  core::Duration spent_{0};
};

std::string memorySpec(int64_t tokens, int64_t dim) {
  return R"({"task":"v7_memory_benchmark","request_id":"req-bench","job_id":"job-bench","shard_id":"shard-1",)"
         R"("seed":7,"token_count":)" +
         std::to_string(tokens) + R"(,"value_dim":)" + std::to_string(dim) + R"(,"created_at_unix_ms":1700000000000})";
}

hub::WorkAssignment memoryAssignment(int64_t tokens, int64_t dim) {
  hub::WorkAssignment a;
  a.JobID = "job-bench";
  a.Kind = "v7";
  a.SpecJSON = memorySpec(tokens, dim);
  return a;
}

const core::Getenv& memoryEnv() {
  static const core::Getenv env =
      core::mapGetenv({{"TLM_NODE_V7_MEMORY_BENCH", "1"}, {"TLM_NODE_V7_PROOF", "1"}});
  return env;
}

struct HubBench {
  HubBench() {
    if (!hub.start()) std::abort();
    core::crypto::Bytes seed(32, 5);
    auto keys = core::crypto::keyPairFromSeed(seed).value();
    client = std::make_unique<hub::Client>(
        hub::New(hub.baseUrl(), keys.publicKey, keys.privateKey, {hub::WithTransport(transport)}));
    core::log::setDefault(std::make_shared<core::log::JsonHandler>(core::log::Level::Info,
                                                                   [](std::string_view) { return true; }));
  }
  ~HubBench() { hub.stop(); }

  testsupport::FakeHub hub;
  TimingTransport transport;
  std::unique_ptr<hub::Client> client;
};

HubBench& hubBench() {
  static HubBench b;
  return b;
}

void BM_MemoryFastPath(benchmark::State& state) {
  HubBench& b = hubBench();
  const hub::WorkAssignment a = memoryAssignment(state.range(0), state.range(1));
  diagnostics::WorkLoopDiagnostics diag;
  node::Seams seams;
  seams.ambient = core::Ambient().withEnv(memoryEnv());
  seams.diagnostics = &diag;
  node::V7FastPathDeps deps;
  const core::Context ctx = core::Context::background();
  const node::FastPathArgs args{ctx, b.client.get(), a, nullptr, false, nullptr, ctx, seams, nullptr};

  core::Duration total{0};
  b.transport.reset();
  for (auto _ : state) {
    b.hub.clearRequests();
    const auto start = std::chrono::steady_clock::now();
    auto r = node::processOptionalV7MemoryBenchmark(args, deps);
    total += std::chrono::steady_clock::now() - start;
    if (!r.handled || r.err) state.SkipWithError("the memory benchmark job failed");
  }
  const double n = static_cast<double>(state.iterations());
  const double nodeNs = static_cast<double>((total - b.transport.spent()).count());
  state.counters["node_us"] = n > 0 ? nodeNs / 1000.0 / n : 0;
  if (!b.hub.allSignaturesValid()) state.SkipWithError("a signed request did not verify");
}

void BM_MemoryExecute(benchmark::State& state) {
  const std::string spec = memorySpec(state.range(0), state.range(1));
  const core::Context ctx = core::Context::background();
  for (auto _ : state) {
    memorybench::BenchmarkReceiptTimings timings;
    auto r = memorybench::ExecuteBenchmarkAssignmentWithReceiptTimings(ctx, spec, memoryEnv(), {}, &timings);
    if (!r.Handled || r.Err) state.SkipWithError("the memory benchmark failed");
    benchmark::DoNotOptimize(r);
  }
}

#define MEMORY_SIZES Args({256, 64})->Args({1000000, 16})->Unit(benchmark::kMicrosecond)->UseRealTime()
BENCHMARK(BM_MemoryFastPath)->MEMORY_SIZES;
BENCHMARK(BM_MemoryExecute)->MEMORY_SIZES;

// ---- The proof-carrying output -----------------------------------------------------------

#define SIZES Arg(4 << 10)->Arg(64 << 20)->UseRealTime()
BENCHMARK(BM_ProofCarryingOutput)->SIZES;
BENCHMARK(BM_Sha256OnePass)->SIZES;

}  // namespace

BENCHMARK_MAIN();
