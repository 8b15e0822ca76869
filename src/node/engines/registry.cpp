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
// One line per engine. To plug an engine in, replace its unavailableEngine with the engine's
// own instance (and include its header), e.g. `const managedOCIEngine managedOCI;`.
const streamingEngine nativeStreaming;
const nativeReportEngine nativeReport;
const managedOCIEngine managedOCI;
const talmyrRuntimeEngine talmyrRuntime;
const agentHostingEngine agentHosting;
const workCapsuleEngine workCapsule;

const std::array<const executionEngine*, 6> engines = {
    &nativeStreaming, &nativeReport, &managedOCI, &talmyrRuntime, &agentHosting, &workCapsule,
};

}  // namespace

const executionEngine& executionEngineForKind(std::string_view kind) {
  for (const executionEngine* e : engines) {
    if (e->Kind() == kind) return *e;
  }
  return managedOCI;
}

const executionEngine& selectExecutionEngine(const hub::WorkAssignment& assignment) {
  return executionEngineForKind(executorKindForAssignment(&assignment));
}

executionResult unavailableEngine::Execute(const core::Context&, const hub::WorkAssignment&,
                                           const executionContext&) const {
  return {std::nullopt, core::wrap(kind_, errEngineUnavailable)};
}

}  // namespace talmyr::node
