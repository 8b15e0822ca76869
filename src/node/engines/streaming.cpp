#include "node/engines/streaming.h"

#include "node/jobs/inference.h"
#include "node/jobs/receipts.h"

namespace talmyr::node {

ExecutionResult StreamingEngine::Execute(const core::Context& ctx, const hub::WorkAssignment& a,
                                         const ExecutionContext& ec) const {
  // A failure reaches the hub's stream under the receipt context, so a job that ran out of
  // time still tells the hub.
  auto failed = [&](const core::Error& err) -> ExecutionResult {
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
  RunnerResultSnapshot snap;
  snap.MeteringUnits = 1;
  snap.Metadata = receiptMetadataBase(ec, a, {&runtimeKeys, &own});
  return {std::move(snap), std::nullopt};
}

}  // namespace talmyr::node
