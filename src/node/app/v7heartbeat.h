// The heartbeat's v7 block as this node fills it: the facts the heartbeat decides
// (V7HeartbeatNodeFacts) plus the discovery records (KV capability, tensor access, runtime
// inventory, backend probes), the environment's model policy with a scan of its cache folder,
// and the llama.cpp backend runtimes of the moment, handed to the heartbeat package's builder.
//
// The preview of that block (the heartbeat-preview subcommand and the operator API's preview
// route) wraps it with the node id and a summary of which of its records are filled.
//
// The builder keeps no state; it may run on the heartbeat task and on preview requests at once.
#pragma once

#include <memory>
#include <string_view>

#include "core/json.h"
#include "node/cmd/heartbeat_preview.h"
#include "node/console/runtime.h"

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

// Which records of a v7 block are filled. A record counts as present when the block carries it
// filled in; the builder always fills the runtime inventory and the backend runtimes, and this
// build's block carries no model policy, model cache or backend probes (always false).
struct V7HeartbeatPreviewFieldPresence {
  bool RuntimeInventoryPresent = false;
  bool BackendCandidatesPresent = false;
  int64_t BackendCandidatesLen = 0;
  bool GGUFModelsPresent = false;
  int64_t GGUFModelsLen = 0;
  bool ModelPolicyPresent = false;
  bool ModelCachePresent = false;
  int64_t ModelCacheModelsLen = 0;
  bool BackendProbesPresent = false;
  bool LlamaCppProbePresent = false;
  bool BackendRuntimesPresent = false;
  bool LlamaCppRuntimePresent = false;

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const V7HeartbeatPreviewFieldPresence&, const V7HeartbeatPreviewFieldPresence&) = default;
};

// "ok" (always true), "node_id", "heartbeat_preview" ({"v7": the block}), "field_presence".
struct V7HeartbeatPreviewResponse {
  bool OK = true;
  std::string NodeID;
  heartbeat::V7HeartbeatPayload Payload;
  V7HeartbeatPreviewFieldPresence FieldPresence;

  void toJson(core::json::Writer& w) const;
};

// The response for the node id (trimmed) and the block; never fails.
V7HeartbeatPreviewResponse buildV7HeartbeatPreviewResponse(std::string_view nodeID,
                                                           heartbeat::V7HeartbeatPayload payload);

// The operator API's preview: the runtime's key, capabilities, device type, country and
// managers, its sidecar's backend runtimes (probed under a background context), the block as
// the heartbeat builds it; the builder's error as is.
core::Result<V7HeartbeatPreviewResponse> operatorV7HeartbeatPreview(OperatorRuntime& rt);

// The heartbeat-preview subcommand's builder: no inference or runtime manager, a normalised
// empty backend runtimes block.
HeartbeatPreviewBuilder standaloneHeartbeatPreviewBuilder();

}  // namespace talmyr::node
