// The native streaming engine: runs a job on the inference manager's server, once the manager
// is healthy. A spec whose task is "embedding" runs an embedding job; anything else a
// streamed chat. Each job submits its own receipt; the engine answers the dispatcher with
// one metering unit and the receipt metadata base, the runtime's keys and its own.
//
// A chat job that fails, and any job while the manager is absent or not healthy ("inference
// manager is not healthy"), also sends the failure to the hub's stream for the job under the
// receipt context; an embedding job that fails sends nothing there (it has no stream).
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

// Runs one native job on the manager: an embedding job when `embedding`, else a streamed
// chat. The receipt goes out under receiptCtx. Empty: the manager's own jobs.
using NativeJobRunner = std::function<core::Result<void>(
    const core::Context& ctx, const core::Context& receiptCtx, const hub::Client& client,
    const hub::WorkAssignment& assignment, InferenceManager& manager, bool embedding)>;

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
