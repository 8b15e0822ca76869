// The "v7_tensorplane_benchmark" task: builds a seeded synthetic page and query from the spec,
// runs the kernel and the reference, and returns a receipt whose result hash covers everything
// measured except the elapsed time; the rejection receipt; the package's local status record.
//
// The operations are pure apart from the kernel's clock and the run's deadline; thread-safe.
// LocalStatus is thread-safe (one reader-writer lock, held only for each update).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "v7/task/task.h"
#include "v7/tensorplane/benchmark_spec.h"
#include "v7/tensorplane/kernel.h"
#include "v7/tensorplane/records.h"

namespace talmyr::tensorplane {

inline constexpr std::string_view kBenchmarkRejectedJobID = "v7-tensorplane-benchmark-rejected";
inline constexpr std::string_view kProofStatusMeasured = "tensorplane_measured";

struct BenchmarkExecution {
  BenchmarkSpec spec;
  TensorPage page;
  AttentionQuery query;
  std::string query_hash;  // "sha256:" + 64 hex; computed by the receipt builder when empty
  TensorPartialAttentionSummary summary;
  double max_abs_diff = 0;
  std::string correctness_status;  // "matched", "mismatch" or empty
};

struct BenchmarkReceiptMetadata {
  std::string request_id;
  std::string job_id;
  std::string model_id;
  int64_t layer_index = 0;
  std::string dtype;
  int64_t tokens = 0;
  int64_t head_dim = 0;
  int64_t value_dim = 0;
  std::string page_hash;
  std::string query_hash;
  std::string summary_hash;
  double local_max = 0;
  double exp_sum = 0;
  std::vector<double> weighted_value;
  int64_t weighted_value_length = 0;
  int64_t compute_time_us = 0;
  int64_t payload_bytes_estimate = 0;
  double max_abs_diff_vs_reference = 0;
  std::string correctness_status;
  std::string proof_status;

  // The one field list, in the hashed order; hashedOnly leaves out compute_time_us, the one
  // key the result hash does not cover.
  void writeFields(core::json::Writer& w, bool hashedOnly) const;
  void toJson(core::json::Writer& w) const { writeFields(w, false); }
  // Every field under its JSON key (20 keys).
  core::json::Object Map() const;
  // Normalised deep copy.
  BenchmarkReceiptMetadata clone() const;
};

// What ExecuteBenchmarkAssignment answers: Handled false leaves the assignment to others.
struct ExecuteResult {
  v7::TaskReceipt Receipt;
  bool Handled = false;
  std::optional<core::Error> Err;
};

// Not handled (and nothing else) when the spec is not this task or the switch is off;
// otherwise handled with the receipt, or with the error and an empty receipt.
ExecuteResult ExecuteBenchmarkAssignment(const core::Context& ctx, std::string_view specJson,
                                                     const core::Getenv& lookup);
core::Result<v7::TaskReceipt> ExecuteBenchmarkSpec(const core::Context& ctx, const BenchmarkSpec& spec);
core::Result<BenchmarkExecution> RunBenchmarkSpec(const core::Context& ctx, const BenchmarkSpec& spec);
core::Result<std::pair<TensorPage, AttentionQuery>> BuildBenchmarkFixture(const BenchmarkSpec& spec);
core::Result<std::vector<uint8_t>> encodeBenchmarkFloats(std::string_view dtype, std::span<const float> values);
core::Result<std::string> benchmarkPageID(const BenchmarkSpec& spec);
core::Result<v7::TaskReceipt> BuildBenchmarkReceipt(const BenchmarkExecution& execution);
v7::TaskReceipt BuildBenchmarkRejectionReceipt(std::string_view jobId, const std::optional<core::Error>& err);
// "mismatch" when the difference is above the dtype's tolerance, else "matched".
std::string benchmarkCorrectnessStatus(double maxAbsDiff, std::string_view dtype);
core::Result<std::string> HashBenchmarkQuery(const AttentionQuery& query);
core::Result<std::string> HashBenchmarkReceiptMetadata(std::string_view jobId, const BenchmarkReceiptMetadata& md);

std::optional<core::Error> validateBenchmarkReceiptMetadata(const BenchmarkSpec& spec,
                                                            const BenchmarkReceiptMetadata& md);
std::optional<core::Error> validateBenchmarkReceiptMetadataForHash(const BenchmarkReceiptMetadata& md);

std::string sha256ID(std::string_view text);
std::optional<core::Error> validateSHA256ID(std::string_view value, std::string_view name);
std::string cleanTensorPlaneLocalStatusError(const std::optional<core::Error>& err);

// The package's status record. Nothing in the node reads it back; Snapshot serves tests.
struct LocalStatusSnapshot {
  std::string LastJobID;
  std::string LastError;
  v7::JobStatusCounters Counters;
  std::optional<core::WallTime> LastSeenAt;
};

// Every recording stores the job id (cleaned to 256 bytes). RecordSeen stamps the time;
// RecordSeen and RecordReceiptSubmitted clear the last error, RecordReceiptFailed and
// RecordError store it (cleaned to 512 bytes), RecordExecuted leaves it.
class LocalStatus {
 public:
  explicit LocalStatus(const core::Clock& clock = core::systemClock()) : clock_(&clock) {}

  void RecordSeen(std::string_view jobId);
  void RecordExecuted(std::string_view jobId);
  void RecordReceiptSubmitted(std::string_view jobId);
  void RecordReceiptFailed(std::string_view jobId, const std::optional<core::Error>& err);
  void RecordError(std::string_view jobId, const std::optional<core::Error>& err);
  LocalStatusSnapshot Snapshot() const { return status_.Snapshot(); }

 private:
  void record(std::string_view jobId, v7::CountingStatus<LocalStatusSnapshot>::Counter counter,
              std::optional<std::string> lastError, std::optional<core::WallTime> seenAt = std::nullopt);

  const core::Clock* clock_;
  v7::CountingStatus<LocalStatusSnapshot> status_;
};

// The same methods on a record that may be absent (they then do nothing).
void RecordSeen(LocalStatus* status, std::string_view jobId);
void RecordExecuted(LocalStatus* status, std::string_view jobId);
void RecordReceiptSubmitted(LocalStatus* status, std::string_view jobId);
void RecordReceiptFailed(LocalStatus* status, std::string_view jobId, const std::optional<core::Error>& err);
void RecordError(LocalStatus* status, std::string_view jobId, const std::optional<core::Error>& err);

}  // namespace talmyr::tensorplane
