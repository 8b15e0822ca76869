// The v7 task "v7_memory_benchmark": compute the softmax partial of a seeded synthetic shard
// (attention.h), optionally after a simulated delay, and return a receipt whose result hash
// covers the deterministic results (not the times, byte lengths or memory deltas).
//
// The package offers the common v7 task shape (v7/task/task.h): task check, switch, execute,
// rejection builder; the identity peek and the local status record are in status.h. The work
// loop's fast path installs its diagnostics as the receipt sub-step event recorder for the
// length of one execution (SetReceiptSubstepEventRecorder) and hands the receipt-build timings
// on to them.
//
// Thread-safety: the functions are reentrant; the current sub-step recorder is process-wide
// and guarded by its own reader-writer lock, never held while the recorder runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "diagnostics/workloop.h"
#include "v7/memorybench/attention.h"
#include "v7/task/task.h"

namespace talmyr::memorybench {

inline constexpr std::string_view kBenchmarkTaskName = "v7_memory_benchmark";
inline constexpr std::string_view kBenchmarkEnableVariable = "TLM_NODE_V7_MEMORY_BENCH";
inline constexpr std::string_view kBenchmarkRejectedJobID = "v7-memory-benchmark-rejected";
inline constexpr std::string_view kProofStatusMeasured = "synthetic_measured";

inline constexpr int64_t kMaxTokenCount = 1000000;
inline constexpr int64_t kMaxValueDim = 4096;
inline constexpr int64_t kMaxTokenComponents = 16000000;
inline constexpr int64_t kMaxSimulatedDelayMs = 60000;

inline const core::Error ErrInvalidBenchmarkSpec{"memorybench: invalid benchmark spec"};
inline const core::Error ErrUnsupportedBenchmarkTask{"memorybench: unsupported benchmark task"};

// The task's spec JSON; keys are the snake_case field names.
struct BenchmarkSpec {
  std::string Task;
  std::string RequestID;
  std::string JobID;
  std::string ShardID;
  int64_t Seed = 0;
  int64_t TokenCount = 0;
  int64_t ValueDim = 0;
  int64_t SimulatedDelayMs = 0;
  int64_t CreatedAtUnixMs = 0;

  static void fromJson(const core::json::Node& n, BenchmarkSpec& s, core::json::DecodeState& st);
  void toJson(core::json::Writer& w) const;
};

// Trims the four strings.
BenchmarkSpec NormalizeBenchmarkSpec(BenchmarkSpec spec);

bool BenchmarkEnabledFromEnv(const core::Getenv& lookup);
bool IsBenchmarkSpecJSON(std::string_view specJson);
// Decodes (leniently: case-insensitive keys, unknown keys ignored), normalises and validates.
core::Result<BenchmarkSpec> DecodeBenchmarkSpec(std::string_view specJson);
// Normalises, then reports every problem joined (ErrInvalidBenchmarkSpec, or
// ErrUnsupportedBenchmarkTask for a foreign task name).
std::optional<core::Error> ValidateBenchmarkSpec(const BenchmarkSpec& spec);

// The receipt fields of the task; Map() gives the 24-key metadata map.
struct BenchmarkReceiptMetadata {
  std::string RequestID;
  std::string ShardID;
  double LocalMax = 0;
  double ExpSum = 0;
  std::vector<double> WeightedValue;
  int64_t TokenCount = 0;
  int64_t ValueDim = 0;
  int64_t NodeStartedAtUnixMs = 0;
  int64_t NodeCompletedAtUnixMs = 0;
  int64_t ComputeTimeMs = 0;
  int64_t ComputeTimeUs = 0;
  int64_t SimulatedDelayMs = 0;
  int64_t TotalNodeWallTimeMs = 0;
  int64_t TotalNodeWallTimeUs = 0;
  int64_t SummaryPayloadBytesEstimate = 0;
  int64_t OutputBytesEstimate = 0;
  int64_t ReceiptMetadataJSONBytes = 0;
  int64_t ReceiptEnvelopeJSONBytes = 0;
  std::string ProofStatus;
  int64_t ComputeAllocBytesDelta = 0;
  int64_t ComputeTotalAllocBytesDelta = 0;
  int64_t ComputeMallocsDelta = 0;
  int64_t ComputeNumGCDelta = 0;
  int64_t ComputeGCPauseTotalUsDelta = 0;

