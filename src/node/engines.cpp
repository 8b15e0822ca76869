#include "node/engines.h"

#include <array>

#include "core/text.h"
#include "node/engine_agent.h"
#include "node/engine_capsule.h"
#include "node/engine_image.h"
#include "node/engine_oci.h"
#include "node/engine_report.h"
#include "node/receipts.h"
#include "node/runtime_manager.h"
#include "node/seams.h"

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

core::json::Object runtimeReceiptMetadata(const runtimeManager* manager, bool gpuDetected) {
  if (manager == nullptr) return {};
  return manager->ReceiptMetadata(gpuDetected);
}

executionResult unavailableEngine::Execute(const core::Context&, const hub::WorkAssignment&,
                                           const executionContext&) const {
  return {std::nullopt, core::wrap(kind_, errEngineUnavailable)};
}

executionResult streamingEngine::Execute(const core::Context& ctx, const hub::WorkAssignment& a,
                                         const executionContext& ec) const {
  // A failure reaches the hub's stream under the receipt context, so a job that ran out of
  // time still tells the hub.
  auto failed = [&](const core::Error& err) -> executionResult {
    relayStreamingFailure(ec.receiptCtx, ec.client, a.JobID, err);
    return {std::nullopt, err};
  };
  if (!ec.infMgr || !ec.infMgr->Healthy()) return failed(errInferenceNotHealthy);
  if (!run_) return failed(core::wrap(kindNativeStreaming, errEngineUnavailable));
  if (!ec.client) return {std::nullopt, errHubClientMissing};

  auto embedding = run_(ctx, *ec.client, a, *ec.infMgr);
  if (!embedding) return failed(embedding.error());

  core::json::Object own{{"executor", "llama-server"}};
  if (*embedding) own.emplace("task", "embedding");
  const core::json::Object runtimeKeys = runtimeReceiptMetadata(ec.runtimeManager.get(), ec.gpuDetected);
  runnerResultSnapshot snap;
  snap.MeteringUnits = 1;
  snap.Metadata = receiptMetadataBase(&a, {&runtimeKeys, &own});
  return {std::move(snap), std::nullopt};
}

}  // namespace talmyr::node
