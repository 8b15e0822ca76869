// The discovery builders that the operator status and the heartbeat's v7 block share: the
// backend probes, the native runtime's KV capability, what tensor access it offers and the
// runtime inventory (its file look-ups apart, for a caller that reuses them). They keep no
// state and start no child process (the detectors never run a program's version query or a
// model metadata probe).
//
// Safe from any thread, also at the same time as each other.
#pragma once

#include <string_view>

#include "node/jobs/inference.h"
#include "v7/backendprobe/backendprobe.h"
#include "v7/kvprobe/kvprobe.h"
#include "v7/runtimeinventory/inventory.h"
#include "v7/tensoraccess/tensoraccess.h"

namespace talmyr::node {

// Whether native inference can run on this node: always.
bool nativeRuntimeAvailable();

// The backend probes with the heartbeat's detector preset.
backendprobe::Probes buildBackendProbeStatus();

// The native runtime's KV capability: available as nativeRuntimeAvailable() says, runtime kind
// "native", backend "llama.cpp" when available (else "unknown"), the manager's model, loaded
// when available and the manager is healthy (none and not loaded without a manager), no hooks.
kvprobe::Capability buildNativeTensorAccessCapability(const InferenceManager* infMgr);

// The native runtime's tensor access: the description of a no-op provider over the manager's
// model (healthy when the manager is; none without a manager), normalised, with the
// tensor-plane demonstration offered.
tensoraccess::TensorAccessCapability buildRuntimeTensorAccessStatus(const InferenceManager* infMgr);

// The runtime inventory: runtime kind, backend and provider of the tensor access record,
// process mode "sidecar" with an inference manager (else "unknown"), the native runtime's
// readiness and model (the given model, else the tensor access record's), and the backends and
// GGUF models found on this machine: by a detection with the heartbeat's preset, or the one
// given (detectRuntimeCandidates(), run earlier).
runtimeinventory::Inventory buildRuntimeInventoryStatus(const InferenceManager* infMgr, bool nativeInferenceReady,
                                                        std::string_view nativeModel,
                                                        const tensoraccess::TensorAccessCapability& tensorAccess);
runtimeinventory::Inventory buildRuntimeInventoryStatus(const InferenceManager* infMgr, bool nativeInferenceReady,
                                                        std::string_view nativeModel,
                                                        const tensoraccess::TensorAccessCapability& tensorAccess,
                                                        runtimeinventory::CandidateInventory candidates);

// The backends and GGUF models on this machine, as the runtime inventory's detection with the
// heartbeat's preset finds them (it looks up files; no program is started).
runtimeinventory::CandidateInventory detectRuntimeCandidates();

}  // namespace talmyr::node
