/*
 * Turns a benchmark execution result into a hashed task receipt. normalizeExecutionResult cleans
 * the raw result, benchmarkReceiptMetadataFromResult copies it into metadata, clone normalises
 * that metadata again, and Map picks the keys according to the proof status. The two validators
 * check the metadata against the spec and for hashing, and HashBenchmarkReceiptMetadata hashes the
 * map through v7::ResultHash. BuildBenchmarkReceipt runs these steps in that order and stops at
 * the first stage that fails. BuildBenchmarkRejectionReceipt builds a fixed rejected map directly,
 * with no validation.
 */
#include "v7/inferencebench/receipt.h"

#include <vector>

#include "core/crypto.h"
#include "core/text.h"
#include "v7/inferencebench/internal.h"
#include "v7/llamacpp/benchmark.h"

namespace talmyr::inferencebench {

namespace json = core::json;
namespace text = core::text;

namespace {

// Length limit handed to cleanBenchmarkText for the request id, model id and proof status; the job
// id goes through benchmarkJobID instead.
constexpr int kReceiptTextLimit = 256;
// First bytes of every output hash: changing this text changes every output_hash, so receipts
// hashed before and after the change would not match.
constexpr std::string_view kOutputDomain = "talmyr:v7:backend_inference_benchmark_output:v1";
// Both clone and normalizeExecutionResult rewrite this status to kProofRejected, so it never
// reaches a map or a hash.
constexpr std::string_view kProofFailed = "backend_inference_failed";

// Every problem wraps ErrInvalidBenchmarkReceipt, so callers can still match the sentinel after
// core::join merges them.
core::Error receiptProblem(std::string_view detail) { return v7::Problem(ErrInvalidBenchmarkReceipt, detail); }

// Clamps negative counts and times: -5 gives 0, 7 stays 7.
int64_t atLeastZero(int64_t v) { return v < 0 ? 0 : v; }

}  // namespace

// The hashed bytes are the domain, "\njob_id:", the job id, "\nbytes:", the byte count, "\n" and
// the output. For example, job "j1" and output "abc" hash the domain followed by
// "\njob_id:j1\nbytes:3\nabc".
std::string hashBenchmarkOutput(std::string_view output, const BenchmarkSpec& spec) {
  core::crypto::Sha256 h;
  h.update(kOutputDomain);
  h.update("\njob_id:");
  h.update(spec.JobID);
  h.update("\nbytes:");
  // This is the byte size of the view, not a character count, so a two-byte UTF-8 character adds
  // 2.
  h.update(std::to_string(output.size()));
  h.update("\n");
  h.update(output);
  return "sha256:" + core::crypto::hexEncode(h.finish());
}

// ---- Metadata ------------------------------------------------------------------------------------

BenchmarkReceiptMetadata BenchmarkReceiptMetadata::clone() const {
  BenchmarkReceiptMetadata c = *this;
  c.RequestID = cleanBenchmarkText(RequestID, kReceiptTextLimit);
  c.JobID = benchmarkJobID(JobID);
  c.ModelID = cleanBenchmarkText(ModelID, kReceiptTextLimit);
  c.Backend = normalizeBackendName(Backend);
  // Hashes are only trimmed here, not cleaned, so a malformed value survives and is caught by
  // ValidateSHA256ID in the checks.
  c.PromptHash = std::string(text::trimSpace(PromptHash));
  c.OutputHash = std::string(text::trimSpace(OutputHash));
  c.ProofStatus = cleanBenchmarkText(ProofStatus, kReceiptTextLimit);
  // The comparison runs on the cleaned text, so the rewrite sees exactly what will be stored.
  if (c.ProofStatus == kProofFailed) c.ProofStatus = kProofRejected;
  c.ErrorCode = cleanBenchmarkErrorCode(ErrorCode);
  c.TokensGenerated = atLeastZero(TokensGenerated);
  c.P50TTFTMs = atLeastZero(P50TTFTMs);
  c.P95TTFTMs = atLeastZero(P95TTFTMs);
  // Runs after the clamp, so a negative p95 first becomes 0 and then takes p50. With p50=120: p95
  // 0 gives 120, p95 90 gives 120, and p95 200 stays 200.
  if (c.P95TTFTMs == 0 || c.P95TTFTMs < c.P50TTFTMs) c.P95TTFTMs = c.P50TTFTMs;
  c.P50DecodeTPS = llamacpp::roundTPS(P50DecodeTPS);
  c.P50EndToEndTPS = llamacpp::roundTPS(P50EndToEndTPS);
  return c;
}

// Map works on its own clone, so raw metadata passed in is hashed and sent in normalised form.
json::Object BenchmarkReceiptMetadata::Map() const {
  const BenchmarkReceiptMetadata c = clone();
  json::Object m;
  m.emplace("job_id", c.JobID);
  m.emplace("backend", c.Backend);
  m.emplace("prompt_hash", c.PromptHash);
  // Only an exact kProofMeasured takes the full form. Every other status, known or not, falls
  // through to the rejected form, which writes kProofRejected whatever c.ProofStatus holds.
  if (c.ProofStatus == kProofMeasured) {
    m.emplace("request_id", c.RequestID);
    m.emplace("model_id", c.ModelID);
    m.emplace("output_hash", c.OutputHash);
    m.emplace("tokens_generated", c.TokensGenerated);
    m.emplace("p50_ttft_ms", c.P50TTFTMs);
    m.emplace("p95_ttft_ms", c.P95TTFTMs);
    m.emplace("p50_decode_tps", c.P50DecodeTPS);
    m.emplace("p50_end_to_end_tps", c.P50EndToEndTPS);
    m.emplace("proof_status", c.ProofStatus);
    return m;
  }
  m.emplace("proof_status", kProofRejected);
  // Only in the rejected form are empty request and model ids left out; the measured form writes
  // them even when empty.
  if (!c.RequestID.empty()) m.emplace("request_id", c.RequestID);
  if (!c.ModelID.empty()) m.emplace("model_id", c.ModelID);
  if (!c.ErrorCode.empty()) {
    m.emplace("error", c.ErrorCode);
    m.emplace("error_code", c.ErrorCode);
  }
  return m;
}

// The spec is normalised first because the backend, model id and prompt hash below fall back to
// its fields when the result's own are blank.
BenchmarkExecutionResult normalizeExecutionResult(BenchmarkExecutionResult r) {
  r.Spec = normalizeBenchmarkSpec(std::move(r.Spec));
  // firstNonBlank prefers the result's value: r.Backend "" with a spec backend "llama.cpp" gives
  // the spec's, before normalizeBackendName runs.
  r.Backend = normalizeBackendName(text::firstNonBlank({r.Backend, r.Spec.Backend}));
  r.ModelID = cleanBenchmarkText(text::firstNonBlank({r.ModelID, r.Spec.ModelID}), kReceiptTextLimit);
  r.PromptHash = text::firstNonBlank({r.PromptHash, r.Spec.PromptHash});
  r.OutputHash = std::string(text::trimSpace(r.OutputHash));
  r.ProofStatus = cleanBenchmarkText(r.ProofStatus, kReceiptTextLimit);
  // Unlike clone, this also turns an empty status into a rejection, so a result with no status is
  // never treated as measured.
  if (r.ProofStatus == kProofFailed || r.ProofStatus.empty()) r.ProofStatus = kProofRejected;
  r.ErrorCode = cleanBenchmarkErrorCode(r.ErrorCode);
  // OutputBytes and TotalTimeMs are clamped here but are not copied into the receipt metadata.
  r.OutputBytes = atLeastZero(r.OutputBytes);
  r.TokensGenerated = atLeastZero(r.TokensGenerated);
  r.TTFTMs = atLeastZero(r.TTFTMs);
  r.P95TTFTMs = atLeastZero(r.P95TTFTMs);
  r.TotalTimeMs = atLeastZero(r.TotalTimeMs);
  r.DecodeTPS = llamacpp::roundTPS(r.DecodeTPS);
  r.EndToEndTPS = llamacpp::roundTPS(r.EndToEndTPS);
  return r;
}

BenchmarkReceiptMetadata benchmarkReceiptMetadataFromResult(const BenchmarkExecutionResult& result) {
  const BenchmarkExecutionResult r = normalizeExecutionResult(result);
  BenchmarkReceiptMetadata md;
  md.RequestID = r.Spec.RequestID;
  md.JobID = r.Spec.JobID;
  md.Backend = text::firstNonBlank({r.Backend, r.Spec.Backend});
  md.ModelID = text::firstNonBlank({r.ModelID, r.Spec.ModelID});
  md.PromptHash = text::firstNonBlank({r.PromptHash, r.Spec.PromptHash});
  md.OutputHash = r.OutputHash;
  md.TokensGenerated = r.TokensGenerated;
  md.P50TTFTMs = r.TTFTMs;
  // p95 falls back to the p50 TTFT: TTFT 80 with p95 0 gives 80, and both 0 gives 0. clone then
  // still enforces p95 ≥ p50.
  md.P95TTFTMs = r.P95TTFTMs >= 1 ? r.P95TTFTMs : (r.TTFTMs >= 1 ? r.TTFTMs : 0);
  md.P50DecodeTPS = r.DecodeTPS;
  md.P50EndToEndTPS = r.EndToEndTPS;
  md.ProofStatus = r.ProofStatus;
  md.ErrorCode = r.ErrorCode;
  // Returns the clone, so the fields equal what Map and the validators will see.
  return md.clone();
}

// ---- Checks --------------------------------------------------------------------------------------

std::optional<core::Error> validateBenchmarkReceiptMetadataForHash(const BenchmarkReceiptMetadata& given) {
  // Checks the clone, so the rules apply to the same values Map hashes.
  const BenchmarkReceiptMetadata md = given.clone();
  std::vector<core::Error> problems;
  // Collects every problem instead of stopping at the first; core::join gives no error when the
  // list stays empty.
  auto add = [&](std::string_view detail) { problems.push_back(receiptProblem(detail)); };
  if (md.RequestID.empty()) add("receipt request_id required");
  if (md.JobID.empty()) add("receipt job_id required");
  if (md.Backend.empty()) {
    add("receipt backend required");
  } else if (md.Backend != kBenchmarkBackend) {
    add("receipt backend must be " + text::quote(kBenchmarkBackend));
  }
  if (md.ModelID.empty()) add("receipt model_id required");
  if (auto err = v7::ValidateSHA256ID(md.PromptHash, "receipt prompt_hash", ErrInvalidBenchmarkReceipt)) {
    problems.push_back(*err);
  }
  // output_hash has its format checked only when present; it is required only by the measured
  // branch below.
  if (!md.OutputHash.empty()) {
    if (auto err = v7::ValidateSHA256ID(md.OutputHash, "receipt output_hash", ErrInvalidBenchmarkReceipt)) {
      problems.push_back(*err);
    }
  }
  // rejected needs an error code; measured needs an output hash and at least one token, so
  // measured with 0 tokens fails; any other status is reported as unknown.
  if (md.ProofStatus == kProofRejected) {
    if (md.ErrorCode.empty()) add("rejected receipt requires error");
  } else if (md.ProofStatus == kProofMeasured) {
    if (md.OutputHash.empty()) add("measured receipt requires output_hash");
    if (md.TokensGenerated < 1) add("measured receipt requires tokens_generated");
  } else {
    add("receipt proof_status unknown " + text::quote(md.ProofStatus));
  }
  return core::join(problems);
}

// Identity fields must equal the normalised spec's; the hash checks run afterwards, and their
// joined error becomes one more entry.
std::optional<core::Error> validateBenchmarkReceiptMetadata(const BenchmarkSpec& spec,
                                                            const BenchmarkReceiptMetadata& given) {
  const BenchmarkSpec s = normalizeBenchmarkSpec(spec);
  const BenchmarkReceiptMetadata md = given.clone();
  std::vector<core::Error> problems;
  if (md.RequestID != s.RequestID) problems.push_back(receiptProblem("receipt request_id must match spec"));
  if (md.JobID != s.JobID) problems.push_back(receiptProblem("receipt job_id must match spec"));
  if (md.Backend != s.Backend) problems.push_back(receiptProblem("receipt backend must match spec"));
  if (md.ModelID != s.ModelID) problems.push_back(receiptProblem("receipt model_id must match spec"));
  if (md.PromptHash != s.PromptHash) problems.push_back(receiptProblem("receipt prompt_hash must match spec"));
  if (auto err = validateBenchmarkReceiptMetadataForHash(md)) problems.push_back(*err);
  return core::join(problems);
}

// ---- Hash and receipts ---------------------------------------------------------------------------

core::Result<std::string> HashBenchmarkReceiptMetadata(std::string_view jobId, const BenchmarkReceiptMetadata& md) {
  // The hashed job id comes from this argument, not from md.JobID; the validator separately
  // requires md.JobID to be non-empty.
  const std::string job = benchmarkJobID(jobId);
  if (job.empty()) return core::fail(receiptProblem("job_id required for result hash"));
  if (auto err = validateBenchmarkReceiptMetadataForHash(md)) return core::fail(*err);
  // The Map is what gets hashed, so a rejected record's hash excludes the measured-only fields.
  return v7::ResultHash(kBenchmarkTask, job, md.Map());
}

// Steps in order: normalise, validate the spec, check the metrics of a measured result, build the
// metadata, match it to the spec, hash. The first failure returns an error and no receipt.
core::Result<v7::TaskReceipt> BuildBenchmarkReceipt(const BenchmarkExecutionResult& result) {
  const BenchmarkExecutionResult r = normalizeExecutionResult(result);
  if (auto err = ValidateBenchmarkSpec(r.Spec)) return core::fail(*err);
  if (r.ProofStatus == kProofMeasured) {
    if (auto err = ensureMeasuredMetrics(r)) return core::fail(*err);
  }
  const BenchmarkReceiptMetadata md = benchmarkReceiptMetadataFromResult(r);
  if (auto err = validateBenchmarkReceiptMetadata(r.Spec, md)) return core::fail(*err);
  auto hash = HashBenchmarkReceiptMetadata(r.Spec.JobID, md);
  if (!hash) return core::fail(hash.error());
  v7::TaskReceipt receipt;
  receipt.JobID = r.Spec.JobID;
  receipt.ResultHashHex = std::move(*hash);
  // Only a measured receipt meters a unit; every rejection meters 0.
  receipt.MeteringUnits = md.ProofStatus == kProofMeasured ? 1 : 0;
  receipt.Metadata.emplace(std::string(kBenchmarkTask), md.Map());
  return receipt;
}

// Runs no validation, and the map carries no prompt hash, request id or model id, so it cannot
// fail on missing fields.
v7::TaskReceipt BuildBenchmarkRejectionReceipt(std::string_view jobId, const std::optional<core::Error>& err) {
  std::string job = benchmarkJobID(jobId);
  if (job.empty()) job = kBenchmarkRejectedJobID;
  std::string code(kBenchmarkRejectedCode);
  if (err) {
    // A code used only when cleaning leaves something; an error whose text cleans to nothing keeps
    // the default code.
    if (std::string cleaned = cleanBenchmarkErrorCode(err->text()); !cleaned.empty()) code = std::move(cleaned);
  }
  json::Object m;
  m.emplace("job_id", job);
  m.emplace("backend", kBenchmarkBackend);
  m.emplace("proof_status", kProofRejected);
  m.emplace("error", code);
  m.emplace("error_code", code);
  v7::TaskReceipt r;
  r.JobID = job;
  // Texts only: the encoding cannot fail.
  r.ResultHashHex = v7::ResultHash(kBenchmarkTask, job, m).value_or(std::string());
  r.MeteringUnits = 0;
  r.Metadata.emplace(std::string(kBenchmarkTask), std::move(m));
  return r;
}

}  // namespace talmyr::inferencebench
