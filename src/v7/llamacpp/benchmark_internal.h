// The single steps of the benchmark runner and of the backend benchmark task, for the
// package's own code and tests. Callers use benchmark.h and backend_benchmark.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/crypto.h"
#include "core/error.h"
#include "v7/llamacpp/backend_benchmark.h"
#include "v7/llamacpp/benchmark.h"
#include "v7/llamacpp/client.h"
#include "v7/llamacpp/manager.h"

namespace talmyr::llamacpp {

// ---- Runner ----

// One measured run (its output is not kept: it goes into a benchmarkOutputs as the run ends).
struct runMeasurement {
  int64_t TTFTMs = 0;
  int64_t TotalTimeMs = 0;
  double DecodeTPS = 0;     // unrounded
  double EndToEndTPS = 0;   // unrounded
  int64_t TokensGenerated = 0;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
};

// The measured outputs, hashed and counted one by one as the runs end, so that no output
// outlives its run: "sha256:" + hex over the output domain line and, per output,
// "run-bytes:<n>\n<bytes>\n"; the byte count saturates. Not thread-safe.
class benchmarkOutputs {
 public:
  void add(std::string_view output);
  // "" when nothing was added. Call once: the hasher starts over after it.
  std::string finishHash();
  int64_t bytes() const { return bytes_; }

 private:
  core::crypto::Sha256 hash_;
  bool any_ = false;
  int64_t bytes_ = 0;
};

runMeasurement measurementFromCompletion(const CompletionResult& result);
// Folds the measurements and the outputs' hash and byte count into the metrics: percentiles,
// sums, output hash; then normalises.
BenchmarkMetrics applyMeasurements(const std::vector<runMeasurement>& measurements, benchmarkOutputs outputs,
                                   BenchmarkMetrics metrics);
BenchmarkMetrics baseBenchmarkMetrics(const BenchmarkConfig& cfg, const LlamaCppSidecarStatus& status);
// The hash benchmarkOutputs gives for these outputs.
std::string hashBenchmarkOutputs(const std::vector<std::string>& outputs);

BenchmarkStatusSnapshot normalizeBenchmarkStatusSnapshot(BenchmarkStatusSnapshot s);
BenchmarkMetrics normalizeBenchmarkMetrics(BenchmarkMetrics m);
// The trimmed text when it is "sha256:" and 64 lowercase hex digits, else "".
std::string cleanHash(std::string_view s);
std::string cleanBenchmarkStatus(std::string_view s);
// cleanStatusText (256); a text holding the benchmark prompt (any case) is redacted.
std::string cleanBenchmarkError(std::string_view s);
inline constexpr std::string_view kBenchmarkErrorRedacted = "llamacpp_benchmark_error_redacted";
// "" for no error; the ClientError's code (cleaned) when the chain holds one with a code;
// else "llamacpp_request_failed".
std::string safeBenchmarkErrorCode(const std::optional<core::Error>& err);

// Time-outs above this many milliseconds (about a century) run without a deadline: the sum
// with the monotonic clock would overflow.
inline constexpr int64_t kMaxBenchmarkDeadlineMs = int64_t{100} * 365 * 24 * 3600 * 1000;

// ---- Backend benchmark task ----

// The job id a receipt carries: the hub's id trimmed, never cut or redacted (the hub knows the
// job only by it); the status record cleans it like any status text.
std::string backendBenchmarkJobID(std::string_view jobId);
BackendBenchmarkSpec normalizeBackendBenchmarkSpec(BackendBenchmarkSpec spec);
std::string normalizeBackendBenchmarkName(std::string_view name);
BackendBenchmarkReceiptMetadata backendBenchmarkReceiptMetadataFromSnapshot(const BackendBenchmarkSpec& spec,
                                                                            const BenchmarkStatusSnapshot& snapshot);
std::optional<core::Error> validateBackendBenchmarkReceiptMetadata(const BackendBenchmarkSpec& spec,
                                                                   const BackendBenchmarkReceiptMetadata& md);
std::optional<core::Error> validateBackendBenchmarkReceiptMetadataForHash(const BackendBenchmarkReceiptMetadata& md);
std::string cleanBackendBenchmarkStatusError(const std::optional<core::Error>& err);

}  // namespace talmyr::llamacpp
