/*
 * Runs one native job on the inference manager and reports the outcome to the dispatcher. The
 * manager and hub client are checked first. The assignment then goes to the injected runner, or to
 * the manager's own job methods when none was given. Success becomes a one-unit snapshot carrying
 * receipt metadata.
 */
#include "node/engines/streaming.h"

#include "inference/jobs.h"
#include "node/jobs/inference.h"
#include "node/jobs/receipts.h"

namespace talmyr::node {

namespace {

// The runner used when the engine was built without one; it forwards the job id and spec
// unchanged.
core::Result<void> runOnManager(const core::Context& ctx, const core::Context& receiptCtx, const hub::Client& client,
                                const hub::WorkAssignment& a, InferenceManager& manager, bool embedding) {
  if (embedding) return manager.RunEmbeddingJob(ctx, receiptCtx, client, a.JobID, a.SpecJSON);
  return manager.RunStreamingJob(ctx, receiptCtx, client, a.JobID, a.SpecJSON);
}

}  // namespace

ExecutionResult StreamingEngine::Execute(const core::Context& ctx, const hub::WorkAssignment& a,
                                         const ExecutionContext& ec) const {
  // A failure reaches the hub's stream under the receipt context, so a job that ran out of
  // time still tells the hub.
  auto relayed = [&](const core::Error& err) -> ExecutionResult {
    relayStreamingFailure(ec.receiptCtx, ec.client, a.JobID, err);
    return {std::nullopt, err};
  };
  if (!ec.infMgr || !ec.infMgr->Healthy()) return relayed(errInferenceNotHealthy);
  if (!ec.client) return {std::nullopt, errHubClientMissing};

  const bool embedding = inference::IsEmbeddingJob(a.SpecJSON);
  const NativeJobRunner& run = run_ ? run_ : NativeJobRunner(runOnManager);
  if (auto r = run(ctx, ec.receiptCtx, *ec.client, a, *ec.infMgr, embedding); !r) {
    // An embedding job has no stream, so its failure is only returned.
    if (embedding) return {std::nullopt, r.error()};
    return relayed(r.error());
  }

  // The engine's own keys: "task" appears only for embedding jobs, and chat receipts carry the
  // executor alone.
  core::json::Object own{{"executor", "llama-server"}};
  if (embedding) own.emplace("task", "embedding");
  const core::json::Object runtimeKeys = runtimeReceiptMetadata(ec.runtimeManager.get(), ec.gpuDetected);
  RunnerResultSnapshot snap;
  snap.MeteringUnits = 1;
  snap.Metadata = receiptMetadataBase(ec, a, {&runtimeKeys, &own});
  return {std::move(snap), std::nullopt};
}

}  // namespace talmyr::node
