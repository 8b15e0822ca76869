/*
 * Records the progress of a work loop as last values and counters in one snapshot, plus a
 * fixed-size ring of recent events. It covers polls, work seen, execution, receipt build timings
 * and receipt submission. Each Record* method cleans its text with cleanWorkLoopText, updates
 * snapshot_ under the exclusive lock, and mostly appends an event through recordEventLocked, which
 * keeps only allowlisted names and context keys. Some values pair up across calls: a poll,
 * execution or submit end measures from the last matching start, and a submit start measures its
 * gap from the last receipt-ready mark. Snapshot() copies the state under a shared lock and
 * unrolls the ring oldest first, and toJson writes both.
 */
#include "diagnostics/workloop.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "core/text.h"

namespace talmyr::diagnostics {

namespace {

namespace text = core::text;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Limits count code points, not bytes, as cleanWorkLoopText applies them.
constexpr int kJobIDLimit = 256;
constexpr int kKindLimit = 128;
constexpr int kSpecTaskLimit = 128;
constexpr int kEventNameLimit = 64;
constexpr int kContextValueLimit = 128;
constexpr int kErrorLimit = 512;

// recordEventLocked drops any event whose cleaned name is not in this list, so a new event name
// must be added here.
constexpr std::array<std::string_view, 27> kEventNames = {
    "poll_start",
    "poll_end",
    "work_seen",
    "execution_start",
    "execution_end",
    "receipt_ready",
    "receipt_submit_start",
    "receipt_submit_end",
    "receipt_ready_to_submit_gap",
    "generic_path_entered",
    "v7_fast_path_start",
    "pre_submit_block_start",
    "pre_submit_block_end",
    "v7_fast_path_receipt_ready",
    "v7_fast_path_submit_start",
    "v7_fast_path_submit_end",
    "receipt_build_start",
    "receipt_metadata_start",
    "receipt_metadata_struct_end",
    "receipt_weighted_copy_end",
    "receipt_defaults_end",
    "receipt_validate_end",
    "receipt_metadata_end",
    "receipt_hash_end",
    "receipt_json_measure_end",
    "receipt_envelope_end",
    "receipt_build_end",
};

// Context keys whose values are labels; the others hold unsigned integers.
constexpr std::array<std::string_view, 3> kLabelKeys = {"spec_task", "job_id", "kind"};
// A value under one of these keys survives only when it is all ASCII digits; a key in neither list
// is dropped from event context.
constexpr std::array<std::string_view, 7> kIntegerKeys = {
    "gap_us", "token_count", "value_dim", "weighted_value_len", "metadata_total_us", "metadata_gap_us",
    "receipt_body_bytes",
};

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Zero and negative durations give 0; positive ones truncate, so 1999 us is 1 ms.
int64_t durationMilliseconds(core::Duration d) {
  if (d <= core::Duration::zero()) return 0;
  return duration_cast<milliseconds>(d).count();
}

int64_t durationMicroseconds(core::Duration d) {
  if (d <= core::Duration::zero()) return 0;
  return duration_cast<microseconds>(d).count();
}

int64_t nonNegativeInt64(int64_t v) { return v < 0 ? 0 : v; }
// Keeps a nonzero a and falls back to b only when a is 0.
int64_t firstNonZeroInt64(int64_t a, int64_t b) { return a != 0 ? a : b; }

// C0 controls, DEL and the C1 range 0x80-0x9F.
bool isControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// ASCII letters, digits and "_-.:" only; an empty string passes, so callers test emptiness first.
bool isSafeWorkLoopLabel(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

bool isWorkLoopUnsignedInteger(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The value is cleaned before its shape is checked, so " 42 " under gap_us becomes "42". A value
// that fails its key's check comes back empty, which the caller takes as a drop.
std::string cleanWorkLoopContextValue(std::string_view key, std::string_view value) {
  std::string v = cleanWorkLoopText(value, kContextValueLimit);
  if (v.empty()) return v;
  if (contains(kLabelKeys, key)) return isSafeWorkLoopLabel(v) ? v : std::string();
  if (contains(kIntegerKeys, key)) return isWorkLoopUnsignedInteger(v) ? v : std::string();
  return {};
}

// Blank means only white space. The result refers to one of the arguments, and callers copy it.
const std::string& firstNonEmptyWorkLoopString(const std::string& a, const std::string& b) {
  return text::trimSpace(a).empty() ? b : a;
}

// Leaves spec_task out when the task is blank, so events carry no empty key.
EventContext workLoopSpecContext(std::string_view specTask) {
  EventContext ctx;
  if (!text::trimSpace(specTask).empty()) ctx.emplace("spec_task", std::string(specTask));
  return ctx;
}

}  // namespace

// ---- cleaning ----------------------------------------------------------------------------

std::string cleanWorkLoopText(std::string_view in, int limit) {
  // Each run of control or space code points becomes one space; the ends are then trimmed and the
  // text cut to limit code points, with nothing cut when limit <= 0. So "a", a tab, a newline, a
  // space and "b" give "a b", and limit 3 on "héllo" gives "hél", 4 bytes.
  std::string collapsed;
  collapsed.reserve(in.size());
  bool inRun = false;
  for (size_t pos = 0; pos < in.size();) {
    auto [r, len] = text::decodeRune(in, pos);
    pos += len;
    if (isControl(r) || text::isSpace(r)) {
      if (!inRun) collapsed.push_back(' ');
      inRun = true;
      continue;
    }
    inRun = false;
    // ASCII goes in as is; other code points are encoded again by appendRune.
    if (r < 0x80) {
      collapsed.push_back(static_cast<char>(r));
    } else {
      text::appendRune(collapsed, r);
    }
  }
  std::string_view trimmed = text::trimSpace(collapsed);
  if (trimmed.empty()) return {};
  if (limit > 0) {
    // The text is valid UTF-8 now: find the byte offset of the limit-th code point.
    size_t pos = 0;
    int count = 0;
    while (pos < trimmed.size() && count < limit) {
      pos += text::decodeRune(trimmed, pos).len;
      ++count;
    }
    trimmed = trimmed.substr(0, pos);
  }
  return std::string(trimmed);
}

std::string sanitizeWorkLoopError(const std::optional<core::Error>& err) {
  if (!err) return {};
  return cleanWorkLoopText(err->text(), kErrorLimit);
}

// Keys are trimmed before lookup, so " job_id " is kept as "job_id". When two keys trim to the
// same one, the later in iteration order wins.
EventContext sanitizeWorkLoopEventContext(const EventContext& context) {
  EventContext out;
  for (const auto& [rawKey, rawValue] : context) {
    std::string_view key = text::trimSpace(rawKey);
    if (!contains(kLabelKeys, key) && !contains(kIntegerKeys, key)) continue;
    std::string value = cleanWorkLoopContextValue(key, rawValue);
    if (value.empty()) continue;
    out.insert_or_assign(std::string(key), std::move(value));
  }
  return out;
}

bool isAllowedWorkLoopEventName(std::string_view name) { return contains(kEventNames, name); }

std::string formatWorkLoopTime(std::optional<core::WallTime> t) {
  if (!t) return {};
  return text::formatRFC3339Nano(*t, true);
}

// Folds partial timings into one consistent set. Trace: MetadataBuildMs 3, MetadataBuildUs 0,
// struct 1000, copy 500, defaults 200, validate 100 and total 0 give MetadataBuildUs 3000, total
// 3000, gap 3000 - 1800 = 1200 and MetadataBuildMs 3.
ReceiptBuildTimings normalizeReceiptBuildTimings(ReceiptBuildTimings t) {
  if (t.MetadataBuildUs == 0 && t.MetadataBuildMs > 0) t.MetadataBuildUs = t.MetadataBuildMs * 1000;
  t.MetadataBuildUs = nonNegativeInt64(t.MetadataBuildUs);
  t.MetadataStructUs = nonNegativeInt64(t.MetadataStructUs);
  t.WeightedValueCopyUs = nonNegativeInt64(t.WeightedValueCopyUs);
  t.MetadataDefaultsUs = nonNegativeInt64(t.MetadataDefaultsUs);
  t.MetadataValidateUs = nonNegativeInt64(t.MetadataValidateUs);
  t.MetadataGapUs = nonNegativeInt64(t.MetadataGapUs);
  t.MetadataTotalUs = nonNegativeInt64(t.MetadataTotalUs);
  // Total falls back to the build time; then the build time is made equal to total, and the gap is
  // what the four parts leave of it, never below 0.
  if (t.MetadataTotalUs == 0) t.MetadataTotalUs = t.MetadataBuildUs;
  int64_t parts = t.MetadataStructUs + t.WeightedValueCopyUs + t.MetadataDefaultsUs + t.MetadataValidateUs;
  int64_t gap = t.MetadataTotalUs - parts;
  t.MetadataGapUs = gap > 0 ? gap : 0;
  t.MetadataBuildUs = t.MetadataTotalUs;
  t.HashUs = nonNegativeInt64(t.HashUs);
  t.JSONMeasureUs = nonNegativeInt64(t.JSONMeasureUs);
  t.EnvelopeBuildUs = nonNegativeInt64(t.EnvelopeBuildUs);
  t.TotalBuildUs = nonNegativeInt64(t.TotalBuildUs);
  t.MetadataBuildMs = t.MetadataBuildUs / 1000;
  // A millisecond value given by the caller wins; only a 0 is derived from microseconds (HashUs
  // 2500 gives HashMs 2).
  t.HashMs = nonNegativeInt64(firstNonZeroInt64(t.HashMs, t.HashUs / 1000));
  t.JSONMeasureMs = nonNegativeInt64(firstNonZeroInt64(t.JSONMeasureMs, t.JSONMeasureUs / 1000));
  t.EnvelopeBuildMs = nonNegativeInt64(firstNonZeroInt64(t.EnvelopeBuildMs, t.EnvelopeBuildUs / 1000));
  t.TotalBuildMs = nonNegativeInt64(firstNonZeroInt64(t.TotalBuildMs, t.TotalBuildUs / 1000));
  return t;
}

// Each duration is written in both units. The metadata sub-parts stay 0, and the total metadata
// time equals the metadata build time, with no normalization.
ReceiptBuildTimings ReceiptBuildTimingsFromDurations(core::Duration metadataBuild, core::Duration hash,
                                                     core::Duration jsonMeasure, core::Duration envelopeBuild,
                                                     core::Duration totalBuild) {
  ReceiptBuildTimings t;
  t.MetadataBuildMs = durationMilliseconds(metadataBuild);
  t.HashMs = durationMilliseconds(hash);
  t.JSONMeasureMs = durationMilliseconds(jsonMeasure);
  t.EnvelopeBuildMs = durationMilliseconds(envelopeBuild);
  t.TotalBuildMs = durationMilliseconds(totalBuild);
  t.MetadataBuildUs = durationMicroseconds(metadataBuild);
  t.MetadataTotalUs = t.MetadataBuildUs;
  t.HashUs = durationMicroseconds(hash);
  t.JSONMeasureUs = durationMicroseconds(jsonMeasure);
  t.EnvelopeBuildUs = durationMicroseconds(envelopeBuild);
  t.TotalBuildUs = durationMicroseconds(totalBuild);
  return t;
}

std::string WorkSpecTaskFromJSON(std::string_view specJSON) {
  std::string_view spec = text::trimSpace(specJSON);
  if (spec.empty()) return {};
  auto node = core::json::parse(spec);
  if (!node) return {};
  return WorkSpecTaskFromNode(*node);
}

// A decodeObject result that tests true ends with an empty task; otherwise the task is cleaned to
// kSpecTaskLimit code points.
std::string WorkSpecTaskFromNode(const core::json::Node& spec) {
  std::string task;
  if (core::json::decodeObject(spec, "", {{"task", &task}})) return {};
  return cleanWorkLoopText(task, kSpecTaskLimit);
}

// ---- JSON --------------------------------------------------------------------------------

void WorkLoopEvent::toJson(core::json::Writer& w) const {
  // Writes every field, empty ones included, in this fixed order.
  w.beginObject();
  w.field("name", Name);
  w.field("job_id", JobID);
  w.field("kind", Kind);
  w.field("at", At);
  w.field("since_prev_us", SincePrevUs);
  w.field("safe_context", SafeContext);
  w.endObject();
}

void WorkLoopSnapshot::toJson(core::json::Writer& w) const {
  w.beginObject();
  w.field("last_poll_started_at", LastPollStartedAt);
  w.field("last_poll_completed_at", LastPollCompletedAt);
  w.field("last_poll_duration_ms", LastPollDurationMs);
  w.field("last_poll_cycle_duration_ms", LastPollCycleDurationMs);
  w.field("last_poll_error", LastPollError);
  w.field("last_work_seen_at", LastWorkSeenAt);
  w.field("last_work_job_id", LastWorkJobID);
  w.field("last_work_kind", LastWorkKind);
  w.field("last_work_spec_task", LastWorkSpecTask);
  w.field("last_work_decode_ms", LastWorkDecodeMs);
  w.field("last_execution_started_at", LastExecutionStartedAt);
  w.field("last_execution_completed_at", LastExecutionCompletedAt);
  w.field("last_execution_duration_ms", LastExecutionDurationMs);
  w.field("last_execution_duration_us", LastExecutionDurationUs);
  w.field("last_receipt_build_ms", LastReceiptBuildMs);
  w.field("last_receipt_metadata_build_ms", LastReceiptMetadataBuildMs);
  w.field("last_receipt_hash_ms", LastReceiptHashMs);
  w.field("last_receipt_json_measure_ms", LastReceiptJSONMeasureMs);
  w.field("last_receipt_envelope_build_ms", LastReceiptEnvelopeBuildMs);
  w.field("last_receipt_total_build_ms", LastReceiptTotalBuildMs);
  w.field("last_receipt_metadata_build_us", LastReceiptMetadataBuildUs);
  w.field("last_receipt_metadata_struct_us", LastReceiptMetadataStructUs);
  // The only field left out when empty; every other field is always written.
  w.fieldOmitEmpty("last_receipt_weighted_value_copy_us", LastReceiptWeightedValueCopyUs);
  w.field("last_receipt_metadata_defaults_us", LastReceiptMetadataDefaultsUs);
  w.field("last_receipt_metadata_validate_us", LastReceiptMetadataValidateUs);
  w.field("last_receipt_metadata_gap_us", LastReceiptMetadataGapUs);
  w.field("last_receipt_metadata_total_us", LastReceiptMetadataTotalUs);
  w.field("last_receipt_hash_us", LastReceiptHashUs);
  w.field("last_receipt_json_measure_us", LastReceiptJSONMeasureUs);
  w.field("last_receipt_envelope_build_us", LastReceiptEnvelopeBuildUs);
  w.field("last_receipt_total_build_us", LastReceiptTotalBuildUs);
  w.field("last_receipt_ready_at", LastReceiptReadyAt);
  w.field("last_receipt_ready_to_submit_ms", LastReceiptReadyToSubmitMs);
  w.field("last_receipt_ready_to_submit_us", LastReceiptReadyToSubmitUs);
  w.field("last_receipt_submit_queue_gap_ms", LastReceiptSubmitQueueGapMs);
  w.field("last_receipt_submit_queue_gap_us", LastReceiptSubmitQueueGapUs);
  w.field("last_receipt_submit_started_at", LastReceiptSubmitStartedAt);
  w.field("last_receipt_submit_completed_at", LastReceiptSubmitCompletedAt);
  w.field("last_receipt_submit_duration_ms", LastReceiptSubmitDurationMs);
  w.field("last_receipt_submit_duration_us", LastReceiptSubmitDurationUs);
  w.field("last_receipt_submit_error", LastReceiptSubmitError);
  w.field("last_receipt_attempts", LastReceiptAttempts);
  w.field("poll_count", PollCount);
  w.field("work_seen_count", WorkSeenCount);
  w.field("work_completed_count", WorkCompletedCount);
  w.field("receipt_submitted_count", ReceiptSubmittedCount);
  w.field("receipt_failed_count", ReceiptFailedCount);
  w.field("recent_events", RecentEvents);
  w.endObject();
}

// ---- the recorder ------------------------------------------------------------------------

WorkLoopDiagnostics::WorkLoopDiagnostics(int eventLimit, const core::Clock& clock)
    : clock_(clock), eventLimit_(eventLimit) {
  // Sizes the ring, replacing a limit below 1 by DefaultEventLimit; no lock is taken, since no
  // other thread can reach the object yet.
  ensureEventBufferLocked();
}

WorkLoopDiagnostics::Time WorkLoopDiagnostics::now() const { return clock_.now(); }

EventContext WorkLoopDiagnostics::specContextLocked() const { return workLoopSpecContext(snapshot_.LastWorkSpecTask); }

void WorkLoopDiagnostics::RecordPollStart() {
  std::unique_lock lock(mu_);
  Time t = now();
  lastPollStartedAt_ = t;
  snapshot_.LastPollStartedAt = formatWorkLoopTime(t);
  // Until RecordPollEnd runs, the completion time reads as this start and both durations read 0.
  snapshot_.LastPollCompletedAt = snapshot_.LastPollStartedAt;
  snapshot_.LastPollDurationMs = 0;
  snapshot_.LastPollCycleDurationMs = 0;
  snapshot_.LastPollError.clear();
  snapshot_.PollCount++;
  recordEventLocked(t, "poll_start", "", "", {});
}

void WorkLoopDiagnostics::RecordPollEnd(const std::optional<core::Error>& err) {
  // The error text is cleaned before the lock is taken, keeping the locked part short.
  std::string errText = sanitizeWorkLoopError(err);
  std::unique_lock lock(mu_);
  Time t = now();
  snapshot_.LastPollCompletedAt = formatWorkLoopTime(t);
  // With no poll start ever recorded, the duration is 0.
  snapshot_.LastPollDurationMs = lastPollStartedAt_ ? durationMilliseconds(t - *lastPollStartedAt_) : 0;
  snapshot_.LastPollCycleDurationMs = snapshot_.LastPollDurationMs;
  snapshot_.LastPollError = std::move(errText);
  recordEventLocked(t, "poll_end", "", "", {});
}

// Only stores the decode time; no event is recorded.
void WorkLoopDiagnostics::RecordWorkDecode(core::Duration d) {
  std::unique_lock lock(mu_);
  snapshot_.LastWorkDecodeMs = durationMilliseconds(d);
}

void WorkLoopDiagnostics::RecordWorkSeen(std::string_view jobID, std::string_view kind, std::string_view specTask) {
  std::unique_lock lock(mu_);
  Time t = now();
  snapshot_.LastWorkSeenAt = formatWorkLoopTime(t);
  // Job, kind and task are all replaced, even by empty values, unlike RecordExecutionStart, which
  // keeps the last job when given none.
  snapshot_.LastWorkJobID = cleanWorkLoopText(jobID, kJobIDLimit);
  snapshot_.LastWorkKind = cleanWorkLoopText(kind, kKindLimit);
  snapshot_.LastWorkSpecTask = cleanWorkLoopText(specTask, kSpecTaskLimit);
  snapshot_.WorkSeenCount++;
  recordEventLocked(t, "work_seen", snapshot_.LastWorkJobID, snapshot_.LastWorkKind, specContextLocked());
}

void WorkLoopDiagnostics::RecordExecutionStart(std::string_view jobID) {
  std::unique_lock lock(mu_);
  Time t = now();
  lastExecutionStartedAt_ = t;
  snapshot_.LastExecutionStartedAt = formatWorkLoopTime(t);
  std::string id = cleanWorkLoopText(jobID, kJobIDLimit);
  if (!id.empty()) snapshot_.LastWorkJobID = std::move(id);
  recordEventLocked(t, "execution_start", snapshot_.LastWorkJobID, snapshot_.LastWorkKind, specContextLocked());
}

void WorkLoopDiagnostics::RecordExecutionEnd(core::Duration d, const std::optional<core::Error>&) {
  std::unique_lock lock(mu_);
  Time t = now();
  // A non-positive d is measured from the last execution start; with no start either, it stays
  // non-positive and is stored as 0. The error is not used, and every call counts as completed.
  if (d <= core::Duration::zero() && lastExecutionStartedAt_) d = t - *lastExecutionStartedAt_;
  snapshot_.LastExecutionCompletedAt = formatWorkLoopTime(t);
  snapshot_.LastExecutionDurationMs = durationMilliseconds(d);
  snapshot_.LastExecutionDurationUs = durationMicroseconds(d);
  snapshot_.WorkCompletedCount++;
  recordEventLocked(t, "execution_end", snapshot_.LastWorkJobID, snapshot_.LastWorkKind, specContextLocked());
}

void WorkLoopDiagnostics::RecordReceiptBuild(core::Duration d) {
  // A single duration is stored as both the envelope build and the total build time; metadata,
  // hash and JSON measure times become 0.
  ReceiptBuildTimings t = ReceiptBuildTimingsFromDurations({}, {}, {}, d, d);
  std::unique_lock lock(mu_);
  applyReceiptBuildTimingsLocked(t);
}

void WorkLoopDiagnostics::RecordReceiptBuildTimings(const ReceiptBuildTimings& timings) {
  ReceiptBuildTimings t = normalizeReceiptBuildTimings(timings);
  std::unique_lock lock(mu_);
  applyReceiptBuildTimingsLocked(t);
}

void WorkLoopDiagnostics::applyReceiptBuildTimingsLocked(const ReceiptBuildTimings& t) {
  auto& s = snapshot_;
  s.LastReceiptMetadataBuildMs = t.MetadataBuildMs;
  s.LastReceiptHashMs = t.HashMs;
  s.LastReceiptJSONMeasureMs = t.JSONMeasureMs;
  s.LastReceiptEnvelopeBuildMs = t.EnvelopeBuildMs;
  s.LastReceiptTotalBuildMs = t.TotalBuildMs;
  // LastReceiptBuildMs mirrors the total build time.
  s.LastReceiptBuildMs = t.TotalBuildMs;
  s.LastReceiptMetadataBuildUs = t.MetadataBuildUs;
  s.LastReceiptMetadataStructUs = t.MetadataStructUs;
  s.LastReceiptWeightedValueCopyUs = t.WeightedValueCopyUs;
  s.LastReceiptMetadataDefaultsUs = t.MetadataDefaultsUs;
  s.LastReceiptMetadataValidateUs = t.MetadataValidateUs;
  s.LastReceiptMetadataGapUs = t.MetadataGapUs;
  s.LastReceiptMetadataTotalUs = t.MetadataTotalUs;
  s.LastReceiptHashUs = t.HashUs;
  s.LastReceiptJSONMeasureUs = t.JSONMeasureUs;
  s.LastReceiptEnvelopeBuildUs = t.EnvelopeBuildUs;
  s.LastReceiptTotalBuildUs = t.TotalBuildUs;
}

void WorkLoopDiagnostics::RecordReceiptReady(std::string_view jobIDIn, std::string_view kindIn,
                                             std::optional<core::WallTime> readyAt, const EventContext& context) {
  // readyAt may come from the caller, so it can lie before or after the clock's now; a resulting
  // negative gap or spacing is stored as 0.
  Time ready = readyAt ? *readyAt : now();
  std::string jobID = cleanWorkLoopText(jobIDIn, kJobIDLimit);
  std::string kind = cleanWorkLoopText(kindIn, kKindLimit);
  std::unique_lock lock(mu_);
  // An empty job or kind falls back to the last work seen, and the snapshot's own empty fields are
  // filled from this receipt.
  if (jobID.empty()) jobID = snapshot_.LastWorkJobID;
  if (kind.empty()) kind = snapshot_.LastWorkKind;
  lastReceiptReadyAt_ = ready;
  lastReceiptReadyJobID_ = jobID;
  lastReceiptReadyKind_ = kind;
  snapshot_.LastReceiptReadyAt = formatWorkLoopTime(ready);
  if (snapshot_.LastWorkJobID.empty()) snapshot_.LastWorkJobID = jobID;
  if (snapshot_.LastWorkKind.empty()) snapshot_.LastWorkKind = kind;
  // The spec task from context is kept only when it is a safe label. The full context is passed on
  // and cleaned key by key in recordEventLocked.
  if (snapshot_.LastWorkSpecTask.empty()) {
    if (auto it = context.find("spec_task"); it != context.end()) {
      std::string task = cleanWorkLoopText(it->second, kSpecTaskLimit);
      if (isSafeWorkLoopLabel(task)) snapshot_.LastWorkSpecTask = std::move(task);
    }
  }
  recordEventLocked(ready, "receipt_ready", jobID, kind, context);
}

void WorkLoopDiagnostics::RecordReceiptSubmitStart(std::string_view jobIDIn, int attempt) {
  Time t = now();
  std::string jobID = cleanWorkLoopText(jobIDIn, kJobIDLimit);
  std::unique_lock lock(mu_);
  // A submit opens on a first attempt, on the first submit ever, or for a new job. A retry of the
  // same job keeps its start time and does not measure the gap again. Example: attempt 1 of A
  // opens, attempt 2 of A does not, attempt 2 of B opens.
  bool opens = attempt <= 1 || !lastReceiptSubmitStartedAt_ || jobID != lastReceiptSubmitJobID_;
  if (opens) {
    lastReceiptSubmitStartedAt_ = t;
    lastReceiptSubmitJobID_ = jobID;
    snapshot_.LastReceiptSubmitStartedAt = formatWorkLoopTime(t);
    snapshot_.LastReceiptSubmitError.clear();
    recordReadyToSubmitGapLocked(t, jobID);
  }
  // Attempts below 1 are stored as 1.
  snapshot_.LastReceiptAttempts = attempt > 0 ? attempt : 1;
  const std::string& eventJob = jobID.empty() ? snapshot_.LastWorkJobID : jobID;
  const std::string& eventKind = snapshot_.LastWorkKind.empty() ? lastReceiptReadyKind_ : snapshot_.LastWorkKind;
  recordEventLocked(t, "receipt_submit_start", eventJob, eventKind, specContextLocked());
}

void WorkLoopDiagnostics::recordReadyToSubmitGapLocked(Time submitStart, const std::string& jobID) {
  // There is no gap without a ready mark. The jobs only have to match when both are known, so an
  // empty id on either side matches.
  if (!lastReceiptReadyAt_) return;
  if (!lastReceiptReadyJobID_.empty() && !jobID.empty() && lastReceiptReadyJobID_ != jobID) return;
  core::Duration gap = submitStart - *lastReceiptReadyAt_;
  int64_t gapMs = durationMilliseconds(gap);
  int64_t gapUs = durationMicroseconds(gap);
  snapshot_.LastReceiptReadyToSubmitMs = gapMs;
  snapshot_.LastReceiptSubmitQueueGapMs = gapMs;
  snapshot_.LastReceiptReadyToSubmitUs = gapUs;
  snapshot_.LastReceiptSubmitQueueGapUs = gapUs;

  std::string eventJob =
      jobID.empty() ? firstNonEmptyWorkLoopString(lastReceiptReadyJobID_, snapshot_.LastWorkJobID) : jobID;
  std::string eventKind = firstNonEmptyWorkLoopString(snapshot_.LastWorkKind, lastReceiptReadyKind_);
  EventContext ctx;
  if (!text::trimSpace(snapshot_.LastWorkSpecTask).empty()) ctx.emplace("spec_task", snapshot_.LastWorkSpecTask);
  ctx.emplace("gap_us", std::to_string(gapUs));
  if (!eventJob.empty()) ctx.emplace("job_id", eventJob);
  if (!eventKind.empty()) ctx.emplace("kind", eventKind);
  recordEventLocked(submitStart, "receipt_ready_to_submit_gap", eventJob, eventKind, ctx);

  // The ready mark is used once: a later submit start without a new ready mark records no gap.
  lastReceiptReadyAt_.reset();
  lastReceiptReadyJobID_.clear();
  lastReceiptReadyKind_.clear();
}

void WorkLoopDiagnostics::RecordReceiptSubmitEnd(core::Duration d, const std::optional<core::Error>& err) {
  std::string errText = sanitizeWorkLoopError(err);
  std::unique_lock lock(mu_);
  Time t = now();
  // As with execution, a non-positive d is measured from the last submit start.
  if (d <= core::Duration::zero() && lastReceiptSubmitStartedAt_) d = t - *lastReceiptSubmitStartedAt_;
  snapshot_.LastReceiptSubmitCompletedAt = formatWorkLoopTime(t);
  snapshot_.LastReceiptSubmitDurationMs = durationMilliseconds(d);
  snapshot_.LastReceiptSubmitDurationUs = durationMicroseconds(d);
  snapshot_.LastReceiptSubmitError = std::move(errText);
  const std::string& eventJob = lastReceiptSubmitJobID_.empty() ? snapshot_.LastWorkJobID : lastReceiptSubmitJobID_;
  recordEventLocked(t, "receipt_submit_end", eventJob, snapshot_.LastWorkKind, specContextLocked());
  // Counted after the event, by whether an error was given.
  if (err) {
    snapshot_.ReceiptFailedCount++;
  } else {
    snapshot_.ReceiptSubmittedCount++;
  }
}

void WorkLoopDiagnostics::RecordEvent(std::string_view name, std::string_view jobID, std::string_view kind,
                                      const EventContext& context) {
  std::unique_lock lock(mu_);
  // Names not on the allowlist are dropped without notice inside recordEventLocked.
  recordEventLocked(now(), name, jobID, kind, context);
}

void WorkLoopDiagnostics::RecordReceiptSubstepEvent(std::string_view name, std::string_view jobID,
                                                    std::string_view kind,
                                                    const std::map<std::string, std::string>& context) {
  EventContext ctx(context.begin(), context.end());
  RecordEvent(name, jobID, kind, ctx);
}

void WorkLoopDiagnostics::ensureEventBufferLocked() {
  if (eventLimit_ < 1) eventLimit_ = DefaultEventLimit;
  // Only a size change rebuilds the ring, and that clears every event and the spacing base.
  if (static_cast<int>(events_.size()) != eventLimit_) {
    events_.assign(static_cast<size_t>(eventLimit_), WorkLoopEvent{});
    eventNext_ = 0;
    eventCount_ = 0;
    lastEventAt_.reset();
  }
}

void WorkLoopDiagnostics::recordEventLocked(Time at, std::string_view rawName, std::string_view jobID,
                                            std::string_view kind, const EventContext& context) {
  std::string name = cleanWorkLoopText(rawName, kEventNameLimit);
  if (name.empty() || !isAllowedWorkLoopEventName(name)) return;
  ensureEventBufferLocked();
  // Writes at eventNext_, overwriting the oldest event once the ring is full: with limit 3, after
  // 5 events eventNext_ is 2 and eventCount_ stays 3.
  WorkLoopEvent& ev = events_[static_cast<size_t>(eventNext_)];
  ev.Name = std::move(name);
  ev.JobID = cleanWorkLoopText(jobID, kJobIDLimit);
  ev.Kind = cleanWorkLoopText(kind, kKindLimit);
  ev.At = formatWorkLoopTime(at);
  ev.SafeContext = sanitizeWorkLoopEventContext(context);
  ev.SincePrevUs = 0;
  // Spacing is measured from the previous recorded event. A time earlier than that one, as a
  // caller-given readyAt can be, gives 0 and still becomes the new base.
  if (lastEventAt_) {
    int64_t us = duration_cast<microseconds>(at - *lastEventAt_).count();
    ev.SincePrevUs = us < 0 ? 0 : us;
  }
  lastEventAt_ = at;
  eventNext_ = (eventNext_ + 1) % eventLimit_;
  if (eventCount_ < eventLimit_) eventCount_++;
}

std::vector<WorkLoopEvent> WorkLoopDiagnostics::eventTimelineLocked() const {
  std::vector<WorkLoopEvent> out;
  if (eventCount_ == 0) return out;
  out.reserve(static_cast<size_t>(eventCount_));
  // The oldest slot is eventCount_ places behind eventNext_, wrapped: limit 4, next 1 and count 4
  // give start 1 and slots 1, 2, 3, 0.
  int start = eventNext_ - eventCount_;
  if (start < 0) start += eventLimit_;
  for (int i = 0; i < eventCount_; ++i) {
    out.push_back(events_[static_cast<size_t>((start + i) % eventLimit_)]);
  }
  // The oldest event's predecessor is gone or never existed, so its spacing is reported as 0.
  out.front().SincePrevUs = 0;
  return out;
}

WorkLoopSnapshot WorkLoopDiagnostics::Snapshot() const {
  // A shared lock lets snapshots run alongside each other; the Record* methods take the lock
  // exclusively.
  std::shared_lock lock(mu_);
  WorkLoopSnapshot s = snapshot_;
  s.RecentEvents = eventTimelineLocked();
  return s;
}

}  // namespace talmyr::diagnostics
