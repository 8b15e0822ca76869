// The contract every v7 task package follows, as shared pieces.
//
// A v7 task is a work assignment whose spec JSON names one of nine task names; its package
// recognises the task, reads an enable switch, executes it and returns a TaskReceipt (job id,
// result hash, metering units, metadata with one key named after the task), builds a rejection
// receipt on failure and keeps a local status record. This header gives what the packages share:
//
//   TaskReceipt          the receipt record
//   ExecuteResult        receipt, handled flag and error of an execute operation
//   SwitchEnabled        a task's enable switch through the injected lookup ("1" only)
//   SpecNamesTask        task recognition: the trimmed spec's trimmed "task" equals the name
//   ResultHash           SHA-256 over {"task", "job_id", <task>: record} in canonical JSON
//   BuildRejectionReceipt / RejectionRecord   the common {task, job_id, proof_status, error} rejection
//   CleanText            the identifier and status-text cleaner
//   StatusRecord<S>      a snapshot S behind a reader-writer lock (the local status shape)
//
// Everything here is reentrant; StatusRecord is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/crypto.h"
#include "core/env.h"
#include "core/error.h"
#include "core/json.h"

namespace talmyr::v7 {

// The result of every v7 task.
struct TaskReceipt {
  std::string JobID;          // when blank, the caller uses the assignment's job id
  std::string ResultHashHex;  // 64 lowercase hex digits; blank in the empty receipt of an error
  uint64_t MeteringUnits = 0;  // 1 when measured, 0 for a rejection
  core::json::Object Metadata;  // one key named after the task

  bool empty() const { return JobID.empty() && ResultHashHex.empty() && MeteringUnits == 0 && Metadata.empty(); }
};

// What a task's execute operation answers: Handled false (empty receipt, no error) leaves the
// assignment to others; handled with an error and an empty receipt means the caller builds
// the rejection receipt; a receipt may also come with an error (the run failed, its receipt
// records it).
struct ExecuteResult {
  TaskReceipt Receipt;
  bool Handled = false;
  std::optional<core::Error> Err;
};

// True when the lookup exists and its value for `variable`, trimmed, is exactly "1" (an empty
// lookup means every switch is off).
bool SwitchEnabled(const core::Getenv& lookup, std::string_view variable);

// True when the trimmed spec decodes as a JSON object whose "task", trimmed, equals taskName
// exactly (case-sensitive).
bool SpecNamesTask(std::string_view specJson, std::string_view taskName);

// Trims, turns every carriage return and line feed into a space, collapses runs of Unicode white
// space into one space and, when limit > 0, cuts the result to its first `limit` bytes.
std::string CleanText(std::string_view s, size_t limit);

// The result hash of a task record: SHA-256 hex of the canonical JSON of
// {"task": taskName, "job_id": jobId, taskName: record}. The record is anything the canonical
// writer accepts (a struct with toJson, a json::Value, ...). Fails only on an encoding error
// (a non-finite number).
template <class R>
core::Result<std::string> ResultHash(std::string_view taskName, std::string_view jobId, const R& record) {
  std::string out;
  core::json::Writer w(out);
  w.beginObject();
  w.field("task", taskName);
  w.field("job_id", jobId);
  w.key(taskName);
  core::json::write(w, record);
  w.endObject();
  if (w.error()) return core::fail(*w.error());
  return core::crypto::sha256Hex(out);
}

// The rejection record several benchmark packages hash: task, job id, proof status ("rejected"
// unless the package names another), error text.
struct RejectionRecord {
  std::string Task;
  std::string JobID;
  std::string ProofStatus = "rejected";
  std::string Error;

  void toJson(core::json::Writer& w) const;
};

// A rejection receipt: job id = jobId, or defaultJobId when jobId is empty; 0 units; the hash of
// the RejectionRecord; metadata {taskName: {"proof_status": proofStatus, "error": errorText}}.
// The proof status is "rejected" unless the package names its own failure status. The caller
// cleans jobId and errorText by its package's rules. Never fails.
TaskReceipt BuildRejectionReceipt(std::string_view taskName, std::string_view jobId, std::string_view defaultJobId,
                                  std::string_view errorText, std::string_view proofStatus = "rejected");

// The local status record shape: one snapshot behind a reader-writer lock. Update runs fn on
// the snapshot under the write lock; Snapshot copies it under the read lock.
template <class S>
class StatusRecord {
 public:
  template <class F>
  void Update(F&& fn) {
    std::unique_lock lock(mu_);
    fn(snap_);
  }
  S Snapshot() const {
    std::shared_lock lock(mu_);
    return snap_;
  }

 private:
  mutable std::shared_mutex mu_;
  S snap_;
};

}  // namespace talmyr::v7
