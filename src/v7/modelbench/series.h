// The "v7_model_benchmark_series" task: a few warm-up trials, then the measured trials, each
// one RunModelBenchmark of the same single-run spec, condensed into nearest-rank percentiles
// of time to first token and of decode and end-to-end token rates; the receipt is in
// series_receipt.h.
//
// A trial's failure is data, not an error: the trial keeps its proof status, a short error
// code or phrase (never a run error's raw text) and loses its output hash, and the series
// goes on. The series stops early only when the caller's context has ended before the next
// trial (it has no time-out of its own: the job's context bounds it, and each trial is bounded
// by the spec's time-out); the trial the end interrupted is kept, the result is partial and
// the context's error is answered, so no receipt can be built from it.
//
// ExecuteModelBenchmarkSeriesAssignment answers:
//   not this task, or the switch off     not handled
//   spec does not decode or validate     handled, empty receipt, the error
//   every trial ran, receipt built       handled, the series receipt (1 metering unit), no
//                                        error even when every measured trial failed
//   no receipt (no runner, the context   handled, empty receipt, the receipt error, or
//   ended, a broken trial record)        "<series error>: <receipt error>" wrapping the series
//                                        error; the caller then submits the series rejection
//                                        receipt
//
// Trials run one after the other on the calling thread; the functions keep nothing and may run
// on several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "v7/modelbench/runner.h"
#include "v7/modelbench/spec.h"
#include "v7/modelbench/task.h"

namespace talmyr::modelbench {

inline const core::Error ErrInvalidModelBenchmarkSeriesSpec{"modelbench: invalid model benchmark series spec"};
inline const core::Error ErrInvalidModelBenchmarkSeriesSummary{"modelbench: invalid model benchmark series summary"};
inline const core::Error ErrInvalidModelBenchmarkSeriesReceipt{"modelbench: invalid model benchmark series receipt"};

inline constexpr std::string_view kModelBenchmarkSeriesTask = "v7_model_benchmark_series";
inline constexpr int64_t kMaxSeriesWarmupRuns = 5;
inline constexpr int64_t kMaxSeriesMeasuredRuns = 20;

// The decoded series spec (its JSON form also carries "task"; no prompt label, no temperature).
struct ModelBenchmarkSeriesSpec {
  std::string RequestID;
  std::string JobID;
  std::string ModelID;
  std::string PromptProfileID;
  std::string PromptHash;
  int64_t MaxTokens = 0;     // 1 to 512, per trial
  int64_t TimeoutMs = 0;     // 1 to 300000, per trial
  int64_t WarmupRuns = 0;    // 0 to 5
  int64_t MeasuredRuns = 0;  // 1 to 20
  int64_t CreatedAtUnixMs = 0;
};

struct ModelBenchmarkTrialResult {
  int64_t TrialIndex = 0;  // from 0, warm-up trials first
  bool Warmup = false;
  std::string ProofStatus;
  int64_t WallTimeMs = 0;
  int64_t TimeToFirstTokenMs = 0;
  int64_t TokensGenerated = 0;
  double EndToEndTokensPerSecond = 0;
  // (tokens - 1) over the time after the first token, when tokens > 1 and the first token
  // came before the end; else 0.
  double DecodeTokensPerSecond = 0;
  std::string OutputHash;    // only for a measured trial, and only when well formed
  int64_t OutputBytes = 0;   // only for a measured trial
  std::string ErrorMessage;  // a short code or phrase when the trial went wrong
  ModelBenchmarkReceiptRuntime Runtime;
};

struct BenchmarkSeriesSummary {
  int64_t WarmupRuns = 0;
  int64_t MeasuredRuns = 0;
  int64_t SuccessfulMeasuredRuns = 0;  // measured, "native_model_measured", no error message
  int64_t FailedMeasuredRuns = 0;
  int64_t P50TTFTMs = 0;
  int64_t P95TTFTMs = 0;
  double P50DecodeTPS = 0;
  double P95DecodeTPS = 0;
  double P50EndToEndTPS = 0;
  double P95EndToEndTPS = 0;
  double MinDecodeTPS = 0;
  double MaxDecodeTPS = 0;
  std::string ProofStatus;  // the series as a whole; empty when the summary was not completed
};

struct ModelBenchmarkSeriesResult {
  ModelBenchmarkSeriesSpec Spec;
  std::string RequestID;
  std::string JobID;
  std::string ModelID;
  std::string PromptProfileID;
  std::string PromptHash;
  int64_t MaxTokens = 0;
  int64_t TimeoutMs = 0;
  int64_t WarmupRuns = 0;
  int64_t MeasuredRuns = 0;
  int64_t CreatedAtUnixMs = 0;
  std::vector<ModelBenchmarkTrialResult> Trials;
  BenchmarkSeriesSummary Summary;        // zero until the last trial has run
  ModelBenchmarkReceiptRuntime Runtime;  // zero until the last trial has run
};

// The result (possibly partial) and the series error.
struct ModelBenchmarkSeriesRun {
  ModelBenchmarkSeriesResult Result;
  std::optional<core::Error> Err;
};

bool IsModelBenchmarkSeriesSpecJSON(std::string_view specJson);
// Job id and request id (cleaned, at most 256 bytes) of a series spec; empty and false for
// anything else. The switch is not consulted.
ModelBenchmarkAssignmentIdentity ModelBenchmarkSeriesAssignmentIdentityFromJSON(std::string_view specJson);
// The normalised and validated spec; errors wrap ErrInvalidModelBenchmarkSeriesSpec.
core::Result<ModelBenchmarkSeriesSpec> DecodeModelBenchmarkSeriesSpec(std::string_view specJson);
// Every fault of the normalised spec, the single-run spec's faults last as one fault.
std::optional<core::Error> ValidateModelBenchmarkSeriesSpec(const ModelBenchmarkSeriesSpec& spec);

// runner may be null.
ModelBenchmarkSeriesRun RunModelBenchmarkSeries(const core::Context& ctx, const ModelBenchmarkRunner* runner,
                                                const ModelBenchmarkSeriesSpec& spec);
ModelBenchmarkExecution ExecuteModelBenchmarkSeriesAssignment(const core::Context& ctx, std::string_view specJson,
                                                              const ModelBenchmarkRunner* runner,
                                                              const core::Getenv& lookup);
ModelBenchmarkExecution ExecuteModelBenchmarkSeriesSpec(const core::Context& ctx, const ModelBenchmarkRunner* runner,
                                                        const ModelBenchmarkSeriesSpec& spec);

// The runtime the receipt reports: the first measured trial that succeeded and carries one,
// else the first trial of any kind that carries one, else the empty record.
ModelBenchmarkReceiptRuntime SelectSeriesRuntimeInfo(const std::vector<ModelBenchmarkTrialResult>& trials);

// Counts and nearest-rank percentiles over the successful measured trials. The first trial that
// fails its checks stops the walk: the counts so far and that error (wrapping
// ErrInvalidModelBenchmarkSeriesSummary); no measured trial at all is an error too.
struct BenchmarkSeriesSummaryResult {
  BenchmarkSeriesSummary Summary;
  std::optional<core::Error> Err;
};
BenchmarkSeriesSummaryResult ComputeBenchmarkSeriesSummary(const std::vector<ModelBenchmarkTrialResult>& trials);

}  // namespace talmyr::modelbench
