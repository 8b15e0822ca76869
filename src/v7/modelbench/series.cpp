/*
 * Decodes and checks a series spec, runs its trials one after another and condenses them into a
 * summary and then a receipt. JSON goes through DecodeModelBenchmarkSeriesSpec, which trims,
 * unmarshals, checks the task, normalises and validates it. RunModelBenchmarkSeries normalises and
 * validates the spec again and derives one single-run spec with seriesTrialSpec. It calls the
 * runner once per trial and turns each run into a trial record with
 * modelBenchmarkTrialResultFromRun. Only after the last trial does it pick the runtime and compute
 * the summary. The Execute functions hand the result to the receipt builder and merge its outcome
 * with the series error; no state is kept between calls.
 */
#include "v7/modelbench/series.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/stats.h"
#include "core/text.h"
#include "v7/modelbench/internal.h"
#include "v7/modelbench/series_receipt.h"

namespace talmyr::modelbench {

namespace json = core::json;
namespace text = core::text;

namespace {

// Both helpers wrap their sentinel error with a detail, so callers can match the sentinel whatever
// the text.
core::Error seriesSpecFault(std::string_view detail) { return fault(ErrInvalidModelBenchmarkSeriesSpec, detail); }
core::Error summaryFault(std::string_view detail) { return fault(ErrInvalidModelBenchmarkSeriesSummary, detail); }

// NaN and both infinities fail std::isfinite, so only real values of zero or more pass.
bool finiteNonNegative(double v) { return std::isfinite(v) && v >= 0; }

// The series spec as the hub sends it.
struct ModelBenchmarkSeriesAssignmentSpec {
  std::string Task;
  ModelBenchmarkSeriesSpec Spec;
  // "task" lands in the wrapper and every other key lands in the spec, so a decoded spec never
  // holds the task name.
  static void fromJson(const json::Node& n, ModelBenchmarkSeriesAssignmentSpec& a, json::DecodeState& st) {
    auto& s = a.Spec;
    json::decodeObject(n,
                       {{"task", &a.Task},
                        {"request_id", &s.RequestID},
                        {"job_id", &s.JobID},
                        {"model_id", &s.ModelID},
                        {"prompt_profile_id", &s.PromptProfileID},
                        {"prompt_hash", &s.PromptHash},
                        {"max_tokens", &s.MaxTokens},
                        {"timeout_ms", &s.TimeoutMs},
                        {"warmup_runs", &s.WarmupRuns},
                        {"measured_runs", &s.MeasuredRuns},
                        {"created_at_unix_ms", &s.CreatedAtUnixMs}},
                       st);
  }
};

}  // namespace

// ---- Spec ------------------------------------------------------------------------------------

bool IsModelBenchmarkSeriesSpecJSON(std::string_view specJson) {
  return v7::SpecNamesTask(specJson, kModelBenchmarkSeriesTask);
}

// Identity is read straight from the JSON, without decoding or validating the rest of the spec.
ModelBenchmarkAssignmentIdentity ModelBenchmarkSeriesAssignmentIdentityFromJSON(std::string_view specJson) {
  return assignmentIdentity(specJson, kModelBenchmarkSeriesTask);
}

// Only the five string fields are trimmed; the counts and times pass through unchanged. The
// argument is taken by value, so the caller's spec is not altered.
ModelBenchmarkSeriesSpec normalizeModelBenchmarkSeriesSpec(ModelBenchmarkSeriesSpec s) {
  for (std::string* f : {&s.RequestID, &s.JobID, &s.ModelID, &s.PromptProfileID, &s.PromptHash}) {
    *f = std::string(text::trimSpace(*f));
  }
  return s;
}

// Every trial of a series runs this one spec; the warm-up and measured counts are not carried, and
// ModelBenchmarkSpec fields not set here keep their defaults.
ModelBenchmarkSpec seriesTrialSpec(const ModelBenchmarkSeriesSpec& s) {
  ModelBenchmarkSpec t;
  t.Task = std::string(kModelBenchmarkTask);
  t.RequestID = s.RequestID;
  t.JobID = s.JobID;
  t.ModelID = s.ModelID;
  t.PromptProfileID = s.PromptProfileID;
  t.PromptHash = s.PromptHash;
  t.MaxTokens = s.MaxTokens;
  t.TimeoutMs = s.TimeoutMs;
  t.CreatedAtUnixMs = s.CreatedAtUnixMs;
  return t;
}

// Faults are gathered rather than returned at the first, and each count adds at most one fault
// through its else-if. For example, WarmupRuns = -1 and MeasuredRuns = 0 give two faults, plus any
// from the single-run spec.
std::optional<core::Error> ValidateModelBenchmarkSeriesSpec(const ModelBenchmarkSeriesSpec& in) {
  const ModelBenchmarkSeriesSpec s = normalizeModelBenchmarkSeriesSpec(in);
  std::vector<core::Error> faults;
  if (s.WarmupRuns < 0) {
    faults.push_back(seriesSpecFault("warmup_runs must be non-negative"));
  } else if (s.WarmupRuns > kMaxSeriesWarmupRuns) {
    faults.push_back(seriesSpecFault(fmt::format("warmup_runs exceeds maximum {}", kMaxSeriesWarmupRuns)));
  }
  if (s.MeasuredRuns < 1) {
    faults.push_back(seriesSpecFault("measured_runs must be greater than zero"));
  } else if (s.MeasuredRuns > kMaxSeriesMeasuredRuns) {
    faults.push_back(seriesSpecFault(fmt::format("measured_runs exceeds maximum {}", kMaxSeriesMeasuredRuns)));
  }
  // The single-run spec's faults come back joined; their text is rewrapped as one series-spec
  // fault, so callers only ever see the series error.
  if (auto e = ValidateModelBenchmarkSpec(seriesTrialSpec(s))) faults.push_back(seriesSpecFault(e->text()));
  return core::join(faults);
}

core::Result<ModelBenchmarkSeriesSpec> DecodeModelBenchmarkSeriesSpec(std::string_view specJsonIn) {
  const std::string_view specJson = text::trimSpace(specJsonIn);
  // A blank or all-whitespace input fails here, before the JSON decoder sees it.
  if (specJson.empty()) return core::fail(seriesSpecFault("spec_json required"));
  ModelBenchmarkSeriesAssignmentSpec a;
  if (auto e = json::unmarshal(specJson, a, "modelBenchmarkSeriesAssignmentSpec")) {
    return core::fail(seriesSpecFault("decode spec_json: " + e->text()));
  }
  // The task is compared after trimming, so " v7_model_benchmark_series " is accepted.
  if (text::trimSpace(a.Task) != kModelBenchmarkSeriesTask) {
    return core::fail(seriesSpecFault(fmt::format("task must be {}", text::quote(kModelBenchmarkSeriesTask))));
  }
  // Validation normalises again internally; normalising here as well makes the returned spec the
  // trimmed one.
  ModelBenchmarkSeriesSpec spec = normalizeModelBenchmarkSeriesSpec(std::move(a.Spec));
  if (auto e = ValidateModelBenchmarkSeriesSpec(spec)) return core::fail(*e);
  return spec;
}

// ---- Trials ----------------------------------------------------------------------------------

std::string safeSeriesCode(std::string_view codeIn) {
  // Returns the trimmed code only when it is 1 to 128 characters from [A-Za-z0-9_.:-], else empty.
  // For example, "OOM_KILLED" is kept, while "out of memory" is dropped because of its spaces.
  const std::string_view code = text::trimSpace(codeIn);
  if (code.empty() || code.size() > 128) return {};
  for (unsigned char c : code) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || c == ':';
    if (!ok) return {};
  }
  return std::string(code);
}

