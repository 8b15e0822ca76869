/*
 * Runs the steps shared by every v7 fast path: it resolves the job ids, executes the task through
 * the course's traits, decides whether to swap in a rejection receipt, builds the job-result
 * snapshot from merged metadata, submits the receipt and records statuses and events. Each
 * optional trait of V7Course is checked before it is called, so an empty one takes the default
 * described in course.h. The withRetry flag picks between submitOnce and submitWithRetry. The
 * small text helpers at the top are shared by the handlers, which use them to pick job ids and
 * read receipt entries.
 */
#include "node/fastpaths/course.h"

#include "core/text.h"
#include "node/fastpaths/factories.h"
#include "node/jobs/receipts.h"

namespace talmyr::node {

namespace json = core::json;
namespace text = core::text;

// `a` wins whenever it is not blank, so callers pass the assignment's id first to give it
// priority. For example, ("  ", "job-7") gives "job-7".
std::string firstNonEmptyString(std::string_view a, std::string_view b) { return text::firstNonBlank({a, b}); }

// A hash made only of whitespace counts as blank. This is the default rejection trigger in
// runV7Course.
bool blankResultHash(const v7::TaskReceipt& r) { return text::trimSpace(r.ResultHashHex).empty(); }

// A missing task entry, an entry that is not an object, a missing key and a non-string value all
// give an empty string, so callers can read empty as absent and fall back.
std::string receiptEntryText(const v7::TaskReceipt& r, std::string_view task, std::string_view key) {
  const auto it = r.Metadata.find(task);
  if (it == r.Metadata.end() || !it->second.isObject()) return {};
  const json::Value* v = it->second.find(key);
  if (!v || !v->isString()) return {};
  return std::string(text::trimSpace(v->asString()));
}

namespace {

// When mainWorkLoopSpecContext has no value, an empty EventContext is used, so events are still
// recorded without spec details.
EventContext taskOnlyContext(std::string_view task) {
  return mainWorkLoopSpecContext(task).value_or(EventContext{});
}

// Submits once: one announced attempt, its outcome recorded.
std::optional<core::Error> submitOnce(const FastPathArgs& args, diagnostics::WorkLoopDiagnostics& diag,
                                      const std::string& jobID, const v7::TaskReceipt& receipt,
                                      const json::Object& metadata) {
  // The start is recorded before the client check, so even the no-client case leaves a matching
  // start and end pair in diagnostics.
  diag.RecordReceiptSubmitStart(jobID, 1);
  if (!args.client) {
    diag.RecordReceiptSubmitEnd(core::Duration::zero(), errHubClientUnavailable);
    return errHubClientUnavailable;
  }
  const core::Clock& clock = args.seams.ambient.clock();
  // The monotonic clock times only the SubmitReceipt call; the end record carries that span and
  // the error, if any.
  const core::SteadyTime start = clock.monotonic();
  auto res = args.client->SubmitReceipt(args.receiptCtx, jobID, receipt.ResultHashHex, receipt.MeteringUnits, metadata);
  std::optional<core::Error> err;
  if (!res) err = res.error();
  diag.RecordReceiptSubmitEnd(clock.monotonic() - start, err);
  return err;
}

std::optional<core::Error> submitWithRetry(const FastPathArgs& args, diagnostics::WorkLoopDiagnostics& diag,
                                           const std::string& jobID, const v7::TaskReceipt& receipt,
                                           const json::Object& metadata) {
  // The no-client case mirrors submitOnce: a start, then a zero-length end carrying
  // errHubClientUnavailable.
  if (!args.client) {
    diag.RecordReceiptSubmitStart(jobID, 1);
    diag.RecordReceiptSubmitEnd(core::Duration::zero(), errHubClientUnavailable);
    return errHubClientUnavailable;
  }
  auto res = submitReceiptWithRetry(args.receiptCtx, *args.client, jobID, receipt.ResultHashHex,
                                    receipt.MeteringUnits, metadata, args.seams);
  if (!res) return res.error();
  return std::nullopt;
}

}  // namespace

FastPathResult runV7Course(const FastPathArgs& args, const V7Course& c) {
  const hub::WorkAssignment& a = args.assignment;
  auto& diag = args.seams.diagnosticsOrProcess();
  const core::Clock& clock = args.seams.ambient.clock();
  // These lambdas build a context only when an event needs one; without a course trait they fall
  // back to the task-only context.
  auto specContext = [&] { return c.specContext ? c.specContext() : taskOnlyContext(c.task); };
  auto receiptContext = [&](const v7::TaskReceipt& r) {
    return c.receiptContext ? c.receiptContext(r) : taskOnlyContext(c.task);
  };

  // ids.receipt stays empty until the final receipt is known, further down.
  V7JobIDs ids{firstNonEmptyString(a.JobID, c.peekedJobID), {}};
  // Both the gate and the callback are required, so a gated-off assignment leaves no seen record.
  if (c.seenGate && c.recordSeen) c.recordSeen(ids);

  const core::SteadyTime started = clock.monotonic();
  // Only the start records are gated; the execution end below is recorded for every handled
  // execution.
  if (c.startGate) {
    diag.RecordExecutionStart(ids.resolved);
    diag.RecordEvent("v7_fast_path_start", ids.resolved, a.Kind, specContext());
  }
  V7Execution out = c.execute();
  // An unhandled answer returns a default FastPathResult at once, recording no execution end,
  // events or submission.
  if (!out.handled) return FastPathResult{};

  if (c.afterExecute) c.afterExecute(diag);
  diag.RecordExecutionEnd(clock.monotonic() - started, out.err);
  // recordError sees only the package's execution error. Errors added later, for a blank hash or a
  // failed success check, never reach it.
  if (out.err && c.recordError) c.recordError(ids, *out.err);

  const core::SteadyTime buildStarted = clock.monotonic();
  // This event prefers the package receipt's own job id over the resolved one.
  diag.RecordEvent("pre_submit_block_start", firstNonEmptyString(out.receipt.JobID, ids.resolved), a.Kind,
                   c.preSubmitWithReceiptContext ? receiptContext(out.receipt) : specContext());
  const json::Object runtimeMap =
      v7BenchmarkFastPathRuntimeMetadata(args.runtimeManager.get(), args.seams.ambient.env());

  std::optional<core::Error> err = out.err;
  // The blank-hash error applies only when execution gave no error. An existing execution error
  // with a blank hash is kept as it is.
  if (c.blankHashError && !err && blankResultHash(out.receipt)) err = c.blankHashError;
  // The trigger receives a copy of the package receipt with handled set and the possibly updated
  // error. Without a trigger, a blank hash alone causes rejection.
  const bool reject = c.rejectionTrigger ? c.rejectionTrigger(V7Execution{out.receipt, true, err})
                                         : blankResultHash(out.receipt);
  // The package receipt is replaced only when a rejection builder exists. From here on, use
  // `receipt`, because out.receipt may have been moved from.
  v7::TaskReceipt receipt = reject && c.rejection ? c.rejection(err) : std::move(out.receipt);

  bool succeeded = true;
  if (c.succeeded) succeeded = c.succeeded(receipt);
  if (!succeeded && !err && c.failureError) err = c.failureError(receipt);
  const bool failed = err.has_value();
  // With a success predicate, the status follows the predicate even when an execution error set
  // exit_code to 1. For example, a measured dashboard receipt that carries an execution error is
  // recorded as executed.
  const bool statusExecuted = c.succeeded ? succeeded : !failed;

  json::Object taskMap{
      {"executor", c.task},
      {"executor_kind", c.task},
      {"task", c.task},
      {"exit_code", failed ? 1 : 0},
  };
  // The "error" key appears only on failure; successful metadata has no such key.
  if (failed) taskMap.emplace("error", c.failurePhrase);

  RunnerResultSnapshot snap;
  snap.ResultHashHex = receipt.ResultHashHex;
  snap.MeteringUnits = receipt.MeteringUnits;
  // The runtime keys, the receipt's metadata and the task keys are passed in that order.
  snap.Metadata = receiptMetadataBase(&a, {&runtimeMap, &receipt.Metadata, &taskMap});
  // Reading the exit code back from taskMap keeps the snapshot and the submitted metadata in
  // agreement.
  snap.ExitCode = taskMap.at("exit_code").asInt();
  // The span starts at buildStarted, so it also covers the pre-submit event and the runtime
  // metadata lookup.
  if (c.recordReceiptBuild) diag.RecordReceiptBuild(clock.monotonic() - buildStarted);

  // Taking the final receipt's id first means a rejection receipt's job id names the submission
  // and all later events.
  ids.receipt = firstNonEmptyString(receipt.JobID, a.JobID);
  // The context is computed once from the final receipt and shared by the four events and the
  // ready record.
  const EventContext ready = receiptContext(receipt);
  diag.RecordEvent("pre_submit_block_end", ids.receipt, a.Kind, ready);
  diag.RecordEvent("v7_fast_path_receipt_ready", ids.receipt, a.Kind, ready);
  diag.RecordReceiptReady(ids.receipt, a.Kind, clock.now(), ready);
  diag.RecordEvent("v7_fast_path_submit_start", ids.receipt, a.Kind, ready);
  const std::optional<core::Error> submitErr = c.withRetry
                                                   ? submitWithRetry(args, diag, ids.receipt, receipt, snap.Metadata)
                                                   : submitOnce(args, diag, ids.receipt, receipt, snap.Metadata);
  diag.RecordEvent("v7_fast_path_submit_end", ids.receipt, a.Kind, ready);

  // The status record does not depend on submission. recordRejected may receive no error at all
  // when the job failed only through a rejection without one.
  if (statusExecuted) {
    if (c.recordExecuted) c.recordExecuted(ids);
  } else if (c.recordRejected) {
    c.recordRejected(ids, err);
  }
  if (submitErr) {
    if (c.recordFailed) c.recordFailed(ids, *submitErr);
  } else if (c.recordSubmitted) {
    c.recordSubmitted(ids);
  }

  FastPathResult result{true, std::move(snap), std::nullopt};
  // When both errors exist, the result wraps the submit error under a combined text. For example,
  // execution "timeout" plus submit "refused" gives "timeout; receipt submit failed: refused".
  if (submitErr && err) {
    result.err = core::Error::wrapping(err->text() + "; receipt submit failed: " + submitErr->text(), {*submitErr});
  } else if (submitErr) {
    result.err = submitErr;
  } else {
    result.err = err;
  }
  return result;
}

}  // namespace talmyr::node
