/*
 * Builds the heartbeat's v7 block and its preview. v7HeartbeatInputFor copies the node facts into
 * the heartbeat builder's input and adds what it gathers itself: discovery records from the
 * inference manager, the environment's model policy with a scan of its cache folder, backend
 * probes, and the backend runtimes handed in. Three callers feed it: the start-up's payload
 * builder, the operator API preview (from a runtime snapshot) and the standalone subcommand (no
 * managers, an empty runtimes block). The preview paths wrap the built block with
 * buildV7HeartbeatPreviewResponse, which derives the presence summary from it; nothing is kept
 * between calls.
 */
#include "node/app/v7heartbeat.h"

#include "core/text.h"
#include "inference/manager.h"
#include "node/console/discovery.h"
#include "node/console/runtime.h"
#include "node/loops/hooks.h"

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

  // The tensor access record is built once and handed to the inventory builder before it is moved
  // into the input; moving it first would leave the inventory an emptied record.
  in.KVCapability = buildNativeTensorAccessCapability(infMgr);
  auto tensorAccess = buildRuntimeTensorAccessStatus(infMgr);
  in.RuntimeInventory = buildRuntimeInventoryStatus(infMgr, facts.nativeInferenceReady, facts.nativeModel, tensorAccess);
  in.TensorAccess = std::move(tensorAccess);
  in.ModelPolicy = modelpolicy::StatusFromEnv();
  // The scan reads the folder the policy just reported, so the policy must be read first; every
  // call reads the environment and scans again.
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
  // Without an active operator runtime the heartbeat still gets a normalised block rather than
  // none.
  if (auto rt = activeOperatorRuntime()) return rt->backendRuntimesStatus(ctx);
  return llamacpp::NormalizeBackendRuntimes({});
}

V7PayloadBuilder nodeV7PayloadBuilder(std::shared_ptr<InferenceManager> infMgr) {
  // The lambda holds its own shared_ptr, so the inference manager lives as long as the builder;
  // the native view argument is ignored, and the runtimes are fetched on each call so every
  // heartbeat reports that moment's state.
  return [infMgr](const core::Context& ctx, const V7HeartbeatNodeFacts& facts, const NativeInferenceView&) {
    return heartbeat::BuildV7HeartbeatPayload(v7HeartbeatInputFor(facts, infMgr.get(), buildCurrentBackendRuntimes(ctx)));
  };
}

void V7HeartbeatPreviewFieldPresence::toJson(core::json::Writer& w) const {
  w.beginObject()
      .field("runtime_inventory_present", RuntimeInventoryPresent)
      .field("backend_candidates_present", BackendCandidatesPresent)
      .field("backend_candidates_len", BackendCandidatesLen)
      .field("gguf_models_present", GGUFModelsPresent)
      .field("gguf_models_len", GGUFModelsLen)
      .field("model_policy_present", ModelPolicyPresent)
      .field("model_cache_present", ModelCachePresent)
      .field("model_cache_models_len", ModelCacheModelsLen)
      .field("backend_probes_present", BackendProbesPresent)
      .field("llama_cpp_probe_present", LlamaCppProbePresent)
      .field("backend_runtimes_present", BackendRuntimesPresent)
      .field("llama_cpp_runtime_present", LlamaCppRuntimePresent)
      .endObject();
}

void V7HeartbeatPreviewResponse::toJson(core::json::Writer& w) const {
  // The block sits one level down, under "heartbeat_preview" then "v7"; the first endObject closes
  // "heartbeat_preview" before "field_presence" is written, the last closes the outer object.
  w.beginObject().field("ok", OK).field("node_id", NodeID).key("heartbeat_preview").beginObject().key("v7");
  Payload.toJson(w);
  w.endObject().key("field_presence");
  FieldPresence.toJson(w);
  w.endObject();
}

