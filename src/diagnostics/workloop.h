// Work-loop diagnostics: a running account of what the work loop is doing, for the operator.
//
// WorkLoopDiagnostics records when the node last polled the hub and how long the poll took,
// which assignment it saw last, how long its execution, receipt build and receipt submission
// took, five counters, and a timeline of the last N named events (a ring, 50 in the node)
// with microsecond gaps between them. Nothing here reaches the hub: every text that enters is
// cleaned (control characters and white space collapsed, cut to a limit) and only known event
// names and context keys with safe values are kept, so a snapshot can be shown as it is.
//
// Times are the injected clock's wall time in UTC; durations the recorder computes itself are
// differences of such times. A missing recorder is a null pointer, which callers skip.
//
// Thread-safety: one reader-writer lock guards a recorder. Every Record* method takes the
// write lock for its body (cleaning and normalising happen before it); Snapshot takes the
// read lock and returns a deep copy, safe to encode after the lock is released.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace talmyr::diagnostics {

// The event context: string keys and values; only ten known keys survive cleaning.
using EventContext = std::map<std::string, std::string, std::less<>>;

inline constexpr int DefaultEventLimit = 50;

// One entry of the timeline.
struct WorkLoopEvent {
  std::string Name;
  std::string JobID;
  std::string Kind;
  std::string At;
  int64_t SincePrevUs = 0;
  EventContext SafeContext;

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const WorkLoopEvent&, const WorkLoopEvent&) = default;
};

// The timings of one receipt build: five millisecond values, then eleven microsecond values.
struct ReceiptBuildTimings {
  int64_t MetadataBuildMs = 0;
  int64_t HashMs = 0;
  int64_t JSONMeasureMs = 0;
  int64_t EnvelopeBuildMs = 0;
  int64_t TotalBuildMs = 0;
  int64_t MetadataBuildUs = 0;
  int64_t MetadataStructUs = 0;
  int64_t WeightedValueCopyUs = 0;
  int64_t MetadataDefaultsUs = 0;
  int64_t MetadataValidateUs = 0;
  int64_t MetadataGapUs = 0;
  int64_t MetadataTotalUs = 0;
  int64_t HashUs = 0;
  int64_t JSONMeasureUs = 0;
  int64_t EnvelopeBuildUs = 0;
  int64_t TotalBuildUs = 0;

  friend bool operator==(const ReceiptBuildTimings&, const ReceiptBuildTimings&) = default;
};

// What the operator status shows under "work_loop". Times are RFC 3339 UTC texts (empty when
// unset); durations whole ms or us, never negative.
struct WorkLoopSnapshot {
  std::string LastPollStartedAt;
  std::string LastPollCompletedAt;
  int64_t LastPollDurationMs = 0;
  int64_t LastPollCycleDurationMs = 0;
  std::string LastPollError;
  std::string LastWorkSeenAt;
  std::string LastWorkJobID;
  std::string LastWorkKind;
  std::string LastWorkSpecTask;
  int64_t LastWorkDecodeMs = 0;
  std::string LastExecutionStartedAt;
  std::string LastExecutionCompletedAt;
  int64_t LastExecutionDurationMs = 0;
  int64_t LastExecutionDurationUs = 0;
  int64_t LastReceiptBuildMs = 0;
  int64_t LastReceiptMetadataBuildMs = 0;
  int64_t LastReceiptHashMs = 0;
  int64_t LastReceiptJSONMeasureMs = 0;
  int64_t LastReceiptEnvelopeBuildMs = 0;
  int64_t LastReceiptTotalBuildMs = 0;
  int64_t LastReceiptMetadataBuildUs = 0;
  int64_t LastReceiptMetadataStructUs = 0;
  int64_t LastReceiptWeightedValueCopyUs = 0;  // left out of the JSON when 0
  int64_t LastReceiptMetadataDefaultsUs = 0;
  int64_t LastReceiptMetadataValidateUs = 0;
  int64_t LastReceiptMetadataGapUs = 0;
  int64_t LastReceiptMetadataTotalUs = 0;
  int64_t LastReceiptHashUs = 0;
  int64_t LastReceiptJSONMeasureUs = 0;
  int64_t LastReceiptEnvelopeBuildUs = 0;
  int64_t LastReceiptTotalBuildUs = 0;
  std::string LastReceiptReadyAt;
  int64_t LastReceiptReadyToSubmitMs = 0;
  int64_t LastReceiptReadyToSubmitUs = 0;
  int64_t LastReceiptSubmitQueueGapMs = 0;
  int64_t LastReceiptSubmitQueueGapUs = 0;
  std::string LastReceiptSubmitStartedAt;
  std::string LastReceiptSubmitCompletedAt;
  int64_t LastReceiptSubmitDurationMs = 0;
  int64_t LastReceiptSubmitDurationUs = 0;
  std::string LastReceiptSubmitError;
  int LastReceiptAttempts = 0;
  uint64_t PollCount = 0;
  uint64_t WorkSeenCount = 0;
  uint64_t WorkCompletedCount = 0;
  uint64_t ReceiptSubmittedCount = 0;
  uint64_t ReceiptFailedCount = 0;
  std::vector<WorkLoopEvent> RecentEvents;  // oldest first; always an array in JSON

