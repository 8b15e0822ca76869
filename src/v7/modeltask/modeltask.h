// What the two model tasks (model prepare, "v7_prepare_model", and model warm,
// "v7_warm_model") share: their text rules, their coded errors, one implementation of their
// twin receipts, and their local status record.
//
// A Twin describes one task: its name (also the metadata key), the key of its own id
// ("prepare_id" / "warm_id"), whether its record carries the fetch outcome (downloaded,
// hash_verified, installed), its success and failure proof statuses, its default rejection job
// id, its receipt sentinel and its error-code function. Each package defines its Twin and names
// the shared templates after it (PrepareReceiptMetadata = ReceiptMetadata<kPrepareTwin>).
//
// Receipts: the metadata record is normalised the same way by its map form, both validations
// and the hash; the result hash is the SHA-256 of the canonical JSON of
// {"task": <task>, "job_id": <job id>, <task>: <record>}, the record's keys in declared order,
// "benchmark" and "error_code" left out when empty, the benchmark sub-map's keys sorted.
// Builders are pure functions: they read no clock, file or setting.
//
// Everything here is reentrant; LocalStatus is thread-safe (a reader-writer lock held only to
// copy or update the record).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "v7/task/task.h"

namespace talmyr::modeltask {

inline constexpr std::string_view kLlamaCppBackend = "llama.cpp";
inline constexpr size_t kIDLimit = 256;
inline constexpr size_t kModelPathLimit = 2048;

// ---- text rules ------------------------------------------------------------------------------

// Trimmed, every inner run of white space one space, at most `limit` code points, trimmed
// again. Control characters other than white space stay.
std::string CleanText(std::string_view s, size_t limit);
// "llama.cpp" for any spelling that is "llamacpp" once lower-cased without ".", "_", "-" and
// spaces, and for a blank text; otherwise the text cleaned to 256 characters, case kept.
std::string NormalizeBackend(std::string_view backend);
// Trimmed; cleaned lexically as a path of this machine; at most 2048 characters. Empty stays.
std::string SafeModelPath(std::string_view path);

// ---- specs ----------------------------------------------------------------------------------

// The ids a model task's spec names, each cleaned to 256 characters.
struct SpecIdentity {
  std::string TaskID;  // the task's own id: prepare_id / warm_id
  std::string RequestID;
  std::string JobID;
  std::string ModelID;
  bool OK = false;  // the spec names the task
};

// The ids of a spec whose "task", trimmed, is `task`, the task's own id read under `idKey`;
// OK false and blanks for anything else (not a JSON object, another task, an id that is not a
// text).
SpecIdentity PeekSpecIdentity(std::string_view specJson, std::string_view task, std::string_view idKey);
// "<sentinel>: decode spec_json: <err>", wrapping the sentinel and err.
core::Error SpecDecodeError(const core::Error& sentinel, const core::Error& err);

// ---- coded errors ----------------------------------------------------------------------------

// A package sentinel and the error code it stands for.
struct SentinelCode {
  const core::Error* sentinel;
  std::string_view code;
};

// The coded errors of one package: `marker` tells them apart from any other error with a code.
struct CodedErrorKind {
  const core::Error* marker;
  std::string_view defaultText;     // the text when the code is blank ("model_prepare_failed")
  const core::Error* disabled;      // the package's feature-disabled sentinel
  std::string_view disabledCode;    // "model_prepare_disabled"
  std::span<const SentinelCode> sentinels;  // looked for in this order
};

// An error whose text is its code (cleaned to 256 characters, or the kind's default text when
// blank) and that wraps `cause` (kept testable for sentinels).
core::Error MakeCodedError(const CodedErrorKind& kind, std::string_view code, const core::Error& cause);
// The code of the first coded error of this kind in err's chain (depth first), cleaned to 256
// characters (possibly blank); absent when the chain holds none.
std::optional<std::string> FindCode(const CodedErrorKind& kind, const core::Error& err);
// The error that the first coded error of this kind in err's chain (depth first) wraps: what
// its code alone does not say. Absent when the chain holds no coded error of this kind.
std::optional<core::Error> CodedCause(const CodedErrorKind& kind, const core::Error& err);
// The code of an error: the code of a coded error of this kind in its chain; else the disabled
// code for the feature-disabled sentinel or a text naming "feature disabled"; else the code of
// the first listed sentinel in the chain; else "timeout" for a deadline; else the default
// text. Empty for no error.
std::string ErrorCode(const CodedErrorKind& kind, const std::optional<core::Error>& err);

// ---- receipts --------------------------------------------------------------------------------

struct Twin {
  std::string_view task;           // "v7_prepare_model"; also the metadata key
  std::string_view idKey;          // "prepare_id"
  bool fetchOutcome;               // the record carries downloaded, hash_verified, installed
  std::string_view successStatus;  // "model_prepared"
  std::string_view failureStatus;  // "model_prepare_failed"
  std::string_view defaultJobID;   // "v7-prepare-model-rejected"
  const core::Error* receiptSentinel;
  std::string (*errorCode)(const std::optional<core::Error>&);
  std::string_view statusIdKey;    // "last_prepare_id"
};

// The eleven values a receipt carries of a benchmark run.
struct BenchmarkSummary {
  std::string Status;
  std::string ProofStatus;
  bool SidecarHealthy = false;
  bool ModelLoaded = false;
  int64_t WarmupRuns = 0;
  int64_t MeasuredRuns = 0;
  int64_t P50TTFTMs = 0;
  int64_t P95TTFTMs = 0;
  double P50DecodeTPS = 0;
  double P50EndToEndTPS = 0;
  int64_t TokensGenerated = 0;

