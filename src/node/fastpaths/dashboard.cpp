// The dashboard inference's fast path ("v7_dashboard_inference"). The handler reads no switch:
// the package answers a closed one with its rejection receipt. A job succeeds only when its
// receipt's proof status is "dashboard_inference_measured".
#include "node/fastpaths/course.h"
#include "node/fastpaths/handlers.h"
#include "v7/dashboardinference/receipt.h"
#include "v7/dashboardinference/runner.h"

namespace talmyr::node {

// Used as the course's failureError, so it runs only when the final receipt is not measured and no
// error exists yet. A blank or absent "error_code" falls back to the fixed code.
core::Error v7DashboardInferenceRejectionError(const v7::TaskReceipt& receipt) {
  std::string code = receiptEntryText(receipt, dashboardinference::kTaskName, "error_code");
  return core::Error(code.empty() ? "dashboard_inference_rejected" : std::move(code));
}

// Seen and start are gated only on a successful peek, with no environment switch, unlike the
// llama.cpp benchmarks.
FastPathResult processOptionalV7DashboardInference(const FastPathArgs& args, const V7FastPathDeps& deps) {
  const hub::WorkAssignment& a = args.assignment;
  const core::Getenv& env = args.seams.ambient.env();
  const auto peek = dashboardinference::AssignmentIdentityFromJSON(a.SpecJSON);
  const dashboardinference::AssignmentIdentity& id = peek.Identity;
  const std::shared_ptr<V7Operator> op = deps.activeOperator();
  const auto status = currentV7DashboardInferenceStatus(op.get(), deps.recordsOrProcess());
  // A new runner is built for each assignment. It stays null when the factory is empty and is
  // passed to ExecuteAssignment as is.
  const auto runner =
      deps.factories.newV7DashboardInferenceRunner ? deps.factories.newV7DashboardInferenceRunner(op.get(), env) : nullptr;

  V7Course c;
  c.task = std::string(dashboardinference::kTaskName);
  c.failurePhrase = "v7 dashboard inference failed";
  c.peekedJobID = id.JobID;
  c.seenGate = peek.OK;
  c.startGate = peek.OK;
  // The lambdas capture this handler's locals by reference, so they are valid only during the
  // runV7Course call at the end. The records are keyed by the peeked run id, and the resolved job
  // id is used up to the error record.
  c.recordSeen = [&](const V7JobIDs& ids) { dashboardinference::RecordSeen(status.get(), id.RunID, ids.resolved); };
  c.execute = [&] {
    auto r = dashboardinference::ExecuteAssignment(args.ctx, a.SpecJSON, {env, runner});
    return V7Execution{std::move(r.Receipt), r.Handled, std::move(r.Err)};
  };
  c.recordError = [&](const V7JobIDs& ids, const core::Error& err) {
    dashboardinference::RecordError(status.get(), id.RunID, ids.resolved, err);
  };
  c.specContext = [&] { return v7DashboardInferenceWorkLoopEventContextFromSpec(a.SpecJSON); };
  c.receiptContext = [&](const v7::TaskReceipt& r) {
    return v7DashboardInferenceWorkLoopEventContextFromReceipt(a.SpecJSON, r);
  };
  // The rejection is built from the peeked identity, not the package receipt. No trigger is set,
  // so a blank hash causes it.
  c.rejection = [&](const std::optional<core::Error>& err) {
    return dashboardinference::BuildRejectionReceiptFromIdentity(err, id);
  };
  // This is an exact string match on the proof status; any other value, including a blank one, is
  // a failure.
  c.succeeded = [](const v7::TaskReceipt& r) {
    return dashboardinference::ReceiptProofStatus(r) == "dashboard_inference_measured";
  };
  c.failureError = v7DashboardInferenceRejectionError;
  // Records after submission use the receipt job id instead of the resolved one.
  c.recordExecuted = [&](const V7JobIDs& ids) { dashboardinference::RecordExecuted(status.get(), id.RunID, ids.receipt); };
  c.recordRejected = [&](const V7JobIDs& ids, const std::optional<core::Error>& err) {
    dashboardinference::RecordRejected(status.get(), id.RunID, ids.receipt, err);
  };
  c.recordSubmitted = [&](const V7JobIDs& ids) {
    dashboardinference::RecordReceiptSubmitted(status.get(), id.RunID, ids.receipt);
  };
  c.recordFailed = [&](const V7JobIDs& ids, const core::Error& err) {
    dashboardinference::RecordReceiptFailed(status.get(), id.RunID, ids.receipt, err);
  };
  return runV7Course(args, c);
}

}  // namespace talmyr::node
