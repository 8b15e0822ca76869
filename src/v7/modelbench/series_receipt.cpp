/*
 * Turns a series result into receipt metadata, checks it, hashes it with the job id and wraps it
 * in a measured receipt; it also builds the rejection receipt used when that fails. The trial,
 * summary and metadata types write their own JSON, and Map turns the metadata into an object
 * through recordMap. Per-trial proof statuses are mapped to series-level ones here.
 * BuildModelBenchmarkSeriesReceipt validates the metadata once directly and again inside
 * HashModelBenchmarkSeriesReceiptMetadata, which also accepts a job id on its own.
 */
#include "v7/modelbench/series_receipt.h"

#include <fmt/format.h>

#include <cmath>

#include "core/text.h"
#include "v7/modelbench/internal.h"

namespace talmyr::modelbench {

namespace json = core::json;
namespace text = core::text;

namespace {

core::Error receiptFault(std::string_view detail) { return fault(ErrInvalidModelBenchmarkSeriesReceipt, detail); }

bool blank(std::string_view s) { return text::trimSpace(s).empty(); }
bool receiptFiniteNonNegative(double v) { return std::isfinite(v) && v >= 0; }

}  // namespace

void ModelBenchmarkSeriesReceiptTrial::toJson(json::Writer& w) const {
  w.beginObject();
  // The field names written here are the receipt's JSON keys, so renaming one changes the receipt
  // format.
  w.field("trial_index", TrialIndex).field("warmup", Warmup).field("proof_status", ProofStatus);
  w.field("wall_time_ms", WallTimeMs).field("time_to_first_token_ms", TimeToFirstTokenMs);
  w.field("tokens_generated", TokensGenerated).field("end_to_end_tokens_per_second", EndToEndTokensPerSecond);
  w.field("decode_tokens_per_second", DecodeTokensPerSecond).field("output_hash", OutputHash);
  w.field("output_bytes", OutputBytes);
  w.endObject();
}

void ModelBenchmarkSeriesReceiptSummary::toJson(json::Writer& w) const {
  w.beginObject();
  // The receipt summary is a subset of BenchmarkSeriesSummary: the minimum, maximum, p95
  // end-to-end rate and failure counts are not written.
  w.field("p50_ttft_ms", P50TTFTMs).field("p95_ttft_ms", P95TTFTMs);
  w.field("p50_decode_tps", P50DecodeTPS).field("p95_decode_tps", P95DecodeTPS);
  w.field("p50_end_to_end_tps", P50EndToEndTPS).field("successful_measured_runs", SuccessfulMeasuredRuns);
  w.endObject();
}

void ModelBenchmarkSeriesReceiptMetadata::toJson(json::Writer& w) const {
  w.beginObject();
  w.field("request_id", RequestID).field("job_id", JobID).field("model_id", ModelID);
  w.field("prompt_profile_id", PromptProfileID).field("prompt_hash", PromptHash);
  w.field("warmup_runs", WarmupRuns).field("measured_runs", MeasuredRuns);
  w.field("runtime", Runtime).field("trials", Trials).field("summary", Summary);
  w.field("proof_status", ProofStatus);
  w.endObject();
}

json::Object ModelBenchmarkSeriesReceiptMetadata::Map() const { return recordMap(*this); }

ModelBenchmarkSeriesReceiptMetadata modelBenchmarkSeriesReceiptMetadataFromResult(const ModelBenchmarkSeriesResult& r) {
  ModelBenchmarkSeriesReceiptMetadata md;
  md.RequestID = r.RequestID;
  md.JobID = r.JobID;
  md.ModelID = r.ModelID;
  md.PromptProfileID = r.PromptProfileID;
  md.PromptHash = r.PromptHash;
  md.WarmupRuns = r.WarmupRuns;
  md.MeasuredRuns = r.MeasuredRuns;
  md.Runtime = r.Runtime;
  md.Trials.reserve(r.Trials.size());
  for (const auto& t : r.Trials) {
    md.Trials.push_back(ModelBenchmarkSeriesReceiptTrial{
        t.TrialIndex, t.Warmup, t.ProofStatus, t.WallTimeMs, t.TimeToFirstTokenMs, t.TokensGenerated,
        t.EndToEndTokensPerSecond, t.DecodeTokensPerSecond, std::string(text::trimSpace(t.OutputHash)), t.OutputBytes});
  }
  const auto& s = r.Summary;
  md.Summary = ModelBenchmarkSeriesReceiptSummary{s.P50TTFTMs,    s.P95TTFTMs,      s.P50DecodeTPS,
                                                  s.P95DecodeTPS, s.P50EndToEndTPS, s.SuccessfulMeasuredRuns};
  // Any other summary status, including the empty one from an unfinished summary, maps to the
  // failed series status.
  if (s.ProofStatus == kProofMeasured) {
    md.ProofStatus = std::string(kSeriesProofMeasured);
  } else if (s.ProofStatus == kProofUnavailable) {
    md.ProofStatus = std::string(kSeriesProofUnavailable);
  } else {
    md.ProofStatus = std::string(kSeriesProofFailed);
  }
  return md;
}

std::optional<core::Error> validateModelBenchmarkSeriesReceiptTrial(size_t position,
                                                                    const ModelBenchmarkSeriesReceiptTrial& t) {
  std::vector<core::Error> faults;
  auto bad = [&](std::string_view detail) { faults.push_back(receiptFault(detail)); };
  // Trial k must sit at position k, so any gap, repeat or reorder in the trials is rejected.
  if (t.TrialIndex < 0 || static_cast<size_t>(t.TrialIndex) != position) bad("receipt trial_index must be contiguous");
  const std::string_view proof = text::trimSpace(t.ProofStatus);
  // A measured trial must carry a valid hash and at least one output byte; failed and unavailable
  // trials must carry neither.
  if (proof == kProofMeasured) {
    if (auto e = validateHashID(t.OutputHash, "receipt trial output_hash", ErrInvalidModelBenchmarkSeriesReceipt)) {
      faults.push_back(*e);
    }
    if (t.OutputBytes < 1) bad("receipt measured trial output_bytes must be positive");
  } else if (proof == kProofFailed || proof == kProofUnavailable) {
    if (!blank(t.OutputHash)) bad("receipt trial output_hash only allowed for measured trials");
    if (t.OutputBytes != 0) bad("receipt non-measured trial output_bytes must be zero");
  } else {
    bad(fmt::format("receipt trial proof_status unknown {}", text::quote(t.ProofStatus)));
  }
  if (t.WallTimeMs < 0 || t.TimeToFirstTokenMs < 0 || t.TokensGenerated < 0) {
    bad("receipt trial timing and token counts must be non-negative");
  }
  if (!receiptFiniteNonNegative(t.EndToEndTokensPerSecond) || !receiptFiniteNonNegative(t.DecodeTokensPerSecond)) {
    bad("receipt trial tps must be finite and non-negative");
  }
  return core::join(faults);
}

std::optional<core::Error> validateModelBenchmarkSeriesReceiptMetadata(const ModelBenchmarkSeriesReceiptMetadata& md) {
  std::vector<core::Error> faults;
  auto bad = [&](std::string_view detail) { faults.push_back(receiptFault(detail)); };
  if (blank(md.RequestID)) bad("receipt request_id required");
  if (blank(md.JobID)) bad("receipt job_id required");
  if (blank(md.ModelID)) bad("receipt model_id required");
  if (auto e = validateHashID(md.PromptHash, "receipt prompt_hash", ErrInvalidModelBenchmarkSeriesReceipt)) {
    faults.push_back(*e);
  }
  if (md.WarmupRuns < 0) bad("receipt warmup_runs must be non-negative");
  if (md.MeasuredRuns < 1) bad("receipt measured_runs must be greater than zero");
  // A partial run, for example one cut short by its context, has too few trials and fails here.
  if (static_cast<int64_t>(md.Trials.size()) != md.WarmupRuns + md.MeasuredRuns) {
    bad("receipt trials length must match warmup_runs + measured_runs");
  }
  const std::string_view proof = text::trimSpace(md.ProofStatus);
  if (proof.empty()) {
    bad("receipt proof_status required");
  } else if (proof != kSeriesProofMeasured && proof != kSeriesProofFailed && proof != kSeriesProofUnavailable) {
    bad(fmt::format("receipt proof_status unknown {}", text::quote(md.ProofStatus)));
  }
  const auto& s = md.Summary;
  // The successful count must fit within the declared measured runs, from 0 to MeasuredRuns.
  if (s.SuccessfulMeasuredRuns < 0 || s.SuccessfulMeasuredRuns > md.MeasuredRuns) {
    bad("receipt successful_measured_runs out of range");
  }
  if (s.P50TTFTMs < 0 || s.P95TTFTMs < 0) bad("receipt ttft percentiles must be non-negative");
  if (!receiptFiniteNonNegative(s.P50DecodeTPS) || !receiptFiniteNonNegative(s.P95DecodeTPS) ||
      !receiptFiniteNonNegative(s.P50EndToEndTPS)) {
    bad("receipt tps percentiles must be finite and non-negative");
  }
  for (size_t i = 0; i < md.Trials.size(); ++i) {
    if (auto e = validateModelBenchmarkSeriesReceiptTrial(i, md.Trials[i])) faults.push_back(*e);
  }
  return core::join(faults);
}

// The job id is trimmed and required, and the metadata is validated, so a hash is produced only
// for metadata that passes.
core::Result<std::string> HashModelBenchmarkSeriesReceiptMetadata(std::string_view jobIdIn,
                                                                  const ModelBenchmarkSeriesReceiptMetadata& md) {
  const std::string_view jobId = text::trimSpace(jobIdIn);
  if (jobId.empty()) return core::fail(receiptFault("job_id required for result hash"));
  if (auto e = validateModelBenchmarkSeriesReceiptMetadata(md)) return core::fail(*e);
  return v7::ResultHash(kModelBenchmarkSeriesTask, jobId, md);
}

core::Result<v7::TaskReceipt> BuildModelBenchmarkSeriesReceipt(const ModelBenchmarkSeriesResult& result) {
  const ModelBenchmarkSeriesReceiptMetadata md = modelBenchmarkSeriesReceiptMetadataFromResult(result);
  if (auto e = validateModelBenchmarkSeriesReceiptMetadata(md)) return core::fail(*e);
  auto hash = HashModelBenchmarkSeriesReceiptMetadata(result.JobID, md);
  if (!hash) return core::fail(hash.error());
  // The receipt carries the hash together with the same metadata that was hashed, as a map.
  return v7::MeasuredReceipt(kModelBenchmarkSeriesTask, result.JobID, std::move(*hash), md.Map());
}

v7::TaskReceipt BuildModelBenchmarkSeriesRejectionReceipt(std::string_view jobId,
                                                          const std::optional<core::Error>& err) {
  // Without an error the rejection carries a fixed phrase; with one, the text passes through
  // cleanLocalStatusError.
  const std::string errorText = err ? cleanLocalStatusError(err) : std::string("model benchmark series rejected");
  return v7::BuildRejectionReceipt(kModelBenchmarkSeriesTask, text::trimSpace(jobId),
                                   kModelBenchmarkSeriesRejectedJobID, errorText, kSeriesProofFailed);
}

}  // namespace talmyr::modelbench
