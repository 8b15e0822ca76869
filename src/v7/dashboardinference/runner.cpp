/*
 * Runs the dashboard inference task from assignment JSON to receipt. ExecuteAssignment peeks at
 * the assignment's identity, checks the enable switch, decodes the spec and hands it to
 * ExecuteSpec, which validates it, picks or builds a runner and passes the runner's
 * ExecutionResult to BuildReceipt. LlamaCppRunner normalises the spec, derives its own deadline,
 * observes the sidecar, checks the served model against the spec and sends one completion through
 * completeWithFallback. Once the spec has been validated, each failure the runner handles becomes
 * a rejected ExecutionResult from failedExecutionResult rather than an error. Defaults for an
 * absent sidecar, client or lookup are made inside each call, so no state survives between runs.
 */
#include "v7/dashboardinference/runner.h"

#include <algorithm>
#include <cmath>

#include "core/ambient.h"
#include "core/text.h"
#include "core/winpath.h"
#include "v7/dashboardinference/internal.h"
#include "v7/llamacpp/benchmark.h"
#include "v7/llamacpp/config.h"

namespace talmyr::dashboardinference {

namespace text = core::text;
using core::Error;
using llamacpp::LlamaCppSidecarStatus;

namespace {

constexpr std::string_view kCodeContextUnavailable = "dashboard_inference_context_unavailable";
constexpr std::string_view kCodeFailed = "dashboard_inference_failed";
constexpr std::string_view kCodeModelMismatch = "llamacpp_model_mismatch";

// A lookup that answers "" for every name: every switch reads off.
const core::Getenv& emptyLookup() {
  static const core::Getenv lookup = [](std::string_view) -> std::optional<std::string> { return std::string(); };
  return lookup;
}

// An unset Getenv tests false, so callers get the shared empty lookup instead and can always call
// the result.
const core::Getenv& lookupOr(const core::Getenv& getenv) { return getenv ? getenv : emptyLookup(); }

// Adapts a shared ResidencySidecar to the runner's interface by forwarding Start and Status; the
// shared_ptr keeps the wrapped sidecar alive as long as the adapter.
class residencySidecar final : public LlamaCppSidecar {
 public:
  explicit residencySidecar(std::shared_ptr<llamacpp::ResidencySidecar> s) : s_(std::move(s)) {}
  LlamaCppSidecarStatus Start(const core::Context& ctx) override { return s_->Start(ctx); }
  LlamaCppSidecarStatus Status(const core::Context& ctx) override { return s_->Status(ctx); }

