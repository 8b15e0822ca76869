// The memory benchmark's fast path ("v7_memory_benchmark").
#include <memory>

#include "node/fastpaths/course.h"
#include "node/fastpaths/handlers.h"
#include "v7/memorybench/benchmark.h"
#include "v7/memorybench/status.h"

namespace talmyr::node {

namespace {

// The work-loop diagnostics as the memory package's receipt sub-step recorder.
class DiagnosticsSubstepRecorder final : public memorybench::ReceiptSubstepEventRecorder {
 public:
  explicit DiagnosticsSubstepRecorder(diagnostics::WorkLoopDiagnostics& diag) : diag_(diag) {}
  void RecordReceiptSubstepEvent(std::string_view eventName, std::string_view jobId, std::string_view taskName,
                                 const std::map<std::string, std::string>& context) override {
    diag_.RecordReceiptSubstepEvent(eventName, jobId, taskName, context);
  }

 private:
  diagnostics::WorkLoopDiagnostics& diag_;
};

// Puts back the recorder that installing replaced, at release() or at the end of its scope,
// whichever comes first.
class SubstepRecorderGuard {
 public:
  explicit SubstepRecorderGuard(std::function<void()> restore) : restore_(std::move(restore)) {}
  ~SubstepRecorderGuard() { release(); }
  SubstepRecorderGuard(const SubstepRecorderGuard&) = delete;
  SubstepRecorderGuard& operator=(const SubstepRecorderGuard&) = delete;
  void release() {
    if (restore_) std::exchange(restore_, nullptr)();
  }

 private:
  std::function<void()> restore_;
};

// The receipt-build timings as the diagnostics take them: the eleven microsecond values, the
// millisecond values left for the recorder to derive.
diagnostics::ReceiptBuildTimings workLoopReceiptTimingsFromMemorybench(const memorybench::BenchmarkReceiptTimings& t) {
  diagnostics::ReceiptBuildTimings out = t;
  out.MetadataBuildMs = out.HashMs = out.JSONMeasureMs = out.EnvelopeBuildMs = out.TotalBuildMs = 0;
  return out;
}

}  // namespace

FastPathResult processOptionalV7MemoryBenchmark(const FastPathArgs& args, const V7FastPathDeps& deps) {
  const hub::WorkAssignment& a = args.assignment;
  const core::Getenv& env = args.seams.ambient.env();
  const auto peek = memorybench::BenchmarkAssignmentIdentityFromJSON(a.SpecJSON);
  const std::shared_ptr<V7Operator> op = deps.activeOperator();
  // The record lives only in the operator runtime: without one nothing is recorded.
  const std::shared_ptr<memorybench::LocalStatus> status = op ? op->memoryBenchmarkStatus() : nullptr;
  memorybench::BenchmarkReceiptTimings timings;

  V7Course c;
  c.task = std::string(memorybench::kBenchmarkTaskName);
  c.failurePhrase = "v7 memory benchmark rejected";
  c.withRetry = true;
  c.peekedJobID = peek.JobID;
  c.seenGate = peek.OK;
  c.startGate = peek.OK && memorybench::BenchmarkEnabledFromEnv(env);
  c.recordSeen = [&](const V7JobIDs& ids) {
    if (status) status->RecordSeen(ids.resolved, peek.RequestID);
  };
  c.execute = [&] {
    diagnostics::WorkLoopDiagnostics& diag = args.seams.diagnosticsOrProcess();
    SubstepRecorderGuard guard(c.startGate ? memorybench::SetReceiptSubstepEventRecorder(
                                                 std::make_shared<DiagnosticsSubstepRecorder>(diag))
                                           : std::function<void()>());
    auto r = memorybench::ExecuteBenchmarkAssignmentWithReceiptTimings(args.ctx, a.SpecJSON, env, {}, &timings,
                                                                       &args.seams.ambient.clock());
    guard.release();
    return V7Execution{std::move(r.Receipt), r.Handled, std::move(r.Err)};
  };
  c.afterExecute = [&](diagnostics::WorkLoopDiagnostics& diag) {
    diag.RecordReceiptBuildTimings(workLoopReceiptTimingsFromMemorybench(timings));
  };
  c.recordReceiptBuild = false;
  c.specContext = [&] { return v7MemoryBenchmarkWorkLoopEventContextFromSpec(a.SpecJSON); };
  c.receiptContext = [&](const v7::TaskReceipt& r) {
    return v7MemoryBenchmarkWorkLoopEventContextFromReceipt(a.SpecJSON, r, timings);
  };
  c.preSubmitWithReceiptContext = true;
  c.rejectionTrigger = [](const V7Execution& out) { return out.err.has_value(); };
  c.rejection = [&](const std::optional<core::Error>& err) {
    return memorybench::BuildBenchmarkRejectionReceipt(a.JobID, err);
  };
  c.recordExecuted = [&](const V7JobIDs& ids) {
    if (status) status->RecordExecuted(ids.receipt);
  };
  c.recordRejected = [&](const V7JobIDs& ids, const std::optional<core::Error>& err) {
    if (status) status->RecordRejected(ids.resolved, err);
  };
  c.recordSubmitted = [&](const V7JobIDs& ids) {
    if (status) status->RecordReceiptSubmitted(ids.receipt);
  };
  c.recordFailed = [&](const V7JobIDs& ids, const core::Error& err) {
    if (status) status->RecordReceiptFailed(ids.receipt, err);
  };
  return runV7Course(args, c);
}

}  // namespace talmyr::node
