// The one course every v7 fast path runs, with each task's differences as traits.
//
// A handler peeks the task's identity, builds a V7Course (its gates, how to execute, how to
// build its rejection receipt, what counts as success, how to record its status) and hands it
// to runV7Course, which runs the common steps:
//
//   seen (seen gate) -> start event (start gate) -> Execute (not handled: stop here)
//   -> execution end, RecordError -> "pre_submit_block_start" -> runtime keys
//   -> rejection receipt when the trigger fires -> failure -> merged metadata and job result
//   -> receipt build time -> "pre_submit_block_end", "v7_fast_path_receipt_ready",
//      receipt ready, "v7_fast_path_submit_start" -> submission (once, or with retry)
//   -> "v7_fast_path_submit_end" -> executed or rejected, then submitted or failed
//
// Job ids: the resolved job id (assignment, then the peeked one) names the seen record, the
// execution start and "v7_fast_path_start"; the receipt job id (receipt, then assignment) names
// the submission and every event from "pre_submit_block_end" on.
//
// Receipts go out under FastPathArgs::receiptCtx: node shutdown ends it, the job's time-out
// does not. Without a hub client the submission fails with "hub client unavailable".
//
// Runs on the work loop's thread; touches only self-locking shared state (diagnostics, status
// records).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "node/fastpaths/context.h"
#include "node/jobs/engine.h"
#include "v7/task/task.h"

namespace talmyr::node {

inline const core::Error errHubClientUnavailable{"hub client unavailable"};

// What a package's Execute answered.
struct V7Execution {
  v7::TaskReceipt receipt;
  bool handled = false;
  std::optional<core::Error> err;
};

// The two job ids of a handled assignment.
struct V7JobIDs {
  std::string resolved;  // assignment, then the peeked job id
  std::string receipt;   // receipt, then assignment
};

struct V7Course {
  std::string task;           // the task name: "executor", "executor_kind" and "task" of the metadata
  std::string failurePhrase;  // "error" of a failed job's metadata
  bool withRetry = false;     // the retrying submission (with the proof block when switched on)
  std::string peekedJobID;
  bool seenGate = false;
  bool startGate = false;

  std::function<void(const V7JobIDs&)> recordSeen;
  // Runs the package's Execute under the job's context.
  std::function<V7Execution()> execute;
  // Called right after a handled execution, before the execution end is recorded.
  std::function<void(diagnostics::WorkLoopDiagnostics&)> afterExecute;
  bool recordReceiptBuild = true;  // RecordReceiptBuild after the metadata merge
  std::function<void(const V7JobIDs&, const core::Error&)> recordError;  // empty: the record has none

  // Contexts: the spec's (before execution) and a receipt's (after); an empty function means
  // {"spec_task": task}. "pre_submit_block_start" carries the package receipt's context when
  // preSubmitWithReceiptContext, else the spec's.
  std::function<EventContext()> specContext;
  std::function<EventContext(const v7::TaskReceipt&)> receiptContext;
  bool preSubmitWithReceiptContext = false;

  // A handled answer with a blank hash and no error gets this error before its rejection is
  // built (empty: it stays without an error).
  std::optional<core::Error> blankHashError;
  // When the package's receipt is replaced (empty: when its hash is blank), and by what.
  std::function<bool(const V7Execution&)> rejectionTrigger;
  std::function<v7::TaskReceipt(const std::optional<core::Error>&)> rejection;
  // Whether the final receipt shows success, and the error that says it does not (empty: a
  // job succeeds when it has no error).
  std::function<bool(const v7::TaskReceipt&)> succeeded;
  std::function<core::Error(const v7::TaskReceipt&)> failureError;

  std::function<void(const V7JobIDs&)> recordExecuted;
  std::function<void(const V7JobIDs&, const std::optional<core::Error>&)> recordRejected;  // empty: none
  std::function<void(const V7JobIDs&)> recordSubmitted;
  std::function<void(const V7JobIDs&, const core::Error&)> recordFailed;
};

FastPathResult runV7Course(const FastPathArgs& args, const V7Course& course);

// The first text that is not blank, trimmed.
std::string firstNonEmptyString(std::string_view a, std::string_view b);
// The receipt's hash is empty after trimming.
bool blankResultHash(const v7::TaskReceipt& r);
// The text under key of the receipt's entry for the task, trimmed; empty when the entry is not
// a map or the value not a text.
std::string receiptEntryText(const v7::TaskReceipt& r, std::string_view task, std::string_view key);

}  // namespace talmyr::node