// A hash that validateHashID rejects is dropped silently and never reported, so the trial simply
// carries no hash.
std::string safeSeriesOutputHash(std::string_view hashIn) {
  const std::string_view hash = text::trimSpace(hashIn);
  if (hash.empty() || validateHashID(hash, "output_hash", ErrInvalidModelBenchmarkSeriesSummary)) return {};
  return std::string(hash);
}

// Precedence is the metrics' error code, then the run error's code, then a fixed phrase chosen by
// proof status. The run error's free text is never copied. With no usable code and no run error,
// the result is empty even for a failed trial.
std::string seriesTrialErrorMessage(std::string_view proofStatus, std::string_view errorCode,
                                    const std::optional<core::Error>& runErr) {
  if (auto code = safeSeriesCode(errorCode); !code.empty()) return code;
  if (!runErr) return {};
  // A ModelBenchmarkError travels as an error carrying its code.
  if (auto code = safeSeriesCode(core::codeOf(*runErr)); !code.empty()) return code;
  if (proofStatus == kProofFailed) return "model benchmark trial failed";
  if (proofStatus == kProofUnavailable) return "model benchmark trial unavailable";
  return "model benchmark trial error";
}

// Any non-blank kind that is not disallowed is reported as "native", so the receipt never carries
// the runner's own kind string.
std::string seriesRuntimeKind(std::string_view kindIn) {
  const std::string_view kind = text::trimSpace(kindIn);
  if (kind.empty() || disallowedRuntimeKind(kind)) return {};
  return "native";
}

