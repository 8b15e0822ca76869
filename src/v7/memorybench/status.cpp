#include "v7/memorybench/status.h"

#include "core/text.h"
#include "v7/memorybench/benchmark.h"

namespace talmyr::memorybench {

namespace json = core::json;

BenchmarkAssignmentIdentity BenchmarkAssignmentIdentityFromJSON(std::string_view specJson) {
  auto node = json::parse(core::text::trimSpace(specJson));
  if (!node || node->kind != json::Node::Kind::Object) return {};
  std::string task, jobId, requestId;
  if (json::decodeObject(*node, "", {{"task", &task}, {"job_id", &jobId}, {"request_id", &requestId}})) return {};
  if (core::text::trimSpace(task) != kBenchmarkTaskName) return {};
  return {cleanLocalStatusText(jobId, 256), cleanLocalStatusText(requestId, 256), true};
}

void LocalStatusSnapshot::toJson(json::Writer& w) const {
  auto time = [&](std::string_view key, const std::optional<core::WallTime>& t) {
    if (t) w.field(key, core::text::formatRFC3339Nano(*t, false));
  };
  w.beginObject();
  w.fieldOmitEmpty("last_seen_benchmark_job_id", LastSeenBenchmarkJobID);
  w.fieldOmitEmpty("last_seen_request_id", LastSeenRequestID);
  time("last_seen_at", LastSeenAt);
  w.fieldOmitEmpty("last_executed_job_id", LastExecutedJobID);
  time("last_executed_at", LastExecutedAt);
  w.fieldOmitEmpty("last_receipt_submitted_job_id", LastReceiptSubmittedJobID);
  time("last_receipt_submitted_at", LastReceiptSubmittedAt);
  w.fieldOmitEmpty("last_error", LastError);
  w.field("counters", Counters);
  w.endObject();
}

LocalStatus::LocalStatus(const core::Clock* clock) : clock_(clock ? *clock : core::systemClock()) {}

void LocalStatus::RecordSeen(std::string_view jobId, std::string_view requestId) {
  const auto now = clock_.now();
  std::string job = cleanLocalStatusText(jobId, 256), request = cleanLocalStatusText(requestId, 256);
  status_.Record(&LocalStatusCounters::Seen, std::string(), [&](LocalStatusSnapshot& s) {
    s.LastSeenBenchmarkJobID = std::move(job);
    s.LastSeenRequestID = std::move(request);
    s.LastSeenAt = now;
  });
}

// Executed and submitted leave the last error as it is.
void LocalStatus::RecordExecuted(std::string_view jobId) {
  const auto now = clock_.now();
  std::string job = cleanLocalStatusText(jobId, 256);
  status_.Record(&LocalStatusCounters::Executed, std::nullopt, [&](LocalStatusSnapshot& s) {
    s.LastExecutedJobID = std::move(job);
    s.LastExecutedAt = now;
  });
}

void LocalStatus::RecordReceiptSubmitted(std::string_view jobId) {
  const auto now = clock_.now();
  std::string job = cleanLocalStatusText(jobId, 256);
  status_.Record(&LocalStatusCounters::ReceiptSubmitted, std::nullopt, [&](LocalStatusSnapshot& s) {
    s.LastReceiptSubmittedJobID = std::move(job);
    s.LastReceiptSubmittedAt = now;
  });
}

void LocalStatus::RecordReceiptFailed(std::string_view, const std::optional<core::Error>& err) {
  status_.Record(&LocalStatusCounters::ReceiptFailed, cleanLocalStatusError(err), [](LocalStatusSnapshot&) {});
}

void LocalStatus::RecordRejected(std::string_view, const std::optional<core::Error>& err) {
  status_.Record(&LocalStatusCounters::Rejected, cleanLocalStatusError(err), [](LocalStatusSnapshot&) {});
}

LocalStatusSnapshot LocalStatus::Snapshot() const { return status_.Snapshot(); }

std::string cleanLocalStatusText(std::string_view text, size_t limit) { return v7::CleanText(text, limit); }

std::string cleanLocalStatusError(const std::optional<core::Error>& err) {
  return err ? cleanLocalStatusText(err->text(), 512) : std::string();
}

std::optional<json::Object> SanitizeLocalReceiptMetadata(const json::Object* metadata) {
  if (!metadata) return std::nullopt;
  json::Object out = *metadata;
  auto it = out.find(kBenchmarkTaskName);
  if (it != out.end() && it->second.isObject()) {
    json::Object task = it->second.asObject();
    task.erase("weighted_value");
    it->second = json::Value(std::move(task));
  }
  return out;
}

}  // namespace talmyr::memorybench
