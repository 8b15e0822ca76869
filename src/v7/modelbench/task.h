// The "v7_model_benchmark" task: recognising its spec, the switch, the identity peek, decoding,
// running one benchmark and turning the result into a hashed receipt, the rejection receipt,
// and the one local status record that both model benchmark tasks write.
//
// ExecuteModelBenchmarkAssignment answers:
//   not this task, or the switch off          not handled (the assignment passes on)
//   spec does not decode or validate          handled, empty receipt, the error
//   no runner                                 handled, empty receipt, "modelbench_runner_missing"
//   run done, receipt built                   handled, the receipt (1 metering unit, whatever
//                                             the proof status) with the run's error, if any
//   run done, no receipt                      handled, empty receipt, the receipt error, or
//                                             "<run error>: <receipt error>" wrapping the run
//                                             error when the run failed too
// A caller that gets an empty receipt submits BuildModelBenchmarkRejectionReceipt instead.
//
// The receipt's result hash covers task, job id and the receipt metadata (request, model and
// prompt hash, runtime, metrics, output hash and size, proof status), never the generated text,
// the node id, the start and finish times or the token counts the server reported.
//
// Everything but LocalStatus is a pure function of its arguments (the run aside) and may run on
// several threads at once. LocalStatus is thread-safe: one reader-writer lock held only for
// each update.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "core/json.h"
#include "v7/modelbench/runner.h"
#include "v7/modelbench/spec.h"
#include "v7/task/task.h"

namespace talmyr::modelbench {

// The switch of both model benchmark tasks: on when its trimmed value is exactly "1".
inline constexpr std::string_view kModelBenchmarkSwitch = "TLM_NODE_V7_MODEL_BENCH";
inline constexpr std::string_view kModelBenchmarkRejectedJobID = "v7-model-benchmark-rejected";

// The runtime part of a receipt (also the series receipt's).
struct ModelBenchmarkReceiptRuntime {
  std::string AgentVersion;
  std::string OS;
  std::string Arch;
  bool NativeInferenceSupported = false;
  bool NativeInferenceReady = false;
  std::string RuntimeKind;  // "native" (a series may also carry "")
  bool ModelLoaded = false;

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const ModelBenchmarkReceiptRuntime&, const ModelBenchmarkReceiptRuntime&) = default;
};

struct ModelBenchmarkReceiptMetrics {
  int64_t WallTimeMs = 0;
  int64_t TimeToFirstTokenMs = 0;
  int64_t TokensGenerated = 0;
  double TokensPerSecond = 0;
  std::string ModelLoadState;  // the result's, with "loaded" written as "ready"
  std::string ErrorCode;       // "error_code", left out when empty

  void toJson(core::json::Writer& w) const;
  // The hub's form: the same keys, "error_code" only when not blank.
  core::json::Object Map() const;
};

struct ModelBenchmarkReceiptMetadata {
  std::string RequestID;
  std::string ModelID;
  std::string PromptHash;
  ModelBenchmarkReceiptRuntime Runtime;
  ModelBenchmarkReceiptMetrics Metrics;
  std::string OutputHash;  // "output_hash", left out when empty; set only for a measured run
  int64_t OutputBytes = 0;
  std::string ProofStatus;

  // The hashed form: declared order, "error_code" and "output_hash" left out when empty.
  void toJson(core::json::Writer& w) const;
  // The hub's form: the same keys, "output_hash" and "error_code" only when not blank.
  core::json::Object Map() const;
};

struct ModelBenchmarkAssignmentIdentity {
  std::string JobID;      // cleaned, at most 256 bytes
  std::string RequestID;  // cleaned, at most 256 bytes
  bool OK = false;
};

// What an execute operation answers: Handled false leaves the assignment to others (then the
// receipt is empty and there is no error).
struct ModelBenchmarkExecution {
  v7::TaskReceipt Receipt;
  bool Handled = false;
  std::optional<core::Error> Err;
};

// The trimmed spec is a JSON object whose "task" (a string), trimmed, is "v7_model_benchmark".
bool IsModelBenchmarkSpecJSON(std::string_view specJson);
// The switch of both model benchmark tasks; an empty lookup means off.
bool ModelBenchmarkEnabledFromEnv(const core::Getenv& lookup);
// Job id and request id of a model benchmark spec; empty and false for anything else. The
// switch is not consulted.
ModelBenchmarkAssignmentIdentity ModelBenchmarkAssignmentIdentityFromJSON(std::string_view specJson);
// The normalised and validated spec; errors wrap ErrInvalidModelBenchmarkSpec.
core::Result<ModelBenchmarkSpec> DecodeModelBenchmarkSpec(std::string_view specJson);

