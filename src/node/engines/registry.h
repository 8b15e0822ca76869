// The six execution engines, registered by executor kind, and the selection of one for an
// assignment. The composition root hands this table to the dispatcher; no engine includes it.
//
// The table in registry.cpp holds one instance per kind. An engine that is not part of this
// build yet is an UnavailableEngine: it submits no receipt and answers
// "<kind>: execution engine not available in this build" (wrapping errEngineUnavailable),
// which the dispatcher logs as a failed job. Plugging an engine in is replacing its line in
// that table with the engine's own instance.
//
// Engines keep no state between jobs; every function here is thread-safe.
#pragma once

#include <string_view>

#include "hub/types.h"
#include "node/jobs/engine.h"

namespace talmyr::node {

// The engine of an executor kind compared exactly; the managed OCI engine for any other kind.
const ExecutionEngine& executionEngineForKind(std::string_view kind);
// executionEngineForKind of the assignment's executor kind.
const ExecutionEngine& selectExecutionEngine(const hub::WorkAssignment& assignment);

// An engine that is not part of this build.
class UnavailableEngine final : public ExecutionEngine {
 public:
  explicit constexpr UnavailableEngine(std::string_view kind) : kind_(kind) {}
  ExecutionResult Execute(const core::Context& ctx, const hub::WorkAssignment& assignment,
                          const ExecutionContext& ec) const override;
  std::string_view Kind() const override { return kind_; }

 private:
  std::string_view kind_;
};

}  // namespace talmyr::node
