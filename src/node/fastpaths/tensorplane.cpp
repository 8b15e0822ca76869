// The tensor-plane benchmark's fast path ("v7_tensorplane_benchmark").
#include "node/fastpaths/course.h"
#include "node/fastpaths/handlers.h"
#include "v7/tensorplane/benchmark_spec.h"
#include "v7/tensorplane/benchmark_task.h"

namespace talmyr::node {

FastPathResult processOptionalV7TensorPlaneBenchmark(const FastPathArgs& args, const V7FastPathDeps& deps) {
  const hub::WorkAssignment& a = args.assignment;
  const core::Getenv& env = args.seams.ambient.env();
  const auto peek = tensorplane::BenchmarkAssignmentIdentityFromJSON(a.SpecJSON);
  tensorplane::LocalStatus* status = deps.recordsOrProcess().tensorPlane.get();
  const bool gate = peek.ok && tensorplane::BenchmarkEnabledFromEnv(env);

  V7Course c;
  c.task = std::string(tensorplane::kBenchmarkTaskName);
  c.failurePhrase = "v7 tensorplane benchmark failed";
  c.peekedJobID = peek.job_id;
  c.seenGate = gate;
  c.startGate = gate;
  c.recordSeen = [&](const V7JobIDs& ids) { tensorplane::RecordSeen(status, ids.resolved); };
  c.execute = [&] {
    auto r = tensorplane::ExecuteBenchmarkAssignment(args.ctx, a.SpecJSON, env);
    return V7Execution{std::move(r.Receipt), r.Handled, std::move(r.Err)};
  };
  c.recordError = [&](const V7JobIDs& ids, const core::Error& err) {
    tensorplane::RecordError(status, ids.resolved, err);
  };
  c.specContext = [&] { return v7TensorPlaneBenchmarkWorkLoopEventContextFromSpec(a.SpecJSON); };
  c.receiptContext = [&](const v7::TaskReceipt& r) {
    return v7TensorPlaneBenchmarkWorkLoopEventContextFromReceipt(a.SpecJSON, r);
  };
  c.rejection = [&](const std::optional<core::Error>& err) {
    return tensorplane::BuildBenchmarkRejectionReceipt(a.JobID, err);
  };
  c.recordExecuted = [&](const V7JobIDs& ids) { tensorplane::RecordExecuted(status, ids.receipt); };
  c.recordSubmitted = [&](const V7JobIDs& ids) { tensorplane::RecordReceiptSubmitted(status, ids.receipt); };
  c.recordFailed = [&](const V7JobIDs& ids, const core::Error& err) {
    tensorplane::RecordReceiptFailed(status, ids.receipt, err);
  };
  return runV7Course(args, c);
}

}  // namespace talmyr::node