// runner may be null; lookup may be empty (switch off).
ModelBenchmarkExecution ExecuteModelBenchmarkAssignment(const core::Context& ctx, std::string_view specJson,
                                                        const ModelBenchmarkRunner* runner, const core::Getenv& lookup);
// Validates, runs and builds the receipt (Handled is always true).
ModelBenchmarkExecution ExecuteModelBenchmarkSpec(const core::Context& ctx, const ModelBenchmarkRunner* runner,
                                                  const ModelBenchmarkSpec& spec);

// The receipt of a result that validates; errors wrap ErrInvalidModelBenchmarkResult.
core::Result<v7::TaskReceipt> BuildModelBenchmarkReceipt(const ModelBenchmarkResult& result);
// Job id (trimmed; "v7-model-benchmark-rejected" when blank), 0 units, metadata
// {"proof_status": "native_model_failed", "error": the cleaned error text, at most 512 bytes, or
// "model benchmark rejected" without an error}, hashed as {task, job_id, proof_status, error}.
v7::TaskReceipt BuildModelBenchmarkRejectionReceipt(std::string_view jobId, const std::optional<core::Error>& err);
core::Result<std::string> HashModelBenchmarkReceiptMetadata(std::string_view jobId,
                                                            const ModelBenchmarkReceiptMetadata& metadata);

// What the record holds. Nothing in the node reads it back; Snapshot serves tests.
struct LocalStatusSnapshot {
  std::string LastSeenJobID;
  std::string LastSeenRequestID;
  std::optional<core::WallTime> LastSeenAt;
  std::string LastExecutedJobID;
  std::optional<core::WallTime> LastExecutedAt;
  std::string LastReceiptSubmittedJobID;
  std::optional<core::WallTime> LastReceiptSubmittedAt;
  std::string LastError;
  v7::JobStatusCounters Counters;
};

// The model benchmark tasks' local status. Ids are cleaned to 256 bytes, errors to 512.
// RecordSeen and RecordReceiptSubmitted clear the last error; RecordReceiptFailed stores the
// error but no job id; RecordError only stores the error. The *At forms take the time (a
// default-made one means now).
class LocalStatus {
 public:
  explicit LocalStatus(const core::Clock& clock = core::systemClock()) : clock_(&clock) {}

  void RecordSeen(std::string_view jobId, std::string_view requestId);
  void RecordExecuted(std::string_view jobId);
  void RecordReceiptSubmitted(std::string_view jobId);
  void RecordReceiptFailed(std::string_view jobId, const std::optional<core::Error>& err);
  void RecordError(const std::optional<core::Error>& err);

  void recordSeenAt(std::string_view jobId, std::string_view requestId, core::WallTime at);
  void recordExecutedAt(std::string_view jobId, core::WallTime at);
  void recordReceiptSubmittedAt(std::string_view jobId, core::WallTime at);
  void recordReceiptFailedAt(std::string_view jobId, const std::optional<core::Error>& err, core::WallTime at);

  LocalStatusSnapshot Snapshot() const { return status_.Snapshot(); }

 private:
  core::WallTime normalizeLocalStatusTime(core::WallTime at) const;

  const core::Clock* clock_;
  v7::CountingStatus<LocalStatusSnapshot> status_;
};

// The process's one record for both model benchmark tasks (created empty on first use; never
// null), which the work loop's fast path writes.
LocalStatus* ProcessLocalStatus();

// The same operations on a record that may be absent (then they do nothing).
void RecordSeen(LocalStatus* status, std::string_view jobId, std::string_view requestId);
void RecordExecuted(LocalStatus* status, std::string_view jobId);
void RecordReceiptSubmitted(LocalStatus* status, std::string_view jobId);
void RecordReceiptFailed(LocalStatus* status, std::string_view jobId, const std::optional<core::Error>& err);
void RecordError(LocalStatus* status, const std::optional<core::Error>& err);

}  // namespace talmyr::modelbench
