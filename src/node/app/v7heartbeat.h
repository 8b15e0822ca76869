// The heartbeat's v7 block as this node fills it: the facts the heartbeat decides
// (V7HeartbeatNodeFacts) plus the discovery records (KV capability, tensor access, runtime
// inventory, backend probes), the environment's model policy with a scan of its cache folder,
// and the llama.cpp backend runtimes of the moment, handed to the heartbeat package's builder.
//
// The builder keeps no state; it may run on the heartbeat task and on preview requests at once.
#pragma once

#include <memory>

#include "node/jobs/inference.h"
#include "node/loops/heartbeat.h"
#include "v7/heartbeat/heartbeat.h"
#include "v7/llamacpp/manager.h"

namespace talmyr::node {

// The builder's input for the facts, the inference manager (may be null) and the backend
// runtimes block.
heartbeat::V7HeartbeatInput v7HeartbeatInputFor(const V7HeartbeatNodeFacts& facts, const InferenceManager* infMgr,
                                                llamacpp::BackendRuntimes backendRuntimes);

// The llama.cpp backend runtimes for the heartbeat: the operator runtime's, or a normalised
// empty block without one.
llamacpp::BackendRuntimes buildCurrentBackendRuntimes(const core::Context& ctx);

// The start-up's payload builder over the node's inference manager (may be null).
V7PayloadBuilder nodeV7PayloadBuilder(std::shared_ptr<InferenceManager> infMgr);

}  // namespace talmyr::node
