// The receipt of a model benchmark series: every trial's numbers and output hash, the
// series percentiles and a series proof status, hashed as {"task", "job_id",
// "v7_model_benchmark_series": metadata} with every key written; and the series rejection
// receipt the caller submits when no receipt could be built.
//
// Metadata checks collect every fault (one line each, each wrapping
// ErrInvalidModelBenchmarkSeriesReceipt); the trials' faults name no trial. Pure functions;
// safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "v7/modelbench/series.h"
#include "v7/modelbench/task.h"
#include "v7/task/task.h"

namespace talmyr::modelbench {

inline constexpr std::string_view kSeriesProofMeasured = "native_model_series_measured";
inline constexpr std::string_view kSeriesProofFailed = "native_model_series_failed";
inline constexpr std::string_view kSeriesProofUnavailable = "native_model_series_unavailable";
inline constexpr std::string_view kModelBenchmarkSeriesRejectedJobID = "v7-model-benchmark-series-rejected";

struct ModelBenchmarkSeriesReceiptTrial {
  int64_t TrialIndex = 0;
  bool Warmup = false;
  std::string ProofStatus;  // the trial's single-run proof status
  int64_t WallTimeMs = 0;
  int64_t TimeToFirstTokenMs = 0;
  int64_t TokensGenerated = 0;
  double EndToEndTokensPerSecond = 0;
  double DecodeTokensPerSecond = 0;
  std::string OutputHash;  // always written; empty for a trial that was not measured
  int64_t OutputBytes = 0;

  void toJson(core::json::Writer& w) const;
};

struct ModelBenchmarkSeriesReceiptSummary {
  int64_t P50TTFTMs = 0;
  int64_t P95TTFTMs = 0;
  double P50DecodeTPS = 0;
  double P95DecodeTPS = 0;
  double P50EndToEndTPS = 0;
  int64_t SuccessfulMeasuredRuns = 0;

  void toJson(core::json::Writer& w) const;
};

struct ModelBenchmarkSeriesReceiptMetadata {
  std::string RequestID;
  std::string JobID;
  std::string ModelID;
  std::string PromptProfileID;  // always written, possibly empty
  std::string PromptHash;
  int64_t WarmupRuns = 0;
  int64_t MeasuredRuns = 0;
  ModelBenchmarkReceiptRuntime Runtime;  // runtime kind "native" or empty
  std::vector<ModelBenchmarkSeriesReceiptTrial> Trials;
  ModelBenchmarkSeriesReceiptSummary Summary;
  std::string ProofStatus;  // one of the three series proof statuses

  void toJson(core::json::Writer& w) const;
  // The hub's form: every key, the same values.
  core::json::Object Map() const;
};

// The receipt of a series result whose metadata passes its checks; 1 metering unit.
core::Result<v7::TaskReceipt> BuildModelBenchmarkSeriesReceipt(const ModelBenchmarkSeriesResult& result);
// Job id (trimmed; "v7-model-benchmark-series-rejected" when blank), 0 units, metadata
// {"proof_status": "native_model_series_failed", "error": the cleaned error text, at most 512
// bytes, or "model benchmark series rejected" without an error}.
v7::TaskReceipt BuildModelBenchmarkSeriesRejectionReceipt(std::string_view jobId,
                                                          const std::optional<core::Error>& err);
core::Result<std::string> HashModelBenchmarkSeriesReceiptMetadata(std::string_view jobId,
                                                                  const ModelBenchmarkSeriesReceiptMetadata& metadata);

}  // namespace talmyr::modelbench