V7HeartbeatPreviewResponse buildV7HeartbeatPreviewResponse(std::string_view nodeID,
                                                           heartbeat::V7HeartbeatPayload payload) {
  V7HeartbeatPreviewResponse r;
  r.NodeID = std::string(core::text::trimSpace(nodeID));
  V7HeartbeatPreviewFieldPresence& p = r.FieldPresence;
  // A record counts as present when the field its builder always fills is set: the inventory's
  // kind, the policy's and the cache's folder, the probe's version ("unknown" at worst) and the
  // runtime's backend. A block made some other way may carry them empty.
  const auto& inv = payload.RuntimeInventory;
  p.RuntimeInventoryPresent = !inv.RuntimeKind.empty();
  // The candidate and GGUF lists have no flag of their own and follow the inventory's, so an
  // inventory with kind set and no candidates reports present true with length 0.
  p.BackendCandidatesPresent = p.RuntimeInventoryPresent;
  p.BackendCandidatesLen = static_cast<int64_t>(inv.BackendCandidates.size());
  p.GGUFModelsPresent = p.RuntimeInventoryPresent;
  p.GGUFModelsLen = static_cast<int64_t>(inv.GGUFModels.size());
  p.ModelPolicyPresent = !payload.ModelPolicy.CacheDir.empty();
  p.ModelCachePresent = !payload.ModelCache.CacheDir.empty();
  p.ModelCacheModelsLen = static_cast<int64_t>(payload.ModelCache.Models.size());
  p.LlamaCppProbePresent = !payload.BackendProbes.LlamaCPP.Version.empty();
  // The probes block counts as present exactly when its llama.cpp probe does, and likewise the
  // runtimes block with its llama.cpp runtime.
  p.BackendProbesPresent = p.LlamaCppProbePresent;
  p.LlamaCppRuntimePresent = !payload.BackendRuntimes.LlamaCPP.Backend.empty();
  p.BackendRuntimesPresent = p.LlamaCppRuntimePresent;
  // The summary is read before the move; after it the payload argument is empty.
  r.Payload = std::move(payload);
  return r;
}

core::Result<V7HeartbeatPreviewResponse> operatorV7HeartbeatPreview(OperatorRuntime& rt) {
  // Key, device type, country and managers come from one snapshot call; only caps is read from rt
  // directly.
  const OperatorRuntime::Snapshot s = rt.snapshot();
  // A background context gives the backend probe no deadline or cancellation from the caller.
  const core::Context ctx = core::Context::background();
  const NativeInferenceView native = nativeInferenceViewOf(s.inferenceManager);
  const V7HeartbeatNodeFacts facts =
      v7HeartbeatNodeFactsFor(s.publicKeyHex, s.deviceType, s.declaredCountry, native, s.runtimeManager.get(), rt.caps,
                              inference::NativeRuntimeAvailable());
  auto payload = heartbeat::BuildV7HeartbeatPayload(
      v7HeartbeatInputFor(facts, s.inferenceManager.get(), rt.backendRuntimesStatus(ctx)));
  // The builder's error is passed up unchanged.
  if (!payload) return std::unexpected(payload.error());
  return buildV7HeartbeatPreviewResponse(s.publicKeyHex, std::move(*payload));
}

HeartbeatPreviewBuilder standaloneHeartbeatPreviewBuilder() {
  return [](const core::Context&, const std::string& publicKeyHex, const std::string& deviceType,
            const std::string& declaredCountry, const hw::CapSet& caps) -> core::Result<HeartbeatPreview> {
    // No native view and a null runtime manager, since the subcommand runs without the node's
    // managers.
    const V7HeartbeatNodeFacts facts = v7HeartbeatNodeFactsFor(publicKeyHex, deviceType, declaredCountry, {}, nullptr,
                                                               caps, inference::NativeRuntimeAvailable());
    auto payload =
        heartbeat::BuildV7HeartbeatPayload(v7HeartbeatInputFor(facts, nullptr, llamacpp::NormalizeBackendRuntimes({})));
    if (!payload) return std::unexpected(payload.error());
    const V7HeartbeatPreviewResponse r = buildV7HeartbeatPreviewResponse(publicKeyHex, std::move(*payload));
    // The JSON text is written into out.json, and three values of the presence summary are copied
    // beside it.
    HeartbeatPreview out;
    core::json::Writer w(out.json);
    r.toJson(w);
    out.nodeID = r.NodeID;
    out.backendCandidates = r.FieldPresence.BackendCandidatesLen;
    out.ggufModels = r.FieldPresence.GGUFModelsLen;
    out.llamaCppProbe = r.FieldPresence.LlamaCppProbePresent;
    return out;
  };
}

}  // namespace talmyr::node
