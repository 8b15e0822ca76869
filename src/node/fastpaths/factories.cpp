/*
 * Builds the default runners for the v7 fast paths and the runtime metadata keys added to every v7
 * receipt. Each factory call creates a new runner; the sidecar-based ones take their manager from
 * v7SidecarManager, which prefers the operator runtime's own. defaultV7RunnerFactories hands out a
 * single static table of the four default builders. The runtime metadata sanitizes each contract
 * field and fills fallbacks for the version, manifest hash and engine kind. The environment's
 * OCI-lane switch overrides the health, mode and source values.
 */
#include "node/fastpaths/factories.h"

#include "core/text.h"
#include "node/jobs/version.h"
#include "node/ociruntime/contract.h"
#include "platform/platform.h"
#include "runtimeexec/runtimeexec.h"

namespace talmyr::node {

namespace json = core::json;
namespace text = core::text;

std::shared_ptr<const modelbench::ModelBenchmarkRunner> newDefaultModelBenchmarkRunner(
    std::shared_ptr<InferenceManager> infMgr, bool gpuDetected) {
  auto runner = std::make_shared<modelbench::NativeInferenceModelBenchmarkRunner>();
  // The runner needs a manager that can switch models; one that cannot leaves the runner
  // without native inference, which it reports as unavailable.
  runner->Native = std::dynamic_pointer_cast<modelbench::NativeInference>(infMgr);
  runner->AgentVersion = std::string(agentVersion);
  runner->OS = platform::osName();
  runner->Arch = platform::archName();
  runner->GPUDetected = gpuDetected;
  // Availability is always reported as true, whatever manager was passed in.
  runner->RuntimeAvailable = [] { return true; };
  return runner;
}

std::shared_ptr<const llamacpp::BackendBenchmarkRunner> newDefaultLlamaCppBackendBenchmarkRunner(V7Operator* op) {
  auto runner = std::make_shared<llamacpp::BenchmarkRunner>();
  // This runner takes the manager directly, whereas the dashboard runner wraps it through
  // SidecarOf.
  runner->Sidecar = v7SidecarManager(op);
  return runner;
}

std::shared_ptr<const inferencebench::BenchmarkRunner> newDefaultBackendInferenceBenchmarkRunner(
    V7Operator* op, const core::Getenv& getenv) {
  auto runner = std::make_shared<inferencebench::LlamaCppBenchmarkRunner>();
  runner->Sidecar = v7SidecarManager(op);
  // Without an operator, KeepWarm keeps the runner's default.
  if (op) runner->KeepWarm = op->llamaCppResidencyKeeper();
  runner->Getenv = core::orProcessEnv(getenv);
  return runner;
}

std::shared_ptr<const dashboardinference::Runner> newDefaultDashboardInferenceRunner(V7Operator* op,
                                                                                    const core::Getenv& getenv) {
  auto runner = std::make_shared<dashboardinference::LlamaCppRunner>();
  runner->Sidecar = dashboardinference::SidecarOf(v7SidecarManager(op));
  if (op) runner->KeepWarm = op->llamaCppResidencyKeeper();
  runner->Getenv = core::orProcessEnv(getenv);
  return runner;
}

// The table is a function-local static, built once on first use, and every call returns the same
// reference.
const V7RunnerFactories& defaultV7RunnerFactories() {
  static const V7RunnerFactories factories{newDefaultModelBenchmarkRunner, newDefaultLlamaCppBackendBenchmarkRunner,
                                           newDefaultBackendInferenceBenchmarkRunner,
                                           newDefaultDashboardInferenceRunner};
  return factories;
}

std::shared_ptr<llamacpp::Manager> v7SidecarManager(V7Operator* op) {
  if (op) {
    // An operator that has no manager falls through to the environment, just like a null operator.
    if (auto m = op->llamaCppManager()) return m;
  }
  return llamacpp::NewManagerFromEnv();
}

json::Object nonProbingRuntimeReceiptMetadata(const RuntimeManager* manager, const core::Getenv& getenv) {
  if (!manager) return {};
  const RuntimeContractMetadata& c = manager->contract();
  const bool laneOff = ociLaneDisabled(core::orProcessEnv(getenv));

  // The version fallback order is the contract's version, then the manager's own version, then
  // "dev", each after sanitizing.
  std::string version = sanitizeStatusValue(c.Version);
  if (version.empty()) version = sanitizeStatusValue(manager->version());
  if (version.empty()) version = "dev";
  std::string manifestHash = sanitizeStatusValue(c.ManifestHash);
  // A hash is computed from the contract only when none is stored.
  if (manifestHash.empty()) manifestHash = computeRuntimeManifestHash(c);
  const std::string engine = sanitizeStatusValue(c.Engine);
  // The engine kind comes from the contract; when that is blank, it is derived from the sanitized
  // engine name.
  const std::string engineKind =
      sanitizeStatusValue(text::firstNonBlank({c.EngineKind, runtimeexec::EngineKind(engine)}));

  // With the lane off, health becomes "disabled", mode "native_only" and source
  // "operator_opt_out". Otherwise health is an empty string, and warming is always false.
  return json::Object{
      {"runtime_version", version},
      {"runtime_manifest_hash", manifestHash},
      {"runtime_health", laneOff ? "disabled" : ""},
      {"runtime_warming", false},
      {"runtime_channel", sanitizeStatusValue(c.Channel)},
      {"runtime_provider", sanitizeStatusValue(c.Provider)},
      {"runtime_mode", laneOff ? std::string("native_only") : sanitizeStatusValue(c.Mode)},
      {"runtime_source", laneOff ? std::string("operator_opt_out") : sanitizeStatusValue(c.Source)},
      {"runtime_artifact", sanitizeStatusValue(c.Artifact)},
      {"runtime_binary", sanitizeStatusValue(c.Binary)},
      {"runtime_backend", sanitizeStatusValue(c.Backend)},
      {"runtime_engine", engine},
      {"runtime_engine_kind", engineKind},
  };
}

json::Object v7BenchmarkFastPathRuntimeMetadata(const RuntimeManager* manager, const core::Getenv& getenv) {
  if (!manager) return {};
  return nonProbingRuntimeReceiptMetadata(manager, getenv);
}

}  // namespace talmyr::node
