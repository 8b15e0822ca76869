/*
 * Runs the model warm task from a spec's JSON through to a receipt. ExecuteWarmAssignment peeks at
 * the identity, checks the feature switch, decodes the spec and then runs ExecuteWarmSpec. If that
 * run fails without a receipt hash, it substitutes a rejection receipt. ExecuteWarmSpec validates
 * the spec, resolves the policy and the cache report, and finds the model. It then makes the
 * sidecar manager serve that file, restarting and waiting only when the sidecar does not already
 * serve it, optionally benchmarks the model, and builds the warm receipt. The spec's timeout
 * context is shared by every sidecar and benchmark call.
 */
#include "v7/modelwarm/task.h"

#include <chrono>

#include "core/text.h"
#include "v7/llamacpp/config.h"
#include "v7/llamacpp/manager.h"

namespace talmyr::modelwarm {

namespace text = core::text;
using core::Error;

namespace {

// A failure with Handled true, an empty receipt and the error. The empty receipt lets
// ExecuteWarmAssignment recognise that it must build a rejection.
v7::ExecuteResult failed(Error err) { return {{}, true, std::move(err)}; }

// The configuration comes from the ambient environment, but Enabled is forced to true, so a
// task-owned manager works even when the environment leaves the sidecar off.
std::shared_ptr<LlamaCppManager> ownManager(const core::Ambient& ambient) {
  llamacpp::ConfigSource source;
  source.Getenv = ambient.env();
  auto cfg = llamacpp::ConfigFromEnvWith(std::move(source));
  cfg.Enabled = true;
  return modeltask::ManagerSidecar(llamacpp::NewManager(std::move(cfg), {llamacpp::WithAmbient(ambient)}));
}

}  // namespace

bool modelStatusWarm(const llamacpp::LlamaCppSidecarStatus& s, std::string_view modelPath) {
  // All four status flags must hold, and the configured model path must name the same file as the
  // cached model.
  return s.Enabled && s.Available && s.Running && s.Healthy && sameWarmPath(s.ModelPath, modelPath);
}

v7::ExecuteResult ExecuteWarmSpec(const core::Context& parent, const WarmSpec& given, const ExecuteOptions& opts) {
  // Normalises and validates again, because ExecuteWarmSpec is also callable directly with a spec
  // that was never decoded.
  const WarmSpec spec = NormalizeWarmSpec(given);
  if (auto err = ValidateWarmSpec(spec)) return failed(*err);
  // The switch is read from the options' ambient environment on every call, so turning it off
  // takes effect on the next run.
  if (!WarmEnabledFromEnv(opts.ambient.env())) return failed(MakeCodedError("model_warm_disabled", ErrFeatureDisabled));

  // Every later call receives ctx, so the spec's timeout limits the whole run. The guard cancels
  // the context on every return path.
  auto [ctx, cancel] = core::withTimeoutMs(parent, spec.TimeoutMs);
  core::CancelGuard guard(cancel);

  modelpolicy::Policy policy;
  // The options' policy counts only when its cache folder is non-blank. Any other field set
  // without a cache folder is ignored in favour of the environment's policy.
  if (!text::trimSpace(opts.Policy.CacheDir).empty()) {
    policy = modelpolicy::NormalizePolicy(opts.Policy);
  } else {
    modelpolicy::PolicyConfigSource source;
    source.Getenv = opts.ambient.env();
    policy = modelpolicy::FromConfigSource(source);
  }
  if (auto err = modelpolicy::ValidatePolicy(policy)) return failed(MakeCodedError("policy_invalid", *err));

  // A supplied report is normalised the same way a scan of the policy's cache folder would be.
  const modelcache::Status cache =
      opts.CacheStatus ? modelcache::NormalizeStatus(*opts.CacheStatus) : modelcache::BuildStatus(policy.CacheDir);
  const auto model = FindWarmModel(cache, spec.ModelID);
  if (!model) {
    Error err = MakeCodedError("model_not_found", ErrModelNotFound);
    // No model was found, so the rejection receipt is built from the spec itself, because there is
    // no path or size to report.
    return {BuildWarmRejectionReceipt(err, spec), true, err};
  }

  std::shared_ptr<LlamaCppManager> manager = opts.Manager ? opts.Manager : ownManager(opts.ambient);
  // Only a manager that offers SetEnabled is switched on. Other managers are used as they are.
  if (auto* enabler = dynamic_cast<LlamaCppEnabler*>(manager.get())) enabler->SetEnabled(true);

  // The status only tells what the sidecar was configured with; the server itself must say it
  // serves the file.
  auto serving = [&](const llamacpp::LlamaCppSidecarStatus& st) {
    return modelStatusWarm(st, model->Path) && modeltask::ServesModel(ctx, *manager, model->Path);
  };
  auto status = manager->Status(ctx);
  // The restart happens only when the current status does not already serve the file, so a sidecar
  // that is already warm is left running.
  if (!serving(status)) {
    status = manager->RestartWithModel(ctx, model->Path);
    status = modeltask::WaitForModel(ctx, *manager, std::move(status), serving, opts.ambient.sleeper());
  }
  // Checked again after the wait. A failure now reports the cached path and size in the failure
  // receipt.
  if (!serving(status)) {
    Error err = MakeCodedError("llamacpp_warm_failed", ErrWarmFailed);
    return {buildWarmFailureReceipt(spec, model->Path, model->SizeBytes, err), true, err};
  }

  WarmResult result{spec, model->Path, model->SizeBytes, true, std::nullopt};
  // When no runner is supplied, the task builds one over a status-only sidecar, so the benchmark
  // can read the sidecar's status but never restarts it.
  if (spec.RunBenchmarkAfterWarm) {
    std::shared_ptr<const BenchmarkRunner> runner = opts.Runner;
    if (!runner) {
      auto own = std::make_shared<llamacpp::BenchmarkRunner>();
      own->Sidecar = std::make_shared<modeltask::StatusOnlyBenchmarkSidecar>(manager);
      own->ambient = opts.ambient;
      runner = std::move(own);
    }
    // The benchmark is bounded by the same timeout_ms. SummarizeBenchmark turns its outcome into
    // the result's optional summary.
    result.Benchmark = modeltask::SummarizeBenchmark(
        runner->Run(ctx, modeltask::PostTaskBenchmarkConfig(spec.ModelID, spec.TimeoutMs)));
  }
  auto receipt = BuildWarmReceipt(result);
  // A receipt that cannot be built yields an empty receipt, which ExecuteWarmAssignment then
  // replaces with a rejection.
  if (!receipt) return failed(receipt.error());
  return {std::move(*receipt), true, std::nullopt};
}

v7::ExecuteResult ExecuteWarmAssignment(const core::Context& ctx, std::string_view specJson,
                                        const ExecuteOptions& opts) {
  const WarmIdentity id = WarmAssignmentIdentityFromJSON(specJson);
  // A spec for another task, or input that is not JSON, gives the default result, which leaves the
  // assignment to other handlers.
  if (!id.OK) return {};
  auto rejectFromIdentity = [&](const Error& err) {
    return v7::ExecuteResult{
        BuildWarmRejectionReceiptFromIdentity(id.WarmID, id.RequestID, id.JobID, id.ModelID, err), true, err};
  };
  // The switch is checked before decoding, so even a malformed spec gets a rejection receipt built
  // from its peeked ids.
  if (!WarmEnabledFromEnv(opts.ambient.env())) {
    return rejectFromIdentity(MakeCodedError("model_warm_disabled", ErrFeatureDisabled));
  }
  auto spec = DecodeWarmSpec(specJson);
  if (!spec) return rejectFromIdentity(spec.error());
  auto out = ExecuteWarmSpec(ctx, *spec, opts);
  // A success, or a failure whose receipt already carries a hash (as with the not-found and
  // warm-failed receipts), is returned unchanged. An empty receipt from failed() is replaced with
  // a rejection built from the decoded spec.
  if (!out.Err || !text::trimSpace(out.Receipt.ResultHashHex).empty()) return out;
  out.Receipt = BuildWarmRejectionReceipt(out.Err, *spec);
  return out;
}

}  // namespace talmyr::modelwarm
