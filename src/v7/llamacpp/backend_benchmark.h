// The "v7_llamacpp_backend_benchmark" task: the hub names the llama.cpp backend, a model, a
// token limit, warm-up and measured run counts and a time-out; the node runs the benchmark
// runner (benchmark.h) against the local sidecar and answers with a TaskReceipt whose result
// hash covers the 20 receipt fields, and keeps the task's local status record.
//
// How the work loop drives it: BackendBenchmarkAssignmentIdentityFromJSON names the job;
// when the spec is this task's and BackendBenchmarkEnabledFromEnv holds, RecordSeen;
// ExecuteBackendBenchmarkAssignment; RecordError when handled with an error; a blank result
// hash means no receipt, so BuildBackendBenchmarkRejectionReceipt takes its place; after
// submission RecordExecuted (only without an error) and RecordReceiptSubmitted or
// RecordReceiptFailed.
//
// Outcomes: not this task or the switch off -> not handled (the assignment passes on); an
// empty, malformed or invalid spec -> handled with the error (every problem, one per line,
// each wrapping ErrInvalidBackendBenchmarkSpec) and no receipt; a failed benchmark (sidecar
// not ready, invalid config, failed completion) is no error: its receipt says
// "llamacpp_backend_unavailable" or "llamacpp_backend_failed" with 0 metering units; only a
// completed run gives "llamacpp_backend_measured" and 1 unit. The benchmark's own error code
// never reaches the receipt. The sidecar the runner starts stays running.
//
// Limits the spec enforces: max_tokens 1-8192, warmup_runs 0-100, measured_runs 1-100,
// timeout_ms 1-600000, created_at_unix_ms above 0.
//
// Job ids: a receipt, its metadata and its hash carry the job id trimmed and otherwise as the
// hub sent it (the hub knows the job only by that id); the identity and the local status
// record clean it like every status text (256 characters, sensitive markers redacted).
//
// Thread-safety: everything is reentrant; BackendBenchmarkLocalStatus is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "core/json.h"
#include "v7/llamacpp/benchmark.h"
#include "v7/task/task.h"

namespace talmyr::llamacpp {

inline constexpr std::string_view kBackendBenchmarkTask = "v7_llamacpp_backend_benchmark";
inline constexpr std::string_view kBackendBenchmarkEnvVar = "TLM_NODE_V7_BACKEND_BENCH";
inline constexpr std::string_view kBackendBenchmarkRejectedJobID = "v7-llamacpp-backend-benchmark-rejected";
inline constexpr std::string_view kBackendBenchmarkRejectedError = "llamacpp_backend_benchmark_rejected";

inline constexpr int64_t kBackendBenchmarkMaxTokens = 8192;
inline constexpr int64_t kBackendBenchmarkMaxRuns = 100;
inline constexpr int64_t kBackendBenchmarkMaxTimeoutMs = 600000;

inline const core::Error ErrInvalidBackendBenchmarkSpec{"llamacpp: invalid backend benchmark spec"};
inline const core::Error ErrInvalidBackendBenchmarkReceipt{"llamacpp: invalid backend benchmark receipt"};

// The assignment's spec JSON (other keys are ignored).
struct BackendBenchmarkSpec {
  std::string Task;           // "task": "v7_llamacpp_backend_benchmark"
  std::string RequestID;      // "request_id"
  std::string JobID;          // "job_id"
  std::string Backend;        // "backend": names llama.cpp in any spelling
  std::string ModelID;        // "model_id"
  int64_t MaxTokens = 0;      // "max_tokens"
  int64_t WarmupRuns = 0;     // "warmup_runs"
  int64_t MeasuredRuns = 0;   // "measured_runs"
  int64_t TimeoutMs = 0;      // "timeout_ms"
  int64_t CreatedAtUnixMs = 0;  // "created_at_unix_ms"

  static void fromJson(const core::json::Node& n, BackendBenchmarkSpec& out, core::json::DecodeState& st);
  friend bool operator==(const BackendBenchmarkSpec&, const BackendBenchmarkSpec&) = default;
};

// The receipt fields, written in this order to the result-hash record and all 20 by Map,
// never one left out.
struct BackendBenchmarkReceiptMetadata {
  std::string RequestID;   // "request_id"
  std::string JobID;       // "job_id"
  std::string Backend;     // "backend"
  std::string ModelID;     // "model_id"
  bool Available = false;  // "available"
  bool SidecarHealthy = false;  // "sidecar_healthy"
  std::string PromptHash;  // "prompt_hash"
  std::string OutputHash;  // "output_hash", empty unless measured
  int64_t OutputBytes = 0;     // "output_bytes"
  int64_t WarmupRuns = 0;      // "warmup_runs"
  int64_t MeasuredRuns = 0;    // "measured_runs"
  int64_t P50TTFTMs = 0;       // "p50_ttft_ms"
  int64_t P95TTFTMs = 0;       // "p95_ttft_ms"
  int64_t P50TotalTimeMs = 0;  // "p50_total_time_ms"
  int64_t P95TotalTimeMs = 0;  // "p95_total_time_ms"
  double P50DecodeTPS = 0;     // "p50_decode_tps"
  double P95DecodeTPS = 0;     // "p95_decode_tps"
  double P50EndToEndTPS = 0;   // "p50_end_to_end_tps"
  double P95EndToEndTPS = 0;   // "p95_end_to_end_tps"
  std::string ProofStatus;     // "proof_status"

