// The model benchmark's fast path ("v7_model_benchmark", then "v7_model_benchmark_series").
#include "node/fastpaths/course.h"
#include "node/fastpaths/handlers.h"
#include "v7/modelbench/series.h"
#include "v7/modelbench/series_receipt.h"
#include "v7/modelbench/task.h"

namespace talmyr::node {

FastPathResult processOptionalV7ModelBenchmark(const FastPathArgs& args, const V7FastPathDeps& deps) {
  const hub::WorkAssignment& a = args.assignment;
  const core::Getenv& env = args.seams.ambient.env();
  auto peek = modelbench::ModelBenchmarkAssignmentIdentityFromJSON(a.SpecJSON);
  bool series = false;
  if (!peek.OK) {
    peek = modelbench::ModelBenchmarkSeriesAssignmentIdentityFromJSON(a.SpecJSON);
    series = peek.OK;
  }
  modelbench::LocalStatus* status = deps.recordsOrProcess().modelBenchmark.get();
  const bool gate = peek.OK && modelbench::ModelBenchmarkEnabledFromEnv(env);
  const auto runner =
      deps.factories.newV7ModelBenchmarkRunner ? deps.factories.newV7ModelBenchmarkRunner(args.infMgr, args.gpuDetected)
                                               : nullptr;

  V7Course c;
  c.task = std::string(series ? modelbench::kModelBenchmarkSeriesTask : modelbench::kModelBenchmarkTask);
  c.failurePhrase = series ? "v7 model benchmark series failed" : "v7 model benchmark failed";
  c.peekedJobID = peek.JobID;
  c.seenGate = gate;
  c.startGate = gate;
  c.recordSeen = [&](const V7JobIDs& ids) { modelbench::RecordSeen(status, ids.resolved, peek.RequestID); };
  c.execute = [&] {
    auto r = modelbench::ExecuteModelBenchmarkAssignment(args.ctx, a.SpecJSON, runner.get(), env);
    if (!r.Handled) r = modelbench::ExecuteModelBenchmarkSeriesAssignment(args.ctx, a.SpecJSON, runner.get(), env);
    return V7Execution{std::move(r.Receipt), r.Handled, std::move(r.Err)};
  };
  c.recordError = [&](const V7JobIDs&, const core::Error& err) { modelbench::RecordError(status, err); };
  c.rejection = [&](const std::optional<core::Error>& err) {
    return series ? modelbench::BuildModelBenchmarkSeriesRejectionReceipt(a.JobID, err)
                  : modelbench::BuildModelBenchmarkRejectionReceipt(a.JobID, err);
  };
  c.recordExecuted = [&](const V7JobIDs& ids) { modelbench::RecordExecuted(status, ids.receipt); };
  c.recordSubmitted = [&](const V7JobIDs& ids) { modelbench::RecordReceiptSubmitted(status, ids.receipt); };
  c.recordFailed = [&](const V7JobIDs& ids, const core::Error& err) {
    modelbench::RecordReceiptFailed(status, ids.receipt, err);
  };
  return runV7Course(args, c);
}

}  // namespace talmyr::node