 private:
  std::shared_ptr<llamacpp::ResidencySidecar> s_;
};

}  // namespace

std::shared_ptr<LlamaCppSidecar> SidecarOf(std::shared_ptr<llamacpp::ResidencySidecar> sidecar) {
  // A null sidecar yields a null pointer rather than an adapter that wraps nothing.
  if (!sidecar) return nullptr;
  return std::make_shared<residencySidecar>(std::move(sidecar));
}

// ---- Steps -----------------------------------------------------------------------------------

std::string normalizeModelComparable(std::string_view value) {
  // Reduces a model reference to its lower-cased base name, so a model given as a full path and
  // one given as a file name compare equal; for example, a path ending in Qwen.GGUF compares as
  // qwen.gguf.
  const std::string_view v = text::trimSpace(value);
  if (v.empty()) return {};
  const std::string base = core::winpath::base(v);
  // A base of "." or "\\" carries no file name, so it is treated as empty and can never match.
  if (base == "." || base == "\\") return {};
  return text::toLower(base);
}

bool sidecarModelMatches(std::string_view modelId, const LlamaCppSidecarStatus& status) {
  const std::string wanted = normalizeModelComparable(modelId);
  // An empty wanted id never matches, even against a sidecar that reports no model.
  if (wanted.empty()) return false;
  // Tries the reported file name, the base of the reported path and the full path; blank
  // candidates are skipped, and each one is reduced by normalizeModelComparable before the
  // comparison.
  for (const std::string& candidate :
       {status.ModelFilename, core::winpath::base(text::trimSpace(status.ModelPath)), status.ModelPath}) {
    if (text::trimSpace(candidate).empty()) continue;
    if (normalizeModelComparable(candidate) == wanted) return true;
  }
  return false;
}

LlamaCppSidecarStatus ensureSidecar(const core::Context& ctx, LlamaCppSidecar& sidecar, KeepWarmChecker* keepWarm,
                                    const core::Getenv& getenv) {
  return llamacpp::ObserveSidecar(ctx, sidecar, keepWarm, getenv);
}

int64_t approximateGeneratedTokens(std::string_view output) { return llamacpp::approximateGeneratedTokens(output); }

double roundTPS(double rate) {
  // NaN fails rate > 0, so NaN, zero, negative and infinite rates all become 0; otherwise the rate
  // is rounded to thousandths, so 12.34567 becomes 12345.67, rounds to 12346, and ends as 12.346.
  if (!(rate > 0) || !std::isfinite(rate)) return 0;
  return std::round(rate * 1000) / 1000;
}

ExecutionResult measuredExecutionResult(const Spec& spec, const llamacpp::CompletionResult& completion) {
  const llamacpp::CompletionTiming t = llamacpp::TimeCompletion(completion);
  int64_t outputBytes = completion.OutputBytes;
  // A completion that reports no byte count falls back to the output's length; an empty output
  // stays at 0.
  if (outputBytes < 1) outputBytes = static_cast<int64_t>(completion.Output.size());

  ExecutionResult r;
  r.Spec = spec;
  r.Backend = spec.Backend;
  r.ModelID = spec.ModelID;
  // Only this hash of the job id and the generated text reaches the result; the text itself is not
  // stored.
  r.OutputHash = HashOutput(spec.JobID, completion.Output);
  r.OutputBytes = outputBytes;
  r.TokensGenerated = t.TokensGenerated;
  r.TTFTMs = t.TTFTMs;
  r.TotalTimeMs = t.TotalTimeMs;
  r.DecodeTPS = roundTPS(t.DecodeTPS);
  r.EndToEndTPS = roundTPS(t.EndToEndTPS);
  r.ProofStatus = std::string(kProofMeasured);
  return r;
}

ExecutionResult failedExecutionResult(std::string_view code, const Spec& spec) {
  ExecutionResult r;
  r.Spec = spec;
  r.Backend = spec.Backend;
  r.ModelID = spec.ModelID;
  // A rejected result still hashes an empty output, so its OutputHash has the same form as a
  // measured one.
  r.OutputHash = HashOutput(spec.JobID, "");
  r.ProofStatus = std::string(kProofRejected);
  r.ErrorCode = cleanErrorCode(code);
  // If cleaning leaves nothing, the generic failure code is used, so a rejected result always
  // carries a code.
  if (r.ErrorCode.empty()) r.ErrorCode = std::string(kCodeFailed);
  return r;
}

// ---- The runner ------------------------------------------------------------------------------

core::Result<ExecutionResult> LlamaCppRunner::RunDashboardInference(const core::Context& ctx, const Spec& raw) const {
  const Spec spec = normalizeSpec(raw);
  // Returning an invalid spec as an error is the only way this method fails; every later problem
  // becomes a rejected result.
  if (auto err = ValidateSpec(spec)) return core::fail(*err);

  // The guard cancels the derived deadline on every return; if the context is already done, the
  // run is rejected before the sidecar is touched.
  auto [runCtx, cancel] = core::withTimeout(ctx, kRunTimeout);
  core::CancelGuard guard(cancel);
  if (runCtx.done()) return failedExecutionResult(kCodeContextUnavailable, spec);

  std::shared_ptr<LlamaCppSidecar> sidecar = Sidecar;
  // Without a configured sidecar, a new Manager is built from the environment, with Getenv layered
  // over it, on every run.
  if (!sidecar) sidecar = SidecarOf(llamacpp::NewManagerFromEnv(core::Ambient::real().withEnv(Getenv)));
  const LlamaCppSidecarStatus status = ensureSidecar(runCtx, *sidecar, KeepWarm.get(), lookupOr(Getenv));
  // A non-empty not-ready code from the status becomes the rejection code as it stands.
  if (const std::string_view failure = llamacpp::SidecarNotReadyCode(status); !failure.empty()) {
    return failedExecutionResult(failure, spec);
  }
  if (!sidecarModelMatches(spec.ModelID, status)) return failedExecutionResult(kCodeModelMismatch, spec);

  llamacpp::CompletionRequest request;
  request.BaseURL = status.BaseURL;
  request.ModelID = spec.ModelID;
  request.Prompt = std::string(kDashboardPrompt);
  request.MaxTokens = spec.MaxTokens;
  request.Temperature = 0;
  // Streaming is requested only when the spec asks for it and the sidecar reports support;
  // temperature 0 is always sent.
  request.Stream = spec.Stream && status.SupportsStreaming;
  const llamacpp::OpenAIClient zeroClient;
  // Without an injected client, a default-constructed OpenAIClient that lives for this call is
  // used.
  const llamacpp::CompletionClient& client = Client ? *Client : zeroClient;
  auto completion = llamacpp::completeWithFallback(runCtx, client, request);
  // The completion's error is reduced to a code by ErrorCode, which cleans and possibly redacts
  // it.
  if (!completion) return failedExecutionResult(ErrorCode(completion.error()), spec);
  return measuredExecutionResult(spec, completion->Result);
}

// ---- Entry points ----------------------------------------------------------------------------

core::Result<v7::TaskReceipt> ExecuteSpec(const core::Context& ctx, const Spec& raw, const ExecuteOptions& options) {
  const Spec spec = normalizeSpec(raw);
  if (auto err = ValidateSpec(spec)) return core::fail(*err);
  const core::Getenv& lookup = lookupOr(options.Getenv);
  // This switch check repeats ExecuteAssignment's, so direct callers of ExecuteSpec are gated too.
  if (!EnabledFromEnv(lookup)) return core::fail(codedError(std::string(kCodeDisabled), ErrFeatureDisabled));

  std::shared_ptr<const Runner> runner = options.Runner;
  if (!runner) {
    // A fresh runner receives the resolved lookup, so its keep-warm and environment reads match
    // the switch check above.
    auto fresh = std::make_shared<LlamaCppRunner>();
    fresh->Getenv = lookup;
    runner = std::move(fresh);
  }
  auto result = runner->RunDashboardInference(ctx, spec);
  if (!result) return core::fail(result.error());
  return BuildReceipt(*result);
}

ExecuteResult ExecuteAssignment(const core::Context& ctx, std::string_view specJson, const ExecuteOptions& options) {
  // A peek that is not OK (not JSON, or another task) returns a default result that is not
  // handled, so other tasks can claim the assignment.
  const PeekResult peek = AssignmentIdentityFromJSON(specJson);
  if (!peek.OK) return {};
  if (!EnabledFromEnv(lookupOr(options.Getenv))) {
    const Error err = codedError(std::string(kCodeDisabled), ErrFeatureDisabled);
    return {BuildRejectionReceiptFromIdentity(err, peek.Identity), true, err};
  }
  auto spec = DecodeSpec(specJson);
  if (!spec) return {BuildRejectionReceiptFromIdentity(spec.error(), peek.Identity), true, spec.error()};
  auto receipt = ExecuteSpec(ctx, *spec, options);
  if (receipt) return {std::move(*receipt), true, std::nullopt};
  // A runner or receipt error is answered with a rejection built from the decoded spec, so the
  // receipt carries the spec's ids rather than only the peeked identity.
  return {BuildRejectionReceipt(receipt.error(), *spec), true, receipt.error()};
}

}  // namespace talmyr::dashboardinference
