#include "v7/dashboardinference/status.h"

#include "v7/dashboardinference/internal.h"

namespace talmyr::dashboardinference {

namespace {

constexpr std::string_view kStatusErrorFallback = "dashboard_inference_error";

// Stores the cleaned ids and then applies the update.
template <class F>
void record(v7::StatusRecord<LocalStatusSnapshot>& rec, std::string_view runId, std::string_view jobId, F&& update) {
  std::string run = cleanText(runId, kIDLimit);
  std::string job = cleanText(jobId, kIDLimit);
  rec.Update([&](LocalStatusSnapshot& s) {
    s.LastRunID = std::move(run);
    s.LastJobID = std::move(job);
    update(s);
  });
}

}  // namespace

std::string cleanLocalStatusError(const std::optional<core::Error>& err) {
  if (!err) return {};
  std::string code = ErrorCode(err);
  if (code.empty()) code = std::string(kStatusErrorFallback);
  return cleanText(code, kCodeLimit);
}

void LocalStatusCounters::toJson(core::json::Writer& w) const {
  w.beginObject();
  w.field("seen", Seen);
  w.field("executed", Executed);
  w.field("receipt_submitted", ReceiptSubmitted);
  w.field("receipt_failed", ReceiptFailed);
  w.field("rejected", Rejected);
  w.endObject();
}

void LocalStatusSnapshot::toJson(core::json::Writer& w) const {
  w.beginObject();
  w.field("last_run_id", LastRunID);
  w.field("last_job_id", LastJobID);
  w.field("last_error", LastError);
  w.field("counters", Counters);
  w.endObject();
}

void LocalStatus::RecordSeen(std::string_view runId, std::string_view jobId) {
  record(record_, runId, jobId, [](LocalStatusSnapshot& s) {
    s.LastError.clear();
    ++s.Counters.Seen;
  });
}

void LocalStatus::RecordExecuted(std::string_view runId, std::string_view jobId) {
  record(record_, runId, jobId, [](LocalStatusSnapshot& s) {
    s.LastError.clear();
    ++s.Counters.Executed;
  });
}

void LocalStatus::RecordReceiptSubmitted(std::string_view runId, std::string_view jobId) {
  record(record_, runId, jobId, [](LocalStatusSnapshot& s) {
    s.LastError.clear();
    ++s.Counters.ReceiptSubmitted;
  });
}

void LocalStatus::RecordRejected(std::string_view runId, std::string_view jobId, const std::optional<core::Error>& err) {
  std::string text = cleanLocalStatusError(err);
  record(record_, runId, jobId, [&](LocalStatusSnapshot& s) {
    s.LastError = std::move(text);
    ++s.Counters.Rejected;
  });
}

void LocalStatus::RecordReceiptFailed(std::string_view runId, std::string_view jobId,
                                      const std::optional<core::Error>& err) {
  std::string text = cleanLocalStatusError(err);
  record(record_, runId, jobId, [&](LocalStatusSnapshot& s) {
    s.LastError = std::move(text);
    ++s.Counters.ReceiptFailed;
  });
}

void LocalStatus::RecordError(std::string_view runId, std::string_view jobId, const std::optional<core::Error>& err) {
  std::string text = cleanLocalStatusError(err);
  record(record_, runId, jobId, [&](LocalStatusSnapshot& s) { s.LastError = std::move(text); });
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
LocalStatusSnapshot Snapshot(const LocalStatus* status) { return status ? status->Snapshot() : LocalStatusSnapshot{}; }

}  // namespace talmyr::dashboardinference
