// The "native_report" engine: a deterministic site inspection report built from a job's spec.
//
// The spec's notes are split into observations with keyword severities, quality flags and a
// confidence score are derived, and the report is written as indented canonical JSON. Apart
// from "generated_at", the report text follows from the job id and the spec alone; its
// SHA-256 is the receipt's result hash.
//
// The engine builds the report, writes it to a private temporary file, uploads that file as
// the job's artifact and submits the signed receipt; the file is removed on every way out. The
// report's creation time and the job's duration come from the execution context's clock.
//
// The builder functions are pure and reentrant; the engine keeps no state between jobs and one
// instance serves every job from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "node/jobs/engine.h"

namespace talmyr::node {

inline const core::Error errReportHubClientRequired{"hub client required"};

// Where the engine keeps its report file; empty means the system's temporary directory.
struct NativeReportOptions {
  std::filesystem::path tempDir;
};

class NativeReportEngine final : public ExecutionEngine {
 public:
  explicit NativeReportEngine(NativeReportOptions opts = {}) : opts_(std::move(opts)) {}
  ExecutionResult Execute(const core::Context& ctx, const hub::WorkAssignment& assignment,
                          const ExecutionContext& ec) const override;
  std::string_view Kind() const override { return kindNativeReport; }

 private:
  NativeReportOptions opts_;
};

// One photo reference of the spec, carried into the report's evidence.
struct NativeReportPhoto {
  std::string URL;
  std::string Label;

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const NativeReportPhoto&, const NativeReportPhoto&) = default;
};

// What the engine reads from the spec.
struct NativeReportInput {
  std::string Task = "inspection_report";
  std::string SiteName;
  std::string SiteID;
  std::string ExternalRef;
  std::string Notes;
  std::vector<NativeReportPhoto> Photos;
  std::vector<std::string> RequestedOutputs{"json"};

  friend bool operator==(const NativeReportInput&, const NativeReportInput&) = default;
};

struct NativeReportObservation {
  std::string ID;
  std::string Title;
  std::string Severity;  // "high", "medium" or "info"
  std::string Source;    // always "operator_notes"
  std::vector<std::string> Evidence;
  double Confidence = 0;

  void toJson(core::json::Writer& w) const;
};

struct NativeReportQC {
  double Confidence = 0;
  std::vector<std::string> Flags;
  int64_t PhotoCount = 0;
  int64_t ObservationCount = 0;

  void toJson(core::json::Writer& w) const;
};

struct NativeInspectionReport {
  std::string ReportID;
  std::string ReportType;
  std::string JobID;
  std::string GeneratedAt;
  std::string SiteID;
  std::string SiteName;
  std::string ExternalRef;
  std::string Summary;
  std::vector<NativeReportObservation> Observations;
  std::vector<NativeReportPhoto> Evidence;  // written as null when empty
  NativeReportQC QC;
  std::vector<std::string> RequestedOutputs;
  std::string InputDigest;
  std::vector<std::string> Limitations;

  void toJson(core::json::Writer& w) const;
};

// The result of reading a spec: the digest of the trimmed spec text and the decoded input.
struct ParsedNativeReportInput {
  std::string inputDigest;
  NativeReportInput input;
};

// Reads a job's spec JSON (the empty text when the job has none). A spec that is not a JSON
// object leaves every default in place; the digest is always that of the trimmed text.
ParsedNativeReportInput parseNativeReportInput(std::string_view specJSON);

// Copies the recognised members of a decoded JSON object into the input.
void applyNativeReportMap(NativeReportInput& input, const core::json::Node& object);

// Trimmed and lower-cased; "", "report", "site_report" and "property_report" become
// "inspection_report".
std::string normalizeNativeReportTask(std::string_view task);

// The report for a job; start is the engine's start time (written in UTC to the second).
NativeInspectionReport buildNativeInspectionReport(std::string_view jobID, std::string_view inputDigest,
                                                   core::WallTime start, const NativeReportInput& input);
std::vector<NativeReportObservation> buildNativeReportObservations(const NativeReportInput& input);
std::vector<std::string> nativeReportFlags(const std::vector<NativeReportObservation>& observations,
                                           const NativeReportInput& input);
double nativeReportConfidence(const std::vector<NativeReportObservation>& observations,
                              const std::vector<std::string>& flags, const NativeReportInput& input);

// The report text: indented canonical JSON, two blanks a level, no trailing line feed.
core::Result<std::string> encodeNativeInspectionReport(const NativeInspectionReport& report);

// The engine's own receipt metadata keys for a finished report (the upload keys come later).
core::json::Object nativeReportReceiptKeys(const NativeInspectionReport& report, std::string_view task,
                                           std::string_view reportText, int64_t durationMs);

// Writes the report text to a new private file (mode 0600) named
// "talmyr-native-report-<random>.json" in dir. A failed write or close removes the file.
core::Result<std::filesystem::path> writeNativeReportFile(std::string_view text, const std::filesystem::path& dir);

// Removes a file when it goes out of scope (errors ignored).
class RemoveFileOnExit {
 public:
  explicit RemoveFileOnExit(std::filesystem::path p) : path_(std::move(p)) {}
  RemoveFileOnExit(const RemoveFileOnExit&) = delete;
  RemoveFileOnExit& operator=(const RemoveFileOnExit&) = delete;
  ~RemoveFileOnExit() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

 private:
  std::filesystem::path path_;
};

// ---- readers of a decoded JSON object (exact key match; the last duplicate wins)

// The member's text, trimmed; "" for a missing member or one of another type.
std::string stringFromMap(const core::json::Node& object, std::string_view key);
// The non-blank text elements of an array member, trimmed, in order.
std::vector<std::string> stringSliceFromMap(const core::json::Node& object, std::string_view key);
// Photos from an array of URL texts and {"url"|"href", "label"} objects.
std::vector<NativeReportPhoto> photosFromMap(const core::json::Node& object, std::string_view key);

// ---- text helpers

// Pieces between line feeds, carriage returns and ";", trimmed, empty ones dropped.
std::vector<std::string> nonEmptyLines(std::string_view text);
bool containsAny(std::string_view text, const std::vector<std::string_view>& needles);
// Labels of the first n photos (fewer when there are fewer).
std::vector<std::string> evidenceLabels(const std::vector<NativeReportPhoto>& photos, size_t n);
// White space collapsed to single blanks; longer than max bytes (max > 0): the first max-1
// bytes, trimmed, and "...". The cut counts bytes and may split a character.
std::string truncateSentence(std::string_view text, int max);
// The first 12 lowercase hex digits of the text's SHA-256.
std::string shortHash(std::string_view text);

}  // namespace talmyr::node
