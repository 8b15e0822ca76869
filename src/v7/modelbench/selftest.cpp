/*
 * Builds and runs the operator's self-test. The config is normalised into bounds, turned into a
 * spec with the legacy prompt and the current time, and run through the given runner under the
 * spec's time-out. The result is then validated again and its errors merged.
 * FormatModelBenchmarkSelfTestResult renders the result as indented JSON or as "key: value" lines.
 */
#include "v7/modelbench/selftest.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"
#include "v7/modelbench/internal.h"

namespace talmyr::modelbench {

namespace text = core::text;

ModelBenchmarkSelfTestConfig normalizeModelBenchmarkSelfTestConfig(ModelBenchmarkSelfTestConfig c) {
  c.ModelID = std::string(text::trimSpace(c.ModelID));
  if (c.ModelID.empty()) c.ModelID = std::string(kDefaultSelfTestModelID);
  // For example, MaxTokens 0 becomes 16 and 1000 becomes kMaxModelBenchmarkTokens; the time-out is
  // bounded the same way.
  if (c.MaxTokens <= 0) c.MaxTokens = 16;
  if (c.MaxTokens > kMaxModelBenchmarkTokens) c.MaxTokens = kMaxModelBenchmarkTokens;
  if (c.TimeoutMs <= 0) c.TimeoutMs = 60000;
  if (c.TimeoutMs > kMaxModelBenchmarkTimeoutMs) c.TimeoutMs = kMaxModelBenchmarkTimeoutMs;
  return c;
}

ModelBenchmarkSpec BuildModelBenchmarkSelfTestSpec(const ModelBenchmarkSelfTestConfig& configIn,
                                                   core::WallTime instant) {
  const ModelBenchmarkSelfTestConfig config = normalizeModelBenchmarkSelfTestConfig(configIn);
  if (instant == core::WallTime{}) instant = core::systemClock().now();
  const int64_t ms = core::unixMillis(instant);
  const BenchmarkPromptProfile legacy = legacyBenchmarkPromptDefinition();
  ModelBenchmarkSpec s;
  s.Task = std::string(kModelBenchmarkTask);
  // The ids come from the millisecond alone, so two specs built in the same millisecond share
  // them.
  s.RequestID = fmt::format("modelbench-selftest-{}", ms);
  s.JobID = fmt::format("modelbench-selftest-job-{}", ms);
  s.ModelID = config.ModelID;
  s.PromptLabel = std::string(kLegacyPromptLabel);
  // The hash is made from the legacy label and content, so the prompt binding survives
  // normalisation.
  s.PromptHash = HashBenchmarkPrompt(kLegacyPromptLabel, legacy.Prompt.Content);
  s.MaxTokens = config.MaxTokens;
  s.Temperature = 0.1;
  s.TimeoutMs = config.TimeoutMs;
  s.CreatedAtUnixMs = ms;
  return s;
}

ModelBenchmarkRun RunModelBenchmarkSelfTest(const core::Context& ctx, const ModelBenchmarkRunner* runner,
                                            const ModelBenchmarkSelfTestConfig& config) {
  if (!runner) {
    return {ModelBenchmarkResult{}, runnerMissingError()};
  }
  // Uses the system clock, not the runner's clock.
  const ModelBenchmarkSpec spec = BuildModelBenchmarkSelfTestSpec(config, core::systemClock().now());
  if (auto err = ValidateModelBenchmarkSpec(spec)) return {ModelBenchmarkResult{}, err};
  // This outer time-out bounds the whole call, as well as the one the runner applies itself.
  auto [runCtx, cancel] = core::withTimeoutMs(ctx, spec.TimeoutMs);
  core::CancelGuard guard(cancel);
  ModelBenchmarkRun run = runner->RunModelBenchmark(runCtx, spec);
  // The result is checked here whatever runner made it; with both errors present, combineErrors
  // puts the run error first.
  auto invalid = ValidateModelBenchmarkResult(run.Result);
  if (run.Err && invalid) {
    run.Err = combineErrors(*run.Err, *invalid);
  } else if (invalid) {
    run.Err = invalid;
  }
  return run;
}

std::string FormatModelBenchmarkSelfTestResult(bool asJson, const ModelBenchmarkResult& r) {
  if (asJson) {
    auto out = core::json::marshal(r, core::json::WriterOptions{.indent = "  "});
    if (out) return *out;
    // A fixed fallback when the result does not encode, so the caller still gets JSON.
    return R"({"proof_status":"native_model_failed","metrics":{"error_code":"format_modelbench_selftest_failed"}})";
  }
  auto orNone = [](std::string_view v) {
    std::string t(text::trimSpace(v));
    return t.empty() ? std::string("none") : t;
  };
  auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string out;
  // ok is true only for a measured result.
  out += fmt::format("ok: {}\n", flag(r.ProofStatus == kProofMeasured));
  out += fmt::format("proof_status: {}\n", r.ProofStatus);
  out += fmt::format("model_id: {}\n", r.ModelID);
  out += fmt::format("runtime_kind: {}\n", r.RuntimeInfo.RuntimeKind);
  out += fmt::format("native_inference_ready: {}\n", flag(r.RuntimeInfo.NativeInferenceReady));
  out += fmt::format("wall_time_ms: {}\n", r.Metrics.WallTimeMs);
  out += fmt::format("time_to_first_token_ms: {}\n", r.Metrics.TimeToFirstTokenMs);
  out += fmt::format("tokens_generated: {}\n", r.Metrics.TokensGenerated);
  // Four decimals: 6.4 prints as "6.4000".
  out += fmt::format("tokens_per_second: {}\n", text::formatFixed(r.Metrics.TokensPerSecond, 4));
  out += fmt::format("output_hash: {}\n", orNone(r.OutputHash));
  out += fmt::format("error_code: {}", orNone(r.Metrics.ErrorCode));
  return out;
}

}  // namespace talmyr::modelbench
