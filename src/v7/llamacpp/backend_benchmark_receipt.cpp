// The backend benchmark task's receipt: metadata from the runner's snapshot, its checks, the
// result hash, and the rejection receipt.
#include <vector>

#include "core/crypto.h"
#include "core/text.h"
#include "v7/llamacpp/backend_benchmark.h"
#include "v7/llamacpp/benchmark_internal.h"

namespace talmyr::llamacpp {

namespace json = core::json;
namespace text = core::text;

namespace {

// Limit passed to cleanStatusText for the request id, model id, proof status and rejection error
// text.
constexpr int kTextLimit = 256;

core::Error receiptProblem(std::string_view detail) { return v7::Problem(ErrInvalidBackendBenchmarkReceipt, detail); }

int64_t atLeastZero(int64_t v) { return v < 0 ? 0 : v; }

// Exactly these three statuses pass the hash checks; any other cleaned text is reported as
// unknown.
bool knownProofStatus(std::string_view s) {
  return s == kProofBackendMeasured || s == kProofBackendFailed || s == kProofBackendUnavailable;
}

}  // namespace

// The one field list of the metadata: declared order, under the receipt keys.
template <class F>
void BackendBenchmarkReceiptMetadata::eachField(F&& f) const {
  // This call order is toJson's key order, so reordering it changes the rejection record's bytes
  // and therefore its hash.
  f("request_id", RequestID);
  f("job_id", JobID);
  f("backend", Backend);
  f("model_id", ModelID);
  f("available", Available);
  f("sidecar_healthy", SidecarHealthy);
  f("prompt_hash", PromptHash);
  f("output_hash", OutputHash);
  f("output_bytes", OutputBytes);
  f("warmup_runs", WarmupRuns);
  f("measured_runs", MeasuredRuns);
  f("p50_ttft_ms", P50TTFTMs);
  f("p95_ttft_ms", P95TTFTMs);
  f("p50_total_time_ms", P50TotalTimeMs);
  f("p95_total_time_ms", P95TotalTimeMs);
  f("p50_decode_tps", P50DecodeTPS);
  f("p95_decode_tps", P95DecodeTPS);
  f("p50_end_to_end_tps", P50EndToEndTPS);
  f("p95_end_to_end_tps", P95EndToEndTPS);
  f("proof_status", ProofStatus);
}

void BackendBenchmarkReceiptMetadata::toJson(json::Writer& w) const {
  w.beginObject();
  // Writes the fields as they stand, not the clone.
  eachField([&](std::string_view key, const auto& value) { w.field(key, value); });
  w.endObject();
}

json::Object BackendBenchmarkReceiptMetadata::Map() const {
  json::Object m;
  // Each value goes into the map from the clone, so Map always carries normalised values.
  clone().eachField([&](std::string_view key, const auto& value) { m.emplace(std::string(key), json::Value(value)); });
  return m;
}

BackendBenchmarkReceiptMetadata BackendBenchmarkReceiptMetadata::clone() const {
  BackendBenchmarkReceiptMetadata c = *this;
  c.RequestID = cleanStatusText(RequestID, kTextLimit);
  c.JobID = backendBenchmarkJobID(JobID);
  c.ModelID = cleanStatusText(ModelID, kTextLimit);
  c.ProofStatus = cleanStatusText(ProofStatus, kTextLimit);
  c.Backend = normalizeBackendBenchmarkName(Backend);
  c.PromptHash = cleanHash(PromptHash);
  c.OutputHash = cleanHash(OutputHash);
  c.P50DecodeTPS = roundTPS(P50DecodeTPS);
  c.P95DecodeTPS = roundTPS(P95DecodeTPS);
  c.P50EndToEndTPS = roundTPS(P50EndToEndTPS);
  c.P95EndToEndTPS = roundTPS(P95EndToEndTPS);
  c.OutputBytes = atLeastZero(OutputBytes);
  c.WarmupRuns = atLeastZero(WarmupRuns);
  c.MeasuredRuns = atLeastZero(MeasuredRuns);
  c.P50TTFTMs = atLeastZero(P50TTFTMs);
  c.P95TTFTMs = atLeastZero(P95TTFTMs);
  c.P50TotalTimeMs = atLeastZero(P50TotalTimeMs);
  c.P95TotalTimeMs = atLeastZero(P95TotalTimeMs);
  return c;
}

BackendBenchmarkReceiptMetadata backendBenchmarkReceiptMetadataFromSnapshot(const BackendBenchmarkSpec& spec,
                                                                            const BenchmarkStatusSnapshot& snapshot) {
  const BenchmarkMetrics m = normalizeBenchmarkMetrics(snapshot.Metrics);
  // An empty status counts as unavailable. A completed run whose status says unavailable but which
  // has an output hash is promoted to measured.
  std::string proof = m.ProofStatus.empty() ? std::string(kProofBackendUnavailable) : m.ProofStatus;
  if (snapshot.Status == kBenchmarkStatusCompleted && proof == kProofBackendUnavailable && !m.OutputHash.empty()) {
    proof = kProofBackendMeasured;
  }
  BackendBenchmarkReceiptMetadata md;
  md.RequestID = spec.RequestID;
  md.JobID = spec.JobID;
  // Falls back to kBenchmarkBackend when both the metrics and the spec are blank.
  md.Backend = text::firstNonBlank({m.Backend, spec.Backend, kBenchmarkBackend});
  md.ModelID = text::firstNonBlank({m.ModelID, spec.ModelID});
  md.Available = m.Available;
  md.SidecarHealthy = m.SidecarHealthy;
  // When the metrics carry no prompt hash, the hash of the fixed benchmark prompt is used.
  md.PromptHash = text::firstNonBlank({m.PromptHash, HashBenchmarkPrompt()});
  md.OutputHash = m.OutputHash;
  md.OutputBytes = m.OutputBytes;
  md.WarmupRuns = m.WarmupRuns;
  md.MeasuredRuns = m.MeasuredRuns;
  md.P50TTFTMs = m.P50TTFTMs;
  md.P95TTFTMs = m.P95TTFTMs;
  md.P50TotalTimeMs = m.P50TotalTimeMs;
  md.P95TotalTimeMs = m.P95TotalTimeMs;
  md.P50DecodeTPS = m.P50DecodeTPS;
  md.P95DecodeTPS = m.P95DecodeTPS;
  md.P50EndToEndTPS = m.P50EndToEndTPS;
  md.P95EndToEndTPS = m.P95EndToEndTPS;
  md.ProofStatus = proof;
  return md.clone();
}

std::optional<core::Error> validateBackendBenchmarkReceiptMetadataForHash(const BackendBenchmarkReceiptMetadata& given) {
  const BackendBenchmarkReceiptMetadata md = given.clone();
  std::vector<core::Error> problems;
  if (md.JobID.empty()) problems.push_back(receiptProblem("receipt job_id required"));
  if (md.Backend.empty()) {
    problems.push_back(receiptProblem("receipt backend required"));
  } else if (md.Backend != kBenchmarkBackend) {
    problems.push_back(receiptProblem("receipt backend must be " + text::quote(kBenchmarkBackend)));
  }
  // Format is not checked here; clone already emptied a malformed hash, so that case surfaces as
  // "required".
  if (md.PromptHash.empty()) problems.push_back(receiptProblem("receipt prompt_hash required"));
  if (!knownProofStatus(md.ProofStatus)) {
    problems.push_back(receiptProblem("receipt proof_status unknown " + text::quote(md.ProofStatus)));
  }
  // Only measured adds conditions: it needs an available, healthy sidecar and an output hash. A
  // failed or unavailable status needs nothing more.
  if (md.ProofStatus == kProofBackendMeasured) {
    if (!md.Available || !md.SidecarHealthy) {
      problems.push_back(receiptProblem("measured receipt requires available healthy sidecar"));
    }
    if (md.OutputHash.empty()) problems.push_back(receiptProblem("measured receipt requires output_hash"));
  }
  return core::join(problems);
}

std::optional<core::Error> validateBackendBenchmarkReceiptMetadata(const BackendBenchmarkSpec& spec,
                                                                   const BackendBenchmarkReceiptMetadata& given) {
  const BackendBenchmarkSpec s = normalizeBackendBenchmarkSpec(spec);
  const BackendBenchmarkReceiptMetadata md = given.clone();
  std::vector<core::Error> problems;
  if (md.RequestID != s.RequestID) problems.push_back(receiptProblem("receipt request_id must match spec"));
  if (md.JobID != s.JobID) problems.push_back(receiptProblem("receipt job_id must match spec"));
  if (md.Backend != s.Backend) problems.push_back(receiptProblem("receipt backend must match spec"));
  // The model id is only required, not compared to the spec's.
  if (md.ModelID.empty()) problems.push_back(receiptProblem("receipt model_id required"));
  if (auto err = validateBackendBenchmarkReceiptMetadataForHash(md)) problems.push_back(*err);
  return core::join(problems);
}

core::Result<std::string> HashBackendBenchmarkReceiptMetadata(std::string_view jobId,
                                                              const BackendBenchmarkReceiptMetadata& md) {
  const std::string job = backendBenchmarkJobID(jobId);
  if (job.empty()) return core::fail(receiptProblem("job_id required for result hash"));
  if (auto err = validateBackendBenchmarkReceiptMetadataForHash(md)) return core::fail(*err);
  // Hashes the cloned metadata itself, not its Map.
  return v7::ResultHash(kBackendBenchmarkTask, job, md.clone());
}

core::Result<v7::TaskReceipt> BuildBackendBenchmarkReceipt(const BackendBenchmarkSpec& given,
                                                           const BenchmarkStatusSnapshot& snapshot) {
  // Normalises and validates the spec before the snapshot is read, so an invalid spec yields an
  // error and no receipt.
  const BackendBenchmarkSpec spec = normalizeBackendBenchmarkSpec(given);
  if (auto err = ValidateBackendBenchmarkSpec(spec)) return core::fail(*err);
  const BackendBenchmarkReceiptMetadata md =
      backendBenchmarkReceiptMetadataFromSnapshot(spec, normalizeBenchmarkStatusSnapshot(snapshot));
  if (auto err = validateBackendBenchmarkReceiptMetadata(spec, md)) return core::fail(*err);
  auto hash = HashBackendBenchmarkReceiptMetadata(spec.JobID, md);
  if (!hash) return core::fail(hash.error());
  v7::TaskReceipt r;
  r.JobID = spec.JobID;
  r.ResultHashHex = std::move(*hash);
  // One unit only for a measured run.
  r.MeteringUnits = md.ProofStatus == kProofBackendMeasured ? 1 : 0;
  r.Metadata.emplace(std::string(kBackendBenchmarkTask), md.Map());
  return r;
}

v7::TaskReceipt BuildBackendBenchmarkRejectionReceipt(std::string_view jobId, const std::optional<core::Error>& err) {
  std::string job = backendBenchmarkJobID(jobId);
  if (job.empty()) job = kBackendBenchmarkRejectedJobID;
  // An error whose text cleans to nothing gets the default error text, just as a missing error
  // does.
  std::string errorText = err ? cleanStatusText(err->text(), kTextLimit) : std::string();
  if (errorText.empty()) errorText = kBackendBenchmarkRejectedError;

  BackendBenchmarkReceiptMetadata md;
  md.JobID = job;
  md.Backend = kBenchmarkBackend;
  md.PromptHash = HashBenchmarkPrompt();
  // A rejection records a failed status with an empty request id, model id and output hash, and
  // zero metrics.
  md.ProofStatus = kProofBackendFailed;

  // The rejection record adds the error between the job id and the metadata (as built).
  std::string record;
  json::Writer w(record);
  w.beginObject();
  w.field("task", kBackendBenchmarkTask);
  w.field("job_id", job);
  w.field("error", errorText);
  // md goes in as it stands, in toJson's field order.
  w.field(kBackendBenchmarkTask, md);
  w.endObject();  // texts, flags and zeros only: cannot fail

  v7::TaskReceipt r;
  r.JobID = job;
  // The hash covers the error text, but the map attached below does not carry it, so the map alone
  // cannot reproduce this hash.
  r.ResultHashHex = core::crypto::sha256Hex(record);
  r.MeteringUnits = 0;
  r.Metadata.emplace(std::string(kBackendBenchmarkTask), md.Map());
  return r;
}

}  // namespace talmyr::llamacpp
