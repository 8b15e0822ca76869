#include "v7/tensorplane/benchmark_task.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "v7/tensorplane/fixture.h"
#include "v7/tensorplane/hashing.h"
#include "v7/tensorplane/strings.h"

namespace talmyr::tensorplane {

namespace {

constexpr uint64_t kTaskKeyStream = 12;
constexpr uint64_t kTaskValueStream = 14;
constexpr uint64_t kTaskQueryStream = 18;
constexpr std::string_view kTaskSHA256Prefix = "sha256:";

core::Error specError(std::string_view detail) { return detailError(ErrInvalidBenchmarkSpec, detail); }

// The spec without its time budget: what the page id commits to.
struct PageIDRecord {
  const BenchmarkSpec& s;
  void toJson(core::json::Writer& w) const { s.toJsonWithoutTimeBudget(w); }
};

// The query as hashed: every head field written, even when 0.
struct QueryHashRecord {
  const AttentionQuery& q;
  void toJson(core::json::Writer& w) const {
    w.beginObject();
    w.field("request_id", q.request_id).field("job_id", q.job_id).field("model_id", q.model_id);
    w.field("layer_index", q.layer_index).field("head_index", q.head_index).field("head_start", q.head_start);
    w.field("head_count", q.head_count).field("query_vector", q.query_vector).field("scale", q.scale);
    w.field("dtype", q.dtype).field("created_at_unix_ms", q.created_at_unix_ms);
    w.endObject();
  }
};

// The hashed form of the receipt metadata: everything but compute_time_us.
struct ReceiptHashMetadata {
  const BenchmarkReceiptMetadata& m;
  void toJson(core::json::Writer& w) const { m.writeFields(w, true); }
};

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// ---- Metadata --------------------------------------------------------------------------------

void BenchmarkReceiptMetadata::writeFields(core::json::Writer& w, bool hashedOnly) const {
  w.beginObject();
  w.field("request_id", request_id).field("job_id", job_id).field("model_id", model_id);
  w.field("layer_index", layer_index).field("dtype", dtype).field("tokens", tokens);
  w.field("head_dim", head_dim).field("value_dim", value_dim).field("page_hash", page_hash);
  w.field("query_hash", query_hash).field("summary_hash", summary_hash).field("local_max", local_max);
  w.field("exp_sum", exp_sum).field("weighted_value", weighted_value);
  w.field("weighted_value_length", weighted_value_length);
  if (!hashedOnly) w.field("compute_time_us", compute_time_us);
  w.field("payload_bytes_estimate", payload_bytes_estimate);
  w.field("max_abs_diff_vs_reference", max_abs_diff_vs_reference);
  w.field("correctness_status", correctness_status).field("proof_status", proof_status);
  w.endObject();
}

core::json::Object BenchmarkReceiptMetadata::Map() const { return core::json::recordValue(*this).asObject(); }

BenchmarkReceiptMetadata BenchmarkReceiptMetadata::clone() const {
  BenchmarkReceiptMetadata c = *this;
  c.dtype = NormalizeTensorDType(dtype);
  c.request_id = textTrim(request_id);
  c.job_id = textTrim(job_id);
  c.model_id = textTrim(model_id);
  c.page_hash = sha256ID(page_hash);
  c.query_hash = sha256ID(query_hash);
  c.summary_hash = sha256ID(summary_hash);
  c.correctness_status = textTrim(correctness_status);
  c.proof_status = textTrim(proof_status);
  if (c.weighted_value_length == 0) c.weighted_value_length = int64_t(c.weighted_value.size());
  return c;
}

std::string sha256ID(std::string_view text) {
  std::string t = textTrim(text);
  if (t.empty() || t.starts_with(kTaskSHA256Prefix)) return t;
  return std::string(kTaskSHA256Prefix) + t;
}

std::optional<core::Error> validateSHA256ID(std::string_view value, std::string_view name) {
  std::string v = textTrim(value);
  if (!v.starts_with(kTaskSHA256Prefix)) return specError(fmt::format("{} must use sha256:<hex>", name));
  std::string_view rest = std::string_view(v).substr(kTaskSHA256Prefix.size());
  if (rest.size() != 64) return specError(fmt::format("{} must contain 64 hex chars", name));
  for (char c : rest) {
    if (!isHexDigit(c)) return specError(fmt::format("{} must contain valid hex", name));
  }
  return std::nullopt;
}

std::optional<core::Error> validateBenchmarkReceiptMetadataForHash(const BenchmarkReceiptMetadata& md) {
  const BenchmarkReceiptMetadata m = md.clone();
  ErrorList errs;
  auto bad = [&](std::string_view detail) { errs.add(specError(detail)); };
  if (m.request_id.empty()) bad("receipt request_id required");
  if (m.job_id.empty()) bad("receipt job_id required");
  if (m.model_id.empty()) bad("receipt model_id required");
  if (m.layer_index < 0) bad("receipt layer_index must be non-negative");
  errs.add(ValidateTensorDType(m.dtype));
  if (m.tokens < 1) bad("receipt tokens must be positive");
  if (m.head_dim < 1) bad("receipt head_dim must be positive");
  if (m.value_dim < 1) bad("receipt value_dim must be positive");
  errs.add(validateSHA256ID(m.page_hash, "receipt page_hash"));
  errs.add(validateSHA256ID(m.query_hash, "receipt query_hash"));
  errs.add(validateSHA256ID(m.summary_hash, "receipt summary_hash"));
  if (!std::isfinite(m.local_max)) bad("receipt local_max must be finite");
  if (!(m.exp_sum > 0) || !std::isfinite(m.exp_sum)) bad("receipt exp_sum must be positive and finite");
  if (m.weighted_value_length != int64_t(m.weighted_value.size())) bad("receipt weighted_value_length mismatch");
  if (m.weighted_value_length != m.value_dim) bad("receipt weighted_value_length must equal value_dim");
  for (size_t i = 0; i < m.weighted_value.size(); ++i) {
    if (!std::isfinite(m.weighted_value[i])) bad(fmt::format("receipt weighted_value[{}] must be finite", i));
  }
  if (m.payload_bytes_estimate < 1) bad("receipt payload_bytes_estimate must be positive");
  if (!(m.max_abs_diff_vs_reference >= 0) || !std::isfinite(m.max_abs_diff_vs_reference)) {
    bad("receipt max_abs_diff_vs_reference must be finite and non-negative");
  }
  if (m.correctness_status != "matched" && m.correctness_status != "mismatch" &&
      m.correctness_status != "not_checked") {
    bad("receipt correctness_status unknown " + textQuote(m.correctness_status));
  }
  if (m.proof_status != kProofStatusMeasured) bad(fmt::format("receipt proof_status must be {}", kProofStatusMeasured));
  return errs.result();
}

std::optional<core::Error> validateBenchmarkReceiptMetadata(const BenchmarkSpec& specIn,
                                                            const BenchmarkReceiptMetadata& md) {
  const BenchmarkSpec spec = normalizeBenchmarkSpec(specIn);
  const BenchmarkReceiptMetadata m = md.clone();
  ErrorList errs;
  errs.add(ValidateBenchmarkSpec(spec));
  auto mismatch = [&](bool differs, const char* field) {
    if (differs) errs.add(specError(fmt::format("receipt {} mismatch", field)));
  };
  mismatch(m.request_id != spec.request_id, "request_id");
  mismatch(m.job_id != spec.job_id, "job_id");
  mismatch(m.model_id != spec.model_id, "model_id");
  mismatch(m.layer_index != spec.layer_index, "layer_index");
  mismatch(m.dtype != spec.dtype, "dtype");
  mismatch(m.tokens != spec.tokens, "tokens");
  mismatch(m.head_dim != spec.head_dim, "head_dim");
  mismatch(m.value_dim != spec.value_dim, "value_dim");
  errs.add(validateBenchmarkReceiptMetadataForHash(m));
  if (m.compute_time_us < 0) errs.add(specError("receipt compute_time_us must be non-negative"));
  return errs.result();
}

core::Result<std::string> HashBenchmarkReceiptMetadata(std::string_view jobIdIn, const BenchmarkReceiptMetadata& md) {
  std::string jobId = textTrim(jobIdIn);
  if (jobId.empty()) return core::fail(specError("job_id required for result hash"));
  const BenchmarkReceiptMetadata m = md.clone();
  if (auto e = validateBenchmarkReceiptMetadataForHash(m)) return core::fail(*e);
  return v7::ResultHash(kBenchmarkTaskName, jobId, ReceiptHashMetadata{m});
}

// ---- Fixture and hashes ----------------------------------------------------------------------

core::Result<std::vector<uint8_t>> encodeBenchmarkFloats(std::string_view dtype, std::span<const float> values) {
  TensorDType d = NormalizeTensorDType(dtype);
  auto width = tensorDTypeElementBytes(d);
  auto kind = elementKindOf(d);
  if (!width || !kind) return core::fail(detailError(ErrInvalidDType, "unsupported dtype " + textQuote(d)));
  std::vector<uint8_t> out(values.size() * size_t(*width));
  for (size_t i = 0; i < values.size(); ++i) {
    float v = values[i];
    if (!std::isfinite(double(v))) {
      return core::fail(detailError(ErrInvalidTensorPage, fmt::format("tensor value {} must be finite", i)));
    }
    uint8_t* p = out.data() + i * size_t(*width);
    uint32_t bits = *kind == ElementKind::Float32   ? std::bit_cast<uint32_t>(v)
                    : *kind == ElementKind::Float16 ? float32ToTensorPlaneFloat16Bits(v)
                                                    : float32ToBFloat16Bits(v);
    for (int64_t k = 0; k < *width; ++k) p[k] = uint8_t(bits >> (8 * k));
  }
  return out;
}

core::Result<std::string> benchmarkPageID(const BenchmarkSpec& specIn) {
  const BenchmarkSpec spec = normalizeBenchmarkSpec(specIn);
  auto h = sha256HexJSON(PageIDRecord{spec});
  if (!h) return core::fail(h.error());
  return "tensorplane-benchmark-" + h->substr(0, 24);
}

core::Result<std::pair<TensorPage, AttentionQuery>> BuildBenchmarkFixture(const BenchmarkSpec& specIn) {
  const BenchmarkSpec spec = normalizeBenchmarkSpec(specIn);
  if (auto e = ValidateBenchmarkSpec(spec)) return core::fail(*e);
  const int64_t T = spec.tokens, K = spec.head_dim, V = spec.value_dim;
  // Generated values lie within their amplitude, so no value can be non-finite: the streams are
  // encoded straight into the page's bytes.
  ElementKind kind = *elementKindOf(spec.dtype);
  auto pageId = benchmarkPageID(spec);
  if (!pageId) return core::fail(pageId.error());

  TensorPage page;
  page.page_id = TensorPageID{spec.model_id, spec.layer_index, 0, 1, 0, T, *pageId, spec.dtype,
                              std::string(kLayoutSimpleContiguousV1)};
  page.dtype = spec.dtype;
  page.shape = TensorShape{1, T, K, V, T};
  page.key_data = generateEncodedStream(kind, spec.seed, kTaskKeyStream, T * K, 0.75);
  page.value_data = generateEncodedStream(kind, spec.seed, kTaskValueStream, T * V, 1.25);

  AttentionQuery query;
  query.request_id = spec.request_id;
  query.job_id = spec.job_id;
  query.model_id = spec.model_id;
  query.layer_index = spec.layer_index;
  query.query_vector = generateStream(spec.seed, kTaskQueryStream, K, 0.5);
  query.scale = 1.0 / std::sqrt(double(K));
  query.dtype = spec.dtype;
  query.created_at_unix_ms = spec.created_at_unix_ms;

  if (auto e = ValidateTensorPage(page)) return core::fail(*e);
  if (auto e = ValidateAttentionQuery(query, page)) return core::fail(*e);
  return std::pair{std::move(page), std::move(query)};
}

core::Result<std::string> HashBenchmarkQuery(const AttentionQuery& queryIn) {
  const AttentionQuery q = normalizeAttentionQuery(queryIn);
  ErrorList errs;
  auto bad = [&](std::string_view detail) { errs.add(specError(detail)); };
  if (q.request_id.empty()) bad("query request_id required");
  if (q.job_id.empty()) bad("query job_id required");
  if (q.model_id.empty()) bad("query model_id required");
  if (q.layer_index < 0) bad("query layer_index must be non-negative");
  errs.add(ValidateTensorDType(q.dtype));
  if (q.query_vector.empty()) bad("query_vector required for query hash");
  for (size_t i = 0; i < q.query_vector.size(); ++i) {
    if (!std::isfinite(double(q.query_vector[i]))) bad(fmt::format("query_vector[{}] must be finite", i));
  }
  if (!std::isfinite(q.scale)) bad("query scale must be finite");
  if (q.created_at_unix_ms <= 0) bad("query created_at_unix_ms must be positive");
  if (auto e = errs.result()) return core::fail(*e);
  auto h = sha256HexJSON(QueryHashRecord{q});
  if (!h) return core::fail(h.error());
  return std::string(kTaskSHA256Prefix) + *h;
}

// ---- Running ---------------------------------------------------------------------------------

std::string benchmarkCorrectnessStatus(double maxAbsDiff, std::string_view dtype) {
  return maxAbsDiff > TensorPlaneProbeTolerance(dtype) ? "mismatch" : "matched";
}

core::Result<BenchmarkExecution> RunBenchmarkSpec(const core::Context& ctx, const BenchmarkSpec& specIn) {
  const BenchmarkSpec spec = normalizeBenchmarkSpec(specIn);
  if (auto e = ValidateBenchmarkSpec(spec)) return core::fail(*e);
  auto [runCtx, cancel] = core::withTimeoutMs(ctx, spec.timeout_ms);
  core::CancelGuard guard(cancel);
  auto ended = [&](std::string_view what) -> std::optional<core::Error> {
    if (auto e = runCtx.err()) return specError(std::string(what) + ": " + e->text());
    return std::nullopt;
  };
  if (auto e = ended("benchmark context unavailable")) return core::fail(*e);

  auto fixture = BuildBenchmarkFixture(spec);
  if (!fixture) return core::fail(fixture.error());
  if (auto e = ended("fixture build exceeded timeout")) return core::fail(*e);
  auto& [page, query] = *fixture;

  auto summary = ComputeTensorPartialAttentionSummary(query, page);
  if (!summary) return core::fail(summary.error());
  if (auto e = ended("attention benchmark exceeded timeout")) return core::fail(*e);

  auto queryHash = HashBenchmarkQuery(query);
  if (!queryHash) return core::fail(queryHash.error());
  auto reference = computeNaiveTensorPartialAttentionReference(query, page);
  if (!reference) return core::fail(reference.error());

  BenchmarkExecution x;
  x.max_abs_diff = maxAbsDiffVsReference(*reference, *summary);
  x.correctness_status = benchmarkCorrectnessStatus(x.max_abs_diff, summary->dtype);
  x.spec = spec;
  x.page = std::move(page);
  x.query = std::move(query);
  x.query_hash = std::move(*queryHash);
  x.summary = std::move(*summary);
  return x;
}

core::Result<v7::TaskReceipt> BuildBenchmarkReceipt(const BenchmarkExecution& x) {
  const BenchmarkSpec spec = normalizeBenchmarkSpec(x.spec);
  if (auto e = ValidateBenchmarkSpec(spec)) return core::fail(*e);
  std::string queryHash = textTrim(x.query_hash);
  if (queryHash.empty()) {
    auto h = HashBenchmarkQuery(x.query);
    if (!h) return core::fail(h.error());
    queryHash = std::move(*h);
  }
  BenchmarkReceiptMetadata m;
  m.request_id = spec.request_id;
  m.job_id = spec.job_id;
  m.model_id = spec.model_id;
  m.layer_index = spec.layer_index;
  m.dtype = spec.dtype;
  m.tokens = spec.tokens;
  m.head_dim = spec.head_dim;
  m.value_dim = spec.value_dim;
  m.page_hash = sha256ID(x.summary.page_hash);
  m.query_hash = sha256ID(queryHash);
  m.summary_hash = sha256ID(x.summary.summary_hash);
  m.local_max = x.summary.local_max;
  m.exp_sum = x.summary.exp_sum;
  m.weighted_value = x.summary.weighted_value;
  m.weighted_value_length = int64_t(m.weighted_value.size());
  m.compute_time_us = x.summary.compute_time_us;
  m.payload_bytes_estimate = x.summary.payload_bytes_estimate;
  m.max_abs_diff_vs_reference = x.max_abs_diff;
  m.correctness_status = textTrim(x.correctness_status);
  if (m.correctness_status.empty()) m.correctness_status = "not_checked";
  m.proof_status = std::string(kProofStatusMeasured);

  if (auto e = validateBenchmarkReceiptMetadata(spec, m)) return core::fail(*e);
  auto hash = HashBenchmarkReceiptMetadata(spec.job_id, m);
  if (!hash) return core::fail(hash.error());
  return v7::MeasuredReceipt(kBenchmarkTaskName, spec.job_id, std::move(*hash), m.Map());
}

core::Result<v7::TaskReceipt> ExecuteBenchmarkSpec(const core::Context& ctx, const BenchmarkSpec& spec) {
  auto x = RunBenchmarkSpec(ctx, spec);
  if (!x) return core::fail(x.error());
  return BuildBenchmarkReceipt(*x);
}

ExecuteResult ExecuteBenchmarkAssignment(const core::Context& ctx, std::string_view specJson,
                                                     const core::Getenv& lookup) {
  if (!IsBenchmarkSpecJSON(specJson) || !BenchmarkEnabledFromEnv(lookup)) return {};
  auto spec = DecodeBenchmarkSpec(specJson);
  if (!spec) return {{}, true, spec.error()};
  auto receipt = ExecuteBenchmarkSpec(ctx, *spec);
  if (!receipt) return {{}, true, receipt.error()};
  return {std::move(*receipt), true, std::nullopt};
}

std::string cleanTensorPlaneLocalStatusError(const std::optional<core::Error>& err) {
  if (!err) return {};
  return cleanTensorPlaneLocalStatusText(err->text(), 512);
}

v7::TaskReceipt BuildBenchmarkRejectionReceipt(std::string_view jobId, const std::optional<core::Error>& err) {
  std::string text = err ? cleanTensorPlaneLocalStatusError(err) : std::string("tensorplane benchmark rejected");
  return v7::BuildRejectionReceipt(kBenchmarkTaskName, textTrim(jobId), kBenchmarkRejectedJobID, text);
}

// ---- Local status ----------------------------------------------------------------------------

void LocalStatus::record(std::string_view jobId, v7::CountingStatus<LocalStatusSnapshot>::Counter counter,
                         std::optional<std::string> lastError, std::optional<core::WallTime> seenAt) {
  std::string id = cleanTensorPlaneLocalStatusText(jobId, 256);
  status_.Record(counter, std::move(lastError), [&](LocalStatusSnapshot& s) {
    s.LastJobID = std::move(id);
    if (seenAt) s.LastSeenAt = seenAt;
  });
}

void LocalStatus::RecordSeen(std::string_view jobId) {
  record(jobId, &v7::JobStatusCounters::Seen, std::string(), clock_->now());
}
void LocalStatus::RecordExecuted(std::string_view jobId) {
  record(jobId, &v7::JobStatusCounters::Executed, std::nullopt);
}
void LocalStatus::RecordReceiptSubmitted(std::string_view jobId) {
  record(jobId, &v7::JobStatusCounters::ReceiptSubmitted, std::string());
}
void LocalStatus::RecordReceiptFailed(std::string_view jobId, const std::optional<core::Error>& err) {
  record(jobId, &v7::JobStatusCounters::ReceiptFailed, cleanTensorPlaneLocalStatusError(err));
}
void LocalStatus::RecordError(std::string_view jobId, const std::optional<core::Error>& err) {
  record(jobId, nullptr, cleanTensorPlaneLocalStatusError(err));
}

void RecordSeen(LocalStatus* s, std::string_view jobId) {
  if (s) s->RecordSeen(jobId);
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
void RecordError(LocalStatus* s, std::string_view jobId, const std::optional<core::Error>& err) {
  if (s) s->RecordError(jobId, err);
}

}  // namespace talmyr::tensorplane
