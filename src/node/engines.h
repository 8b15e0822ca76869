// The six execution engines, registered by executor kind, and the selection of one for an
// assignment.
//
// The table in engines.cpp holds one instance per kind. An engine that is not part of this
// build yet is an unavailableEngine: it submits no receipt and answers
// "<kind>: execution engine not available in this build" (wrapping errEngineUnavailable),
// which the dispatcher logs as a failed job. Plugging an engine in is replacing its line in
// that table with the engine's own instance.
//
// The native streaming engine is built here: it runs a job through a healthy inference
// manager by way of a NativeJobRunner that the native inference layer supplies; without a
// healthy manager (or without a runner) it relays the failure to the hub's inference stream
// and answers "inference manager is not healthy".
//
// Engines keep no state between jobs; every function here is thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "node/engine.h"

namespace talmyr::node {

inline const core::Error errEngineUnavailable{"execution engine not available in this build"};
inline const core::Error errInferenceNotHealthy{"inference manager is not healthy"};
inline const core::Error errHubClientMissing{"hub client is not configured"};

// The engine of an executor kind compared exactly; the managed OCI engine for any other kind.
const executionEngine& executionEngineForKind(std::string_view kind);
// executionEngineForKind of the assignment's executor kind.
const executionEngine& selectExecutionEngine(const hub::WorkAssignment& assignment);

// The runtime manager's receipt keys (those beginning "runtime_"); none without a manager.
core::json::Object runtimeReceiptMetadata(const runtimeManager* manager, bool gpuDetected);

// An engine that is not part of this build.
class unavailableEngine final : public executionEngine {
 public:
  explicit constexpr unavailableEngine(std::string_view kind) : kind_(kind) {}
  executionResult Execute(const core::Context& ctx, const hub::WorkAssignment& assignment,
                          const executionContext& ec) const override;
  std::string_view Kind() const override { return kind_; }

 private:
  std::string_view kind_;
};

// Runs one native job (a streaming chat, or embeddings when the spec asks for them) through a
// healthy manager: streams to the hub and submits the receipt with one attempt. Answers
// whether it was an embedding job.
using NativeJobRunner = std::function<core::Result<bool>(const core::Context& ctx, const hub::Client& client,
                                                         const hub::WorkAssignment& assignment,
                                                         InferenceManager& manager)>;

class streamingEngine final : public executionEngine {
 public:
  explicit streamingEngine(NativeJobRunner run = {}) : run_(std::move(run)) {}
  executionResult Execute(const core::Context& ctx, const hub::WorkAssignment& assignment,
                          const executionContext& ec) const override;
  std::string_view Kind() const override { return kindNativeStreaming; }

 private:
  NativeJobRunner run_;
};

}  // namespace talmyr::node
