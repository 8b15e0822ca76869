#include "node/engines/registry.h"

#include <array>

#include "node/engines/agent.h"
#include "node/engines/capsule.h"
#include "node/engines/image.h"
#include "node/engines/oci.h"
#include "node/engines/report.h"
#include "node/engines/streaming.h"

namespace talmyr::node {

namespace {

// ---- The engines by kind -----------------------------------------------------------------
// One line per engine. To plug an engine in, replace its UnavailableEngine with the engine's
// own instance (and include its header), e.g. `const ManagedOCIEngine managedOCI;`.
const StreamingEngine nativeStreaming;
const NativeReportEngine nativeReport;
const ManagedOCIEngine managedOCI;
const TalmyrRuntimeEngine talmyrRuntime;
const AgentHostingEngine agentHosting;
const WorkCapsuleEngine workCapsule;

const std::array<const ExecutionEngine*, 6> engines = {
    &nativeStreaming, &nativeReport, &managedOCI, &talmyrRuntime, &agentHosting, &workCapsule,
};

}  // namespace

const ExecutionEngine& executionEngineForKind(std::string_view kind) {
  for (const ExecutionEngine* e : engines) {
    if (e->Kind() == kind) return *e;
  }
  return managedOCI;
}

const ExecutionEngine& selectExecutionEngine(const hub::WorkAssignment& assignment) {
  return executionEngineForKind(executorKindForAssignment(&assignment));
}

ExecutionResult UnavailableEngine::Execute(const core::Context&, const hub::WorkAssignment&,
                                           const ExecutionContext&) const {
  return {std::nullopt, core::wrap(kind_, errEngineUnavailable)};
}

}  // namespace talmyr::node