  void toJson(core::json::Writer& w) const;
};

class WorkLoopDiagnostics {
 public:
  // A recorder whose ring holds eventLimit events (below 1: 50), its slots allocated at once.
  explicit WorkLoopDiagnostics(int eventLimit = DefaultEventLimit, const core::Clock& clock = core::systemClock());

  WorkLoopDiagnostics(const WorkLoopDiagnostics&) = delete;
  WorkLoopDiagnostics& operator=(const WorkLoopDiagnostics&) = delete;

  void RecordPollStart();
  void RecordPollEnd(const std::optional<core::Error>& err);
  void RecordWorkDecode(core::Duration d);
  void RecordWorkSeen(std::string_view jobID, std::string_view kind, std::string_view specTask);
  void RecordExecutionStart(std::string_view jobID);
  // A duration that is not positive is measured from the recorded execution start.
  void RecordExecutionEnd(core::Duration d, const std::optional<core::Error>& err);
  // One span as both envelope and total build; every other timing 0.
  void RecordReceiptBuild(core::Duration d);
  // Normalised first (see normalizeReceiptBuildTimings).
  void RecordReceiptBuildTimings(const ReceiptBuildTimings& timings);
  // A ready time of nullopt means now.
  void RecordReceiptReady(std::string_view jobID, std::string_view kind, std::optional<core::WallTime> readyAt,
                          const EventContext& context);
  void RecordReceiptSubmitStart(std::string_view jobID, int attempt);
  // A duration that is not positive is measured from the submission's start.
  void RecordReceiptSubmitEnd(core::Duration d, const std::optional<core::Error>& err);
  // Appends a named event stamped now; names outside the known list are dropped.
  void RecordEvent(std::string_view name, std::string_view jobID, std::string_view kind,
                   const EventContext& context = {});
  // The same as RecordEvent: the memory benchmark's receipt builder reports through it.
  void RecordReceiptSubstepEvent(std::string_view name, std::string_view jobID, std::string_view kind,
                                 const std::map<std::string, std::string>& context);

  WorkLoopSnapshot Snapshot() const;

 private:
  using Time = core::WallTime;
  Time now() const;
  void recordEventLocked(Time at, std::string_view name, std::string_view jobID, std::string_view kind,
                         const EventContext& context);
  void ensureEventBufferLocked();
  std::vector<WorkLoopEvent> eventTimelineLocked() const;
  void applyReceiptBuildTimingsLocked(const ReceiptBuildTimings& t);
  void recordReadyToSubmitGapLocked(Time submitStart, const std::string& jobID);
  EventContext specContextLocked() const;

  const core::Clock& clock_;
  mutable std::shared_mutex mu_;
  WorkLoopSnapshot snapshot_;
  std::optional<Time> lastPollStartedAt_;
  std::optional<Time> lastExecutionStartedAt_;
  std::optional<Time> lastReceiptReadyAt_;
  std::string lastReceiptReadyJobID_;
  std::string lastReceiptReadyKind_;
  std::optional<Time> lastReceiptSubmitStartedAt_;
  std::string lastReceiptSubmitJobID_;
  int eventLimit_;
  std::vector<WorkLoopEvent> events_;
  int eventNext_ = 0;
  int eventCount_ = 0;
  std::optional<Time> lastEventAt_;
};

// The task named in an assignment's spec JSON, cleaned to 128 characters; empty for a blank
// spec, one that does not decode as an object, or one without a text "task".
std::string WorkSpecTaskFromJSON(std::string_view specJSON);
// The same for a spec already parsed.
std::string WorkSpecTaskFromNode(const core::json::Node& spec);

// Timings from five measured spans: metadata build, hash, JSON measure, envelope, total.
ReceiptBuildTimings ReceiptBuildTimingsFromDurations(core::Duration metadataBuild, core::Duration hash,
                                                     core::Duration jsonMeasure, core::Duration envelopeBuild,
                                                     core::Duration totalBuild);

// ---- The cleaning rules (exposed for tests and for callers that want the same form) ----

// Runs of control characters and white space become one blank, the ends are trimmed, and a
// text of more than limit code points (limit > 0) is cut to its first limit.
std::string cleanWorkLoopText(std::string_view text, int limit);
// "" for no error, else the error's text cleaned to 512 characters.
std::string sanitizeWorkLoopError(const std::optional<core::Error>& err);
// Only the known keys (trimmed) with safe values survive.
EventContext sanitizeWorkLoopEventContext(const EventContext& context);
bool isAllowedWorkLoopEventName(std::string_view name);
ReceiptBuildTimings normalizeReceiptBuildTimings(ReceiptBuildTimings t);
// RFC 3339 in UTC with the fraction's trailing zeros removed; "" for an unset time.
std::string formatWorkLoopTime(std::optional<core::WallTime> t);

}  // namespace talmyr::diagnostics
