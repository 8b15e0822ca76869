// The discovery builders that the operator status and the heartbeat's v7 block share: what
// tensor access the native runtime offers and the runtime inventory. They keep no state and
// start no child process (the inventory's detector never runs a program's version query).
//
// Safe from any thread, also at the same time as each other.
#pragma once

#include <string_view>

#include "node/jobs/inference.h"
#include "v7/runtimeinventory/inventory.h"
#include "v7/tensoraccess/tensoraccess.h"

namespace talmyr::node {

// Whether native inference can run on this node: always.
bool nativeRuntimeAvailable();

// The native runtime's tensor access: the description of a no-op provider over the manager's
// model (healthy when the manager is; none without a manager), normalised, with the
// tensor-plane demonstration offered.
tensoraccess::TensorAccessCapability buildRuntimeTensorAccessStatus(const InferenceManager* infMgr);

// The runtime inventory: runtime kind, backend and provider of the tensor access record,
// process mode "sidecar" with an inference manager (else "unknown"), the native runtime's
// readiness and model (the given model, else the tensor access record's), and the backends and
// GGUF models found on this machine.
runtimeinventory::Inventory buildRuntimeInventoryStatus(const InferenceManager* infMgr, bool nativeInferenceReady,
                                                        std::string_view nativeModel,
                                                        const tensoraccess::TensorAccessCapability& tensorAccess);

}  // namespace talmyr::node
