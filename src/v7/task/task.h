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
//   MeasuredReceipt      a measured run's receipt (1 unit, metadata under the task's name)
//   BuildRejectionReceipt / RejectionRecord   the common {task, job_id, proof_status, error} rejection
//   CleanText            the identifier and status-text cleaner (CleanTextChars: limit in characters)
//   NamesLlamaCpp        the one backend name in any spelling (NormalizeBackendName: its one
//                        spelling); ValidateSHA256ID a "sha256:<hex>" id
//   Problem / SpecProblems   a spec's problems, each wrapping the package's sentinel, joined
//   StatusRecord<S>      a snapshot S behind a reader-writer lock (the local status shape)
//   CountingStatus<S>    a StatusRecord whose recordings count and keep the last error
//   StatusCounters       the five counters most tasks show (seen ... rejected)
//   JobStatus            the local status of a task that keys its runs by job id alone
//
// Everything here is reentrant; StatusRecord, CountingStatus and JobStatus are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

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
// The same white-space rule; for limit > 0, at most `limit` characters (code points). Nothing
// is trimmed after the cut.
std::string CleanTextChars(std::string_view s, int limit);

// True when the name, trimmed, lower-cased and without ".", "_", "-" and spaces, is "llamacpp":
// llama.cpp, LLaMA_CPP, llama-cpp, "llama cpp" all name the one backend.
bool NamesLlamaCpp(std::string_view name);
// "llama.cpp" for any name NamesLlamaCpp accepts, else the name through CleanTextChars(limit).
std::string NormalizeBackendName(std::string_view name, int limit);

// The trimmed value must be "sha256:" and 64 lowercase hex digits: "<label> required",
// "<label> must be sha256:<64 hex>" or "<label> must be lowercase hex", each a Problem of sentinel.
std::optional<core::Error> ValidateSHA256ID(std::string_view value, std::string_view label,
                                            const core::Error& sentinel);

// "<sentinel's text>: <detail>", wrapping the sentinel.
core::Error Problem(const core::Error& sentinel, std::string_view detail);

// Collects the problems a spec check finds, in check order, each a Problem of one sentinel.
class SpecProblems {
 public:
  explicit SpecProblems(const core::Error& sentinel) : sentinel_(sentinel) {}

  void add(std::string_view detail);
  void add(core::Error problem) { problems_.push_back(std::move(problem)); }
  // "<key> required" when the value is empty.
  void required(std::string_view key, std::string_view value);
  // "<key> required" when the value is empty, else "<key> must be \"<want>\"" when it differs.
  void mustBe(std::string_view key, std::string_view value, std::string_view want);
  // "<key> must be greater than zero" below 1.
  void positive(std::string_view key, int64_t value);
  // As positive, else "<key> exceeds maximum <max>" above max.
  void upTo(std::string_view key, int64_t value, int64_t max);
  // Every problem on its own line, or none.
  std::optional<core::Error> joined() const { return core::join(problems_); }

 private:
  const core::Error& sentinel_;
  std::vector<core::Error> problems_;
};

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

// The receipt of a measured run: the job id and result hash as given, 1 metering unit and
// metadata {taskName: metadata}. The caller has validated and hashed the record.
TaskReceipt MeasuredReceipt(std::string_view taskName, std::string jobId, std::string resultHashHex,
                            core::json::Object metadata);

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

// A local status that counts: a snapshot S holding a LastError text and a Counters record of
// unsigned counts. One recording, under one write lock, runs store on the snapshot (the
// task's ids and times), then sets the last error when one is given (an empty text clears
// it), then adds one to the named counter (none: nullptr).
template <class S>
class CountingStatus {
 public:
  using Counters = decltype(S::Counters);
  using Counter = uint64_t Counters::*;

  template <class F>
  void Record(Counter counter, std::optional<std::string> lastError, F&& store) {
    record_.Update([&](S& s) {
      store(s);
      if (lastError) s.LastError = std::move(*lastError);
      if (counter) ++(s.Counters.*counter);
    });
  }
  S Snapshot() const { return record_.Snapshot(); }

 private:
  StatusRecord<S> record_;
};

// The counters of a task's local status, written as "seen", "executed", "receipt_submitted",
// "receipt_failed", "rejected".
struct StatusCounters {
  uint64_t Seen = 0;
  uint64_t Executed = 0;
  uint64_t ReceiptSubmitted = 0;
  uint64_t ReceiptFailed = 0;
  uint64_t Rejected = 0;

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const StatusCounters&, const StatusCounters&) = default;
};

// The counters of a JobStatus: as StatusCounters without a rejected count.
struct JobStatusCounters {
  uint64_t Seen = 0;              // "seen"
  uint64_t Executed = 0;          // "executed"
  uint64_t ReceiptSubmitted = 0;  // "receipt_submitted"
  uint64_t ReceiptFailed = 0;     // "receipt_failed"

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const JobStatusCounters&, const JobStatusCounters&) = default;
};

struct JobStatusSnapshot {
  std::string LastJobID;       // "last_job_id"
  std::string LastError;       // "last_error"
  JobStatusCounters Counters;  // "counters"

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const JobStatusSnapshot&, const JobStatusSnapshot&) = default;
};

// The local status of a task keyed by job id alone, with no times. Every recording stores the
// job id through the task's id cleaner (even an empty one); the ones without an error clear
// the last error, the others keep the task's error text. RecordError counts nothing.
class JobStatus {
 public:
  using CleanID = std::string (*)(std::string_view);
  using CleanError = std::string (*)(const std::optional<core::Error>&);

  JobStatus(CleanID cleanId, CleanError cleanError) : cleanId_(cleanId), cleanError_(cleanError) {}

  void RecordSeen(std::string_view jobId);
  void RecordExecuted(std::string_view jobId);
  void RecordReceiptSubmitted(std::string_view jobId);
  void RecordReceiptFailed(std::string_view jobId, const std::optional<core::Error>& err);
  void RecordError(std::string_view jobId, const std::optional<core::Error>& err);
  JobStatusSnapshot Snapshot() const { return status_.Snapshot(); }

 private:
  void record(std::string_view jobId, CountingStatus<JobStatusSnapshot>::Counter counter, std::string lastError);

  CleanID cleanId_;
  CleanError cleanError_;
  CountingStatus<JobStatusSnapshot> status_;
};

// The same on a record that may be absent: recordings do nothing, Snapshot gives zero.
void RecordSeen(JobStatus* status, std::string_view jobId);
void RecordExecuted(JobStatus* status, std::string_view jobId);
void RecordReceiptSubmitted(JobStatus* status, std::string_view jobId);
void RecordReceiptFailed(JobStatus* status, std::string_view jobId, const std::optional<core::Error>& err);
void RecordError(JobStatus* status, std::string_view jobId, const std::optional<core::Error>& err);
JobStatusSnapshot Snapshot(const JobStatus* status);

}  // namespace talmyr::v7
