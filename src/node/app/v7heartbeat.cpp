#include "node/app/v7heartbeat.h"

#include "node/console/discovery.h"
#include "node/console/runtime.h"

namespace talmyr::node {

heartbeat::V7HeartbeatInput v7HeartbeatInputFor(const V7HeartbeatNodeFacts& facts, const InferenceManager* infMgr,
                                                llamacpp::BackendRuntimes backendRuntimes) {
  heartbeat::V7HeartbeatInput in;
  in.AgentVersion = facts.agentVersion;
  in.NodePublicKey = facts.nodePublicKeyHex;
  in.OS = facts.os;
  in.Arch = facts.arch;
  in.DeviceType = facts.deviceType;
  in.DeclaredCountry = facts.declaredCountry;
  in.Caps = facts.caps;
  in.RuntimeProfile.NativeInferenceSupported = facts.nativeInferenceSupported;
  in.RuntimeProfile.OCIAvailable = facts.ociAvailable;
  in.RuntimeProfile.LlamaServerAvailable = facts.llamaServerAvailable;
  in.RuntimeProfile.ImageRuntimeAvailable = facts.imageRuntimeAvailable;
  in.RuntimeProfile.SupportedRunnerKinds = facts.supportedRunnerKinds;
  in.ModelCapabilitySummary.ResidentModelIDs = facts.residentModelIDs;
  in.ModelCapabilitySummary.MaxResidentModelBytes = facts.maxResidentModelBytes;
  in.ModelCapabilitySummary.SupportsModelLease = facts.supportsModelLease;

  in.KVCapability = buildNativeTensorAccessCapability(infMgr);
  auto tensorAccess = buildRuntimeTensorAccessStatus(infMgr);
  in.RuntimeInventory = buildRuntimeInventoryStatus(infMgr, facts.nativeInferenceReady, facts.nativeModel, tensorAccess);
  in.TensorAccess = std::move(tensorAccess);
  in.ModelPolicy = modelpolicy::StatusFromEnv();
  modelcache::ScanOptions scan;
  scan.CacheDir = in.ModelPolicy->CacheDir;
  in.ModelCache = modelcache::ScanWithOptions(scan);
  in.BackendProbes = buildBackendProbeStatus();
  in.BackendRuntimes = std::move(backendRuntimes);

  in.SandboxCapabilitySummary.RejectsUnsafePickle = facts.rejectsUnsafePickle;
  in.SandboxCapabilitySummary.RunnerAllowlistEnabled = facts.runnerAllowlistEnabled;
  in.SandboxCapabilitySummary.FilesystemIsolationPlanned = facts.filesystemIsolationPlanned;
  in.SandboxCapabilitySummary.NetworkIsolationSupported = facts.networkIsolationSupported;
  in.SandboxPolicy = facts.sandboxPolicy;
  in.EvidenceCapabilitySummary.SupportsArtifactManifest = facts.supportsArtifactManifest;
  in.EvidenceCapabilitySummary.SupportsTLM3EvidencePayload = facts.supportsTLM3EvidencePayload;
  in.EvidenceCapabilitySummary.SupportsRuntimeHash = facts.supportsRuntimeHash;
  return in;
}

llamacpp::BackendRuntimes buildCurrentBackendRuntimes(const core::Context& ctx) {
  if (auto rt = activeOperatorRuntime()) return rt->backendRuntimesStatus(ctx);
  return llamacpp::NormalizeBackendRuntimes({});
}

V7PayloadBuilder nodeV7PayloadBuilder(std::shared_ptr<InferenceManager> infMgr) {
  return [infMgr](const core::Context& ctx, const V7HeartbeatNodeFacts& facts, const NativeInferenceView&) {
    return heartbeat::BuildV7HeartbeatPayload(v7HeartbeatInputFor(facts, infMgr.get(), buildCurrentBackendRuntimes(ctx)));
  };
}

}  // namespace talmyr::node
