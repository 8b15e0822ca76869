/*
 * Builds the discovery records that the operator status and the heartbeat share, each computed
 * fresh from its arguments and the heartbeat's detector preset. The KV capability and the tensor
 * access record both read the inference manager's model name and health, and treat a missing
 * manager as no model, not loaded. The tensor access record then feeds inventoryInput, which
 * copies its runtime kind, backend, provider, model and reason into the inventory input. The two
 * inventory overloads differ only in where the backend candidates come from: detected inside
 * BuildInventory, or passed in from an earlier detectRuntimeCandidates() call.
 */
#include "node/console/discovery.h"

#include <utility>

#include "core/text.h"

namespace talmyr::node {

// Returns true unconditionally, so every readiness below that ANDs with it reduces to the
// manager's own health.
bool nativeRuntimeAvailable() { return true; }

backendprobe::Probes buildBackendProbeStatus() { return backendprobe::ProbeAll(backendprobe::HeartbeatDetector()); }

kvprobe::Capability buildNativeTensorAccessCapability(const InferenceManager* infMgr) {
  kvprobe::NativeRuntimeProbeInput in;
  in.Available = nativeRuntimeAvailable();
  in.RuntimeKind = "native";
  in.Backend = in.Available ? "llama.cpp" : "unknown";
  if (infMgr) {
    in.ModelID = infMgr->ModelName();
    // Loaded needs both availability and a healthy manager; without a manager, ModelID and
    // ModelLoaded stay as NativeRuntimeProbeInput leaves them.
    in.ModelLoaded = in.Available && infMgr->Healthy();
  }
  return kvprobe::ProbeNativeRuntime(in);
}

tensoraccess::TensorAccessCapability buildRuntimeTensorAccessStatus(const InferenceManager* infMgr) {
  const bool available = nativeRuntimeAvailable();
  std::string model;
  bool healthy = false;
  if (infMgr) {
    model = infMgr->ModelName();
    healthy = available && infMgr->Healthy();
  }
  const auto provider = tensoraccess::NewNativeNoopProvider(model, healthy, available);
  // The provider is asked under a background context, so no request's cancellation reaches it. The
  // demo flag is set after normalising, so the returned record offers the demo whatever
  // NormalizeCapability produced.
  auto capability = tensoraccess::NormalizeCapability(provider.Capability(core::Context::background()));
  capability.tensorplane_demo_supported = true;
  return capability;
}

namespace {

runtimeinventory::InventoryInput inventoryInput(const InferenceManager* infMgr, bool nativeInferenceReady,
                                                std::string_view nativeModel,
                                                const tensoraccess::TensorAccessCapability& ta) {
  runtimeinventory::InventoryInput in;
  in.RuntimeKind = ta.runtime_kind;
  in.Backend = ta.backend;
  in.Provider = ta.provider;
  in.ProcessMode = infMgr ? "sidecar" : "unknown";
  in.NativeInferenceReady = nativeInferenceReady;
  // The caller's model wins when it has non-blank text; nativeModel "" with ta.model_id "m.gguf"
  // gives "m.gguf".
  in.NativeModel = core::text::firstNonBlank({nativeModel, ta.model_id});
  in.ModelLoaded = ta.model_loaded;
  // Text generation and streaming follow native inference readiness alone, not ModelLoaded.
  in.SupportsTextGeneration = nativeInferenceReady;
  in.SupportsStreaming = nativeInferenceReady;
  in.SupportsTensorPlaneDemo = ta.tensorplane_demo_supported;
  in.Reason = ta.reason;
  in.Detector = runtimeinventory::HeartbeatDetector();
  return in;
}

}  // namespace

runtimeinventory::Inventory buildRuntimeInventoryStatus(const InferenceManager* infMgr, bool nativeInferenceReady,
                                                        std::string_view nativeModel,
                                                        const tensoraccess::TensorAccessCapability& ta) {
  return runtimeinventory::BuildInventory(inventoryInput(infMgr, nativeInferenceReady, nativeModel, ta));
}

runtimeinventory::Inventory buildRuntimeInventoryStatus(const InferenceManager* infMgr, bool nativeInferenceReady,
                                                        std::string_view nativeModel,
                                                        const tensoraccess::TensorAccessCapability& ta,
                                                        runtimeinventory::CandidateInventory candidates) {
  // candidates is moved in, so a caller holding an earlier detection reuses its file look-ups
  // instead of repeating them.
  return runtimeinventory::BuildInventoryWith(inventoryInput(infMgr, nativeInferenceReady, nativeModel, ta),
                                              std::move(candidates));
}

runtimeinventory::CandidateInventory detectRuntimeCandidates() {
  return runtimeinventory::detectBackendCandidateInventory(runtimeinventory::HeartbeatDetector());
}

}  // namespace talmyr::node
