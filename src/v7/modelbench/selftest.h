// The model benchmark self-test: measures the native inference server on demand, outside any
// hub assignment, for the operator's model benchmark route and the `modelbench-selftest`
// subcommand. It builds a spec around the legacy self-test prompt from the operator's three
// choices, runs it through a ModelBenchmarkRunner under the spec's time-out, validates what
// comes back and formats it for a terminal or as JSON.
//
// RunModelBenchmarkSelfTest answers:
//   no runner                        zero result, "modelbench_runner_missing: model benchmark
//                                    runner is not configured"
//   spec invalid (not reachable with a normalised config and a clock after 1970)
//                                    zero result, the spec's joined error
//   the run and the result's validation
//                                    the result, with no error when both passed; the run error
//                                    or the validation error when one failed; when both did,
//                                    "<run error>: <validation error>" wrapping the run error
// A runner without an inference manager always gives the unavailable result
// "native_inference_manager_unavailable" and no error.
//
// Runs on the calling thread and keeps nothing.
#pragma once

#include <cstdint>
#include <string>

#include "core/context.h"
#include "v7/modelbench/runner.h"
#include "v7/modelbench/spec.h"

namespace talmyr::modelbench {

inline constexpr std::string_view kDefaultSelfTestModelID = "talmyr-llama-3.2-3b";

struct ModelBenchmarkSelfTestConfig {
  std::string ModelID;    // trimmed; blank means "talmyr-llama-3.2-3b"
  int64_t MaxTokens = 0;  // 0 or below means 16; above 512 means 512
  int64_t TimeoutMs = 0;  // 0 or below means 60000; above 300000 means 300000
};

// The config with its defaults and bounds applied.
ModelBenchmarkSelfTestConfig normalizeModelBenchmarkSelfTestConfig(ModelBenchmarkSelfTestConfig config);

// The self-test spec of the normalised config: request id "modelbench-selftest-<ms>", job id
// "modelbench-selftest-job-<ms>" and creation time <ms>, the instant's Unix milliseconds (a
// default-made instant means now); the legacy prompt's label and hash; temperature 0.1.
ModelBenchmarkSpec BuildModelBenchmarkSelfTestSpec(const ModelBenchmarkSelfTestConfig& config,
                                                   core::WallTime instant = {});

ModelBenchmarkRun RunModelBenchmarkSelfTest(const core::Context& ctx, const ModelBenchmarkRunner* runner,
                                            const ModelBenchmarkSelfTestConfig& config);

// asJson: the result's JSON indented by two blanks, no final line feed (should it not encode,
// the fixed {"proof_status":"native_model_failed","metrics":{"error_code":
// "format_modelbench_selftest_failed"}}). Otherwise eleven "key: value" lines: ok,
// proof_status, model_id, runtime_kind, native_inference_ready, wall_time_ms,
// time_to_first_token_ms, tokens_generated, tokens_per_second (four decimals), output_hash and
// error_code ("none" when blank), joined by line feeds with none after the last.
std::string FormatModelBenchmarkSelfTestResult(bool asJson, const ModelBenchmarkResult& result);

}  // namespace talmyr::modelbench
