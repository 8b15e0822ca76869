/*
 * Shared rules for the model tasks that a Twin describes: text cleaning, errors that carry a code,
 * the identity peek of a spec, receipts with their hash, and the local status record. A coded
 * error wraps its cause together with the kind's marker. FindCode and CodedCause walk the chain to
 * the first error whose direct causes include that marker, and ErrorCode falls back from there to
 * sentinels and text. Receipt fields are normalised before every check, hash and map. eachField
 * fixes the keys' order and omissions for both the JSON writer and the map, so the hashed record
 * and the metadata list the same keys.
 */
#include "v7/modeltask/modeltask.h"

#include <algorithm>

#include "core/crypto.h"
#include "platform/platform.h"
#include "core/text.h"

namespace talmyr::modeltask {

namespace text = core::text;
namespace json = core::json;
using core::Error;

// ---- text rules ------------------------------------------------------------------------------

std::string CleanText(std::string_view s, size_t limit) {
  // The limit is applied after v7::CleanText, in runes, and the cut result is trimmed again, so a
  // cut that lands after a space leaves no trailing space.
  std::string collapsed = v7::CleanText(s, 0);
  return std::string(text::trimSpace(text::truncateRunes(collapsed, limit)));
}

std::string NormalizeBackend(std::string_view backend) {
  auto trimmed = text::trimSpace(backend);
  // An empty backend, or any name v7::NamesLlamaCpp accepts, becomes kLlamaCppBackend; any other
  // name is cleaned and kept as it is.
  if (trimmed.empty() || v7::NamesLlamaCpp(trimmed)) return std::string(kLlamaCppBackend);
  return CleanText(trimmed, kIDLimit);
}

std::string SafeModelPath(std::string_view path) {
  auto trimmed = text::trimSpace(path);
  // A blank path returns empty before cleanPath is asked; otherwise the platform-cleaned path is
  // cut to kModelPathLimit runes.
  if (trimmed.empty()) return {};
  return std::string(text::truncateRunes(platform::cleanPath(trimmed), kModelPathLimit));
}

// ---- coded errors ----------------------------------------------------------------------------

Error MakeCodedError(const CodedErrorKind& kind, std::string_view code, const Error& cause) {
  // When the code cleans to nothing, the error shows the kind's default text but stores the empty
  // code, so FindCode later reports an empty code rather than the default.
  std::string cleaned = CleanText(code, kIDLimit);
  std::string shown = cleaned.empty() ? std::string(kind.defaultText) : cleaned;
  return Error::wrapping(std::move(shown), {cause, *kind.marker}, std::move(cleaned));
}

namespace {

// The first coded error of this kind in err's chain, depth first.
const Error* findCoded(const CodedErrorKind& kind, const Error& err) {
  const auto& causes = err.causes();
  // An error counts as coded when one of its direct causes is the marker itself. All direct causes
  // are checked before any descent, so the outermost coded error wins over one nested inside it.
  bool coded = std::any_of(causes.begin(), causes.end(), [&](const Error& c) { return c.sameAs(*kind.marker); });
  if (coded) return &err;
  for (const auto& c : causes) {
    // The marker has no code of its own to find, so it is skipped rather than searched.
    if (c.sameAs(*kind.marker)) continue;
    if (const Error* found = findCoded(kind, c)) return found;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> FindCode(const CodedErrorKind& kind, const Error& err) {
  const Error* coded = findCoded(kind, err);
  if (coded == nullptr) return std::nullopt;
  // The stored code is cleaned again, so a code set outside MakeCodedError still comes out trimmed
  // and within kIDLimit.
  return CleanText(coded->code(), kIDLimit);
}

std::optional<Error> CodedCause(const CodedErrorKind& kind, const Error& err) {
  const Error* coded = findCoded(kind, err);
  if (coded == nullptr) return std::nullopt;
  // MakeCodedError lists the cause before the marker, so the first cause that is not the marker is
  // the wrapped one.
  for (const auto& c : coded->causes()) {
    if (!c.sameAs(*kind.marker)) return c;
  }
  return std::nullopt;
}

SpecIdentity PeekSpecIdentity(std::string_view specJson, std::string_view task, std::string_view idKey) {
  auto node = json::parse(text::trimSpace(specJson));
  // Empty input, invalid JSON or a top-level array gives the blank identity with OK false.
  if (!node || node->kind != json::Node::Kind::Object) return {};
  std::string taskName, taskId, requestId, jobId, modelId;
  // The id key comes from the caller, so one peek serves each task. When decodeObject reports a
  // problem in any of the five fields, such as a number where a text belongs, the identity is
  // blank too.
  if (json::decodeObject(*node, "",
                         {{"task", &taskName},
                          {idKey, &taskId},
                          {"request_id", &requestId},
                          {"job_id", &jobId},
                          {"model_id", &modelId}})) {
    return {};
  }
  // The task name is trimmed but compared case-sensitively.
  if (text::trimSpace(taskName) != task) return {};
  return {CleanText(taskId, kIDLimit), CleanText(requestId, kIDLimit), CleanText(jobId, kIDLimit),
          CleanText(modelId, kIDLimit), true};
}

Error SpecDecodeError(const Error& sentinel, const Error& err) {
  // Both the sentinel and the decode error stay as causes, so core::is matches either one.
  return Error::wrapping(sentinel.text() + ": decode spec_json: " + err.text(), {sentinel, err});
}

std::string ErrorCode(const CodedErrorKind& kind, const std::optional<Error>& err) {
  if (!err) return {};
  // The order decides the code. An explicit code wins, even an empty one. Next comes the disabled
  // sentinel, or "feature disabled" in the text in any case. Then the kind's sentinels in table
  // order, then a deadline in the text, then the default. For example, a bare ErrFeatureDisabled
  // gives disabledCode.
  if (auto code = FindCode(kind, *err)) return *code;
  const std::string lower = text::toLower(text::trimSpace(err->text()));
  if (core::is(*err, *kind.disabled) || lower.find("feature disabled") != std::string::npos) {
    return std::string(kind.disabledCode);
  }
  for (const auto& [sentinel, code] : kind.sentinels) {
    if (core::is(*err, *sentinel)) return std::string(code);
  }
  if (lower.find("context deadline") != std::string::npos) return "timeout";
  return std::string(kind.defaultText);
}

// ---- receipts --------------------------------------------------------------------------------

namespace {

// Every field of the record in declared order, with the twin's omit rules: put(key, value).
template <class Put>
void eachField(const Twin& twin, const ReceiptFields& f, Put&& put) {
  // The id key comes from the twin. The downloaded, hash_verified and installed trio appears only
  // for a twin with fetchOutcome. benchmark and error_code are left out when empty, so a success
  // receipt has no error_code key.
  put(twin.idKey, f.TaskID);
  put("request_id", f.RequestID);
  put("job_id", f.JobID);
  put("model_id", f.ModelID);
  put("backend", f.Backend);
  if (twin.fetchOutcome) {
    put("downloaded", f.Downloaded);
    put("hash_verified", f.HashVerified);
    put("installed", f.Installed);
  }
  put("model_path", f.ModelPath);
  put("model_size_bytes", f.ModelSizeBytes);
  put("warm", f.Warm);
  if (!f.Benchmark.empty()) put("benchmark", f.Benchmark);
  put("proof_status", f.ProofStatus);
  if (!f.ErrorCode.empty()) put("error_code", f.ErrorCode);
}

Error receiptProblem(const Twin& twin, std::string_view problem) {
  return Error::wrapping(twin.receiptSentinel->text() + ": " + std::string(problem), {*twin.receiptSentinel});
}

std::optional<Error> joinProblems(const Twin& twin, const std::vector<std::string>& problems) {
  std::vector<Error> errs;
  // Each problem becomes its own error wrapping the receipt sentinel, so core::is finds the
  // sentinel on every part of the joined result.
  for (const auto& p : problems) errs.push_back(receiptProblem(twin, p));
  return core::join(errs);
}

std::vector<std::string> hashProblems(const Twin& twin, const ReceiptFields& f) {
  std::vector<std::string> problems;
  if (f.JobID.empty()) problems.emplace_back("job_id required");
  if (f.Backend.empty()) problems.emplace_back("backend required");
  if (f.ModelSizeBytes < 0) problems.emplace_back("model_size_bytes must be non-negative");
  // A failure status must name an error code, and any status other than the twin's two is a
  // problem. These checks are shared by validation, hashing and the rejection's hash.
  if (f.ProofStatus == twin.failureStatus) {
    if (f.ErrorCode.empty()) problems.emplace_back("failed receipt requires error_code");
  } else if (f.ProofStatus != twin.successStatus) {
    problems.push_back("proof_status unknown " + text::quote(f.ProofStatus));
  }
  return problems;
}

}  // namespace

json::Object BenchmarkSummary::Map() const {
  json::Object m;
  // The texts are cleaned on the way out; the numbers and flags go as they are.
  m.emplace("status", CleanText(Status, kIDLimit));
  m.emplace("proof_status", CleanText(ProofStatus, kIDLimit));
  m.emplace("sidecar_healthy", SidecarHealthy);
  m.emplace("model_loaded", ModelLoaded);
  m.emplace("warmup_runs", WarmupRuns);
  m.emplace("measured_runs", MeasuredRuns);
  m.emplace("p50_ttft_ms", P50TTFTMs);
  m.emplace("p95_ttft_ms", P95TTFTMs);
  m.emplace("p50_decode_tps", P50DecodeTPS);
  m.emplace("p50_end_to_end_tps", P50EndToEndTPS);
  m.emplace("tokens_generated", TokensGenerated);
  return m;
}

void WriteReceiptFields(json::Writer& w, const Twin& twin, const ReceiptFields& f) {
  w.beginObject();
  eachField(twin, f, [&w](std::string_view key, const auto& value) { w.field(key, value); });
  w.endObject();
}

ReceiptFields NormalizeReceiptFields(ReceiptFields f) {
  f.TaskID = CleanText(f.TaskID, kIDLimit);
  f.RequestID = CleanText(f.RequestID, kIDLimit);
  f.JobID = CleanText(f.JobID, kIDLimit);
  f.ModelID = CleanText(f.ModelID, kIDLimit);
  f.Backend = NormalizeBackend(f.Backend);
  f.ModelPath = SafeModelPath(f.ModelPath);
  f.ModelSizeBytes = std::max<int64_t>(f.ModelSizeBytes, 0);
  f.ProofStatus = CleanText(f.ProofStatus, kIDLimit);
  f.ErrorCode = CleanText(f.ErrorCode, kIDLimit);
  json::Object bench;
  // A benchmark key that cleans to empty is dropped. When two keys clean to the same text, the one
  // iterated last keeps its value.
  for (auto& [key, value] : f.Benchmark) {
    std::string k = CleanText(key, kIDLimit);
    if (!k.empty()) bench.insert_or_assign(std::move(k), std::move(value));
  }
  f.Benchmark = std::move(bench);
  return f;
}

json::Object ReceiptMap(const Twin& twin, const ReceiptFields& given) {
  const ReceiptFields f = NormalizeReceiptFields(given);
  json::Object m;
  // Unlike WriteReceiptFields, the map is built from normalised fields itself, so a caller may
  // pass raw fields.
  eachField(twin, f, [&m](std::string_view key, const auto& value) { m.emplace(std::string(key), json::Value(value)); });
  return m;
}

std::optional<Error> ValidateReceiptHashFields(const Twin& twin, const ReceiptFields& given) {
  return joinProblems(twin, hashProblems(twin, NormalizeReceiptFields(given)));
}

std::optional<Error> ValidateReceiptFields(const Twin& twin, const ReceiptFields& given) {
  const ReceiptFields f = NormalizeReceiptFields(given);
  std::vector<std::string> problems;
  // Required ids and the proof of install or warmth are checked only for a success status. A
  // rejection needs only the hash checks, which are joined after the required ones.
  if (f.ProofStatus == twin.successStatus) {
    auto need = [&](bool missing, std::string_view problem) {
      if (missing) problems.emplace_back(problem);
    };
    need(f.TaskID.empty(), std::string(twin.idKey) + " required");
    need(f.RequestID.empty(), "request_id required");
    need(f.ModelID.empty(), "model_id required");
    if (twin.fetchOutcome) {
      // A prepare receipt proves an installed file.
      need(!f.Installed, "installed receipt requires installed=true");
      need(f.ModelPath.empty(), "installed receipt requires model_path");
    } else {
      // A warm receipt proves a served model.
      need(f.ModelPath.empty(), "warmed receipt requires model_path");
      need(!f.Warm, "warmed receipt requires warm=true");
    }
  }
  auto required = joinProblems(twin, problems);
  auto hashing = joinProblems(twin, hashProblems(twin, f));
  return core::join(std::vector<std::optional<Error>>{required, hashing});
}

core::Result<std::string> HashReceiptFields(const Twin& twin, std::string_view jobId, const ReceiptFields& given) {
  std::string job = CleanText(jobId, kIDLimit);
  // The job id arrives separately and goes into ResultHash beside the task, so it is checked on
  // its own before the fields.
  if (job.empty()) return core::fail(receiptProblem(twin, "job_id required"));
  const ReceiptFields f = NormalizeReceiptFields(given);
  if (auto err = joinProblems(twin, hashProblems(twin, f))) return core::fail(*err);
  struct Record {
    const Twin& twin;
    const ReceiptFields& f;
    void toJson(json::Writer& w) const { WriteReceiptFields(w, twin, f); }
  };
  // Record writes through WriteReceiptFields, so the hash covers exactly the keys and order that
  // eachField gives the metadata.
  return v7::ResultHash(twin.task, job, Record{twin, f});
}

core::Result<v7::TaskReceipt> BuildSuccessReceipt(const Twin& twin, ReceiptFields given) {
  // The status and error code are forced before normalising, so a failure status or a leftover
  // code cannot reach a success receipt.
  given.ProofStatus = std::string(twin.successStatus);
  given.ErrorCode.clear();
  const ReceiptFields f = NormalizeReceiptFields(std::move(given));
  if (auto err = ValidateReceiptFields(twin, f)) return core::fail(*err);
  auto hash = HashReceiptFields(twin, f.JobID, f);
  if (!hash) return core::fail(hash.error());
  return v7::MeasuredReceipt(twin.task, f.JobID, std::move(*hash), ReceiptMap(twin, f));
}

v7::TaskReceipt BuildRejection(const Twin& twin, std::string_view taskId, std::string_view requestId,
                               std::string_view jobId, std::string_view modelId, std::string_view backend,
                               std::string_view modelPath, int64_t modelSizeBytes,
                               const std::optional<Error>& err) {
  ReceiptFields f;
  f.TaskID = CleanText(taskId, kIDLimit);
  f.RequestID = CleanText(requestId, kIDLimit);
  f.JobID = CleanText(jobId, kIDLimit);
  // A blank job id falls back to the twin's default because hashProblems requires one. Without it
  // the rejection could not be hashed.
  if (f.JobID.empty()) f.JobID = std::string(twin.defaultJobID);
  f.ModelID = CleanText(modelId, kIDLimit);
  f.Backend = NormalizeBackend(backend);
  f.ModelPath = SafeModelPath(modelPath);
  f.ModelSizeBytes = std::max<int64_t>(modelSizeBytes, 0);
  f.ProofStatus = std::string(twin.failureStatus);
  // The code comes from the twin's own errorCode, so each twin may map errors differently.
  f.ErrorCode = twin.errorCode(err);

  v7::TaskReceipt r;
  r.JobID = f.JobID;
  // A hash failure is swallowed. The rejection is still returned, with an empty ResultHashHex and
  // zero metering units, and callers can detect that empty hash.
  if (auto hash = HashReceiptFields(twin, f.JobID, f)) r.ResultHashHex = std::move(*hash);
  r.MeteringUnits = 0;
  r.Metadata.emplace(std::string(twin.task), ReceiptMap(twin, f));
  return r;
}

// ---- local status ----------------------------------------------------------------------------

void StatusCounters::toJson(json::Writer& w) const {
  w.beginObject();
  w.field("seen", Seen);
  w.field("executed", Executed);
  w.field("rejected", Rejected);
  w.field("receipt_submitted", ReceiptSubmitted);
  w.field("receipt_failed", ReceiptFailed);
  w.endObject();
}

void WriteStatusFields(json::Writer& w, const Twin& twin, const StatusFields& s) {
  w.beginObject();
  // Only the id key comes from the twin. The other keys are fixed, and the counters nest as their
  // own object.
  w.field(twin.statusIdKey, s.LastTaskID);
  w.field("last_model_id", s.LastModelID);
  w.field("last_error", s.LastError);
  w.field("counters", s.Counters);
  w.endObject();
}

}  // namespace talmyr::modeltask
