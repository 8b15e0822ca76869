/*
 * Turns one model benchmark assignment into a hashed receipt and keeps the process's local status
 * record for the model benchmark tasks. An assignment is first recognised by its task name and
 * gated by the switch. It is then decoded and validated and handed to the runner. The runner's
 * result is normalised and validated, turned into receipt metadata, validated again and hashed
 * with the job id. combineReceipt merges that outcome with the run's own error. Every LocalStatus
 * record call goes through one CountingStatus, naming the counter, the new last error and the
 * snapshot fields to change.
 */
#include "v7/modelbench/task.h"

#include <fmt/format.h>

#include <cmath>

#include "core/text.h"
#include "v7/modelbench/internal.h"

namespace talmyr::modelbench {

namespace json = core::json;
namespace text = core::text;

namespace {

// Both the assignment identity and the status record clean ids to this many bytes, matching the
// 256-byte limit the header documents.
constexpr size_t kIdLimit = 256;

// Every receipt validation fault wraps the same sentinel, so a caller can test for
// ErrInvalidModelBenchmarkResult whatever the detail says.
core::Error taskReceiptFault(std::string_view detail) { return fault(ErrInvalidModelBenchmarkResult, detail); }

// Blank means empty after trimming whitespace, so a value of "  " counts as missing in every
// required-field check below.
bool taskBlank(std::string_view s) { return text::trimSpace(s).empty(); }

}  // namespace

// ---- Receipt records -------------------------------------------------------------------------

void ModelBenchmarkReceiptRuntime::toJson(json::Writer& w) const {
  // Keys are written in declared order; this nested object is part of the hashed metadata form, so
  // renaming or reordering a key changes every result hash.
  w.beginObject();
  w.field("agent_version", AgentVersion).field("os", OS).field("arch", Arch);
  w.field("native_inference_supported", NativeInferenceSupported);
  w.field("native_inference_ready", NativeInferenceReady);
  w.field("runtime_kind", RuntimeKind).field("model_loaded", ModelLoaded);
  w.endObject();
}

void ModelBenchmarkReceiptMetrics::toJson(json::Writer& w) const {
  w.beginObject();
  w.field("wall_time_ms", WallTimeMs).field("time_to_first_token_ms", TimeToFirstTokenMs);
  w.field("tokens_generated", TokensGenerated).field("tokens_per_second", TokensPerSecond);
  // fieldOmitEmpty tests emptiness only, while Map below drops error_code when it is blank after
  // trimming.
  w.field("model_load_state", ModelLoadState).fieldOmitEmpty("error_code", ErrorCode);
  w.endObject();
}

json::Object ModelBenchmarkReceiptMetrics::Map() const {
  json::Object m = recordMap(*this);
  // recordMap gives every field; the hub's form then loses error_code when blank, the same rule as
  // output_hash in the metadata.
  if (taskBlank(ErrorCode)) m.erase("error_code");
  return m;
}

void ModelBenchmarkReceiptMetadata::toJson(json::Writer& w) const {
  w.beginObject();
  w.field("request_id", RequestID).field("model_id", ModelID).field("prompt_hash", PromptHash);
  w.field("runtime", Runtime).field("metrics", Metrics);
  w.fieldOmitEmpty("output_hash", OutputHash).field("output_bytes", OutputBytes);
  w.field("proof_status", ProofStatus);
  w.endObject();
}

json::Object ModelBenchmarkReceiptMetadata::Map() const {
  json::Object m = recordMap(*this);
  if (taskBlank(OutputHash)) m.erase("output_hash");
  // metrics is replaced with Metrics.Map() so the blank error_code rule also holds inside the
  // nested object of the hub's form.
  m.insert_or_assign("metrics", Metrics.Map());
  return m;
}

ModelBenchmarkReceiptMetadata modelBenchmarkReceiptMetadataFromResult(const ModelBenchmarkResult& r) {
  ModelBenchmarkReceiptMetadata md;
  md.RequestID = r.RequestID;
  md.ModelID = r.ModelID;
  md.PromptHash = r.PromptHash;
  const auto& info = r.RuntimeInfo;
  // RuntimeKind is always "native" here, which the metadata validation requires exactly after
  // trimming.
  md.Runtime =
      ModelBenchmarkReceiptRuntime{info.AgentVersion,         info.OS,  info.Arch,       info.NativeInferenceSupported,
                                   info.NativeInferenceReady, "native", info.ModelLoaded};
  md.Metrics.WallTimeMs = r.Metrics.WallTimeMs;
  md.Metrics.TimeToFirstTokenMs = r.Metrics.TimeToFirstTokenMs;
  md.Metrics.TokensGenerated = r.Metrics.TokensGenerated;
  md.Metrics.TokensPerSecond = r.Metrics.TokensPerSecond;
  md.Metrics.ErrorCode = r.Metrics.ErrorCode;
  // Example: a state equal to kLoadLoaded becomes "ready"; " failed " becomes "failed"; a blank
  // state stays empty and later fails validation.
  md.Metrics.ModelLoadState = r.Metrics.ModelLoadState == kLoadLoaded
                                  ? std::string("ready")
                                  : std::string(text::trimSpace(r.Metrics.ModelLoadState));
  // Only a measured run carries its output hash; for the failed and unavailable statuses it stays
  // empty, which validation demands for them.
  if (r.ProofStatus == kProofMeasured) md.OutputHash = r.OutputHash;
  md.OutputBytes = r.OutputBytes;
  md.ProofStatus = r.ProofStatus;
  return md;
}

// Every check runs and each fault is collected rather than returning at the first, so one answer
// lists all problems of the metadata.
std::optional<core::Error> validateModelBenchmarkReceiptMetadata(const ModelBenchmarkReceiptMetadata& md) {
  std::vector<core::Error> faults;
  auto bad = [&](std::string_view detail) { faults.push_back(taskReceiptFault(detail)); };
  if (taskBlank(md.RequestID)) bad("receipt request_id required");
  if (taskBlank(md.ModelID)) bad("receipt model_id required");
  if (auto e = validateHashID(md.PromptHash, "receipt prompt_hash", ErrInvalidModelBenchmarkResult)) {
    faults.push_back(*e);
  }
  if (taskBlank(md.Runtime.AgentVersion)) bad("receipt runtime.agent_version required");
  if (taskBlank(md.Runtime.OS)) bad("receipt runtime.os required");
  if (taskBlank(md.Runtime.Arch)) bad("receipt runtime.arch required");
  if (text::trimSpace(md.Runtime.RuntimeKind) != "native") bad("receipt runtime.runtime_kind must be native");
  if (taskBlank(md.Metrics.ModelLoadState)) bad("receipt metrics.model_load_state required");
  if (md.Metrics.WallTimeMs < 0) bad("receipt wall_time_ms must be non-negative");
  if (md.Metrics.TimeToFirstTokenMs < 0) bad("receipt time_to_first_token_ms must be non-negative");
  if (md.Metrics.TokensGenerated < 0) bad("receipt tokens_generated must be non-negative");
  // NaN fails every comparison, so the isfinite test is what rejects it; positive infinity is
  // rejected there too.
  if (!std::isfinite(md.Metrics.TokensPerSecond) || md.Metrics.TokensPerSecond < 0) {
    bad("receipt tokens_per_second must be finite and non-negative");
  }
  if (md.OutputBytes < 0) bad("receipt output_bytes must be non-negative");
  const std::string_view proof = text::trimSpace(md.ProofStatus);
  // The status is compared trimmed. Measured needs a valid output hash and at least one output
  // byte. Failed and unavailable forbid any output hash. Anything else, blank included, is a fault
  // that quotes the untrimmed value.
  if (proof == kProofMeasured) {
    if (auto e = validateHashID(md.OutputHash, "receipt output_hash", ErrInvalidModelBenchmarkResult)) {
      faults.push_back(*e);
    }
    if (md.OutputBytes < 1) bad("measured receipt output_bytes must be positive");
  } else if (proof == kProofFailed || proof == kProofUnavailable) {
    if (!taskBlank(md.OutputHash)) bad("output_hash only allowed for native_model_measured");
  } else {
    bad(fmt::format("receipt proof_status unknown {}", text::quote(md.ProofStatus)));
  }
  return core::join(faults);
}

// The metadata is validated again here, so a direct caller cannot hash metadata that
// BuildModelBenchmarkReceipt would refuse; a blank job id fails before any check.
core::Result<std::string> HashModelBenchmarkReceiptMetadata(std::string_view jobIdIn,
                                                            const ModelBenchmarkReceiptMetadata& md) {
  const std::string_view jobId = text::trimSpace(jobIdIn);
  if (jobId.empty()) return core::fail(taskReceiptFault("job_id required for result hash"));
  if (auto e = validateModelBenchmarkReceiptMetadata(md)) return core::fail(*e);
  return v7::ResultHash(kModelBenchmarkTask, jobId, md);
}

core::Result<v7::TaskReceipt> BuildModelBenchmarkReceipt(const ModelBenchmarkResult& in) {
  // Order matters: normalise, validate the result, derive the metadata, validate it, hash. The
  // receipt carries the Map form while the hash covers the toJson form with the job id.
  const ModelBenchmarkResult result = normalizeModelBenchmarkResult(in);
  if (auto e = ValidateModelBenchmarkResult(result)) return core::fail(*e);
  const ModelBenchmarkReceiptMetadata md = modelBenchmarkReceiptMetadataFromResult(result);
  if (auto e = validateModelBenchmarkReceiptMetadata(md)) return core::fail(*e);
  auto hash = HashModelBenchmarkReceiptMetadata(result.JobID, md);
  if (!hash) return core::fail(hash.error());
  return v7::MeasuredReceipt(kModelBenchmarkTask, result.JobID, std::move(*hash), md.Map());
}

v7::TaskReceipt BuildModelBenchmarkRejectionReceipt(std::string_view jobId, const std::optional<core::Error>& err) {
  // Without an error the fixed text is used; an error's text is cleaned and capped at 512 bytes.
  const std::string errorText = err ? cleanLocalStatusError(err) : std::string("model benchmark rejected");
  return v7::BuildRejectionReceipt(kModelBenchmarkTask, text::trimSpace(jobId), kModelBenchmarkRejectedJobID, errorText,
                                   kProofFailed);
}

// ---- Recognition and execution ---------------------------------------------------------------

bool IsModelBenchmarkSpecJSON(std::string_view specJson) { return v7::SpecNamesTask(specJson, kModelBenchmarkTask); }

bool ModelBenchmarkEnabledFromEnv(const core::Getenv& lookup) {
  return v7::SwitchEnabled(lookup, kModelBenchmarkSwitch);
}

ModelBenchmarkAssignmentIdentity ModelBenchmarkAssignmentIdentityFromJSON(std::string_view specJson) {
  return assignmentIdentity(specJson, kModelBenchmarkTask);
}

// An unparsable spec, a decode error or another task name all give the default identity, with
// empty ids and OK false.
ModelBenchmarkAssignmentIdentity assignmentIdentity(std::string_view specJson, std::string_view taskName) {
  auto node = json::parse(text::trimSpace(specJson));
  if (!node) return {};
  std::string task, jobId, requestId;
  // A truthy return from decodeObject is its error, which is treated like a parse failure.
  if (json::decodeObject(*node, "", {{"task", &task}, {"job_id", &jobId}, {"request_id", &requestId}})) return {};
  if (text::trimSpace(task) != taskName) return {};
  return {cleanLocalStatusText(jobId, kIdLimit), cleanLocalStatusText(requestId, kIdLimit), true};
}

// The task name is checked after normalisation and before the full spec validation, so a spec for
// another task gets the task message rather than field errors.
core::Result<ModelBenchmarkSpec> DecodeModelBenchmarkSpec(std::string_view specJsonIn) {
  const std::string_view specJson = text::trimSpace(specJsonIn);
  if (specJson.empty()) return core::fail(fault(ErrInvalidModelBenchmarkSpec, "spec_json required"));
  ModelBenchmarkSpec spec;
  if (auto e = json::unmarshal(specJson, spec, "ModelBenchmarkSpec")) {
    return core::fail(fault(ErrInvalidModelBenchmarkSpec, "decode spec_json: " + e->text()));
  }
  spec = normalizeModelBenchmarkSpec(std::move(spec));
  if (spec.Task != kModelBenchmarkTask) {
    return core::fail(
        fault(ErrInvalidModelBenchmarkSpec, fmt::format("task must be {}", text::quote(kModelBenchmarkTask))));
  }
  if (auto e = ValidateModelBenchmarkSpec(spec)) return core::fail(*e);
  return spec;
}

core::Error runnerMissingError() {
  return ModelBenchmarkError{"modelbench_runner_missing", "model benchmark runner is not configured", false}.toError();
}

// Handled is always true. A built receipt keeps the run's error alongside it. Without a receipt,
// the receipt error stands alone or is combined with the run error when both exist.
ModelBenchmarkExecution combineReceipt(core::Result<v7::TaskReceipt> receipt, std::optional<core::Error> runErr) {
  ModelBenchmarkExecution out;
  out.Handled = true;
  if (receipt) {
    out.Receipt = std::move(*receipt);
    out.Err = std::move(runErr);
  } else if (!runErr) {
    out.Err = receipt.error();
  } else {
    out.Err = combineErrors(*runErr, receipt.error());
  }
  return out;
}

ModelBenchmarkExecution ExecuteModelBenchmarkSpec(const core::Context& ctx, const ModelBenchmarkRunner* runner,
                                                  const ModelBenchmarkSpec& specIn) {
  // The spec is normalised and validated again, so callers that skip DecodeModelBenchmarkSpec get
  // the same checks.
  const ModelBenchmarkSpec spec = normalizeModelBenchmarkSpec(specIn);
  // The empty receipt with Handled true tells the caller to submit a rejection receipt instead.
  if (auto e = ValidateModelBenchmarkSpec(spec)) return {{}, true, e};
  if (!runner) return {{}, true, runnerMissingError()};
  ModelBenchmarkRun run = runner->RunModelBenchmark(ctx, spec);
  // A receipt is built even when the run reported an error, since a failed run can still yield a
  // failed-status receipt.
  return combineReceipt(BuildModelBenchmarkReceipt(run.Result), std::move(run.Err));
}

ModelBenchmarkExecution ExecuteModelBenchmarkAssignment(const core::Context& ctx, std::string_view specJson,
                                                        const ModelBenchmarkRunner* runner,
                                                        const core::Getenv& lookup) {
  // Returning the default execution means Handled false and no error, so the assignment passes on
  // untouched.
  if (!IsModelBenchmarkSpecJSON(specJson) || !ModelBenchmarkEnabledFromEnv(lookup)) return {};
  auto spec = DecodeModelBenchmarkSpec(specJson);
  if (!spec) return {{}, true, spec.error()};
  return ExecuteModelBenchmarkSpec(ctx, runner, *spec);
}

// ---- Text cleaning ---------------------------------------------------------------------------

std::string cleanLocalStatusText(std::string_view s, size_t limit) { return v7::CleanText(s, limit); }

// No error gives an empty string; otherwise the error text is cleaned to 512 bytes.
std::string cleanLocalStatusError(const std::optional<core::Error>& err) {
  if (!err) return {};
  return cleanLocalStatusText(err->text(), 512);
}

// ---- Local status ----------------------------------------------------------------------------

core::WallTime LocalStatus::normalizeLocalStatusTime(core::WallTime at) const {
  // A default-made time stands for now, so the *At forms can be called without a time.
  return at == core::WallTime{} ? clock_->now() : at;
}

using Counters = v7::JobStatusCounters;

// Cleaning and the time lookup happen before Record, so the update lambda only moves ready values
// into the snapshot.
void LocalStatus::recordSeenAt(std::string_view jobId, std::string_view requestId, core::WallTime at) {
  at = normalizeLocalStatusTime(at);
  std::string job = cleanLocalStatusText(jobId, kIdLimit);
  std::string request = cleanLocalStatusText(requestId, kIdLimit);
  // The empty string as the error argument clears the last error, as the header states for
  // RecordSeen.
  status_.Record(&Counters::Seen, std::string(), [&](LocalStatusSnapshot& s) {
    s.LastSeenJobID = std::move(job);
    s.LastSeenRequestID = std::move(request);
    s.LastSeenAt = at;
  });
}

void LocalStatus::recordExecutedAt(std::string_view jobId, core::WallTime at) {
  at = normalizeLocalStatusTime(at);
  std::string job = cleanLocalStatusText(jobId, kIdLimit);
  // std::nullopt, unlike the empty string in recordSeenAt, leaves the last error as it is.
  status_.Record(&Counters::Executed, std::nullopt, [&](LocalStatusSnapshot& s) {
    s.LastExecutedJobID = std::move(job);
    s.LastExecutedAt = at;
  });
}

void LocalStatus::recordReceiptSubmittedAt(std::string_view jobId, core::WallTime at) {
  at = normalizeLocalStatusTime(at);
  std::string job = cleanLocalStatusText(jobId, kIdLimit);
  status_.Record(&Counters::ReceiptSubmitted, std::string(), [&](LocalStatusSnapshot& s) {
    s.LastReceiptSubmittedJobID = std::move(job);
    s.LastReceiptSubmittedAt = at;
  });
}

// Only the ReceiptFailed counter and the cleaned error change; the snapshot lambda is deliberately
// empty.
void LocalStatus::recordReceiptFailedAt(std::string_view, const std::optional<core::Error>& err, core::WallTime) {
  // Neither the job id nor the time is kept for a failed submission.
  status_.Record(&Counters::ReceiptFailed, cleanLocalStatusError(err), [](LocalStatusSnapshot&) {});
}

// The public forms always pass the clock's now, so the zero-time substitution only matters to
// direct *At callers.
void LocalStatus::RecordSeen(std::string_view jobId, std::string_view requestId) {
  recordSeenAt(jobId, requestId, clock_->now());
}
void LocalStatus::RecordExecuted(std::string_view jobId) { recordExecutedAt(jobId, clock_->now()); }
void LocalStatus::RecordReceiptSubmitted(std::string_view jobId) { recordReceiptSubmittedAt(jobId, clock_->now()); }
void LocalStatus::RecordReceiptFailed(std::string_view jobId, const std::optional<core::Error>& err) {
  recordReceiptFailedAt(jobId, err, clock_->now());
}
void LocalStatus::RecordError(const std::optional<core::Error>& err) {
  // A null counter pointer means no counter moves; only the last error is replaced.
  status_.Record(nullptr, cleanLocalStatusError(err), [](LocalStatusSnapshot&) {});
}

LocalStatus* ProcessLocalStatus() {
  // A function-local static is created once, with the system clock, and lives until exit; every
  // caller shares it.
  static LocalStatus status;
  return &status;
}

// These free functions accept a null record and then do nothing, so callers need no null check of
// their own.
void RecordSeen(LocalStatus* s, std::string_view jobId, std::string_view requestId) {
  if (s) s->RecordSeen(jobId, requestId);
}
void RecordExecuted(LocalStatus* s, std::string_view jobId) {
  if (s) s->RecordExecuted(jobId);
}
void RecordReceiptSubmitted(LocalStatus* s, std::string_view jobId) {
  if (s) s->RecordReceiptSubmitted(jobId);
}
void RecordReceiptFailed(LocalStatus* s, std::string_view jobId, const std::optional<core::Error>& err) {
  if (s) s->RecordReceiptFailed(jobId, err);
}
void RecordError(LocalStatus* s, const std::optional<core::Error>& err) {
  if (s) s->RecordError(err);
}

}  // namespace talmyr::modelbench