ModelBenchmarkReceiptRuntime modelBenchmarkResultRuntimeFromInfo(const ModelBenchmarkRuntimeInfo& in) {
  const ModelBenchmarkRuntimeInfo info = normalizeModelBenchmarkRuntimeInfo(in);
  return ModelBenchmarkReceiptRuntime{info.AgentVersion,
                                      info.OS,
                                      info.Arch,
                                      info.NativeInferenceSupported,
                                      info.NativeInferenceReady,
                                      seriesRuntimeKind(info.RuntimeKind),
                                      info.ModelLoaded};
}

// A single non-blank string or a single true flag is enough to count as runtime info.
bool hasSeriesRuntimeInfo(const ModelBenchmarkReceiptRuntime& r) {
  auto set = [](std::string_view s) { return !text::trimSpace(s).empty(); };
  return set(r.AgentVersion) || set(r.OS) || set(r.Arch) || set(r.RuntimeKind) || r.NativeInferenceSupported ||
         r.NativeInferenceReady || r.ModelLoaded;
}

ModelBenchmarkTrialResult modelBenchmarkTrialResultFromRun(int64_t index, bool warmup,
                                                           const std::optional<core::Error>& runErr,
                                                           const ModelBenchmarkResult& result) {
  // An empty status, or "measured" together with a run error, becomes failed. A run error
  // therefore can never leave a trial counted as measured.
  std::string proof = result.ProofStatus;
  if (proof.empty() || (runErr && proof == kProofMeasured)) proof = std::string(kProofFailed);
  const auto& m = result.Metrics;
  ModelBenchmarkTrialResult t;
  t.TrialIndex = index;
  t.Warmup = warmup;
  t.WallTimeMs = m.WallTimeMs;
  t.TimeToFirstTokenMs = m.TimeToFirstTokenMs;
  t.TokensGenerated = m.TokensGenerated;
  t.EndToEndTokensPerSecond = m.TokensPerSecond;
  // Both conditions make the divisor positive and leave at least one token after the first. For
  // example, 11 tokens, 1200 ms wall time and a 200 ms first token give 10 / (1000 / 1000) = 10
  // tokens per second.
  if (m.TokensGenerated > 1 && m.TimeToFirstTokenMs < m.WallTimeMs) {
    t.DecodeTokensPerSecond =
        static_cast<double>(m.TokensGenerated - 1) / (static_cast<double>(m.WallTimeMs - m.TimeToFirstTokenMs) / 1000);
  }
  t.OutputHash = safeSeriesOutputHash(result.OutputHash);
  t.OutputBytes = result.OutputBytes;
  // This uses the adjusted proof, so the fallback phrase matches the status stored on the trial.
  t.ErrorMessage = seriesTrialErrorMessage(proof, m.ErrorCode, runErr);
  t.Runtime = modelBenchmarkResultRuntimeFromInfo(result.RuntimeInfo);
  // A trial that did not measure loses its hash and byte count. This is the rule the receipt
  // checks, where only measured trials may carry them.
  if (proof != kProofMeasured) {
    t.OutputHash.clear();
    t.OutputBytes = 0;
  }
  t.ProofStatus = std::move(proof);
  return t;
}

// The first pass prefers a successful measured trial, judged the same way
// ComputeBenchmarkSeriesSummary counts a success.
ModelBenchmarkReceiptRuntime SelectSeriesRuntimeInfo(const std::vector<ModelBenchmarkTrialResult>& trials) {
  for (const auto& t : trials) {
    if (!t.Warmup && t.ProofStatus == kProofMeasured && text::trimSpace(t.ErrorMessage).empty() &&
        hasSeriesRuntimeInfo(t.Runtime)) {
      return t.Runtime;
    }
  }
  // The fallback accepts warm-up and failed trials, so a series with no success can still report
  // where it ran.
  for (const auto& t : trials) {
    if (hasSeriesRuntimeInfo(t.Runtime)) return t.Runtime;
  }
  return {};
}

