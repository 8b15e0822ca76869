/*
 * Runs the backend inference benchmark task: it cleans and validates the hub's spec, runs one
 * completion through a runner and turns the outcome into a receipt. ExecuteBenchmarkAssignment
 * checks the task name and the switch, DecodeBenchmarkSpec normalises and validates, and
 * ExecuteBenchmarkSpec picks the caller's runner or a LlamaCppBenchmarkRunner built on the same
 * lookup. The runner bounds the work by the spec's time-out, observes the sidecar, requests the
 * completion and returns either a measured or a rejected result, which BuildBenchmarkReceipt turns
 * into a receipt. Each public entry point normalises and validates the spec again, so each one can
 * be called on its own.
 */
#include "v7/inferencebench/benchmark.h"

#include <chrono>
#include <vector>

#include "core/text.h"
#include "v7/inferencebench/internal.h"
#include "v7/inferencebench/receipt.h"
#include "v7/llamacpp/benchmark.h"
#include "v7/llamacpp/config.h"

namespace talmyr::inferencebench {

namespace json = core::json;
namespace text = core::text;

namespace {

// Character limit applied to every cleaned id, name and error code in this file.
constexpr int kTextLimit = 256;

// Wraps the detail with ErrInvalidBenchmarkSpec, so decode failures carry the same spec sentinel
// as validation failures.
core::Error specProblem(std::string_view detail) { return v7::Problem(ErrInvalidBenchmarkSpec, detail); }

}  // namespace

// ---- Cleaners ------------------------------------------------------------------------------------

std::string cleanBenchmarkText(std::string_view in, int limit) { return v7::CleanTextChars(in, limit); }

// Only trimmed, never cut to kTextLimit, because the receipt must carry the hub's job id exactly.
std::string benchmarkJobID(std::string_view jobId) { return std::string(text::trimSpace(jobId)); }

// Cleaning happens before the redaction check, so a blank message stays empty and each caller can
// substitute its own default code.
std::string cleanBenchmarkErrorCode(std::string_view in) {
  std::string out = cleanBenchmarkText(in, kTextLimit);
  if (out.empty()) return out;
  if (llamacpp::sensitiveStatusText(out)) return std::string(kErrorRedacted);
  return out;
}

// Fallback code for receipts; a message that cleans to nothing, such as all white space, becomes
// "backend_inference_failed".
std::string safeBenchmarkErrorCode(const std::optional<core::Error>& err) {
  if (!err) return {};
  std::string out = cleanBenchmarkErrorCode(err->text());
  return out.empty() ? std::string("backend_inference_failed") : out;
}

// Same cleaning as safeBenchmarkErrorCode, but with a different fallback so the local status can
// tell a blank benchmark error apart from a receipt code.
std::string cleanLocalStatusError(const std::optional<core::Error>& err) {
  if (!err) return {};
  std::string out = cleanBenchmarkErrorCode(err->text());
  return out.empty() ? std::string("backend_inference_benchmark_error") : out;
}

std::string normalizeBackendName(std::string_view name) { return v7::NormalizeBackendName(name, kTextLimit); }

// ---- Spec ----------------------------------------------------------------------------------------

void BenchmarkSpec::fromJson(const json::Node& n, BenchmarkSpec& out, json::DecodeState& st) {
  // Names the type in decode error messages; keys not listed here are ignored.
  st.setTypeName("BenchmarkSpec");
  json::decodeObject(n,
                     {{"task", &out.Task},
                      {"request_id", &out.RequestID},
                      {"benchmark_id", &out.BenchmarkID},
                      {"job_id", &out.JobID},
                      {"backend", &out.Backend},
                      {"model_id", &out.ModelID},
                      {"target_node_id", &out.TargetNodeID},
                      {"prompt_hash", &out.PromptHash},
                      {"prompt_profile_id", &out.PromptProfileID},
                      {"max_tokens", &out.MaxTokens},
                      {"timeout_ms", &out.TimeoutMs},
                      {"created_at_unix_ms", &out.CreatedAtUnixMs}},
                     st);
}

// Task and PromptHash are only trimmed, with no collapsing or cutting, so the exact comparisons in
// validation see the hub's value; Backend is folded to "llama.cpp" when spelled loosely.
BenchmarkSpec normalizeBenchmarkSpec(BenchmarkSpec spec) {
  spec.Task = std::string(text::trimSpace(spec.Task));
  spec.PromptHash = std::string(text::trimSpace(spec.PromptHash));
  spec.RequestID = cleanBenchmarkText(spec.RequestID, kTextLimit);
  spec.BenchmarkID = cleanBenchmarkText(spec.BenchmarkID, kTextLimit);
  spec.JobID = benchmarkJobID(spec.JobID);
  spec.ModelID = cleanBenchmarkText(spec.ModelID, kTextLimit);
  spec.TargetNodeID = cleanBenchmarkText(spec.TargetNodeID, kTextLimit);
  spec.PromptProfileID = cleanBenchmarkText(spec.PromptProfileID, kTextLimit);
  spec.Backend = normalizeBackendName(spec.Backend);
  return spec;
}

// Validates a normalised copy, so a raw spec gives the same answer as a decoded one; it collects
// every problem instead of stopping at the first.
std::optional<core::Error> ValidateBenchmarkSpec(const BenchmarkSpec& given) {
  const BenchmarkSpec s = normalizeBenchmarkSpec(given);
  v7::SpecProblems problems(ErrInvalidBenchmarkSpec);
  problems.mustBe("task", s.Task, kBenchmarkTask);
  problems.required("request_id", s.RequestID);
  problems.required("benchmark_id", s.BenchmarkID);
  problems.required("job_id", s.JobID);
  problems.mustBe("backend", s.Backend, kBenchmarkBackend);
  problems.required("model_id", s.ModelID);
  problems.required("target_node_id", s.TargetNodeID);
  // An absent profile is accepted; any other value must name the standard profile.
  if (!s.PromptProfileID.empty() && s.PromptProfileID != kPromptProfileStandard) {
    problems.add("prompt_profile_id must be " + text::quote(kPromptProfileStandard));
  }
  // The hash is compared with the internal prompt's hash only when it is well formed, so a
  // malformed hash yields one problem rather than two.
  if (auto err = v7::ValidateSHA256ID(s.PromptHash, "prompt_hash", ErrInvalidBenchmarkSpec)) {
    problems.add(*err);
  } else if (s.PromptHash != llamacpp::HashBenchmarkPrompt()) {
    problems.add("prompt_hash must match edge-runner internal benchmark prompt");
  }
  // Both limits come from benchmark.h: max_tokens up to 8192 and timeout_ms up to 600000.
  problems.upTo("max_tokens", s.MaxTokens, kMaxTokensLimit);
  problems.upTo("timeout_ms", s.TimeoutMs, kMaxTimeoutMs);
  problems.positive("created_at_unix_ms", s.CreatedAtUnixMs);
  return problems.joined();
}

bool IsBenchmarkSpecJSON(std::string_view specJson) { return v7::SpecNamesTask(specJson, kBenchmarkTask); }

bool BenchmarkEnabledFromEnv(const core::Getenv& lookup) { return v7::SwitchEnabled(lookup, kBenchmarkEnvVar); }

// Gives Ok=false for unparsable JSON, a decode failure or another task; for this task it returns
// cleaned ids even when the rest of the spec is invalid, so the status can still name the job.
BenchmarkAssignmentIdentity BenchmarkAssignmentIdentityFromJSON(std::string_view specJson) {
  auto node = json::parse(text::trimSpace(specJson));
  if (!node) return {};
  std::string task, jobId, requestId;
  if (json::decodeObject(*node, "", {{"task", &task}, {"job_id", &jobId}, {"request_id", &requestId}})) return {};
  if (text::trimSpace(task) != kBenchmarkTask) return {};
  return {cleanBenchmarkText(jobId, kTextLimit), cleanBenchmarkText(requestId, kTextLimit), true};
}

// Empty or white-space-only input fails before parsing.
core::Result<BenchmarkSpec> DecodeBenchmarkSpec(std::string_view specJson) {
  const std::string_view trimmed = text::trimSpace(specJson);
  if (trimmed.empty()) return core::fail(specProblem("spec_json required"));
  BenchmarkSpec spec;
  if (auto err = json::unmarshal(trimmed, spec, "BenchmarkSpec")) {
    return core::fail(specProblem("decode spec_json: " + err->text()));
  }
  spec = normalizeBenchmarkSpec(std::move(spec));
  // The task is checked before full validation, so a spec of another task gets this single problem
  // rather than the whole list.
  if (spec.Task != kBenchmarkTask) return core::fail(specProblem("task must be " + text::quote(kBenchmarkTask)));
  if (auto err = ValidateBenchmarkSpec(spec)) return core::fail(*err);
  return spec;
}

// ---- Execution ---------------------------------------------------------------------------------

v7::ExecuteResult ExecuteBenchmarkAssignment(const core::Context& ctx, std::string_view specJson,
                                             const core::Getenv& lookup, const BenchmarkRunner* runner) {
  // An empty result means not handled; every later return sets handled to true, with the decode or
  // runner error when there is one.
  if (!IsBenchmarkSpecJSON(specJson) || !BenchmarkEnabledFromEnv(lookup)) return {};
  auto spec = DecodeBenchmarkSpec(specJson);
  if (!spec) return {{}, true, spec.error()};
  auto receipt = ExecuteBenchmarkSpec(ctx, lookup, runner, *spec);
  if (!receipt) return {{}, true, receipt.error()};
  return {std::move(*receipt), true, std::nullopt};
}

// A runner error means only an invalid spec; sidecar and completion failures come back as rejected
// results, and those still become receipts.
core::Result<v7::TaskReceipt> ExecuteBenchmarkSpec(const core::Context& ctx, const core::Getenv& lookup,
                                                   const BenchmarkRunner* runner, const BenchmarkSpec& given) {
  const BenchmarkSpec spec = normalizeBenchmarkSpec(given);
  if (auto err = ValidateBenchmarkSpec(spec)) return core::fail(*err);
  // The fallback lives on the stack and is used only within this call; it gets the caller's
  // lookup, so keep-warm follows the same environment.
  LlamaCppBenchmarkRunner fallback;
  fallback.Getenv = lookup;
  const BenchmarkRunner& run = runner ? *runner : fallback;
  auto result = run.RunBackendInferenceBenchmark(ctx, spec);
  if (!result) return core::fail(result.error());
  return BuildBenchmarkReceipt(*result);
}

std::shared_ptr<LlamaCppSidecar> LlamaCppBenchmarkRunner::sidecar() const {
  // Without a shared sidecar, each readiness check builds a fresh manager from the process
  // environment.
  if (Sidecar) return Sidecar;
  return llamacpp::NewManagerFromEnv();
}

const llamacpp::CompletionClient& LlamaCppBenchmarkRunner::client() const {
  // Function-local static shared by every runner that has no client; C++ initialises it once, even
  // across threads.
  static const llamacpp::OpenAIClient fallback;
  return Client ? *Client : fallback;
}

core::Getenv LlamaCppBenchmarkRunner::getenv() const {
  if (Getenv) return Getenv;
  // Every name reads as an empty string rather than unset, which turns keep-warm off.
  return [](std::string_view) -> std::optional<std::string> { return std::string(); };
}

llamacpp::LlamaCppSidecarStatus LlamaCppBenchmarkRunner::ensureSidecar(const core::Context& ctx) const {
  const std::shared_ptr<LlamaCppSidecar> sc = sidecar();
  // KeepWarm may be null, in which case no keep-warm check is made.
  return llamacpp::ObserveSidecar(ctx, *sc, KeepWarm.get(), getenv());
}

core::Result<BenchmarkExecutionResult> LlamaCppBenchmarkRunner::RunBackendInferenceBenchmark(
    const core::Context& ctx, const BenchmarkSpec& given) const {
  const BenchmarkSpec spec = normalizeBenchmarkSpec(given);
  if (auto err = ValidateBenchmarkSpec(spec)) return core::fail(*err);
  // The guard cancels the timed context on every return path; an already ended parent context is
  // caught before the sidecar is touched.
  auto [runCtx, cancel] = core::withTimeoutMs(ctx, spec.TimeoutMs);
  core::CancelGuard guard(cancel);
  if (runCtx.done()) return failedExecutionResult("benchmark_context_unavailable", spec);

  const auto status = ensureSidecar(runCtx);
  // The sidecar's not-ready code becomes the rejected result's error code; no completion is
  // attempted.
  if (!llamacpp::SidecarReady(status)) return failedExecutionResult(llamacpp::SidecarNotReadyCode(status), spec);

  llamacpp::CompletionRequest req;
  req.BaseURL = status.BaseURL;
  req.ModelID = spec.ModelID;
  req.MaxTokens = spec.MaxTokens;
  // Temperature 0 keeps decoding deterministic; streaming is requested only when the sidecar
  // reports support for it.
  req.Temperature = 0;
  req.Stream = status.SupportsStreaming;
  auto done = llamacpp::CompleteInternalBenchmarkPrompt(runCtx, &client(), req);
  // A failed or timed-out completion yields a rejected result with a cleaned or redacted code, not
  // an error.
  if (!done) return failedExecutionResult(safeBenchmarkErrorCode(done.error()), spec);
  return measuredExecutionResult(spec, done->Result);
}

BenchmarkExecutionResult measuredExecutionResult(const BenchmarkSpec& spec, const llamacpp::CompletionResult& c) {
  const llamacpp::CompletionTiming t = llamacpp::TimeCompletion(c);
  BenchmarkExecutionResult r;
  r.Spec = spec;
  r.Backend = spec.Backend;
  r.ModelID = spec.ModelID;
  r.PromptHash = spec.PromptHash;
  r.OutputHash = hashBenchmarkOutput(c.Output, spec);
  // The reported byte count is preferred when at least 1; for example OutputBytes 0 with output
  // "abc" gives 3.
  r.OutputBytes = c.OutputBytes >= 1 ? c.OutputBytes : static_cast<int64_t>(c.Output.size());
  r.TokensGenerated = t.TokensGenerated;
  r.TTFTMs = t.TTFTMs;
  // With a single completion the 95th percentile is that one sample.
  r.P95TTFTMs = t.TTFTMs;
  r.TotalTimeMs = t.TotalTimeMs;
  r.DecodeTPS = llamacpp::roundTPS(t.DecodeTPS);
  r.EndToEndTPS = llamacpp::roundTPS(t.EndToEndTPS);
  r.ProofStatus = kProofMeasured;
  return r;
}

// A rejected result carries no metrics, only the identity fields and a code, and the code is never
// empty.
BenchmarkExecutionResult failedExecutionResult(std::string_view code, const BenchmarkSpec& spec) {
  BenchmarkExecutionResult r;
  r.Spec = spec;
  r.Backend = spec.Backend;
  r.ModelID = spec.ModelID;
  r.PromptHash = spec.PromptHash;
  r.ProofStatus = kProofRejected;
  r.ErrorCode = cleanBenchmarkErrorCode(code);
  if (r.ErrorCode.empty()) r.ErrorCode = "backend_inference_failed";
  return r;
}

// Collects every missing metric; for example TokensGenerated 0 and TotalTimeMs 0 produce two lines
// under the receipt sentinel.
std::optional<core::Error> ensureMeasuredMetrics(const BenchmarkExecutionResult& r) {
  v7::SpecProblems problems(ErrInvalidBenchmarkReceipt);
  if (r.OutputHash.empty()) problems.add("measured receipt requires output_hash");
  if (r.OutputBytes <= 0) problems.add("measured receipt requires output_bytes");
  if (r.TokensGenerated < 1) problems.add("measured receipt requires tokens_generated");
  if (r.TotalTimeMs < 1) problems.add("measured receipt requires total_time_ms");
  return problems.joined();
}

// ---- Local status ----------------------------------------------------------------------------

LocalStatus::LocalStatus()
    : v7::JobStatus([](std::string_view id) { return cleanBenchmarkText(id, kTextLimit); }, &cleanLocalStatusError) {}

std::shared_ptr<LocalStatus> NewLocalStatus() { return std::make_shared<LocalStatus>(); }

}  // namespace talmyr::inferencebench
