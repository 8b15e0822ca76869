/*
 * Keeps the dashboard inference task's local status. Each Record* method cleans the run and job
 * ids to the id limit, turns an optional error into status text through cleanLocalStatusError, and
 * passes both, with a pointer to the counter field to bump, to status_, a v7::CountingStatus whose
 * callback stores the last ids. The free functions forward to a record when one is given and do
 * nothing for a null pointer, so callers without a status record need no checks of their own.
 */
#include "v7/dashboardinference/status.h"

#include "v7/dashboardinference/internal.h"

namespace talmyr::dashboardinference {

namespace {

// Used when an error is present but ErrorCode gives empty text, so that failure still shows a last
// error.
constexpr std::string_view kStatusErrorFallback = "dashboard_inference_error";

}  // namespace

std::string cleanLocalStatusError(const std::optional<core::Error>& err) {
  // No error gives an empty string, which the rejecting and failing recorders then pass on as the
  // last error.
  if (!err) return {};
  std::string code = ErrorCode(err);
  if (code.empty()) code = std::string(kStatusErrorFallback);
  // Cleaning again means the fallback goes through the same space collapsing and length limit as a
  // real code.
  return cleanText(code, kCodeLimit);
}

void LocalStatusSnapshot::toJson(core::json::Writer& w) const {
  w.beginObject();
  w.field("last_run_id", LastRunID);
  w.field("last_job_id", LastJobID);
  w.field("last_error", LastError);
  w.field("counters", Counters);
  w.endObject();
}

// Stores the cleaned ids, then the error and the count.
void LocalStatus::record(std::string_view runId, std::string_view jobId,
                         v7::CountingStatus<LocalStatusSnapshot>::Counter counter, std::optional<std::string> lastError) {
  // The ids are cleaned before status_.Record is called, so the callback only moves finished
  // strings into the snapshot.
  std::string run = cleanText(runId, kIDLimit);
  std::string job = cleanText(jobId, kIDLimit);
  // counter is a pointer to a member of LocalStatusCounters that names the field for this event;
  // RecordError passes nullptr.
  status_.Record(counter, std::move(lastError), [&](LocalStatusSnapshot& s) {
    s.LastRunID = std::move(run);
    s.LastJobID = std::move(job);
  });
}

void LocalStatus::RecordSeen(std::string_view runId, std::string_view jobId) {
  // The success recorders pass a present but empty string as lastError, not std::nullopt.
  record(runId, jobId, &LocalStatusCounters::Seen, std::string());
}

void LocalStatus::RecordExecuted(std::string_view runId, std::string_view jobId) {
  record(runId, jobId, &LocalStatusCounters::Executed, std::string());
}

void LocalStatus::RecordReceiptSubmitted(std::string_view runId, std::string_view jobId) {
  record(runId, jobId, &LocalStatusCounters::ReceiptSubmitted, std::string());
}

void LocalStatus::RecordRejected(std::string_view runId, std::string_view jobId, const std::optional<core::Error>& err) {
  record(runId, jobId, &LocalStatusCounters::Rejected, cleanLocalStatusError(err));
}

void LocalStatus::RecordReceiptFailed(std::string_view runId, std::string_view jobId,
                                      const std::optional<core::Error>& err) {
  record(runId, jobId, &LocalStatusCounters::ReceiptFailed, cleanLocalStatusError(err));
}

void LocalStatus::RecordError(std::string_view runId, std::string_view jobId, const std::optional<core::Error>& err) {
  // The null counter pointer is how this method keeps the error without counting anything.
  record(runId, jobId, nullptr, cleanLocalStatusError(err));
}

void RecordSeen(LocalStatus* status, std::string_view runId, std::string_view jobId) {
  if (status) status->RecordSeen(runId, jobId);
}
void RecordExecuted(LocalStatus* status, std::string_view runId, std::string_view jobId) {
  if (status) status->RecordExecuted(runId, jobId);
}
void RecordReceiptSubmitted(LocalStatus* status, std::string_view runId, std::string_view jobId) {
  if (status) status->RecordReceiptSubmitted(runId, jobId);
}
void RecordRejected(LocalStatus* status, std::string_view runId, std::string_view jobId,
                    const std::optional<core::Error>& err) {
  if (status) status->RecordRejected(runId, jobId, err);
}
void RecordReceiptFailed(LocalStatus* status, std::string_view runId, std::string_view jobId,
                         const std::optional<core::Error>& err) {
  if (status) status->RecordReceiptFailed(runId, jobId, err);
}
void RecordError(LocalStatus* status, std::string_view runId, std::string_view jobId,
                 const std::optional<core::Error>& err) {
  if (status) status->RecordError(runId, jobId, err);
}
// A null record gives a default-constructed snapshot.
LocalStatusSnapshot Snapshot(const LocalStatus* status) { return status ? status->Snapshot() : LocalStatusSnapshot{}; }

}  // namespace talmyr::dashboardinference