// Every fault is gathered. An empty output hash is allowed, but a non-empty one must be well
// formed.
std::optional<core::Error> validateModelBenchmarkTrialResult(const ModelBenchmarkTrialResult& t) {
  std::vector<core::Error> faults;
  auto bad = [&](std::string_view detail) { faults.push_back(summaryFault(detail)); };
  if (t.TrialIndex < 0) bad("trial_index must be non-negative");
  if (t.ProofStatus != kProofFailed && t.ProofStatus != kProofMeasured && t.ProofStatus != kProofUnavailable) {
    bad(fmt::format("proof_status unknown {}", text::quote(t.ProofStatus)));
  }
  if (t.WallTimeMs < 0) bad("wall_time_ms must be non-negative");
  if (t.TimeToFirstTokenMs < 0) bad("time_to_first_token_ms must be non-negative");
  if (t.TokensGenerated < 0) bad("tokens_generated must be non-negative");
  if (!finiteNonNegative(t.EndToEndTokensPerSecond))
    bad("end_to_end_tokens_per_second must be finite and non-negative");
  if (!finiteNonNegative(t.DecodeTokensPerSecond)) bad("decode_tokens_per_second must be finite and non-negative");
  if (!t.OutputHash.empty()) {
    if (auto e = validateHashID(t.OutputHash, "output_hash", ErrInvalidModelBenchmarkSeriesSummary)) {
      faults.push_back(*e);
    }
  }
  if (t.OutputBytes < 0) bad("output_bytes must be non-negative");
  return core::join(faults);
}

BenchmarkSeriesSummaryResult ComputeBenchmarkSeriesSummary(const std::vector<ModelBenchmarkTrialResult>& trials) {
  BenchmarkSeriesSummary s;
  std::vector<int64_t> ttft;
  std::vector<double> decode, endToEnd;
  int64_t unavailable = 0;
  for (const auto& t : trials) {
    // The first invalid trial stops the walk and returns the counts gathered so far with that
    // trial's error; later trials are not looked at.
    if (auto e = validateModelBenchmarkTrialResult(t)) return {s, e};
    if (t.Warmup) {
      ++s.WarmupRuns;
      continue;
    }
    ++s.MeasuredRuns;
    // A trial counts as a success only with measured proof and a blank error message, so a
    // measured trial that carries an error code counts as failed.
    if (t.ProofStatus == kProofMeasured && text::trimSpace(t.ErrorMessage).empty()) {
      ++s.SuccessfulMeasuredRuns;
      ttft.push_back(t.TimeToFirstTokenMs);
      decode.push_back(t.DecodeTokensPerSecond);
      endToEnd.push_back(t.EndToEndTokensPerSecond);
    } else {
      ++s.FailedMeasuredRuns;
      if (t.ProofStatus == kProofUnavailable) ++unavailable;
    }
  }
  // Warm-up trials alone do not make a summary.
  if (s.MeasuredRuns == 0) return {s, summaryFault("measured trials required")};
  if (s.SuccessfulMeasuredRuns == 0) {
    // The series is "unavailable" only when every measured trial was; any other mix is "failed".
    // For example, with 3 measured trials, 2 unavailable and 1 failed give "failed". The
    // percentiles stay at zero.
    s.ProofStatus = std::string(unavailable == s.MeasuredRuns ? kProofUnavailable : kProofFailed);
    return {s, std::nullopt};
  }
  // Each vector holds SuccessfulMeasuredRuns values, at least one here, so min_element and
  // max_element below point at a real element.
  s.P50TTFTMs = core::percentileInt64(ttft, 50);
  s.P95TTFTMs = core::percentileInt64(ttft, 95);
  s.P50DecodeTPS = core::percentileFloat64(decode, 50);
  s.P95DecodeTPS = core::percentileFloat64(decode, 95);
  s.P50EndToEndTPS = core::percentileFloat64(endToEnd, 50);
  s.P95EndToEndTPS = core::percentileFloat64(endToEnd, 95);
  s.MinDecodeTPS = *std::min_element(decode.begin(), decode.end());
  s.MaxDecodeTPS = *std::max_element(decode.begin(), decode.end());
  s.ProofStatus = std::string(kProofMeasured);
  return {s, std::nullopt};
}

