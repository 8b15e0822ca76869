// What the node keeps and shows about memory benchmark assignments: the identity peek the fast
// path reads before running the task, the local status record (counters and last ids, owned
// by the operator runtime and shown under "v7_memory_benchmark"), and the trimming of a
// finished job's receipt metadata for the operator's job list.
//
// LocalStatus is thread-safe: every method takes the record's lock only for its update or copy.
// A caller holding an absent record (nullptr) simply skips the call; Snapshot of an absent
// record is a default LocalStatusSnapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "v7/task/task.h"

namespace talmyr::memorybench {

struct BenchmarkAssignmentIdentity {
  std::string JobID;
  std::string RequestID;
  bool OK = false;
};

// Job id and request id (cleaned, at most 256 bytes) of a "v7_memory_benchmark" spec; empty and
// false for anything else. Never fails.
BenchmarkAssignmentIdentity BenchmarkAssignmentIdentityFromJSON(std::string_view specJson);

using LocalStatusCounters = v7::StatusCounters;

struct LocalStatusSnapshot {
  std::string LastSeenBenchmarkJobID;
  std::string LastSeenRequestID;
  std::optional<core::WallTime> LastSeenAt;
  std::string LastExecutedJobID;
  std::optional<core::WallTime> LastExecutedAt;
  std::string LastReceiptSubmittedJobID;
  std::optional<core::WallTime> LastReceiptSubmittedAt;
  std::string LastError;
  LocalStatusCounters Counters;

  // Every field but the counters is left out when empty or absent.
  void toJson(core::json::Writer& w) const;
};

class LocalStatus {
 public:
  // clock: nullptr means the system clock (the record stamps "now" on each update).
  explicit LocalStatus(const core::Clock* clock = nullptr);

  void RecordSeen(std::string_view jobId, std::string_view requestId);
  void RecordExecuted(std::string_view jobId);
  void RecordReceiptSubmitted(std::string_view jobId);
  void RecordReceiptFailed(std::string_view jobId, const std::optional<core::Error>& err);
  void RecordRejected(std::string_view jobId, const std::optional<core::Error>& err);
  LocalStatusSnapshot Snapshot() const;

 private:
  const core::Clock& clock_;
  v7::CountingStatus<LocalStatusSnapshot> status_;
};

// The status text cleaner (see v7::CleanText) and its error form (limit 512, "" for none).
std::string cleanLocalStatusText(std::string_view text, size_t limit);
std::string cleanLocalStatusError(const std::optional<core::Error>& err);

// A copy of the receipt metadata whose "v7_memory_benchmark" map (when it is a map) lacks
// "weighted_value"; absent in, absent out. Values are copied, not shared.
std::optional<core::json::Object> SanitizeLocalReceiptMetadata(const core::json::Object* metadata);

}  // namespace talmyr::memorybench
