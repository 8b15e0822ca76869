// The local status of "v7_dashboard_inference": counters of seen, executed, submitted,
// failed and rejected assignments with the last run id, job id and error, written by the work
// loop's fast path and shown by the operator console under "v7_dashboard_inference".
//
// Ids are cleaned to 256 characters; the last error is the error's code (see ErrorCode), or
// "dashboard_inference_error" when it has none, cleaned to 512 characters. Counters only grow.
//
// Thread-safe: every writer holds the record's lock exclusively for its update, Snapshot holds
// it shared for the copy. The free functions accept an absent record and then do nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "v7/task/task.h"

namespace talmyr::dashboardinference {

using LocalStatusCounters = v7::StatusCounters;

struct LocalStatusSnapshot {
  std::string LastRunID;
  std::string LastJobID;
  std::string LastError;
  LocalStatusCounters Counters;

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const LocalStatusSnapshot&, const LocalStatusSnapshot&) = default;
};

class LocalStatus {
 public:
  void RecordSeen(std::string_view runId, std::string_view jobId);
  void RecordExecuted(std::string_view runId, std::string_view jobId);
  void RecordReceiptSubmitted(std::string_view runId, std::string_view jobId);
  void RecordRejected(std::string_view runId, std::string_view jobId, const std::optional<core::Error>& err);
  void RecordReceiptFailed(std::string_view runId, std::string_view jobId, const std::optional<core::Error>& err);
  // Keeps the error without counting anything.
  void RecordError(std::string_view runId, std::string_view jobId, const std::optional<core::Error>& err);
  LocalStatusSnapshot Snapshot() const { return status_.Snapshot(); }

 private:
  void record(std::string_view runId, std::string_view jobId, v7::CountingStatus<LocalStatusSnapshot>::Counter counter,
              std::optional<std::string> lastError);

  v7::CountingStatus<LocalStatusSnapshot> status_;
};

// The same on a record that may be absent: nothing happens, and the snapshot is empty.
void RecordSeen(LocalStatus* status, std::string_view runId, std::string_view jobId);
void RecordExecuted(LocalStatus* status, std::string_view runId, std::string_view jobId);
void RecordReceiptSubmitted(LocalStatus* status, std::string_view runId, std::string_view jobId);
void RecordRejected(LocalStatus* status, std::string_view runId, std::string_view jobId,
                    const std::optional<core::Error>& err);
void RecordReceiptFailed(LocalStatus* status, std::string_view runId, std::string_view jobId,
                         const std::optional<core::Error>& err);
void RecordError(LocalStatus* status, std::string_view runId, std::string_view jobId,
                 const std::optional<core::Error>& err);
LocalStatusSnapshot Snapshot(const LocalStatus* status);

// The status text of an error: empty for none; else its code, or "dashboard_inference_error",
// cleaned to 512 characters.
std::string cleanLocalStatusError(const std::optional<core::Error>& err);

}  // namespace talmyr::dashboardinference
