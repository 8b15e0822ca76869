/*
 * Runs the llama.cpp benchmark. It checks and fills in a BenchmarkConfig, starts the sidecar,
 * sends the fixed internal prompt for warmup and then measured runs, and turns per-run timings
 * into p50/p95 metrics inside a status snapshot. Each measured output is fed as it arrives into a
 * SHA-256 with a domain prefix. When a step fails, Run returns a snapshot with failed status and a
 * short code. Snapshots pass through the normalisers here on every path out of Run and into or out
 * of BenchmarkLocalStatus; these clamp counts, round throughput and blank malformed hashes.
 */
#include "v7/llamacpp/benchmark.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "core/crypto.h"
#include "core/stats.h"
#include "core/text.h"
#include "v7/llamacpp/benchmark_internal.h"

namespace talmyr::llamacpp {

namespace json = core::json;
namespace text = core::text;

namespace {

constexpr int kBenchTextLimit = 256;
// Model paths get a longer cap than the other text fields.
constexpr int kPathLimit = 1024;
// Different domain strings keep the prompt hash and the output hash of identical bytes distinct.
constexpr std::string_view kPromptDomain = "talmyr:v7:llamacpp_benchmark_prompt:v1";
constexpr std::string_view kOutputDomain = "talmyr:v7:llamacpp_benchmark_output:v1";

// Function-local static, built on first use and shared by every caller that passes no client.
const OpenAIClient& defaultClient() {
  static const OpenAIClient client;
  return client;
}

// Sums of counts the server reports stop at the largest value instead of wrapping.
int64_t addSaturating(int64_t a, int64_t b) {
  int64_t out = 0;
  // A positive b means the sum went past the maximum; a negative b means it went below the
  // minimum, which clamps to 0. For example, max + 1 gives max.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<int64_t>::max() : 0;
  return out;
}

int64_t benchAtLeastZero(int64_t v) { return v < 0 ? 0 : v; }

bool blank(std::string_view s) { return text::trimSpace(s).empty(); }

}  // namespace

// ---- Config ------------------------------------------------------------------------------

void BenchmarkConfig::toJson(json::Writer& w) const {
  w.beginObject();
  // Only model_id is dropped when empty; every numeric and boolean field is always written.
  w.fieldOmitEmpty("model_id", ModelID);
  w.field("max_tokens", MaxTokens);
  w.field("temperature", Temperature);
  w.field("timeout_ms", TimeoutMs);
  w.field("streaming", Streaming);
  w.field("measured_runs", MeasuredRuns);
  w.field("warmup_runs", WarmupRuns);
  w.endObject();
}

void BenchmarkConfig::fromJson(const json::Node& n, BenchmarkConfig& out, json::DecodeState& st) {
  st.setTypeName("BenchmarkConfig");
  // Uses the same keys toJson writes, so a written config decodes back into the same fields.
  json::decodeObject(n,
                     {{"model_id", &out.ModelID},
                      {"max_tokens", &out.MaxTokens},
                      {"temperature", &out.Temperature},
                      {"timeout_ms", &out.TimeoutMs},
                      {"streaming", &out.Streaming},
                      {"measured_runs", &out.MeasuredRuns},
                      {"warmup_runs", &out.WarmupRuns}},
                     st);
}

// Matches the values NormalizeBenchmarkConfig fills in for zero fields, except warmup: the default
// here is 1, but a zero warmup stays 0 after normalising.
BenchmarkConfig DefaultBenchmarkConfig() {
  BenchmarkConfig c;
  c.MaxTokens = 32;
  c.Temperature = 0;
  c.TimeoutMs = 60000;
  c.Streaming = true;
  c.MeasuredRuns = 3;
  c.WarmupRuns = 1;
  return c;
}

// Rejects only negatives and returns the first one found, in field order. Zero is allowed because
// normalising turns it into a default, and no upper limits are checked here.
std::optional<core::Error> ValidateBenchmarkConfig(const BenchmarkConfig& cfg) {
  if (cfg.MaxTokens < 0) return core::Error("max_tokens must be non-negative");
  if (cfg.TimeoutMs < 0) return core::Error("timeout_ms must be non-negative");
  if (cfg.MeasuredRuns < 0) return core::Error("measured_runs must be non-negative");
  if (cfg.WarmupRuns < 0) return core::Error("warmup_runs must be non-negative");
  if (cfg.Temperature < 0) return core::Error("temperature must be non-negative");
  return std::nullopt;
}

// Zero max_tokens, timeout and measured runs become 32, 60000 and 3. Negative warmup and
// temperature clamp to 0, but other negatives pass through, so Run validates before calling this.
BenchmarkConfig NormalizeBenchmarkConfig(BenchmarkConfig cfg) {
  cfg.ModelID = cleanStatusText(cfg.ModelID, kBenchTextLimit);
  if (cfg.MaxTokens == 0) cfg.MaxTokens = 32;
  if (cfg.TimeoutMs == 0) cfg.TimeoutMs = 60000;
  if (cfg.MeasuredRuns == 0) cfg.MeasuredRuns = 3;
  if (cfg.WarmupRuns < 0) cfg.WarmupRuns = 0;
  if (cfg.Temperature < 0) cfg.Temperature = 0;
  return cfg;
}

// ---- JSON of the results -----------------------------------------------------------------

void BenchmarkMetrics::toJson(json::Writer& w) const {
  w.beginObject();
  // The prompt hash and all counts and percentiles are always written; the model fields, output
  // hash and token counts use fieldOmitEmpty.
  w.field("available", Available);
  w.field("sidecar_healthy", SidecarHealthy);
  w.field("model_loaded", ModelLoaded);
  w.fieldOmitEmpty("model_id", ModelID);
  w.fieldOmitEmpty("model_path", ModelPath);
  w.fieldOmitEmpty("model_filename", ModelFilename);
  w.field("prompt_hash", PromptHash);
  w.fieldOmitEmpty("output_hash", OutputHash);
  w.field("output_bytes", OutputBytes);
  w.field("warmup_runs", WarmupRuns);
  w.field("measured_runs", MeasuredRuns);
  w.field("p50_ttft_ms", P50TTFTMs);
  w.field("p95_ttft_ms", P95TTFTMs);
  w.field("p50_total_time_ms", P50TotalTimeMs);
  w.field("p95_total_time_ms", P95TotalTimeMs);
  w.field("p50_decode_tps", P50DecodeTPS);
  w.field("p95_decode_tps", P95DecodeTPS);
  w.field("p50_end_to_end_tps", P50EndToEndTPS);
  w.field("p95_end_to_end_tps", P95EndToEndTPS);
  w.field("tokens_generated", TokensGenerated);
  w.field("backend", Backend);
  w.field("runtime_kind", RuntimeKind);
  w.field("proof_status", ProofStatus);
  w.field("streaming", Streaming);
  w.fieldOmitEmpty("prompt_tokens", PromptTokens);
  w.fieldOmitEmpty("completion_tokens", CompletionTokens);
  w.endObject();
}

void BenchmarkStatusSnapshot::toJson(json::Writer& w) const {
  w.beginObject();
  // LastRunAt is written through formatStatusTime, and last_error is written even when empty.
  w.field("last_run_at", formatStatusTime(LastRunAt));
  w.field("status", Status);
  w.field("metrics", Metrics);
  w.field("last_error", LastError);
  w.endObject();
}

// ---- Cleaners and normalisers --------------------------------------------------------------

double roundTPS(double x) {
  // Zero, negatives, NaN (which fails x > 0) and infinities all give 0. For example, 12.34567
  // scales to 12345.67, rounds to 12346 and returns 12.346.
  if (!(x > 0) || !std::isfinite(x)) return 0;
  const double scaled = x * 1000;
  // Beyond 2^53 / 1000 a double has no thousandths to round; x * 1000 may even overflow.
  if (!std::isfinite(scaled)) return x;
  return std::round(scaled) / 1000;
}

std::string cleanHash(std::string_view s) {
  const std::string_view t = text::trimSpace(s);
  // Accepts only "sha256:" followed by exactly 64 lowercase hex digits (7 + 64 = 71); anything
  // else, including uppercase hex, becomes empty.
  if (t.size() != 71 || !t.starts_with("sha256:")) return {};
  for (char c : t.substr(7)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  return std::string(t);
}

std::string cleanBenchmarkStatus(std::string_view s) { return std::string(text::trimSpace(s)); }

// Any text containing the internal prompt, matched case-insensitively, is replaced whole by
// kBenchmarkErrorRedacted. The lowered prompt is computed once and reused.
std::string cleanBenchmarkError(std::string_view s) {
  std::string out = cleanStatusText(s, kBenchTextLimit);
  if (out.empty()) return out;
  static const std::string lowerPrompt = text::toLower(kInternalBenchmarkPrompt);
  if (text::toLower(out).find(lowerPrompt) != std::string::npos) return std::string(kBenchmarkErrorRedacted);
  return out;
}

// Only a client error's own non-blank code is kept, and it is cleaned; any other error, or a blank
// code, becomes ErrRequestFailed's text, so free-form messages stay out of status.
std::string safeBenchmarkErrorCode(const std::optional<core::Error>& err) {
  if (!err) return {};
  if (auto ce = AsClientError(*err); ce && !blank(ce->Code)) return cleanBenchmarkError(ce->Code);
  return std::string(ErrRequestFailed.text());
}

BenchmarkMetrics normalizeBenchmarkMetrics(BenchmarkMetrics m) {
  m.ModelID = cleanStatusText(m.ModelID, kBenchTextLimit);
  m.ModelFilename = cleanStatusText(m.ModelFilename, kBenchTextLimit);
  m.ModelPath = cleanStatusText(m.ModelPath, kPathLimit);
  m.PromptHash = cleanHash(m.PromptHash);
  m.OutputHash = cleanHash(m.OutputHash);
  // Blank backend and runtime kind fall back to kBenchmarkBackend before cleaning.
  m.Backend = cleanStatusText(text::firstNonBlank({m.Backend, kBenchmarkBackend}), kBenchTextLimit);
  m.RuntimeKind = cleanStatusText(text::firstNonBlank({m.RuntimeKind, kBenchmarkBackend}), kBenchTextLimit);
  m.ProofStatus = cleanStatusText(m.ProofStatus, kBenchTextLimit);
  // An empty proof status reads as backend-unavailable, never as measured.
  if (m.ProofStatus.empty()) m.ProofStatus = kProofBackendUnavailable;
  m.WarmupRuns = benchAtLeastZero(m.WarmupRuns);
  m.MeasuredRuns = benchAtLeastZero(m.MeasuredRuns);
  m.OutputBytes = benchAtLeastZero(m.OutputBytes);
  m.TokensGenerated = benchAtLeastZero(m.TokensGenerated);
  m.PromptTokens = benchAtLeastZero(m.PromptTokens);
  m.CompletionTokens = benchAtLeastZero(m.CompletionTokens);
  // Only the throughput figures are rounded; the millisecond percentiles are left as given.
  m.P50DecodeTPS = roundTPS(m.P50DecodeTPS);
  m.P95DecodeTPS = roundTPS(m.P95DecodeTPS);
  m.P50EndToEndTPS = roundTPS(m.P50EndToEndTPS);
  m.P95EndToEndTPS = roundTPS(m.P95EndToEndTPS);
  return m;
}

BenchmarkStatusSnapshot normalizeBenchmarkStatusSnapshot(BenchmarkStatusSnapshot s) {
  s.Status = cleanBenchmarkStatus(s.Status);
  s.Metrics = normalizeBenchmarkMetrics(std::move(s.Metrics));
  s.LastError = cleanBenchmarkError(s.LastError);
  return s;
}

// ---- Hashes ------------------------------------------------------------------------------------

const std::string& HashBenchmarkPrompt() {
  // Computed once: SHA-256 over the domain, a newline and the prompt, then prefixed with
  // "sha256:".
  static const std::string hash = [] {
    std::string in(kPromptDomain);
    in.push_back('\n');
    in += kInternalBenchmarkPrompt;
    return "sha256:" + core::crypto::sha256Hex(in);
  }();
  return hash;
}

// The first add writes the domain header once. Each run then adds "run-bytes:<len>\n<output>\n",
// and the length prefix keeps run boundaries apart: outputs "ab","c" and "a","bc" hash
// differently. The byte total saturates.
void benchmarkOutputs::add(std::string_view output) {
  if (!any_) {
    hash_.update(kOutputDomain);
    hash_.update("\n");
    any_ = true;
  }
  hash_.update("run-bytes:");
  hash_.update(std::to_string(output.size()));
  hash_.update("\n");
  hash_.update(output);
  hash_.update("\n");
  bytes_ = addSaturating(bytes_, static_cast<int64_t>(output.size()));
}

std::string benchmarkOutputs::finishHash() {
  // No outputs give an empty hash, which BenchmarkMetrics then omits from its JSON.
  if (!any_) return {};
  any_ = false;
  return "sha256:" + core::crypto::hexEncode(hash_.finish());
}

// Produces the same hash as adding each output in turn to one benchmarkOutputs.
std::string hashBenchmarkOutputs(const std::vector<std::string>& outputs) {
  benchmarkOutputs h;
  for (const auto& out : outputs) h.add(out);
  return h.finishHash();
}

// ---- Measurements ------------------------------------------------------------------------------

CompletionTiming TimeCompletion(const CompletionResult& result) {
  CompletionTiming t;
  t.TotalTimeMs = benchAtLeastZero(result.TotalTimeMs);
  // TTFT is capped at the total time, which keeps the decode span from going negative.
  t.TTFTMs = std::min(benchAtLeastZero(result.TTFTMs), t.TotalTimeMs);
  // When the server reports no token count, the count is approximated from the output text.
  t.TokensGenerated = result.TokensGenerated > 0 ? result.TokensGenerated : approximateGeneratedTokens(result.Output);
  int64_t decode = t.TotalTimeMs - t.TTFTMs;
  // If every millisecond came before the first token, the whole time is used. For example, total
  // 500 and TTFT 500 with 10 tokens give decode 500 and 20 tps. Total 1000 and TTFT 200 with 40
  // tokens give decode 800, DecodeTPS 50 and EndToEndTPS 40.
  if (decode <= 0) decode = t.TotalTimeMs;
  const auto tokens = static_cast<double>(t.TokensGenerated);
  if (t.TokensGenerated > 0 && decode > 0) t.DecodeTPS = tokens / (static_cast<double>(decode) / 1000);
  if (t.TokensGenerated > 0 && t.TotalTimeMs > 0) t.EndToEndTPS = tokens / (static_cast<double>(t.TotalTimeMs) / 1000);
  return t;
}

runMeasurement measurementFromCompletion(const CompletionResult& result) {
  const CompletionTiming t = TimeCompletion(result);
  runMeasurement m;
  m.TTFTMs = t.TTFTMs;
  m.TotalTimeMs = t.TotalTimeMs;
  m.TokensGenerated = t.TokensGenerated;
  m.DecodeTPS = t.DecodeTPS;
  m.EndToEndTPS = t.EndToEndTPS;
  // Prompt and completion counts are copied raw; clamping happens later in
  // normalizeBenchmarkMetrics.
  m.PromptTokens = result.PromptTokens;
  m.CompletionTokens = result.CompletionTokens;
  return m;
}

// Percentiles cover only the measured runs passed in. The token totals saturate, and outputs is
// taken by value because finishHash changes it.
BenchmarkMetrics applyMeasurements(const std::vector<runMeasurement>& measurements, benchmarkOutputs outputs,
                                   BenchmarkMetrics metrics) {
  std::vector<int64_t> ttft, total;
  std::vector<double> decode, endToEnd;
  ttft.reserve(measurements.size());
  total.reserve(measurements.size());
  decode.reserve(measurements.size());
  endToEnd.reserve(measurements.size());
  int64_t tokens = 0, promptTokens = 0, completionTokens = 0;
  for (const auto& m : measurements) {
    ttft.push_back(m.TTFTMs);
    total.push_back(m.TotalTimeMs);
    decode.push_back(m.DecodeTPS);
    endToEnd.push_back(m.EndToEndTPS);
    tokens = addSaturating(tokens, m.TokensGenerated);
    promptTokens = addSaturating(promptTokens, m.PromptTokens);
    completionTokens = addSaturating(completionTokens, m.CompletionTokens);
  }
  metrics.P50TTFTMs = core::percentileInt64(ttft, 50);
  metrics.P95TTFTMs = core::percentileInt64(ttft, 95);
  metrics.P50TotalTimeMs = core::percentileInt64(total, 50);
  metrics.P95TotalTimeMs = core::percentileInt64(total, 95);
  metrics.P50DecodeTPS = roundTPS(core::percentileFloat64(decode, 50));
  metrics.P95DecodeTPS = roundTPS(core::percentileFloat64(decode, 95));
  metrics.P50EndToEndTPS = roundTPS(core::percentileFloat64(endToEnd, 50));
  metrics.P95EndToEndTPS = roundTPS(core::percentileFloat64(endToEnd, 95));
  metrics.TokensGenerated = tokens;
  metrics.PromptTokens = promptTokens;
  metrics.CompletionTokens = completionTokens;
  metrics.OutputBytes = outputs.bytes();
  metrics.OutputHash = outputs.finishHash();
  return normalizeBenchmarkMetrics(std::move(metrics));
}

// Every snapshot starts as unavailable. A model counts as loaded only when the sidecar is healthy
// and reports a non-blank path. A non-blank configured model id wins; otherwise the filename is
// used, then the path.
BenchmarkMetrics baseBenchmarkMetrics(const BenchmarkConfig& cfg, const LlamaCppSidecarStatus& status) {
  BenchmarkMetrics m;
  m.Backend = kBenchmarkBackend;
  m.RuntimeKind = kBenchmarkBackend;
  m.ProofStatus = kProofBackendUnavailable;
  m.Available = status.Available;
  m.SidecarHealthy = status.Healthy;
  m.ModelLoaded = status.Healthy && !blank(status.ModelPath);
  m.ModelID = blank(cfg.ModelID) ? text::firstNonBlank({status.ModelFilename, status.ModelPath})
                                 : std::string(text::trimSpace(cfg.ModelID));
  m.ModelPath = status.ModelPath;
  m.ModelFilename = status.ModelFilename;
  m.PromptHash = HashBenchmarkPrompt();
  m.WarmupRuns = cfg.WarmupRuns;
  m.MeasuredRuns = cfg.MeasuredRuns;
  m.Streaming = cfg.Streaming;
  return normalizeBenchmarkMetrics(std::move(m));
}

// ---- Completions -----------------------------------------------------------------------------

core::Result<StreamedCompletion> completeWithFallback(const core::Context& ctx, const CompletionClient& client,
                                                      const CompletionRequest& req) {
  // Retries once without streaming, and only when streaming was asked for and the error says
  // streaming is unavailable; any other failure is returned unchanged. Streamed reports which mode
  // succeeded.
  auto first = client.Complete(ctx, req);
  if (first) return StreamedCompletion{std::move(*first), req.Stream};
  if (!req.Stream || !IsStreamUnavailable(first.error())) return core::fail(first.error());
  CompletionRequest again = req;
  again.Stream = false;
  auto second = client.Complete(ctx, again);
  if (!second) return core::fail(second.error());
  return StreamedCompletion{std::move(*second), false};
}

core::Result<StreamedCompletion> CompleteInternalBenchmarkPrompt(const core::Context& ctx,
                                                                 const CompletionClient* client, CompletionRequest req) {
  // Overwrites any prompt in req, so only the internal prompt is ever sent.
  req.Prompt = kInternalBenchmarkPrompt;
  return completeWithFallback(ctx, client ? *client : defaultClient(), req);
}

// ---- Run -----------------------------------------------------------------------------------------

namespace {

// Holds a reference to the clock, so it must not outlive the clock it was built from.
struct Snapshotter {
  const core::Clock& clock;

  BenchmarkStatusSnapshot snapshot(std::string_view status, std::string_view code, BenchmarkMetrics metrics) const {
    BenchmarkStatusSnapshot s;
    s.Metrics = normalizeBenchmarkMetrics(std::move(metrics));
    // The time stamp is taken when the snapshot is built, so it marks the end of the run or the
    // point of failure.
    s.LastRunAt = clock.now();
    s.Status = cleanBenchmarkStatus(status);
    s.LastError = cleanBenchmarkError(code);
    return normalizeBenchmarkStatusSnapshot(std::move(s));
  }

  BenchmarkStatusSnapshot failed(const BenchmarkConfig& cfg, const LlamaCppSidecarStatus& status,
                                 std::string_view code) const {
    // Rebuilds metrics from a normalised config, so an invalid config shows clamped values; for
    // example, a negative warmup count shows as 0.
    BenchmarkMetrics m = baseBenchmarkMetrics(NormalizeBenchmarkConfig(cfg), status);
    m.ProofStatus = kProofBackendFailed;
    return snapshot(kBenchmarkStatusFailed, code, std::move(m));
  }
};

std::string_view sidecarFailure(const LlamaCppSidecarStatus& st) {
  // Checks run in order, so a disabled sidecar reports disabled even if it is also unavailable;
  // any other failing status reads as unhealthy.
  if (!st.Enabled) return "llamacpp_sidecar_disabled";
  if (!st.Available) return "llamacpp_sidecar_unavailable";
  return "llamacpp_sidecar_unhealthy";
}

}  // namespace

BenchmarkStatusSnapshot BenchmarkRunner::Run(const core::Context& ctx, const BenchmarkConfig& given) const {
  const Snapshotter out{ambient.clock()};
  // An invalid config fails before any sidecar is started, and it reports an empty sidecar status.
  if (ValidateBenchmarkConfig(given)) {
    LlamaCppSidecarStatus none;
    none.Backend = kBenchmarkBackend;
    return out.failed(given, none, "llamacpp_invalid_config");
  }
  const BenchmarkConfig cfg = NormalizeBenchmarkConfig(given);

  // One deadline covers the sidecar start and every run together; the guard cancels it on each
  // return.
  auto [runCtx, cancel] = core::withTimeoutMs(ctx, cfg.TimeoutMs);
  core::CancelGuard guard(cancel);

  std::shared_ptr<BenchmarkSidecar> sidecar = Sidecar;
  // With no injected sidecar, a manager is built from the ambient environment for this run.
  if (!sidecar) sidecar = NewManagerFromEnv(ambient);
  const LlamaCppSidecarStatus status = sidecar->Start(runCtx);

  BenchmarkMetrics metrics = baseBenchmarkMetrics(cfg, status);
  if (!status.Enabled || !status.Available || !status.Healthy) {
    metrics.ProofStatus = kProofBackendUnavailable;
    return out.snapshot(kBenchmarkStatusFailed, sidecarFailure(status), std::move(metrics));
  }

  const CompletionClient& client = Client ? *Client : defaultClient();
  // The chain ends in kBenchmarkBackend, so the request never carries a blank model id.
  const std::string modelId =
      cfg.ModelID.empty() ? text::firstNonBlank({status.ModelFilename, status.ModelPath, kBenchmarkBackend}) : cfg.ModelID;
  metrics.ModelID = cleanStatusText(modelId, kBenchTextLimit);
  metrics.ModelLoaded = status.Healthy && !blank(status.ModelPath);

  CompletionRequest req;
  req.BaseURL = status.BaseURL;
  req.ModelID = modelId;
  req.Prompt = kInternalBenchmarkPrompt;
  req.MaxTokens = cfg.MaxTokens;
  req.Temperature = cfg.Temperature;
  req.Stream = cfg.Streaming;

  // Both counts are at least 0 and at most 2^63 - 1, so their sum fits an unsigned 64-bit.
  const auto warmup = static_cast<uint64_t>(cfg.WarmupRuns);
  const uint64_t runs = warmup + static_cast<uint64_t>(cfg.MeasuredRuns);
  std::vector<runMeasurement> measurements;
  // Each output is hashed as its run ends and dropped with it: a run holds at most one.
  benchmarkOutputs outputs;
  // Warmup runs come first and are discarded. For example, warmup 1 and measured 3 send 4
  // requests, and runs 1 to 3 are kept. Any failed request ends the whole benchmark, and earlier
  // measurements are dropped.
  for (uint64_t i = 0; i < runs; ++i) {
    auto done = completeWithFallback(runCtx, client, req);
    if (!done) {
      metrics.ProofStatus = kProofBackendFailed;
      return out.snapshot(kBenchmarkStatusFailed, safeBenchmarkErrorCode(done.error()), std::move(metrics));
    }
    // After one fallback, later runs ask without streaming, so the fallback happens at most once
    // per benchmark.
    req.Stream = done->Streamed;
    metrics.Streaming = done->Streamed;
    if (i >= warmup) {
      outputs.add(done->Result.Output);
      measurements.push_back(measurementFromCompletion(done->Result));
    }
  }
  metrics = applyMeasurements(measurements, std::move(outputs), std::move(metrics));
  metrics.ProofStatus = kProofBackendMeasured;
  return out.snapshot(kBenchmarkStatusCompleted, "", std::move(metrics));
}

// ---- Switch, text form, status record ------------------------------------------------------

bool BenchmarkEnabledFromEnv(const core::Getenv& getenv) { return v7::SwitchEnabled(getenv, kBenchmarkEnvVar); }

std::string FormatBenchmarkStatus(bool asJson, const BenchmarkStatusSnapshot& snapshot) {
  const BenchmarkStatusSnapshot s = normalizeBenchmarkStatusSnapshot(snapshot);
  if (asJson) {
    auto encoded = json::marshal(s);
    // If encoding fails, a fixed JSON text reports a failed status with an encode error.
    if (!encoded) return R"({"status":"failed","last_error":"llamacpp_json_encode_failed"})";
    return std::move(*encoded);
  }
  std::string line = "llama.cpp benchmark status=";
  line += s.Status;
  line += " available=";
  line += s.Metrics.Available ? "true" : "false";
  line += " healthy=";
  line += s.Metrics.SidecarHealthy ? "true" : "false";
  line += " p50_ttft_ms=";
  line += std::to_string(s.Metrics.P50TTFTMs);
  line += " p50_decode_tps=";
  // Throughput is printed with three decimals; for example, 45.5 prints as 45.500.
  line += text::formatFixed(s.Metrics.P50DecodeTPS, 3);
  line += " proof_status=";
  line += s.Metrics.ProofStatus;
  return line;
}

void BenchmarkLocalStatus::Record(const BenchmarkStatusSnapshot& snapshot) {
  // The snapshot is normalised before it is stored.
  rec_.Update([&](BenchmarkStatusSnapshot& stored) { stored = normalizeBenchmarkStatusSnapshot(snapshot); });
}

BenchmarkStatusSnapshot BenchmarkLocalStatus::Snapshot() const {
  // The snapshot is normalised again when read.
  return normalizeBenchmarkStatusSnapshot(rec_.Snapshot());
}

std::shared_ptr<BenchmarkLocalStatus> NewBenchmarkLocalStatus() { return std::make_shared<BenchmarkLocalStatus>(); }

void Record(BenchmarkLocalStatus* status, const BenchmarkStatusSnapshot& snapshot) {
  // A null status record is ignored.
  if (status) status->Record(snapshot);
}

BenchmarkStatusSnapshot Snapshot(const BenchmarkLocalStatus* status) {
  // A null record gives a default snapshot, which is not normalised.
  return status ? status->Snapshot() : BenchmarkStatusSnapshot{};
}

}  // namespace talmyr::llamacpp