  // The benchmark sub-map: "status" and "proof_status" cleaned to 256 characters, the rest as
  // they are.
  core::json::Object Map() const;
};

// The fields of both metadata records (the fetch outcome only where the twin has it).
struct ReceiptFields {
  std::string TaskID;  // prepare_id / warm_id
  std::string RequestID;
  std::string JobID;
  std::string ModelID;
  std::string Backend;
  bool Downloaded = false;
  bool HashVerified = false;
  bool Installed = false;
  std::string ModelPath;
  int64_t ModelSizeBytes = 0;
  bool Warm = false;
  core::json::Object Benchmark;  // left out when empty
  std::string ProofStatus;
  std::string ErrorCode;  // left out when empty

  friend bool operator==(const ReceiptFields&, const ReceiptFields&) = default;
};

// The record as written: keys in declared order, the twin's omit rules, no normalisation.
void WriteReceiptFields(core::json::Writer& w, const Twin& twin, const ReceiptFields& f);
// Ids cleaned to 256, backend normalised, safe model path, negative size 0, proof status and
// error code cleaned to 256, benchmark keys cleaned to 256 (empty keys dropped).
ReceiptFields NormalizeReceiptFields(ReceiptFields f);
// The normalised record as a map (the value of the task's metadata key).
core::json::Object ReceiptMap(const Twin& twin, const ReceiptFields& f);
// The hash validation: job id, backend, size, proof status (a failure needs an error code).
std::optional<core::Error> ValidateReceiptHashFields(const Twin& twin, const ReceiptFields& f);
// The full validation of a success record: the twin's required fields, then the above.
std::optional<core::Error> ValidateReceiptFields(const Twin& twin, const ReceiptFields& f);
core::Result<std::string> HashReceiptFields(const Twin& twin, std::string_view jobId, const ReceiptFields& f);
// Steps after the spec: normalise, validate in full, hash under the record's job id; one unit.
core::Result<v7::TaskReceipt> BuildSuccessReceipt(const Twin& twin, ReceiptFields f);
// The rejection core: ids cleaned, backend normalised, flags false, the failure status and the
// package's error code; job id defaulted; 0 units; an unhashable record keeps a blank hash.
v7::TaskReceipt BuildRejection(const Twin& twin, std::string_view taskId, std::string_view requestId,
                               std::string_view jobId, std::string_view modelId, std::string_view backend,
                               std::string_view modelPath, int64_t modelSizeBytes,
                               const std::optional<core::Error>& err);

template <const Twin& T>
struct ReceiptMetadata : ReceiptFields {
  void toJson(core::json::Writer& w) const { WriteReceiptFields(w, T, *this); }
  core::json::Object Map() const { return ReceiptMap(T, *this); }
};

// ---- local status ----------------------------------------------------------------------------

struct StatusCounters {
  uint64_t Seen = 0;
  uint64_t Executed = 0;
  uint64_t Rejected = 0;
  uint64_t ReceiptSubmitted = 0;
  uint64_t ReceiptFailed = 0;

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const StatusCounters&, const StatusCounters&) = default;
};

struct StatusFields {
  std::string LastTaskID;  // the last prepare or warm id
  std::string LastModelID;
  std::string LastError;  // an error code, not a text
  StatusCounters Counters;

  friend bool operator==(const StatusFields&, const StatusFields&) = default;
};

void WriteStatusFields(core::json::Writer& w, const Twin& twin, const StatusFields& s);

template <const Twin& T>
struct StatusSnapshot : StatusFields {
  // "<last_prepare_id|last_warm_id>", "last_model_id", "last_error", "counters".
  void toJson(core::json::Writer& w) const { WriteStatusFields(w, T, *this); }
};

// A missing record (a null pointer) is the caller's to skip; Snapshot of a fresh one is empty.
template <const Twin& T>
class LocalStatus {
 public:
  void RecordSeen(std::string_view taskId, std::string_view modelId) {
    record(taskId, modelId, &StatusCounters::Seen, std::string());
  }
  void RecordExecuted(std::string_view taskId, std::string_view modelId) {
    record(taskId, modelId, &StatusCounters::Executed, std::string());
  }
  void RecordReceiptSubmitted(std::string_view taskId, std::string_view modelId) {
    record(taskId, modelId, &StatusCounters::ReceiptSubmitted, std::string());
  }
  void RecordRejected(std::string_view taskId, std::string_view modelId, const std::optional<core::Error>& err) {
    record(taskId, modelId, &StatusCounters::Rejected, T.errorCode(err));
  }
  void RecordReceiptFailed(std::string_view taskId, std::string_view modelId, const std::optional<core::Error>& err) {
    record(taskId, modelId, &StatusCounters::ReceiptFailed, T.errorCode(err));
  }
  StatusSnapshot<T> Snapshot() const { return status_.Snapshot(); }

 private:
  // Stores the cleaned ids; a success clears the last error, a failure keeps its code.
  void record(std::string_view taskId, std::string_view modelId, uint64_t StatusCounters::*counter,
              std::string lastError) {
    std::string id = CleanText(taskId, kIDLimit), model = CleanText(modelId, kIDLimit);
    status_.Record(counter, std::move(lastError), [&](StatusSnapshot<T>& s) {
      s.LastTaskID = std::move(id);
      s.LastModelID = std::move(model);
    });
  }

  v7::CountingStatus<StatusSnapshot<T>> status_;
};

}  // namespace talmyr::modeltask
