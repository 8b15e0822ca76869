/*
 * Turns dashboard inference results into task receipts. HashOutput fingerprints the output,
 * normalizeExecutionResult and ReceiptMetadata::clone clean every field, and the two validators
 * check the metadata against the spec and on its own. HashReceiptMetadata then hashes the cleaned
 * map that receiptOf stores in the receipt. Rejection receipts take the same path with placeholder
 * identity fields, so they are hashed too. Map always cleans through clone first, so whatever is
 * stored or hashed is in cleaned form.
 */
#include "v7/dashboardinference/receipt.h"

#include <cmath>

#include "core/crypto.h"
#include "core/text.h"
#include "v7/dashboardinference/internal.h"

namespace talmyr::dashboardinference {

namespace json = core::json;
namespace text = core::text;
using core::Error;

namespace {

constexpr std::string_view kUnknownRequest = "unknown_request";
constexpr std::string_view kUnknownRun = "unknown_run";
constexpr std::string_view kUnknownModel = "unknown_model";
constexpr std::string_view kDefaultRejectionCode = "dashboard_inference_rejected";

// Wraps each message with ErrInvalidReceipt through v7::Problem.
Error problem(std::string_view what) { return v7::Problem(ErrInvalidReceipt, what); }

// Rejects NaN, infinities and negatives; after roundTPS, only a rate whose rounding overflowed can
// still be infinite.
bool finiteTPS(double v) { return std::isfinite(v) && v >= 0; }

int64_t nonNegative(int64_t v) { return v < 0 ? 0 : v; }

// A value that is empty after cleaning takes the placeholder, e.g. a blank run id becomes
// "unknown_run".
std::string orDefault(std::string v, std::string_view fallback) { return v.empty() ? std::string(fallback) : v; }

v7::TaskReceipt receiptOf(const std::string& jobId, std::string hash, const ReceiptMetadata& md) {
  v7::TaskReceipt r;
  r.JobID = jobId;
  r.ResultHashHex = std::move(hash);
  // Metering counts one unit only for a measured receipt; the status is read after cleaning, so
  // surrounding blanks do not change it.
  r.MeteringUnits = md.clone().ProofStatus == kProofMeasured ? 1 : 0;
  // The cleaned metadata map is stored under the task name key.
  r.Metadata.emplace(std::string(kTaskName), md.Map());
  return r;
}

}  // namespace

// ---- Output hash -----------------------------------------------------------------------------

std::string HashOutput(std::string_view jobId, std::string_view output) {
  core::crypto::Sha256 h;
  // The preimage is kOutputHashDomain, "\njob_id:" with the cleaned job id, "\nbytes:" with the
  // decimal output length, a newline, then the raw output. Job " a  b " with output "hi" hashes
  // the domain followed by "\njob_id:a b\nbytes:2\nhi".
  h.update(kOutputHashDomain);
  h.update("\njob_id:");
  h.update(cleanText(jobId, kIDLimit));
  h.update("\nbytes:");
  h.update(std::to_string(output.size()));
  h.update("\n");
  h.update(output);
  const auto digest = h.finish();
  // The digest is returned as "sha256:" followed by its hex form.
  return "sha256:" + core::crypto::hexEncode(core::crypto::ByteView(digest));
}

std::string cleanHash(std::string_view value) {
  const std::string_view v = text::trimSpace(value);
  // A blank value, or one that ValidateSHA256ID rejects, becomes empty, so an invalid hash is
  // dropped rather than kept.
  if (v.empty() || v7::ValidateSHA256ID(v, "hash", ErrInvalidReceipt)) return {};
  return std::string(v);
}

// ---- Metadata --------------------------------------------------------------------------------

ReceiptMetadata ReceiptMetadata::clone() const {
  // Each id is cleaned to 256 characters, counts below zero become zero, rates go through
  // roundTPS, and an empty proof status becomes the rejected status.
  ReceiptMetadata c;
  c.RequestID = cleanText(RequestID, kIDLimit);
  c.RunID = cleanText(RunID, kIDLimit);
  c.JobID = cleanText(JobID, kIDLimit);
  c.Backend = normalizeBackendName(Backend);
  c.ModelID = cleanText(ModelID, kIDLimit);
  c.OutputHash = cleanHash(OutputHash);
  c.OutputBytes = nonNegative(OutputBytes);
  c.TokensGenerated = nonNegative(TokensGenerated);
  c.TTFTMs = nonNegative(TTFTMs);
  c.TotalTimeMs = nonNegative(TotalTimeMs);
  c.DecodeTPS = roundTPS(DecodeTPS);
  c.EndToEndTPS = roundTPS(EndToEndTPS);
  c.ProofStatus = cleanText(ProofStatus, kIDLimit);
  if (c.ProofStatus.empty()) c.ProofStatus = std::string(kProofRejected);
  c.PromptHash = cleanHash(PromptHash);
  c.PromptProfileID = cleanText(PromptProfileID, kIDLimit);
  c.ErrorCode = cleanErrorCode(ErrorCode);
  return c;
}

json::Object ReceiptMetadata::Map() const {
  // Works on a clone, so the map is cleaned even when called on raw metadata.
  const ReceiptMetadata c = clone();
  json::Object m;
  // The first thirteen keys are always present, even when empty; the prompt hash, prompt profile
  // and error code are added only when non-empty.
  m.emplace("request_id", c.RequestID);
  m.emplace("run_id", c.RunID);
  m.emplace("job_id", c.JobID);
  m.emplace("backend", c.Backend);
  m.emplace("model_id", c.ModelID);
  m.emplace("output_hash", c.OutputHash);
  m.emplace("output_bytes", c.OutputBytes);
  m.emplace("tokens_generated", c.TokensGenerated);
  m.emplace("ttft_ms", c.TTFTMs);
  m.emplace("total_time_ms", c.TotalTimeMs);
  m.emplace("decode_tps", c.DecodeTPS);
  m.emplace("end_to_end_tps", c.EndToEndTPS);
  m.emplace("proof_status", c.ProofStatus);
  if (!c.PromptHash.empty()) m.emplace("prompt_hash", c.PromptHash);
  if (!c.PromptProfileID.empty()) m.emplace("prompt_profile_id", c.PromptProfileID);
  if (!c.ErrorCode.empty()) m.emplace("error_code", c.ErrorCode);
  return m;
}

ExecutionResult normalizeExecutionResult(ExecutionResult r) {
  // The spec is normalised first, so the backend and model fallbacks take its cleaned values.
  r.Spec = normalizeSpec(std::move(r.Spec));
  // The result's own backend wins when it is not blank; otherwise the spec's is used.
  r.Backend = normalizeBackendName(text::firstNonBlank({r.Backend, r.Spec.Backend}));
  r.ModelID = cleanText(text::firstNonBlank({r.ModelID, r.Spec.ModelID}), kIDLimit);
  r.OutputHash = cleanHash(r.OutputHash);
  r.ProofStatus = cleanText(r.ProofStatus, kIDLimit);
  if (r.ProofStatus.empty()) r.ProofStatus = std::string(kProofRejected);
  r.ErrorCode = cleanErrorCode(r.ErrorCode);
  r.OutputBytes = nonNegative(r.OutputBytes);
  r.TokensGenerated = nonNegative(r.TokensGenerated);
  r.TTFTMs = nonNegative(r.TTFTMs);
  r.TotalTimeMs = nonNegative(r.TotalTimeMs);
  r.DecodeTPS = roundTPS(r.DecodeTPS);
  r.EndToEndTPS = roundTPS(r.EndToEndTPS);
  return r;
}

ReceiptMetadata receiptMetadataFromResult(const ExecutionResult& result) {
  // Normalises first; the final clone then cleans the fields copied from the spec, such as the
  // prompt hash.
  const ExecutionResult r = normalizeExecutionResult(result);
  ReceiptMetadata md;
  md.RequestID = r.Spec.RequestID;
  md.RunID = r.Spec.RunID;
  md.JobID = r.Spec.JobID;
  md.PromptHash = r.Spec.PromptHash;
  md.PromptProfileID = r.Spec.PromptProfileID;
  md.Backend = text::firstNonBlank({r.Backend, r.Spec.Backend});
  md.ModelID = text::firstNonBlank({r.ModelID, r.Spec.ModelID});
  // When there is no valid output hash, the hash of an empty output for this job is used instead,
  // as for a failed run with no output.
  md.OutputHash = text::firstNonBlank({r.OutputHash, HashOutput(r.Spec.JobID, "")});
  md.OutputBytes = r.OutputBytes;
  md.TokensGenerated = r.TokensGenerated;
  md.TTFTMs = r.TTFTMs;
  md.TotalTimeMs = r.TotalTimeMs;
  md.DecodeTPS = r.DecodeTPS;
  md.EndToEndTPS = r.EndToEndTPS;
  md.ProofStatus = r.ProofStatus;
  md.ErrorCode = r.ErrorCode;
  return md.clone();
}

// ---- Validation ------------------------------------------------------------------------------

std::optional<Error> validateReceiptMetadataForHash(const ReceiptMetadata& metadata) {
  // Cleans first, so the checks see exactly what would be hashed.
  const ReceiptMetadata c = metadata.clone();
  std::vector<Error> problems;
  if (c.RequestID.empty()) problems.push_back(problem("receipt request_id required"));
  if (c.RunID.empty()) problems.push_back(problem("receipt run_id required"));
  if (c.JobID.empty()) problems.push_back(problem("receipt job_id required"));
  if (c.Backend.empty()) problems.push_back(problem("receipt backend required"));
  if (c.ModelID.empty()) problems.push_back(problem("receipt model_id required"));
  if (auto err = v7::ValidateSHA256ID(c.OutputHash, "receipt output_hash", ErrInvalidReceipt)) problems.push_back(*err);
  // Both rates are checked together and share one message.
  if (!finiteTPS(c.DecodeTPS) || !finiteTPS(c.EndToEndTPS)) {
    problems.push_back(problem("receipt tps metrics must be finite"));
  }
  // The prompt hash is optional; only a present one must be a valid SHA-256 id.
  if (!c.PromptHash.empty()) {
    if (auto err = v7::ValidateSHA256ID(c.PromptHash, "receipt prompt_hash", ErrInvalidReceipt)) problems.push_back(*err);
  }
  // A measured receipt must have no error code and a rejected one must have one; any other status
  // is a problem in itself, e.g. "pending".
  if (c.ProofStatus == kProofMeasured) {
    if (!c.ErrorCode.empty()) problems.push_back(problem("measured receipt must not include error_code"));
  } else if (c.ProofStatus == kProofRejected) {
    if (c.ErrorCode.empty()) problems.push_back(problem("rejected receipt requires error_code"));
  } else {
    problems.push_back(problem("receipt proof_status unknown " + text::quote(c.ProofStatus)));
  }
  return core::join(problems);
}

std::optional<Error> validateReceiptMetadata(const Spec& spec, const ReceiptMetadata& metadata) {
  // Both sides are cleaned before comparing, so padding and spacing that cleaning removes do not
  // count as a mismatch.
  const Spec s = normalizeSpec(spec);
  const ReceiptMetadata c = metadata.clone();
  std::vector<Error> problems;
  if (c.RequestID != s.RequestID) problems.push_back(problem("receipt request_id must match spec"));
  if (c.RunID != s.RunID) problems.push_back(problem("receipt run_id must match spec"));
  if (c.JobID != s.JobID) problems.push_back(problem("receipt job_id must match spec"));
  if (c.Backend != s.Backend) problems.push_back(problem("receipt backend must match spec"));
  if (c.ModelID != s.ModelID) problems.push_back(problem("receipt model_id must match spec"));
  // The spec's prompt hash goes through cleanHash just as the metadata's did, so an invalid hash
  // on both sides compares equal as empty.
  if (c.PromptHash != cleanHash(s.PromptHash)) {
    problems.push_back(problem("receipt prompt_hash must match spec when present"));
  }
  if (c.PromptProfileID != s.PromptProfileID) {
    problems.push_back(problem("receipt prompt_profile_id must match spec when present"));
  }
  // The standalone checks are added as one nested error after the match checks.
  if (auto err = validateReceiptMetadataForHash(c)) problems.push_back(*err);
  return core::join(problems);
}

// ---- Hash and receipts -----------------------------------------------------------------------

core::Result<std::string> HashReceiptMetadata(std::string_view jobId, const ReceiptMetadata& metadata) {
  // The job id is cleaned separately from metadata.JobID; nothing here requires the two to match.
  const std::string job = cleanText(jobId, kIDLimit);
  if (job.empty()) return core::fail(problem("job_id required for result hash"));
  if (auto err = validateReceiptMetadataForHash(metadata)) return core::fail(*err);
  // The hash covers the cleaned map.
  return v7::ResultHash(kTaskName, job, metadata.Map());
}

core::Result<v7::TaskReceipt> BuildReceipt(const ExecutionResult& result) {
  // Steps run in order: normalise, check the spec, derive metadata, check it against the spec,
  // hash. The first failure is returned and later steps do not run.
  const ExecutionResult r = normalizeExecutionResult(result);
  if (auto err = ValidateSpec(r.Spec)) return core::fail(*err);
  const ReceiptMetadata md = receiptMetadataFromResult(r);
  if (auto err = validateReceiptMetadata(r.Spec, md)) return core::fail(*err);
  auto hash = HashReceiptMetadata(r.Spec.JobID, md);
  if (!hash) return core::fail(hash.error());
  return receiptOf(r.Spec.JobID, std::move(*hash), md);
}

v7::TaskReceipt BuildRejectionReceiptFromIdentity(const std::optional<Error>& err, const AssignmentIdentity& identity) {
  ReceiptMetadata md;
  // Each blank identity field takes a placeholder, so every field the hash needs is filled.
  const std::string jobId = orDefault(cleanText(identity.JobID, kIDLimit), kRejectedJobID);
  md.JobID = jobId;
  md.RequestID = orDefault(cleanText(identity.RequestID, kIDLimit), kUnknownRequest);
  md.RunID = orDefault(cleanText(identity.RunID, kIDLimit), kUnknownRun);
  md.ModelID = orDefault(cleanText(identity.ModelID, kIDLimit), kUnknownModel);
  md.Backend = orDefault(normalizeBackendName(identity.Backend), "llama.cpp");
  // A rejection has no output, so its output hash is that of an empty output for the job.
  md.OutputHash = HashOutput(jobId, "");
  md.PromptHash = cleanHash(identity.PromptHash);
  md.PromptProfileID = cleanText(identity.PromptProfileID, kIDLimit);
  // The error's code is used, or the default rejection code when that is empty.
  md.ErrorCode = orDefault(ErrorCode(err), kDefaultRejectionCode);
  md.ProofStatus = std::string(kProofRejected);
  // Every field the hash needs is set, so hashing cannot fail; a blank hash would only mean
  // a broken invariant, which the hub then refuses.
  auto hash = HashReceiptMetadata(jobId, md);
  return receiptOf(jobId, hash ? std::move(*hash) : std::string(), md);
}

v7::TaskReceipt BuildRejectionReceipt(const std::optional<Error>& err, const Spec& spec) {
  const Spec s = normalizeSpec(spec);
  // Aggregate initialisation follows AssignmentIdentity's declared member order, so these fields
  // must stay in that order.
  return BuildRejectionReceiptFromIdentity(
      err, AssignmentIdentity{s.RequestID, s.RunID, s.JobID, s.Backend, s.ModelID, s.PromptHash, s.PromptProfileID});
}

std::string ReceiptProofStatus(const v7::TaskReceipt& receipt) {
  const auto it = receipt.Metadata.find(kTaskName);
  // Returns empty when the task's metadata is missing or not an object, or when proof_status is
  // missing or not a string.
  if (it == receipt.Metadata.end() || !it->second.isObject()) return {};
  const json::Value* status = it->second.find("proof_status");
  if (status == nullptr || !status->isString()) return {};
  // The status is returned cleaned, as clone would store it.
  return cleanText(status->asString(), kIDLimit);
}

}  // namespace talmyr::dashboardinference
