// The fast paths over the llama.cpp sidecar's benchmarks: the llama.cpp backend benchmark
// ("v7_llamacpp_backend_benchmark") and the backend inference benchmark
// ("v7_backend_inference_benchmark").
#include "node/fastpaths/course.h"
#include "node/fastpaths/handlers.h"
#include "v7/inferencebench/benchmark.h"
#include "v7/inferencebench/receipt.h"
#include "v7/llamacpp/backend_benchmark.h"

namespace talmyr::node {

// This course sets no success predicate, failure error, blank-hash error or recordRejected. A job
// therefore succeeds exactly when it has no error, and a failed one gets no status record, only
// the submission record.
FastPathResult processOptionalV7LlamaCppBackendBenchmark(const FastPathArgs& args, const V7FastPathDeps& deps) {
  const hub::WorkAssignment& a = args.assignment;
  const core::Getenv& env = args.seams.ambient.env();
  const auto peek = llamacpp::BackendBenchmarkAssignmentIdentityFromJSON(a.SpecJSON);
  const std::shared_ptr<V7Operator> op = deps.activeOperator();
  const auto status = currentV7BackendBenchmarkStatus(op.get(), deps.recordsOrProcess());
  // With the environment switch off, no seen or start is recorded, but Execute still runs and the
  // package decides whether the assignment is handled.
  const bool gate = peek.Ok && llamacpp::BackendBenchmarkEnabledFromEnv(env);
  // Built per assignment; it stays null when the factory is empty, and the null pointer is passed
  // to the package as is.
  const auto runner = deps.factories.newV7LlamaCppBackendBenchmarkRunner
                          ? deps.factories.newV7LlamaCppBackendBenchmarkRunner(op.get())
                          : nullptr;

  V7Course c;
  c.task = std::string(llamacpp::kBackendBenchmarkTask);
  c.failurePhrase = "v7 llama.cpp backend benchmark failed";
  c.peekedJobID = peek.JobID;
  c.seenGate = gate;
  c.startGate = gate;
  // Records here are keyed by job id alone, the resolved id for seen and error and the receipt id
  // afterwards.
  c.recordSeen = [&](const V7JobIDs& ids) { llamacpp::RecordSeen(status.get(), ids.resolved); };
  c.execute = [&] {
    auto r = llamacpp::ExecuteBackendBenchmarkAssignment(args.ctx, a.SpecJSON, env, runner.get());
    return V7Execution{std::move(r.Receipt), r.Handled, std::move(r.Err)};
  };
  c.recordError = [&](const V7JobIDs& ids, const core::Error& err) {
    llamacpp::RecordError(status.get(), ids.resolved, err);
  };
  c.specContext = [&] { return v7LlamaCppBackendBenchmarkWorkLoopEventContextFromSpec(a.SpecJSON); };
  c.receiptContext = [&](const v7::TaskReceipt& r) {
    return v7LlamaCppBackendBenchmarkWorkLoopEventContextFromReceipt(a.SpecJSON, r);
  };
  // The rejection names the assignment's own job id, with no fallback to the peeked id, unlike the
  // backend inference benchmark below.
  c.rejection = [&](const std::optional<core::Error>& err) {
    return llamacpp::BuildBackendBenchmarkRejectionReceipt(a.JobID, err);
  };
  // The executed, submitted and failed records use the receipt job id chosen inside runV7Course.
  c.recordExecuted = [&](const V7JobIDs& ids) { llamacpp::RecordExecuted(status.get(), ids.receipt); };
  c.recordSubmitted = [&](const V7JobIDs& ids) { llamacpp::RecordReceiptSubmitted(status.get(), ids.receipt); };
  c.recordFailed = [&](const V7JobIDs& ids, const core::Error& err) {
    llamacpp::RecordReceiptFailed(status.get(), ids.receipt, err);
  };
  return runV7Course(args, c);
}

FastPathResult processOptionalV7BackendInferenceBenchmark(const FastPathArgs& args, const V7FastPathDeps& deps) {
  const hub::WorkAssignment& a = args.assignment;
  const core::Getenv& env = args.seams.ambient.env();
  const auto peek = inferencebench::BenchmarkAssignmentIdentityFromJSON(a.SpecJSON);
  const std::shared_ptr<V7Operator> op = deps.activeOperator();
  const auto status = currentV7BackendInferenceBenchmarkStatus(op.get(), deps.recordsOrProcess());
  // As above, the gate needs both a good peek and the environment switch; only seen and start
  // depend on it.
  const bool gate = peek.Ok && inferencebench::BenchmarkEnabledFromEnv(env);
  const auto runner = deps.factories.newV7BackendInferenceBenchmarkRunner
                          ? deps.factories.newV7BackendInferenceBenchmarkRunner(op.get(), env)
                          : nullptr;

  V7Course c;
  c.task = std::string(inferencebench::kBenchmarkTask);
  c.failurePhrase = "v7 backend inference benchmark failed";
  c.peekedJobID = peek.JobID;
  c.seenGate = gate;
  c.startGate = gate;
  c.recordSeen = [&](const V7JobIDs& ids) { inferencebench::RecordSeen(status.get(), ids.resolved); };
  c.execute = [&] {
    auto r = inferencebench::ExecuteBenchmarkAssignment(args.ctx, a.SpecJSON, env, runner.get());
    return V7Execution{std::move(r.Receipt), r.Handled, std::move(r.Err)};
  };
  c.recordError = [&](const V7JobIDs& ids, const core::Error& err) {
    inferencebench::RecordError(status.get(), ids.resolved, err);
  };
  c.specContext = [&] { return v7BackendInferenceBenchmarkWorkLoopEventContextFromSpec(a.SpecJSON); };
  c.receiptContext = [&](const v7::TaskReceipt& r) {
    return v7BackendInferenceBenchmarkWorkLoopEventContextFromReceipt(a.SpecJSON, r);
  };
  // This task's rejection names the resolved job id.
  c.rejection = [&, resolved = firstNonEmptyString(a.JobID, peek.JobID)](const std::optional<core::Error>& err) {
    // `resolved` is computed once when the lambda is made. An empty assignment id with a peeked
    // "job-9" gives a rejection naming "job-9".
    return inferencebench::BuildBenchmarkRejectionReceipt(resolved, err);
  };
  // The records after execution use the receipt job id; seen and error used the resolved one.
  c.recordExecuted = [&](const V7JobIDs& ids) { inferencebench::RecordExecuted(status.get(), ids.receipt); };
  c.recordSubmitted = [&](const V7JobIDs& ids) { inferencebench::RecordReceiptSubmitted(status.get(), ids.receipt); };
  c.recordFailed = [&](const V7JobIDs& ids, const core::Error& err) {
    inferencebench::RecordReceiptFailed(status.get(), ids.receipt, err);
  };
  return runV7Course(args, c);
}

}  // namespace talmyr::node
