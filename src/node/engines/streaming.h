// The native streaming engine: runs a job through a healthy inference manager by way of a
// NativeJobRunner that the native inference layer supplies; without a healthy manager (or
// without a runner) it relays the failure to the hub's inference stream and answers
// "inference manager is not healthy".
//
// The engine keeps no state between jobs and may serve jobs from any thread.
#pragma once

#include <functional>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "hub/client.h"
#include "hub/types.h"
#include "node/jobs/engine.h"

namespace talmyr::node {

// Runs one native job (a streaming chat, or embeddings when the spec asks for them) through a
// healthy manager: streams to the hub and submits the receipt with one attempt. Answers
// whether it was an embedding job.
using NativeJobRunner = std::function<core::Result<bool>(const core::Context& ctx, const hub::Client& client,
                                                         const hub::WorkAssignment& assignment,
                                                         InferenceManager& manager)>;

class StreamingEngine final : public ExecutionEngine {
 public:
  explicit StreamingEngine(NativeJobRunner run = {}) : run_(std::move(run)) {}
  ExecutionResult Execute(const core::Context& ctx, const hub::WorkAssignment& assignment,
                          const ExecutionContext& ec) const override;
  std::string_view Kind() const override { return kindNativeStreaming; }

 private:
  NativeJobRunner run_;
};

}  // namespace talmyr::node
