#include "v7/memorybench/benchmark.h"

#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"

namespace talmyr::memorybench {

namespace json = core::json;

namespace {

core::Error invalid(std::string_view text) {
  return core::Error::wrapping(ErrInvalidBenchmarkSpec.text() + ": " + std::string(text), {ErrInvalidBenchmarkSpec});
}

core::Error unsupportedTask() {
  return core::Error::wrapping(
      fmt::format("{}: task must be {}", ErrUnsupportedBenchmarkTask.text(), core::text::quote(kBenchmarkTaskName)),
      {ErrUnsupportedBenchmarkTask});
}

// ---- clocks

struct Stopwatch {
  const core::Clock& clock;
  core::SteadyTime start;
  explicit Stopwatch(const core::Clock& c) : clock(c), start(c.monotonic()) {}
  core::Duration elapsed() const { return clock.monotonic() - start; }
  void restart() { start = clock.monotonic(); }
};

// ---- the current sub-step recorder

std::shared_mutex gRecorderMu;
std::shared_ptr<ReceiptSubstepEventRecorder> gRecorder;

std::shared_ptr<ReceiptSubstepEventRecorder> currentRecorder() {
  std::shared_lock lock(gRecorderMu);
  return gRecorder;
}

std::string nonNegative(int64_t v) { return std::to_string(v < 0 ? 0 : v); }

void recordReceiptSubstepEvent(std::string_view name, const BenchmarkSpec& spec, const PartialAttentionSummary& summary,
                               std::initializer_list<std::pair<const char*, int64_t>> extra = {}) {
  auto recorder = currentRecorder();
  if (!recorder) return;
  std::map<std::string, std::string> context;
  context["spec_task"] = std::string(kBenchmarkTaskName);
  context["token_count"] = nonNegative(spec.TokenCount > 0 ? spec.TokenCount : summary.TokenCount);
  context["value_dim"] = nonNegative(spec.ValueDim > 0 ? spec.ValueDim : summary.ValueDim);
  context["weighted_value_len"] = nonNegative(static_cast<int64_t>(summary.WeightedValue.size()));
  for (const auto& [k, v] : extra) context[k] = nonNegative(v);
  recorder->RecordReceiptSubstepEvent(name, spec.JobID, kBenchmarkTaskName, context);
}

// ---- receipt records

// The hashed part of the metadata.
struct HashRecord {
  const BenchmarkReceiptMetadata& md;
  void toJson(json::Writer& w) const { md.writeFields(w, true); }
};

// The receipt as sent, used only to measure its size.
struct Envelope {
  std::string_view jobId;
  std::string_view hash;
  uint64_t units;
  const json::Object& metadata;
  void toJson(json::Writer& w) const {
    w.beginObject();
    w.field("job_id", jobId);
    w.field("result_hash_hex", hash);
    w.field("metering_units", units);
    w.key("metadata");
    w.beginObject();
    w.key(kBenchmarkTaskName);
    json::write(w, metadata);
    w.endObject();
    w.endObject();
  }
};

std::vector<core::Error> validateMetadata(const BenchmarkReceiptMetadata& md, const BenchmarkSpec& spec) {
  std::vector<core::Error> p;
  if (core::text::trimSpace(md.RequestID).empty()) p.push_back(invalid("receipt request_id required"));
  if (core::text::trimSpace(md.ShardID).empty()) p.push_back(invalid("receipt shard_id required"));
  if (md.TokenCount != spec.TokenCount) p.push_back(invalid("receipt token_count mismatch"));
  if (md.ValueDim != spec.ValueDim) p.push_back(invalid("receipt value_dim mismatch"));
  if (static_cast<int64_t>(md.WeightedValue.size()) != spec.ValueDim) {
    p.push_back(invalid("receipt weighted_value length mismatch"));
  }
  const std::pair<int64_t, const char*> nonNegativeTimes[] = {
      {md.ComputeTimeMs, "compute_time_ms"},
      {md.ComputeTimeUs, "compute_time_us"},
      {md.SimulatedDelayMs, "simulated_delay_ms"},
      {md.TotalNodeWallTimeMs, "total_node_wall_time_ms"},
      {md.TotalNodeWallTimeUs, "total_node_wall_time_us"},
  };
  for (const auto& [v, name] : nonNegativeTimes) {
    if (v < 0) p.push_back(invalid(fmt::format("receipt {} must be non-negative", name)));
  }
  if (md.NodeStartedAtUnixMs > 0 && md.NodeCompletedAtUnixMs > 0 && md.NodeCompletedAtUnixMs < md.NodeStartedAtUnixMs) {
    p.push_back(invalid("receipt node_completed_at_unix_ms must be at or after node_started_at_unix_ms"));
  }
  if (md.SummaryPayloadBytesEstimate < 1) p.push_back(invalid("receipt summary_payload_bytes_estimate must be positive"));
  if (md.OutputBytesEstimate < 1) p.push_back(invalid("receipt output_bytes_estimate must be positive"));
  const std::pair<int64_t, const char*> nonNegativeCounts[] = {
      {md.ReceiptMetadataJSONBytes, "receipt_metadata_json_bytes"},
      {md.ReceiptEnvelopeJSONBytes, "receipt_envelope_json_bytes"},
      {md.ComputeTotalAllocBytesDelta, "compute_total_alloc_bytes_delta"},
      {md.ComputeMallocsDelta, "compute_mallocs_delta"},
      {md.ComputeNumGCDelta, "compute_num_gc_delta"},
      {md.ComputeGCPauseTotalUsDelta, "compute_gc_pause_total_us_delta"},
  };
  for (const auto& [v, name] : nonNegativeCounts) {
    if (v < 0) p.push_back(invalid(fmt::format("receipt {} must be non-negative", name)));
  }
  if (core::text::trimSpace(md.ProofStatus) != kProofStatusMeasured) {
    p.push_back(invalid("receipt proof_status must be synthetic_measured"));
  }
  return p;
}

// Settles receipt_metadata_json_bytes and receipt_envelope_json_bytes: each pass measures the
// map and the envelope with the values of the previous pass; only the digits of the two
// numbers change, so a few passes suffice (at most eight are made).
std::optional<core::Error> populateBenchmarkReceiptJSONByteEstimates(BenchmarkReceiptMetadata& md,
                                                                     std::string_view jobId, std::string_view hash) {
  for (int pass = 0; pass < 8; ++pass) {
    const json::Object map = md.Map();
    auto metaText = json::tryEncode(json::Value(map));
    if (!metaText) return metaText.error();
    auto envText = json::marshal(Envelope{jobId, hash, 1, map});
    if (!envText) return envText.error();
    const auto a = static_cast<int64_t>(metaText->size());
    const auto b = static_cast<int64_t>(envText->size());
    if (a == md.ReceiptMetadataJSONBytes && b == md.ReceiptEnvelopeJSONBytes) break;
    md.ReceiptMetadataJSONBytes = a;
    md.ReceiptEnvelopeJSONBytes = b;
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Spec

void BenchmarkSpec::fromJson(const json::Node& n, BenchmarkSpec& s, json::DecodeState& st) {
  json::decodeObject(n,
                     {{"task", &s.Task},
                      {"request_id", &s.RequestID},
                      {"job_id", &s.JobID},
                      {"shard_id", &s.ShardID},
                      {"seed", &s.Seed},
                      {"token_count", &s.TokenCount},
                      {"value_dim", &s.ValueDim},
                      {"simulated_delay_ms", &s.SimulatedDelayMs},
                      {"created_at_unix_ms", &s.CreatedAtUnixMs}},
                     st);
}

void BenchmarkSpec::toJson(json::Writer& w) const {
  w.beginObject();
  w.field("task", Task);
  w.field("request_id", RequestID);
  w.field("job_id", JobID);
  w.field("shard_id", ShardID);
  w.field("seed", Seed);
  w.field("token_count", TokenCount);
  w.field("value_dim", ValueDim);
  w.field("simulated_delay_ms", SimulatedDelayMs);
  w.field("created_at_unix_ms", CreatedAtUnixMs);
  w.endObject();
}

BenchmarkSpec NormalizeBenchmarkSpec(BenchmarkSpec spec) {
  spec.Task = std::string(core::text::trimSpace(spec.Task));
  spec.RequestID = std::string(core::text::trimSpace(spec.RequestID));
  spec.JobID = std::string(core::text::trimSpace(spec.JobID));
  spec.ShardID = std::string(core::text::trimSpace(spec.ShardID));
  return spec;
}

bool BenchmarkEnabledFromEnv(const core::Getenv& lookup) { return v7::SwitchEnabled(lookup, kBenchmarkEnableVariable); }

bool IsBenchmarkSpecJSON(std::string_view specJson) { return v7::SpecNamesTask(specJson, kBenchmarkTaskName); }

core::Result<BenchmarkSpec> DecodeBenchmarkSpec(std::string_view specJson) {
  const std::string_view text = core::text::trimSpace(specJson);
  if (text.empty()) return core::fail(invalid("spec_json required"));
  BenchmarkSpec spec;
  if (auto err = json::unmarshal(text, spec, "BenchmarkSpec")) {
    return core::fail(invalid("decode spec_json: " + err->text()));
  }
  spec = NormalizeBenchmarkSpec(std::move(spec));
  if (spec.Task != kBenchmarkTaskName) return core::fail(unsupportedTask());
  if (auto err = ValidateBenchmarkSpec(spec)) return core::fail(*err);
  return spec;
}

std::optional<core::Error> ValidateBenchmarkSpec(const BenchmarkSpec& raw) {
  const BenchmarkSpec spec = NormalizeBenchmarkSpec(raw);
  std::vector<core::Error> p;
  if (spec.Task.empty()) {
    p.push_back(invalid("task required"));
  } else if (spec.Task != kBenchmarkTaskName) {
    p.push_back(unsupportedTask());
  }
  if (spec.RequestID.empty()) p.push_back(invalid("request_id required"));
  if (spec.JobID.empty()) p.push_back(invalid("job_id required"));
  if (spec.ShardID.empty()) p.push_back(invalid("shard_id required"));
  if (spec.TokenCount < 1) {
    p.push_back(invalid("token_count must be greater than zero"));
  } else if (spec.TokenCount > kMaxTokenCount) {
    p.push_back(invalid(fmt::format("token_count exceeds maximum {}", kMaxTokenCount)));
  }
  if (spec.ValueDim < 1) {
    p.push_back(invalid("value_dim must be greater than zero"));
  } else if (spec.ValueDim > kMaxValueDim) {
    p.push_back(invalid(fmt::format("value_dim exceeds maximum {}", kMaxValueDim)));
  }
  if (spec.TokenCount >= 1 && spec.ValueDim >= 1 && spec.TokenCount > kMaxTokenComponents / spec.ValueDim) {
    p.push_back(invalid(fmt::format("token_count * value_dim exceeds maximum {}", kMaxTokenComponents)));
  }
  if (spec.SimulatedDelayMs < 0) {
    p.push_back(invalid("simulated_delay_ms must be non-negative"));
  } else if (spec.SimulatedDelayMs > kMaxSimulatedDelayMs) {
    p.push_back(invalid(fmt::format("simulated_delay_ms exceeds maximum {}", kMaxSimulatedDelayMs)));
  }
  if (spec.CreatedAtUnixMs < 1) p.push_back(invalid("created_at_unix_ms must be greater than zero"));
  return core::join(p);
}

// ---------------------------------------------------------------------------------------
// Receipt

void BenchmarkReceiptMetadata::writeFields(json::Writer& w, bool hashedOnly) const {
  w.beginObject();
  // The hashed keys, in their hashed order.
  w.field("request_id", RequestID);
  w.field("shard_id", ShardID);
  w.field("local_max", LocalMax);
  w.field("exp_sum", ExpSum);
  w.field("weighted_value", WeightedValue);
  w.field("token_count", TokenCount);
  w.field("value_dim", ValueDim);
  w.field("summary_payload_bytes_estimate", SummaryPayloadBytesEstimate);
  w.field("output_bytes_estimate", OutputBytesEstimate);
  w.field("proof_status", ProofStatus);
  if (!hashedOnly) {
    w.field("node_started_at_unix_ms", NodeStartedAtUnixMs);
    w.field("node_completed_at_unix_ms", NodeCompletedAtUnixMs);
    w.field("compute_time_ms", ComputeTimeMs);
    w.field("compute_time_us", ComputeTimeUs);
    w.field("simulated_delay_ms", SimulatedDelayMs);
    w.field("total_node_wall_time_ms", TotalNodeWallTimeMs);
    w.field("total_node_wall_time_us", TotalNodeWallTimeUs);
    w.field("receipt_metadata_json_bytes", ReceiptMetadataJSONBytes);
    w.field("receipt_envelope_json_bytes", ReceiptEnvelopeJSONBytes);
    w.field("compute_alloc_bytes_delta", ComputeAllocBytesDelta);
    w.field("compute_total_alloc_bytes_delta", ComputeTotalAllocBytesDelta);
    w.field("compute_mallocs_delta", ComputeMallocsDelta);
    w.field("compute_num_gc_delta", ComputeNumGCDelta);
    w.field("compute_gc_pause_total_us_delta", ComputeGCPauseTotalUsDelta);
  }
  w.endObject();
}

json::Object BenchmarkReceiptMetadata::Map() const { return json::recordValue(*this).asObject(); }

core::Result<std::string> HashBenchmarkReceiptMetadata(std::string_view jobId, const BenchmarkReceiptMetadata& md) {
  const std::string_view id = core::text::trimSpace(jobId);
  if (id.empty()) return core::fail(invalid("job_id required for result hash"));
  BenchmarkReceiptMetadata copy = md;
  if (copy.SummaryPayloadBytesEstimate <= 0) copy.SummaryPayloadBytesEstimate = copy.OutputBytesEstimate;
  return v7::ResultHash(kBenchmarkTaskName, id, HashRecord{copy});
}

core::Result<v7::TaskReceipt> BuildBenchmarkReceiptWithTimings(const BenchmarkSpec& rawSpec,
                                                               const PartialAttentionSummary& summary,
                                                               BenchmarkReceiptTimings* timingsOut,
                                                               const core::Clock* clock) {
  const core::Clock& clk = clock ? *clock : core::systemClock();
  BenchmarkReceiptTimings local;
  BenchmarkReceiptTimings& t = timingsOut ? *timingsOut : local;
  t = {};
  const Stopwatch build(clk);
  const BenchmarkSpec spec = NormalizeBenchmarkSpec(rawSpec);
  auto finishTotals = [&] {
    const auto d = build.elapsed();
    t.TotalBuildMs = durationMs(d);
    t.TotalBuildUs = durationUs(d);
  };
  auto failWith = [&](const core::Error& e) -> core::Result<v7::TaskReceipt> {
    finishTotals();
    return core::fail(e);
  };
  recordReceiptSubstepEvent("receipt_build_start", spec, summary);

  if (auto err = ValidateBenchmarkSpec(spec)) return failWith(*err);

  const Stopwatch metadataPhase(clk);
  recordReceiptSubstepEvent("receipt_metadata_start", spec, summary);

  Stopwatch step(clk);
  BenchmarkReceiptMetadata md;
  md.RequestID = summary.RequestID;
  md.ShardID = summary.ShardID;
  md.LocalMax = summary.LocalMax;
  md.ExpSum = summary.ExpSum;
  md.TokenCount = summary.TokenCount;
  md.ValueDim = summary.ValueDim;
  md.NodeStartedAtUnixMs = summary.NodeStartedAtUnixMs;
  md.NodeCompletedAtUnixMs = summary.NodeCompletedAtUnixMs;
  md.ComputeTimeMs = summary.ComputeTimeMs;
  md.ComputeTimeUs = summary.ComputeTimeUs;
  md.SimulatedDelayMs = summary.SimulatedDelayMs;
  md.TotalNodeWallTimeMs = summary.TotalNodeWallTimeMs;
  md.TotalNodeWallTimeUs = summary.TotalNodeWallTimeUs;
  md.SummaryPayloadBytesEstimate = summary.SummaryPayloadBytesEstimate;
  md.OutputBytesEstimate = summary.OutputBytesEstimate;
  md.ReceiptMetadataJSONBytes = 0;
  md.ReceiptEnvelopeJSONBytes = 0;
  md.ProofStatus = std::string(kProofStatusMeasured);
  md.ComputeAllocBytesDelta = summary.ComputeAllocBytesDelta;
  md.ComputeTotalAllocBytesDelta = summary.ComputeTotalAllocBytesDelta;
  md.ComputeMallocsDelta = summary.ComputeMallocsDelta;
  md.ComputeNumGCDelta = summary.ComputeNumGCDelta;
  md.ComputeGCPauseTotalUsDelta = summary.ComputeGCPauseTotalUsDelta;
  t.MetadataStructUs = durationUs(step.elapsed());
  recordReceiptSubstepEvent("receipt_metadata_struct_end", spec, summary);

  step.restart();
  md.WeightedValue = summary.WeightedValue;
  t.WeightedValueCopyUs = durationUs(step.elapsed());
  recordReceiptSubstepEvent("receipt_weighted_copy_end", spec, summary,
                            {{"weighted_value_len", static_cast<int64_t>(md.WeightedValue.size())}});

  step.restart();
  if (md.SummaryPayloadBytesEstimate <= 0) {
    md.SummaryPayloadBytesEstimate = static_cast<int64_t>(summary.DType.size() + 8 * summary.WeightedValue.size() + 32);
  }
  if (md.OutputBytesEstimate <= 0) md.OutputBytesEstimate = md.SummaryPayloadBytesEstimate;
  if (md.RequestID.empty()) md.RequestID = spec.RequestID;
  if (md.ShardID.empty()) md.ShardID = spec.ShardID;
  t.MetadataDefaultsUs = durationUs(step.elapsed());
  recordReceiptSubstepEvent("receipt_defaults_end", spec, summary);

  step.restart();
  const auto validation = core::join(validateMetadata(md, spec));
  t.MetadataValidateUs = durationUs(step.elapsed());
  recordReceiptSubstepEvent("receipt_validate_end", spec, summary);

  const auto metadataElapsed = metadataPhase.elapsed();
  t.MetadataBuildMs = durationMs(metadataElapsed);
  t.MetadataBuildUs = durationUs(metadataElapsed);
  t.MetadataTotalUs = t.MetadataBuildUs;
  const int64_t gap =
      t.MetadataTotalUs - (t.MetadataStructUs + t.WeightedValueCopyUs + t.MetadataDefaultsUs + t.MetadataValidateUs);
  t.MetadataGapUs = gap > 0 ? gap : 0;
  recordReceiptSubstepEvent("receipt_metadata_end", spec, summary,
                            {{"metadata_total_us", t.MetadataTotalUs}, {"metadata_gap_us", t.MetadataGapUs}});

  if (validation) return failWith(*validation);

  step.restart();
  auto hash = HashBenchmarkReceiptMetadata(spec.JobID, md);
  t.HashMs = durationMs(step.elapsed());
  t.HashUs = durationUs(step.elapsed());
  if (!hash) return failWith(hash.error());
  recordReceiptSubstepEvent("receipt_hash_end", spec, summary);

  step.restart();
  auto measureErr = populateBenchmarkReceiptJSONByteEstimates(md, spec.JobID, *hash);
  {
    const auto d = step.elapsed();
    t.JSONMeasureMs = durationMs(d);
    t.JSONMeasureUs = durationUs(d);
  }
  if (measureErr) return failWith(*measureErr);
  recordReceiptSubstepEvent("receipt_json_measure_end", spec, summary,
                            {{"receipt_body_bytes", md.ReceiptEnvelopeJSONBytes}});

  step.restart();
  v7::TaskReceipt receipt = v7::MeasuredReceipt(kBenchmarkTaskName, spec.JobID, *hash, md.Map());
  {
    const auto d = step.elapsed();
    t.EnvelopeBuildMs = durationMs(d);
    t.EnvelopeBuildUs = durationUs(d);
  }
  recordReceiptSubstepEvent("receipt_envelope_end", spec, summary,
                            {{"receipt_body_bytes", md.ReceiptEnvelopeJSONBytes}});

  finishTotals();
  int64_t bodyBytes = 0;
  if (const auto* task = receipt.Metadata.at(std::string(kBenchmarkTaskName)).find("receipt_envelope_json_bytes")) {
    if (task->kind() == json::Value::Kind::Int) bodyBytes = task->asInt();
  }
  if (bodyBytes > 0) {
    recordReceiptSubstepEvent(
        "receipt_build_end", spec, summary,
        {{"metadata_total_us", t.MetadataTotalUs}, {"metadata_gap_us", t.MetadataGapUs}, {"receipt_body_bytes", bodyBytes}});
  } else {
    recordReceiptSubstepEvent("receipt_build_end", spec, summary,
                              {{"metadata_total_us", t.MetadataTotalUs}, {"metadata_gap_us", t.MetadataGapUs}});
  }
  return receipt;
}

v7::TaskReceipt BuildBenchmarkRejectionReceipt(std::string_view jobId, const std::optional<core::Error>& err) {
  std::string text = err ? std::string(core::text::trimSpace(err->text())) : std::string("benchmark rejected");
  if (text.size() > 256) text.resize(256);
  return v7::BuildRejectionReceipt(kBenchmarkTaskName, core::text::trimSpace(jobId), kBenchmarkRejectedJobID, text);
}

// ---------------------------------------------------------------------------------------
// Sub-step recorder

std::function<void()> SetReceiptSubstepEventRecorder(std::shared_ptr<ReceiptSubstepEventRecorder> recorder) {
  std::shared_ptr<ReceiptSubstepEventRecorder> previous;
  {
    std::unique_lock lock(gRecorderMu);
    previous = std::exchange(gRecorder, std::move(recorder));
  }
  return [previous] {
    std::unique_lock lock(gRecorderMu);
    gRecorder = previous;
  };
}

// ---------------------------------------------------------------------------------------
// Execution

std::optional<core::Error> sleepWithContext(const core::Context& ctx, core::Duration d) {
  if (d.count() <= 0) return std::nullopt;
  return ctx.sleepFor(d);
}

core::Result<PartialAttentionSummary> ComputeSyntheticPartialAttentionStreaming(const BenchmarkSpec& rawSpec,
                                                                                const core::Clock* clock) {
  const BenchmarkSpec spec = NormalizeBenchmarkSpec(rawSpec);
  if (auto err = ValidateBenchmarkSpec(spec)) return core::fail(*err);
  return computePartialAttentionSummaryFromSeedWithMetadata(spec.Seed, spec.ShardID, spec.TokenCount, spec.ValueDim,
                                                            spec.RequestID, spec.JobID, spec.CreatedAtUnixMs, clock);
}

core::Result<v7::TaskReceipt> ExecuteBenchmarkSpecWithReceiptTimings(const core::Context& ctx,
                                                                     const BenchmarkSpec& rawSpec,
                                                                     const SleepFunc& sleep,
                                                                     BenchmarkReceiptTimings* timings,
                                                                     const core::Clock* clock) {
  const core::Clock& clk = clock ? *clock : core::systemClock();
  const BenchmarkSpec spec = NormalizeBenchmarkSpec(rawSpec);
  if (auto err = ValidateBenchmarkSpec(spec)) return core::fail(*err);

  const int64_t startMs = core::unixMillis(clk.now());
  const core::SteadyTime start = clk.monotonic();
  if (spec.SimulatedDelayMs > 0) {
    const core::Duration delay = std::chrono::milliseconds(spec.SimulatedDelayMs);
    const auto err = sleep ? sleep(ctx, delay) : sleepWithContext(ctx, delay);
    if (err) return core::fail(invalid("simulated delay: " + err->text()));
  }

  const core::SteadyTime computeStart = clk.monotonic();
  auto summary = ComputeSyntheticPartialAttentionStreaming(spec, &clk);
  if (!summary) return core::fail(summary.error());

  const core::SteadyTime end = clk.monotonic();
  const int64_t endMs = core::unixMillis(clk.now());
  PartialAttentionSummary& s = *summary;
  s.NodeStartedAtUnixMs = startMs;
  s.NodeCompletedAtUnixMs = endMs;
  s.ComputeTimeMs = durationMs(end - computeStart);
  s.ComputeTimeUs = durationUs(end - computeStart);
  s.SimulatedDelayMs = spec.SimulatedDelayMs;
  s.TotalNodeWallTimeMs = durationMs(end - start);
  s.TotalNodeWallTimeUs = durationUs(end - start);
  s.SummaryPayloadBytesEstimate = static_cast<int64_t>(s.DType.size() + 8 * s.WeightedValue.size() + 32);
  s.OutputBytesEstimate = s.SummaryPayloadBytesEstimate;
  s.CreatedAtUnixMs = spec.CreatedAtUnixMs;
  return BuildBenchmarkReceiptWithTimings(spec, s, timings, &clk);
}

ExecuteResult ExecuteBenchmarkAssignmentWithReceiptTimings(const core::Context& ctx, std::string_view specJson,
                                                          const core::Getenv& lookup, const SleepFunc& sleep,
                                                          BenchmarkReceiptTimings* timings, const core::Clock* clock) {
  if (timings) *timings = {};
  ExecuteResult out;
  if (!IsBenchmarkSpecJSON(specJson) || !BenchmarkEnabledFromEnv(lookup)) return out;
  out.Handled = true;
  auto spec = DecodeBenchmarkSpec(specJson);
  if (!spec) {
    out.Err = spec.error();
    return out;
  }
  auto receipt = ExecuteBenchmarkSpecWithReceiptTimings(ctx, *spec, sleep, timings, clock);
  if (!receipt) {
    out.Err = receipt.error();
    return out;
  }
  out.Receipt = std::move(*receipt);
  return out;
}

}  // namespace talmyr::memorybench