  // The one field list: the hashed keys first, in their hashed order, then (unless hashedOnly)
  // the measurements the result hash leaves out.
  void writeFields(core::json::Writer& w, bool hashedOnly) const;
  void toJson(core::json::Writer& w) const { writeFields(w, false); }
  core::json::Object Map() const;
};

// Durations of the receipt build (milliseconds and microseconds, truncated; 0 until measured):
// the same record the work-loop diagnostics keep.
using BenchmarkReceiptTimings = diagnostics::ReceiptBuildTimings;

// Receives the receipt build's sub-step events (the work-loop diagnostics implement it).
class ReceiptSubstepEventRecorder {
 public:
  virtual ~ReceiptSubstepEventRecorder() = default;
  virtual void RecordReceiptSubstepEvent(std::string_view eventName, std::string_view jobId,
                                         std::string_view taskName,
                                         const std::map<std::string, std::string>& context) = 0;
};

// Installs the process-wide recorder (nullptr: none) and returns the operation that puts back
// the one it replaced (calling it twice puts back the same one).
std::function<void()> SetReceiptSubstepEventRecorder(std::shared_ptr<ReceiptSubstepEventRecorder> recorder);

// Waits d or until ctx ends; returns the context's error when it ended first.
using SleepFunc = std::function<std::optional<core::Error>(const core::Context&, core::Duration)>;
// The package's own: no wait at all for d <= 0, otherwise a wait on the context.
std::optional<core::Error> sleepWithContext(const core::Context& ctx, core::Duration d);

// What the execute operation answers.
struct ExecuteResult {
  v7::TaskReceipt Receipt;
  bool Handled = false;
  std::optional<core::Error> Err;
};

// The task entry point. Not handled (and nothing else) when the spec is not this task or the
// switch is off; otherwise handled with the receipt or the error (and an empty receipt).
// timings may be nullptr; clock nullptr means the system clock; sleep empty means
// sleepWithContext.
ExecuteResult ExecuteBenchmarkAssignmentWithReceiptTimings(const core::Context& ctx, std::string_view specJson,
                                                          const core::Getenv& lookup, const SleepFunc& sleep,
                                                          BenchmarkReceiptTimings* timings,
                                                          const core::Clock* clock = nullptr);

core::Result<v7::TaskReceipt> ExecuteBenchmarkSpecWithReceiptTimings(const core::Context& ctx,
                                                                     const BenchmarkSpec& spec, const SleepFunc& sleep,
                                                                     BenchmarkReceiptTimings* timings,
                                                                     const core::Clock* clock = nullptr);

// Validates the spec and runs the streaming computation.
core::Result<PartialAttentionSummary> ComputeSyntheticPartialAttentionStreaming(const BenchmarkSpec& spec,
                                                                                const core::Clock* clock = nullptr);

core::Result<v7::TaskReceipt> BuildBenchmarkReceiptWithTimings(const BenchmarkSpec& spec,
                                                               const PartialAttentionSummary& summary,
                                                               BenchmarkReceiptTimings* timings,
                                                               const core::Clock* clock = nullptr);

core::Result<std::string> HashBenchmarkReceiptMetadata(std::string_view jobId, const BenchmarkReceiptMetadata& md);

// Never fails: job id trimmed (or the default), error text trimmed and cut to 256 bytes
// ("benchmark rejected" without an error), 0 units, hashed.
v7::TaskReceipt BuildBenchmarkRejectionReceipt(std::string_view jobId, const std::optional<core::Error>& err);

}  // namespace talmyr::memorybench
