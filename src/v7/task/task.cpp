/*
 * Implements the shared v7 task helpers: the enable switch and task recognition, text cleaning,
 * spec problem collection, SHA-256 id checks, receipts and the JobStatus recorder. Problem is the
 * one error builder; SpecProblems and ValidateSHA256ID route every message through it, so each one
 * wraps the caller's sentinel. MeasuredReceipt takes a hash the caller computed, while
 * BuildRejectionReceipt hashes its own RejectionRecord. JobStatus sends its five recordings
 * through one private record call that cleans the id and the error with the injected functions;
 * the free functions forward only when the pointer is non-null.
 */
#include "v7/task/task.h"

#include "core/text.h"

namespace talmyr::v7 {

namespace text = core::text;

bool SwitchEnabled(const core::Getenv& lookup, std::string_view variable) {
  // Without an injected lookup, every switch reads as off and the task stays disabled.
  if (!lookup) return false;
  return core::switchExactlyOne(core::envTrimmed(lookup, variable));
}

bool SpecNamesTask(std::string_view specJson, std::string_view taskName) {
  auto node = core::json::parse(text::trimSpace(specJson));
  if (!node || node->kind != core::json::Node::Kind::Object) return false;
  std::string task;
  // A result from decodeObject that tests true is treated as a decode failure, so the spec names
  // no task.
  if (core::json::decodeObject(*node, "", {{"task", &task}})) return false;
  // Both sides are trimmed, so {"task":" infer "} matches "infer".
  return text::trimSpace(task) == taskName;
}

std::string CleanText(std::string_view s, size_t limit) {
  // Line breaks are white space to fields(), so they become single spaces like any other run.
  std::string out;
  for (const auto& word : text::fields(s)) {
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  // The cut counts bytes: "a  b\nc" becomes "a b c", and with limit 3 it becomes "a b".
  if (limit > 0 && out.size() > limit) out.resize(limit);
  return out;
}

core::Error Problem(const core::Error& sentinel, std::string_view detail) {
  return core::Error::wrapping(sentinel.text() + ": " + std::string(detail), {sentinel});
}

// sentinel_ is held by reference, so the sentinel must outlive this collector.
void SpecProblems::add(std::string_view detail) { problems_.push_back(Problem(sentinel_, detail)); }

void SpecProblems::required(std::string_view key, std::string_view value) {
  if (value.empty()) add(std::string(key) + " required");
}

void SpecProblems::mustBe(std::string_view key, std::string_view value, std::string_view want) {
  if (value.empty()) {
    add(std::string(key) + " required");
  } else if (value != want) {
    // For key "task", value "x" and want "infer", the problem text is: task must be "infer".
    add(std::string(key) + " must be " + text::quote(want));
  }
}

void SpecProblems::positive(std::string_view key, int64_t value) {
  if (value < 1) add(std::string(key) + " must be greater than zero");
}

void SpecProblems::upTo(std::string_view key, int64_t value, int64_t max) {
  // The two checks exclusive: a key adds at most one problem, so value 0 with max 10 reports only
  // "greater than zero".
  if (value < 1) {
    add(std::string(key) + " must be greater than zero");
  } else if (value > max) {
    add(std::string(key) + " exceeds maximum " + std::to_string(max));
  }
}

namespace {

// Printable ASCII with single inner blanks and no blank at either end, within the limit (ASCII
// counts one character a byte): most ids and codes are, and they skip the word split.
bool alreadyClean(std::string_view v, int limit) {
  if (v.empty()) return true;
  // Every accepted byte is ASCII, so here the byte count equals the character count.
  if (limit > 0 && v.size() > static_cast<std::size_t>(limit)) return false;
  if (v.front() == ' ' || v.back() == ' ') return false;
  char prev = 0;
  for (char c : v) {
    // Any byte outside space through tilde fails, including each byte of non-ASCII text whether
    // char is signed or not. Such values take the slow path.
    if (c < ' ' || c > '~' || (c == ' ' && prev == ' ')) return false;
    prev = c;
  }
  return true;
}

}  // namespace

std::string CleanTextChars(std::string_view value, int limit) {
  // Clean values come back unchanged, with no word split or re-join.
  if (alreadyClean(value, limit)) return std::string(value);
  std::string out;
  out.reserve(value.size());
  for (const auto& word : text::fields(value)) {
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  if (limit > 0) {
    std::size_t at = 0;
    // Each step advances by one decoded character, so "héllo" with limit 2 keeps "hé", which is 3
    // bytes.
    for (int kept = 0; at < out.size() && kept < limit; ++kept) at += text::decodeRune(out, at).len;
    out.resize(at);
  }
  return out;
}

bool NamesLlamaCpp(std::string_view name) {
  std::string squeezed;
  for (char c : text::toLower(text::trimSpace(name))) {
    // Only these four separators are dropped, so "llama/cpp" does not match.
    if (c != '.' && c != '_' && c != '-' && c != ' ') squeezed.push_back(c);
  }
  return squeezed == "llamacpp";
}

std::string NormalizeBackendName(std::string_view name, int limit) {
  // The canonical spelling ignores limit and stays "llama.cpp" even when limit is below 9.
  if (NamesLlamaCpp(name)) return "llama.cpp";
  return CleanTextChars(text::trimSpace(name), limit);
}

std::optional<core::Error> ValidateSHA256ID(std::string_view value, std::string_view label,
                                            const core::Error& sentinel) {
  const std::string_view v = text::trimSpace(value);
  const std::string name(label);
  if (v.empty()) return Problem(sentinel, name + " required");
  // 71 is the 7 characters of "sha256:" plus 64 hex digits. Uppercase digits pass this check and
  // fail on the next one.
  if (v.size() != 71 || !v.starts_with("sha256:")) return Problem(sentinel, name + " must be sha256:<64 hex>");
  for (char c : v.substr(7)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return Problem(sentinel, name + " must be lowercase hex");
  }
  return std::nullopt;
}

void RejectionRecord::toJson(core::json::Writer& w) const {
  w.beginObject();
  w.field("task", Task);
  w.field("job_id", JobID);
  w.field("proof_status", ProofStatus);
  w.field("error", Error);
  w.endObject();
}

TaskReceipt MeasuredReceipt(std::string_view taskName, std::string jobId, std::string resultHashHex,
                            core::json::Object metadata) {
  TaskReceipt r;
  r.JobID = std::move(jobId);
  r.ResultHashHex = std::move(resultHashHex);
  r.MeteringUnits = 1;
  r.Metadata.emplace(std::string(taskName), std::move(metadata));
  return r;
}

TaskReceipt BuildRejectionReceipt(std::string_view taskName, std::string_view jobId, std::string_view defaultJobId,
                                  std::string_view errorText, std::string_view proofStatus) {
  TaskReceipt r;
  // The default is settled first, so the hash and the receipt carry the same job id.
  r.JobID = jobId.empty() ? std::string(defaultJobId) : std::string(jobId);
  RejectionRecord rec{std::string(taskName), r.JobID, std::string(proofStatus), std::string(errorText)};
  // Only strings: the encoding cannot fail.
  r.ResultHashHex = core::crypto::sha256Hex(core::json::marshal(rec).value_or(std::string()));
  // A rejection is never metered.
  r.MeteringUnits = 0;
  core::json::Object task;
  task.emplace("proof_status", std::string(proofStatus));
  task.emplace("error", std::string(errorText));
  r.Metadata.emplace(std::string(taskName), std::move(task));
  return r;
}

void StatusCounters::toJson(core::json::Writer& w) const {
  w.beginObject();
  w.field("seen", Seen);
  w.field("executed", Executed);
  w.field("receipt_submitted", ReceiptSubmitted);
  w.field("receipt_failed", ReceiptFailed);
  w.field("rejected", Rejected);
  w.endObject();
}

void JobStatusCounters::toJson(core::json::Writer& w) const {
  w.beginObject();
  w.field("seen", Seen);
  w.field("executed", Executed);
  w.field("receipt_submitted", ReceiptSubmitted);
  w.field("receipt_failed", ReceiptFailed);
  w.endObject();
}

void JobStatusSnapshot::toJson(core::json::Writer& w) const {
  w.beginObject();
  w.field("last_job_id", LastJobID);
  w.field("last_error", LastError);
  w.field("counters", Counters);
  w.endObject();
}

void JobStatus::record(std::string_view jobId, CountingStatus<JobStatusSnapshot>::Counter counter,
                       std::string lastError) {
  // The id is cleaned before the write lock is taken.
  std::string id = cleanId_(jobId);
  // lastError is always passed as a set value, so every recording overwrites LastError; an empty
  // text clears it.
  status_.Record(counter, std::move(lastError), [&](JobStatusSnapshot& s) { s.LastJobID = std::move(id); });
}

// The empty error text clears any earlier error.
void JobStatus::RecordSeen(std::string_view jobId) { record(jobId, &JobStatusCounters::Seen, {}); }
void JobStatus::RecordExecuted(std::string_view jobId) { record(jobId, &JobStatusCounters::Executed, {}); }
void JobStatus::RecordReceiptSubmitted(std::string_view jobId) {
  record(jobId, &JobStatusCounters::ReceiptSubmitted, {});
}
void JobStatus::RecordReceiptFailed(std::string_view jobId, const std::optional<core::Error>& err) {
  record(jobId, &JobStatusCounters::ReceiptFailed, cleanError_(err));
}
void JobStatus::RecordError(std::string_view jobId, const std::optional<core::Error>& err) {
  // With a null counter, only the last job id and the last error change.
  record(jobId, nullptr, cleanError_(err));
}

void RecordSeen(JobStatus* status, std::string_view jobId) {
  if (status) status->RecordSeen(jobId);
}
void RecordExecuted(JobStatus* status, std::string_view jobId) {
  if (status) status->RecordExecuted(jobId);
}
void RecordReceiptSubmitted(JobStatus* status, std::string_view jobId) {
  if (status) status->RecordReceiptSubmitted(jobId);
}
void RecordReceiptFailed(JobStatus* status, std::string_view jobId, const std::optional<core::Error>& err) {
  if (status) status->RecordReceiptFailed(jobId, err);
}
void RecordError(JobStatus* status, std::string_view jobId, const std::optional<core::Error>& err) {
  if (status) status->RecordError(jobId, err);
}
// An absent record yields a default snapshot: empty texts and zero counters.
JobStatusSnapshot Snapshot(const JobStatus* status) { return status ? status->Snapshot() : JobStatusSnapshot{}; }

}  // namespace talmyr::v7