// ---- Running ---------------------------------------------------------------------------------

ModelBenchmarkSeriesRun RunModelBenchmarkSeries(const core::Context& ctx, const ModelBenchmarkRunner* runner,
                                                const ModelBenchmarkSeriesSpec& specIn) {
  // Identity and counts are copied before validation, so even a rejected spec returns a result
  // that names its job.
  const ModelBenchmarkSeriesSpec spec = normalizeModelBenchmarkSeriesSpec(specIn);
  ModelBenchmarkSeriesRun run;
  auto& r = run.Result;
  r.Spec = spec;
  r.RequestID = spec.RequestID;
  r.JobID = spec.JobID;
  r.ModelID = spec.ModelID;
  r.PromptProfileID = spec.PromptProfileID;
  r.PromptHash = spec.PromptHash;
  r.MaxTokens = spec.MaxTokens;
  r.TimeoutMs = spec.TimeoutMs;
  r.WarmupRuns = spec.WarmupRuns;
  r.MeasuredRuns = spec.MeasuredRuns;
  r.CreatedAtUnixMs = spec.CreatedAtUnixMs;
  if (auto e = ValidateModelBenchmarkSeriesSpec(spec)) {
    run.Err = e;
    return run;
  }
  // A null runner is reported only after the spec has passed validation.
  if (!runner) {
    run.Err = runnerMissingError();
    return run;
  }
  const ModelBenchmarkSpec trialSpec = seriesTrialSpec(spec);
  // After validation the total is at most 5 + 20 = 25, which bounds the reserve.
  const int64_t total = spec.WarmupRuns + spec.MeasuredRuns;
  r.Trials.reserve(static_cast<size_t>(total));
  for (int64_t i = 0; i < total; ++i) {
    // Checked before every trial, the first included, and never after the last.
    if (ctx.done()) {
      // The trials already run stay in the result, while Runtime and Summary stay zero; the
      // receipt then fails its trial-count check.
      run.Err = ctx.err();
      return run;
    }
    ModelBenchmarkRun trial = runner->RunModelBenchmark(ctx, trialSpec);
    // The first WarmupRuns indexes are warm-ups. For example, with 2 warm-ups and 3 measured
    // trials, indexes 0 and 1 are warm-ups and 2 to 4 are measured.
    r.Trials.push_back(modelBenchmarkTrialResultFromRun(i, i < spec.WarmupRuns, trial.Err, trial.Result));
  }
  r.Runtime = SelectSeriesRuntimeInfo(r.Trials);
  auto summary = ComputeBenchmarkSeriesSummary(r.Trials);
  r.Summary = std::move(summary.Summary);
  // A summary error, such as a broken trial record, becomes the series error.
  run.Err = std::move(summary.Err);
  return run;
}

ModelBenchmarkExecution ExecuteModelBenchmarkSeriesSpec(const core::Context& ctx, const ModelBenchmarkRunner* runner,
                                                        const ModelBenchmarkSeriesSpec& spec) {
  ModelBenchmarkSeriesRun run = RunModelBenchmarkSeries(ctx, runner, spec);
  // The receipt is attempted even when the run failed; combineReceipt decides what the caller sees
  // from both outcomes.
  return combineReceipt(BuildModelBenchmarkSeriesReceipt(run.Result), std::move(run.Err));
}

ModelBenchmarkExecution ExecuteModelBenchmarkSeriesAssignment(const core::Context& ctx, std::string_view specJson,
                                                              const ModelBenchmarkRunner* runner,
                                                              const core::Getenv& lookup) {
  // A default execution means "not handled", so the caller can try other tasks.
  if (!IsModelBenchmarkSeriesSpecJSON(specJson) || !ModelBenchmarkEnabledFromEnv(lookup)) return {};
  auto spec = DecodeModelBenchmarkSeriesSpec(specJson);
  // The spec was recognised, so the call counts as handled, with no receipt and the decode error.
  if (!spec) return {{}, true, spec.error()};
  return ExecuteModelBenchmarkSeriesSpec(ctx, runner, *spec);
}

}  // namespace talmyr::modelbench