  // The object as it is (declared order); hashes write the clone.
  void toJson(core::json::Writer& w) const;
  // The clone's 20 fields as a map: texts, two booleans, 64-bit integers and doubles.
  core::json::Object Map() const;
  // A cleaned copy: texts cleaned (256; the job id only trimmed), backend normalised, hashes
  // emptied unless well formed, rates rounded to 3 decimals (0 when negative or not finite),
  // negative counts 0. Idempotent.
  BackendBenchmarkReceiptMetadata clone() const;
  friend bool operator==(const BackendBenchmarkReceiptMetadata&, const BackendBenchmarkReceiptMetadata&) = default;

 private:
  template <class F>
  void eachField(F&& f) const;
};

// What a caller learns from the spec alone.
struct BackendBenchmarkAssignmentIdentity {
  std::string JobID;      // cleaned (256)
  std::string RequestID;  // cleaned (256)
  bool Ok = false;        // the spec names this task
};

// True when the trimmed text is a JSON object whose "task", trimmed, is this task's (case
// counts).
bool IsBackendBenchmarkSpecJSON(std::string_view specJson);
// True only when the lookup exists and TLM_NODE_V7_BACKEND_BENCH, trimmed, is exactly "1".
bool BackendBenchmarkEnabledFromEnv(const core::Getenv& getenv);
BackendBenchmarkAssignmentIdentity BackendBenchmarkAssignmentIdentityFromJSON(std::string_view specJson);
// The normalised, valid spec, or an error wrapping ErrInvalidBackendBenchmarkSpec.
core::Result<BackendBenchmarkSpec> DecodeBackendBenchmarkSpec(std::string_view specJson);
// Every problem of the normalised spec, one per line, in check order; none when valid.
std::optional<core::Error> ValidateBackendBenchmarkSpec(const BackendBenchmarkSpec& spec);

// runner null: a BenchmarkRunner over a new sidecar manager from the environment.
v7::ExecuteResult ExecuteBackendBenchmarkAssignment(const core::Context& ctx, std::string_view specJson,
                                                    const core::Getenv& getenv, const BackendBenchmarkRunner* runner);
core::Result<v7::TaskReceipt> ExecuteBackendBenchmarkSpec(const core::Context& ctx, const BackendBenchmarkRunner* runner,
                                                          const BackendBenchmarkSpec& spec);
core::Result<v7::TaskReceipt> BuildBackendBenchmarkReceipt(const BackendBenchmarkSpec& spec,
                                                           const BenchmarkStatusSnapshot& snapshot);
// Job id trimmed, "v7-llamacpp-backend-benchmark-rejected" when blank; the error's cleaned text (or
// "llamacpp_backend_benchmark_rejected") is covered by the hash but not put in the map.
v7::TaskReceipt BuildBackendBenchmarkRejectionReceipt(std::string_view jobId, const std::optional<core::Error>& err);
// 64 lowercase hex digits over {"task", "job_id", task: the cloned metadata}.
core::Result<std::string> HashBackendBenchmarkReceiptMetadata(std::string_view jobId,
                                                              const BackendBenchmarkReceiptMetadata& md);

// The task's local status, shown by the operator under "v7_backend_benchmark": a
// v7::JobStatus whose ids pass cleanStatusText (256) and whose last error is the error's
// cleaned text ("llamacpp_backend_benchmark_error" when that is blank).
using BackendBenchmarkLocalStatusCounters = v7::JobStatusCounters;
using BackendBenchmarkLocalStatusSnapshot = v7::JobStatusSnapshot;

class BackendBenchmarkLocalStatus : public v7::JobStatus {
 public:
  BackendBenchmarkLocalStatus();
};

std::shared_ptr<BackendBenchmarkLocalStatus> NewBackendBenchmarkLocalStatus();
// The same on a record that may be absent: recordings do nothing, Snapshot gives zero.
using v7::RecordError;
using v7::RecordExecuted;
using v7::RecordReceiptFailed;
using v7::RecordReceiptSubmitted;
using v7::RecordSeen;
using v7::Snapshot;

}  // namespace talmyr::llamacpp
