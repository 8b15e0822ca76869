// What the dashboard inference task costs beyond the work it measures, each against a baseline
// run in the same program:
//   - BM_DashboardRun: one whole assignment (identity peek, decode, the sidecar's readiness
//     probe, the completion, the output and result hashes, the receipt) on a sidecar whose
//     healthy real llama-server it launched (-t 1, tiny.gguf, 8 tokens, streamed), against
//     BM_DirectCompletion: the same completion request sent straight through OpenAIClient to
//     the same server. The difference is the task's own cost.
//   - BM_BuildReceipt: receipts built per second from one measured result, against
//     BM_Sha256Document: SHA-256 of the same canonical document alone.
// The llama.cpp tools come from TALMYR_TEST_LLAMA_DIR (see tests/support/llama_env.h).
// scripts/bench.sh prints the ratios (bench_dashboardinference.sh).
#include <benchmark/benchmark.h>

#include <mutex>
#include <optional>

#include "core/crypto.h"
#include "support/launched_sidecar.h"
#include "v7/dashboardinference/internal.h"
#include "v7/dashboardinference/runner.h"
#include "v7/llamacpp/client.h"
#include "v7/llamacpp/manager.h"

namespace {

namespace core = talmyr::core;
namespace di = talmyr::dashboardinference;
namespace llamacpp = talmyr::llamacpp;
namespace testsupport = talmyr::testsupport;

const core::Context kBg = core::Context::background();
constexpr int64_t kMaxTokens = 8;

const std::string kSpec =
    R"({"task":"v7_dashboard_inference","request_id":"req-bench","run_id":"run-bench","job_id":"job-bench",)"
    R"("backend":"llama.cpp","model_id":"tiny.gguf","target_node_id":"node-bench","max_tokens":8,"stream":true,)"
    R"("created_at_unix_ms":1700000000000,"prompt_profile_id":"dashboard-ready"})";

struct Sidecar {
  std::string baseUrl;
  std::shared_ptr<llamacpp::Manager> manager;
};

// One real llama-server for the whole program, launched by a sidecar manager (as the operator
// runtime's shared sidecar runs it once it is up).
Sidecar* sidecar(benchmark::State& state) {
  static std::optional<core::Result<Sidecar>> made;
  static std::once_flag once;
  std::call_once(once, [] {
    auto tools = testsupport::findLlamaTools();
    if (!tools) {
      made.emplace(core::fail(tools.error()));
      return;
    }
    auto manager = llamacpp::NewManager(testsupport::realSidecarConfig(*tools));
    const auto st = testsupport::startSidecarHealthy(*manager);
    if (!st.Healthy) {
      made.emplace(core::fail(core::Error("the sidecar's server did not become healthy: " + st.Reason)));
      return;
    }
    made.emplace(Sidecar{st.BaseURL, std::move(manager)});
  });
  if (!*made) {
    state.SkipWithError(made->error().text().c_str());
    return nullptr;
  }
  return &**made;
}

void BM_DashboardRun(benchmark::State& state) {
  Sidecar* s = sidecar(state);
  if (s == nullptr) return;
  auto runner = std::make_shared<di::LlamaCppRunner>();
  runner->Sidecar = di::SidecarOf(s->manager);
  const di::ExecuteOptions options{core::mapGetenv({{"TLM_NODE_V7_DASHBOARD_INFERENCE", "1"}}), runner};
  for (auto _ : state) {
    auto r = di::ExecuteAssignment(kBg, kSpec, options);
    if (di::ReceiptProofStatus(r.Receipt) != di::kProofMeasured) {
      state.SkipWithError(("not measured: " + core::textOf(r.Err)).c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DashboardRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

void BM_DirectCompletion(benchmark::State& state) {
  Sidecar* s = sidecar(state);
  if (s == nullptr) return;
  const llamacpp::OpenAIClient client;
  llamacpp::CompletionRequest req;
  req.BaseURL = s->baseUrl;
  req.ModelID = "tiny.gguf";
  req.Prompt = std::string(di::kDashboardPrompt);
  req.MaxTokens = kMaxTokens;
  req.Stream = true;
  for (auto _ : state) {
    auto r = client.Complete(kBg, req);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DirectCompletion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

di::ExecutionResult measuredResult() {
  llamacpp::CompletionResult c;
  c.Output = " serve data0 a is is is is";
  c.TokensGenerated = 8;
  c.TTFTMs = 3;
  c.TotalTimeMs = 11;
  return di::measuredExecutionResult(*di::DecodeSpec(kSpec), c);
}

void BM_BuildReceipt(benchmark::State& state) {
  const di::ExecutionResult result = measuredResult();
  for (auto _ : state) {
    auto r = di::BuildReceipt(result);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildReceipt);

// The baseline: the document the receipt's hash covers, already written, hashed alone.
void BM_Sha256Document(benchmark::State& state) {
  const auto receipt = di::BuildReceipt(measuredResult());
  const std::string doc = R"({"task":"v7_dashboard_inference","job_id":")" + receipt->JobID +
                          R"(","v7_dashboard_inference":)" +
                          core::json::encode(receipt->Metadata.at("v7_dashboard_inference")) + "}";
  if (core::crypto::sha256Hex(doc) != receipt->ResultHashHex) {
    state.SkipWithError("the document does not hash to the receipt's result hash");
    return;
  }
  for (auto _ : state) {
    auto d = core::crypto::sha256(doc);
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Sha256Document);

}  // namespace

BENCHMARK_MAIN();
