/*
 * Builds this node's operator API options: the heartbeat preview, diagnostics and model benchmark
 * bodies are lambdas that each read the shared OperatorRuntime and write one JSON answer. The
 * benchmark takes two steps: runV7ModelBenchmark produces a run, then writeV7ModelBenchmark
 * decides whether that run becomes JSON or an error.
 */
#include "node/app/operator_api.h"

#include "core/text.h"
#include "inference/manager.h"
#include "node/app/v7heartbeat.h"
#include "node/console/diagnostics.h"
#include "node/console/logring.h"
#include "platform/platform.h"
#include "v7/modelbench/selftest.h"
#include "v7/modelbench/spec.h"

namespace talmyr::node {

modelbench::ModelBenchmarkRun runV7ModelBenchmark(const core::Context& ctx, OperatorRuntime& rt,
                                                  std::string_view modelID, int64_t maxTokens, int64_t timeoutMs) {
  // The arguments are checked in this order, so when both are negative only the max_tokens error
  // comes back.
  if (maxTokens < 0) return {{}, core::Error("max_tokens must be non-negative")};
  if (timeoutMs < 0) return {{}, core::Error("timeout_ms must be non-negative")};
  const OperatorRuntime::Snapshot s = rt.snapshot();
  modelbench::NativeInferenceModelBenchmarkRunner runner;
  // A manager that cannot switch models leaves the runner without native inference, which it
  // reports as unavailable.
  runner.Native = std::dynamic_pointer_cast<modelbench::NativeInference>(s.inferenceManager);
  runner.AgentVersion = s.agentVersion;
  runner.OS = platform::osName();
  runner.Arch = platform::archName();
  // A VRAM size above zero counts as a detected GPU even when the model name is blank, unlike
  // start-up's gpuDetected, which looks at the model name only.
  runner.GPUDetected = !core::text::trimSpace(rt.caps.GPUModel).empty() || rt.caps.VRAMBytes > 0;
  runner.GPUModel = rt.caps.GPUModel;
  runner.RuntimeAvailable = inference::NativeRuntimeAvailable;
  modelbench::ModelBenchmarkSelfTestConfig cfg{.ModelID = std::string(modelID), .MaxTokens = maxTokens,
                                               .TimeoutMs = timeoutMs};
  return modelbench::RunModelBenchmarkSelfTest(ctx, &runner, cfg);
}

core::Result<void> writeV7ModelBenchmark(const modelbench::ModelBenchmarkRun& run, core::json::Writer& w) {
  // Example: a run with an error, a non-empty proof status and a validation that reports nothing
  // still writes its result. A run with an error and either an empty proof status or a validation
  // that reports a problem returns the run's error.
  if (run.Err && (run.Result.ProofStatus.empty() || modelbench::ValidateModelBenchmarkResult(run.Result))) {
    return std::unexpected(*run.Err);
  }
  run.Result.toJson(w);
  return {};
}

OperatorAPIOptions nodeOperatorAPIOptions() {
  OperatorAPIOptions opts;
  opts.bodies.heartbeatPreview = [](const core::Context&, OperatorRuntime& rt,
                                    core::json::Writer& w) -> core::Result<void> {
    auto r = operatorV7HeartbeatPreview(rt);
    if (!r) return std::unexpected(r.error());
    r->toJson(w);
    return {};
  };
  opts.bodies.diagnostics = [](const core::Context& ctx, OperatorRuntime& rt, std::string_view port,
                               core::json::Writer& w) -> core::Result<void> {
    // This body always succeeds, and the snapshot carries the newest kDiagnosticsLogLines lines of
    // the operator log ring.
    diagnosticsSnapshot(ctx, rt, port, inference::NativeRuntimeAvailable(), operatorLogRing.tail(kDiagnosticsLogLines))
        .toJson(w);
    return {};
  };
  opts.bodies.modelBenchmark = [](const core::Context& ctx, OperatorRuntime& rt, std::string_view modelID,
                                  int64_t maxTokens, int64_t timeoutMs, core::json::Writer& w) {
    return writeV7ModelBenchmark(runV7ModelBenchmark(ctx, rt, modelID, maxTokens, timeoutMs), w);
  };
  return opts;
}

}  // namespace talmyr::node
