/*
 * Builds a deterministic inspection report from a job's spec JSON, writes it as indented JSON to a
 * private temporary file, uploads that file and submits one receipt with retries.
 * parseNativeReportInput reads the spec in three layers: the top-level keys, then an object
 * embedded as JSON in "text", then "task=" entries in args. buildNativeInspectionReport turns the
 * note lines into observations tagged with a severity, and adds QC flags and a confidence score.
 * The SHA-256 of the encoded report is the receipt hash. A failed upload is recorded in the
 * metadata and does not stop the receipt.
 */
#include "node/engines/report.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "blob/blob.h"
#include "core/crypto.h"
#include "core/text.h"
#include "node/jobs/engine.h"
#include "node/jobs/proof.h"
#include "node/jobs/receipts.h"

namespace talmyr::node {

namespace json = core::json;
using core::text::equalFold;
using core::text::fields;
using core::text::toLower;
using core::text::trimSpace;

namespace {

constexpr std::string_view kReportType = "inspection_report";
constexpr std::string_view kPhotoOnlyLine = "Photo evidence provided without written notes.";
constexpr std::string_view kIntakeSummary =
    "Generated an intake report, but no notes or photo references were provided. Add site notes or "
    "evidence links for stronger QC.";
constexpr std::string_view kLimitations[] = {
    "Native report runner performs deterministic intake structuring and QC flagging.",
    "Visual photo interpretation is deferred unless an external vision model runner is attached.",
};
// Only the first twelve non-blank note lines become observations; later lines are dropped but
// still counted in the summary.
constexpr size_t kMaxObservations = 12;
// Longer titles are cut to at most 95 characters, trailing blanks trimmed, followed by "...".
constexpr int kTitleMax = 96;
// Each observation lists the labels of only the first three photos.
constexpr size_t kEvidenceLabels = 3;

// A spec whose numbers do not all fit a double does not decode at all (a too small one reads
// as zero and is fine).
bool numbersFit(const json::Node& root) {
  // An explicit stack walks the tree, so deep nesting does not deepen the call stack; a number
  // whose text parseFloat rejects fails the whole spec.
  std::vector<const json::Node*> todo{&root};
  while (!todo.empty()) {
    const json::Node* n = todo.back();
    todo.pop_back();
    switch (n->kind) {
      case json::Node::Kind::Number:
        if (!core::text::parseFloat(n->text)) return false;
        break;
      case json::Node::Kind::Array:
        for (const auto& x : n->items) todo.push_back(&x);
        break;
      case json::Node::Kind::Object:
        for (const auto& m : n->members) todo.push_back(&m.value);
        break;
      default:
        break;
    }
  }
  return true;
}

// The text decoded as a JSON object, or nothing when it is not one.
std::optional<json::Node> decodeObject(std::string_view text) {
  auto node = json::parse(text);
  // A top level that is an array, string or number is treated like invalid JSON, and the caller
  // keeps its defaults.
  if (!node || node->kind != json::Node::Kind::Object || !numbersFit(*node)) return std::nullopt;
  return std::move(*node);
}

// An errno in the lower-case form the rest of the node's error texts use.
std::string errnoText(int err) {
  std::string m = std::generic_category().message(err);
  // The first letter is lowered only when the second is not also a capital, so a message that
  // starts with an all-capitals word keeps its case.
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

// Pads to at least two digits: 3 gives "photo_03", 12 gives "obs_12", 100 gives "photo_100".
std::string twoDigits(std::string_view prefix, size_t n) { return fmt::format("{}{:02d}", prefix, n); }

}  // namespace

// ---------------------------------------------------------------------------------------
// The engine

ExecutionResult NativeReportEngine::Execute(const core::Context& /*ctx*/, const hub::WorkAssignment& a,
                                            const ExecutionContext& ec) const {
  const core::Clock& clock = ec.seams.ambient.clock();
  // Wall time stamps generated_at; the monotonic reading measures duration, so clock jumps do not
  // distort it.
  const core::WallTime started = clock.now();
  const core::SteadyTime startedMono = clock.monotonic();
  if (ec.client == nullptr) return {std::nullopt, errReportHubClientRequired};

  // Parsing never fails: a bad or empty spec gives the default input, so every job that has a
  // client gets a report.
  auto parsed = parseNativeReportInput(a.SpecJSON);
  const NativeInspectionReport report = buildNativeInspectionReport(a.JobID, parsed.inputDigest, started, parsed.input);
  auto reportText = encodeNativeInspectionReport(report);
  if (!reportText) return {std::nullopt, reportText.error()};
  // The hash covers the exact encoded bytes, so any change in field order, indentation or number
  // formatting changes it.
  std::string resultHash = core::crypto::sha256Hex(*reportText);

  std::filesystem::path dir = opts_.tempDir;
  // An empty configured tempDir falls back to the system temporary directory.
  if (dir.empty()) {
    std::error_code tec;
    dir = std::filesystem::temp_directory_path(tec);
    if (tec) return {std::nullopt, core::Error("temporary directory: " + tec.message())};
  }
  auto file = writeNativeReportFile(*reportText, dir);
  if (!file) return {std::nullopt, file.error()};
  const RemoveFileOnExit removeFile(*file);

  const json::Object runtimeKeys = runtimeReceiptMetadata(ec.runtimeManager.get(), ec.gpuDetected);
  // Measured before the upload and the submission, so it covers only reading, building and writing
  // the report.
  const int64_t durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic() - startedMono).count();

  const json::Object own = nativeReportReceiptKeys(report, parsed.input.Task, *reportText, durationMs);
  json::Object meta = receiptMetadataBase(ec, a, {&runtimeKeys, &own});

  // Under the receipt context, like the receipt itself: the job's time-out does not end it.
  auto up = blob::Upload(ec.receiptCtx, ec.client, a.JobID, file->string());
  // A failed upload does not abort the job: its text goes under upload_error and the receipt is
  // still sent.
  if (!up) {
    meta["upload_error"] = up.error().text();
  } else {
    recordArtifactUpload(meta, *up, resultHash);
  }

  // An assignment with 0 units is metered as 1.
  const uint64_t units = a.Units == 0 ? 1 : a.Units;
  RunnerResultSnapshot snap;
  snap.DurationMs = durationMs;
  snap.ResultHashHex = resultHash;
  snap.ExitCode = 0;
  snap.MeteringUnits = units;
  snap.BlobURL = metadataString(&meta, "blob_url");
  snap.ObjectKey = metadataString(&meta, "object_key");
  snap.Metadata = std::move(meta);

  // The metadata submitted is the snapshot's own, so the returned snapshot matches the receipt.
  auto sent =
      submitReceiptWithRetry(ec.receiptCtx, *ec.client, a.JobID, resultHash, units, snap.Metadata, ec.seams);
  if (!sent) return {std::move(snap), sent.error()};
  return {std::move(snap), std::nullopt};
}

// ---------------------------------------------------------------------------------------
// JSON forms

void NativeReportPhoto::toJson(json::Writer& w) const {
  w.beginObject();
  w.fieldOmitEmpty("url", URL);
  w.fieldOmitEmpty("label", Label);
  w.endObject();
}

void NativeReportObservation::toJson(json::Writer& w) const {
  w.beginObject();
  w.field("id", ID);
  w.field("title", Title);
  w.field("severity", Severity);
  w.field("source", Source);
  w.fieldOmitEmpty("evidence", Evidence);
  w.field("confidence", Confidence);
  w.endObject();
}

void NativeReportQC::toJson(json::Writer& w) const {
  w.beginObject();
  w.field("confidence", Confidence);
  w.field("flags", Flags);
  w.field("photo_count", PhotoCount);
  w.field("observation_count", ObservationCount);
  w.endObject();
}

void NativeInspectionReport::toJson(json::Writer& w) const {
  w.beginObject();
  w.field("report_id", ReportID);
  w.field("report_type", ReportType);
  w.field("job_id", JobID);
  w.field("generated_at", GeneratedAt);
  w.fieldOmitEmpty("site_id", SiteID);
  w.fieldOmitEmpty("site_name", SiteName);
  w.fieldOmitEmpty("external_ref", ExternalRef);
  w.field("summary", Summary);
  w.field("observations", Observations);
  // An empty evidence list is written as null rather than as an array.
  w.key("evidence");
  if (Evidence.empty()) {
    w.null();
  } else {
    json::write(w, Evidence);
  }
  w.field("qc", QC);
  w.field("requested_outputs", RequestedOutputs);
  w.field("input_digest", InputDigest);
  w.field("limitations", Limitations);
  w.endObject();
}

core::Result<std::string> encodeNativeInspectionReport(const NativeInspectionReport& report) {
  // The two-space indentation is part of the hashed and uploaded bytes.
  return json::marshal(report, json::WriterOptions{.indent = "  "});
}

// ---------------------------------------------------------------------------------------
// Receipt keys and the work file

json::Object nativeReportReceiptKeys(const NativeInspectionReport& report, std::string_view task,
                                     std::string_view reportText, int64_t durationMs) {
  json::Array flags;
  for (const auto& f : report.QC.Flags) flags.emplace_back(f);
  json::Object keys;
  keys["executor"] = "native_report";
  keys["task"] = task;
  keys["duration_ms"] = durationMs;
  keys["exit_code"] = 0;
  // content and report_summary both carry the summary.
  keys["content"] = report.Summary;
  keys["report_type"] = report.ReportType;
  keys["report_summary"] = report.Summary;
  keys["qc_confidence"] = report.QC.Confidence;
  keys["qc_flags"] = std::move(flags);
  keys["photo_count"] = report.QC.PhotoCount;
  keys["observation_count"] = report.QC.ObservationCount;
  // The full report text also travels in the receipt metadata, so the receipt holds it even when
  // the upload failed.
  keys["report_json"] = reportText;
  return keys;
}

core::Result<std::filesystem::path> writeNativeReportFile(std::string_view text, const std::filesystem::path& dir) {
  constexpr std::string_view kSuffix = ".json";
  // mkstemps replaces the six X's and keeps the ".json" suffix, whose length it is given as its
  // second argument.
  std::string name = (dir / "talmyr-native-report-XXXXXX").string() + std::string(kSuffix);
  // mkstemps creates the file exclusively with mode 0600.
  int fd = ::mkstemps(name.data(), static_cast<int>(kSuffix.size()));
  if (fd < 0) {
    int err = errno;
    // The message shows the pattern with "*" because no file was created.
    return core::fail(core::Error("createtemp " + (dir / "talmyr-native-report-*.json").string() + ": " + errnoText(err)));
  }
  const std::filesystem::path path(name);
  // Every failure after creation removes the partial file before returning the error.
  auto failAndRemove = [&](std::string_view op, int err) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return core::fail(core::Error(std::string(op) + " " + name + ": " + errnoText(err)));
  };
  size_t done = 0;
  // A write may be partial or interrupted; the loop resumes at the first unwritten byte and
  // retries on EINTR.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return failAndRemove("write", err);
    }
    done += static_cast<size_t>(n);
  }
  // A failed close also fails the call and removes the file.
  if (::close(fd) != 0) return failAndRemove("close", errno);
  return path;
}

// ---------------------------------------------------------------------------------------
// Readers

std::string stringFromMap(const json::Node& object, std::string_view key) {
  const json::Node* v = object.find(key);
  // A missing key, a non-string value and a blank string all read as "", and callers treat them
  // alike.
  if (v == nullptr || v->kind != json::Node::Kind::String) return {};
  return std::string(trimSpace(v->text));
}

std::vector<std::string> stringSliceFromMap(const json::Node& object, std::string_view key) {
  std::vector<std::string> out;
  const json::Node* v = object.find(key);
  if (v == nullptr || v->kind != json::Node::Kind::Array) return out;
  for (const auto& item : v->items) {
    // Non-string and blank items are skipped, so ["a", 3, " "] gives just ["a"].
    if (item.kind != json::Node::Kind::String) continue;
    auto t = trimSpace(item.text);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::vector<NativeReportPhoto> photosFromMap(const json::Node& object, std::string_view key) {
  std::vector<NativeReportPhoto> out;
  const json::Node* v = object.find(key);
  if (v == nullptr || v->kind != json::Node::Kind::Array) return out;
  size_t position = 0;
  for (const auto& item : v->items) {
    // position counts every array item, kept or not, so labels follow the item's place: in ["",
    // "a.jpg"], a.jpg is labelled photo_02.
    ++position;
    if (item.kind == json::Node::Kind::String) {
      auto url = trimSpace(item.text);
      if (!url.empty()) out.push_back({std::string(url), twoDigits("photo_", position)});
    } else if (item.kind == json::Node::Kind::Object) {
      std::string url = stringFromMap(item, "url");
      // href is used only when url is missing or blank; an object with neither is dropped.
      if (url.empty()) url = stringFromMap(item, "href");
      std::string label = stringFromMap(item, "label");
      if (label.empty()) label = twoDigits("photo_", position);
      if (!url.empty()) out.push_back({std::move(url), std::move(label)});
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Reading the spec

void applyNativeReportMap(NativeReportInput& input, const json::Node& object) {
  // Only non-blank values overwrite, so a later map fills or replaces fields but never blanks
  // them.
  auto setText = [&](std::string& field, std::string_view key) {
    std::string v = stringFromMap(object, key);
    if (!v.empty()) field = std::move(v);
  };
  setText(input.Task, "task");
  setText(input.SiteName, "site_name");
  setText(input.SiteID, "site_id");
  setText(input.ExternalRef, "external_ref");
  setText(input.Notes, "notes");
  // Lists are replaced wholesale, and only by non-empty ones.
  if (auto outputs = stringSliceFromMap(object, "requested_outputs"); !outputs.empty()) {
    input.RequestedOutputs = std::move(outputs);
  }
  if (auto photos = photosFromMap(object, "photos"); !photos.empty()) input.Photos = std::move(photos);
  const json::Node* args = object.find("args");
  // "task=value" entries override the task, with the key compared case-insensitively and both
  // sides trimmed; the last non-blank one wins, and entries without "=" are ignored.
  if (args != nullptr && args->kind == json::Node::Kind::Array) {
    for (const auto& item : args->items) {
      if (item.kind != json::Node::Kind::String) continue;
      auto entry = trimSpace(item.text);
      auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      if (!equalFold(trimSpace(entry.substr(0, eq)), "task")) continue;
      auto value = trimSpace(entry.substr(eq + 1));
      if (!value.empty()) input.Task = std::string(value);
    }
  }
}

std::string normalizeNativeReportTask(std::string_view task) {
  // Example: " Site_Report " becomes "inspection_report", while "Audit" becomes "audit".
  std::string t = toLower(trimSpace(task));
  if (t.empty() || t == "report" || t == "site_report" || t == "property_report") {
    return std::string(kReportType);
  }
  return t;
}

ParsedNativeReportInput parseNativeReportInput(std::string_view specJSON) {
  ParsedNativeReportInput out;
  auto trimmed = trimSpace(specJSON);
  // The digest covers the trimmed raw spec, even when it is not valid JSON, so surrounding
  // whitespace does not change it.
  out.inputDigest = core::crypto::sha256Hex(trimmed);
  NativeReportInput& input = out.input;
  if (auto object = decodeObject(trimmed)) {
    applyNativeReportMap(input, *object);
    std::string text = stringFromMap(*object, "text");
    // A "text" that decodes as an object is applied over the top-level keys; whether or not it
    // decodes, the text itself becomes the notes when no notes were set, JSON text included.
    if (text.starts_with('{')) {
      if (auto inner = decodeObject(text)) applyNativeReportMap(input, *inner);
    }
    if (input.Notes.empty()) input.Notes = std::move(text);
  }
  // Normalised after every layer, so a task taken from args goes through the same aliases.
  input.Task = normalizeNativeReportTask(input.Task);
  if (input.RequestedOutputs.empty()) input.RequestedOutputs = {"json"};
  return out;
}

// ---------------------------------------------------------------------------------------
// Building the report

std::vector<NativeReportObservation> buildNativeReportObservations(const NativeReportInput& input) {
  // High terms are checked first, so a line naming both "leak" and "crack" is high; matching is by
  // substring, so "cracked" counts as medium.
  static const std::vector<std::string_view> kHigh = {"mold",       "moisture", "leak",        "water intrusion",
                                                      "structural", "electrical", "active crack"};
  static const std::vector<std::string_view> kMedium = {"crack",  "stain",   "rust", "broken",
                                                        "damage", "missing", "loose"};
  std::vector<std::string> lines = nonEmptyLines(input.Notes);
  const bool hasPhotos = !input.Photos.empty();
  // With photos but no notes, the single placeholder line gives exactly one observation.
  if (lines.empty() && hasPhotos) lines.emplace_back(kPhotoOnlyLine);
  const std::vector<std::string> evidence = evidenceLabels(input.Photos, kEvidenceLabels);

  std::vector<NativeReportObservation> out;
  for (size_t i = 0; i < lines.size() && i < kMaxObservations; ++i) {
    const std::string lower = toLower(lines[i]);
    std::string severity = "info";
    if (containsAny(lower, kHigh)) {
      severity = "high";
    } else if (containsAny(lower, kMedium)) {
      severity = "medium";
    }
    // With photos, a high or medium line scores 0.76 + 0.08 = 0.84; without photos an info line
    // scores 0.64.
    double confidence = hasPhotos ? 0.76 : 0.64;
    if (severity != "info") confidence += 0.08;
    if (confidence > 0.92) confidence = 0.92;
    out.push_back({
        .ID = twoDigits("obs_", i + 1),
        .Title = truncateSentence(lines[i], kTitleMax),
        .Severity = std::move(severity),
        .Source = "operator_notes",
        .Evidence = evidence,
        .Confidence = confidence,
    });
  }
  return out;
}

std::vector<std::string> nativeReportFlags(const std::vector<NativeReportObservation>& observations,
                                           const NativeReportInput& input) {
  std::vector<std::string> flags;
  // Notes and photos are checked on the input, not on the observations, so a photo-only report is
  // still flagged missing_notes.
  if (trimSpace(input.Notes).empty()) flags.emplace_back("missing_notes");
  if (input.Photos.empty()) flags.emplace_back("missing_photo_evidence");
  if (std::ranges::any_of(observations, [](const auto& o) { return o.Severity == "high"; })) {
    flags.emplace_back("high_severity_observation");
  }
  return flags;
}

double nativeReportConfidence(const std::vector<NativeReportObservation>& observations,
                              const std::vector<std::string>& flags, const NativeReportInput& input) {
  // The order of the additions is part of the result (0.72 + 0.12 + 0.08 is 0.9199999999999999).
  double c = trimSpace(input.Notes).empty() ? 0.58 : 0.72;
  if (!input.Photos.empty()) c += 0.12;
  if (!observations.empty()) c += 0.08;
  // Each flag costs 0.04: notes, photos, observations and a high flag give 0.72 + 0.12 + 0.08 -
  // 0.04, about 0.88; an empty spec gives 0.58 - 0.08 = 0.50.
  c -= 0.04 * static_cast<double>(flags.size());
  if (c < 0.35) c = 0.35;
  if (c > 0.94) c = 0.94;
  return c;
}

NativeInspectionReport buildNativeInspectionReport(std::string_view jobID, std::string_view inputDigest,
                                                   core::WallTime start, const NativeReportInput& input) {
  NativeInspectionReport r;
  // Depends only on job id and input digest, so the same job with the same spec always gets the
  // same id: "rpt_" plus 12 hex characters.
  r.ReportID = "rpt_" + shortHash(std::string(jobID) + std::string(inputDigest));
  r.ReportType = std::string(kReportType);
  r.JobID = std::string(jobID);
  r.GeneratedAt = core::text::formatRFC3339(start, true);
  r.SiteID = input.SiteID;
  r.SiteName = trimSpace(input.SiteName).empty() ? std::string("Untitled site") : input.SiteName;
  r.ExternalRef = input.ExternalRef;
  r.Observations = buildNativeReportObservations(input);
  r.Evidence = input.Photos;
  auto flags = nativeReportFlags(r.Observations, input);
  r.QC.Confidence = nativeReportConfidence(r.Observations, flags, input);
  r.QC.Flags = std::move(flags);
  r.QC.PhotoCount = static_cast<int64_t>(input.Photos.size());
  r.QC.ObservationCount = static_cast<int64_t>(r.Observations.size());
  // Blank notes with no photos get the fixed intake summary.
  if (trimSpace(input.Notes).empty() && input.Photos.empty()) {
    r.Summary = std::string(kIntakeSummary);
  } else {
    // Note lines are counted again without the cap of twelve, and confidence is shown with no
    // decimals, for example 0.88 as 88.
    r.Summary = fmt::format(
        "Processed {} photo reference(s) and {} note line(s) for {}. Generated {} structured observation(s) "
        "with {}% QC confidence.",
        input.Photos.size(), nonEmptyLines(input.Notes).size(), r.SiteName, r.Observations.size(),
        core::text::formatFixed(r.QC.Confidence * 100, 0));
  }
  r.RequestedOutputs = input.RequestedOutputs;
  r.InputDigest = std::string(inputDigest);
  r.Limitations.assign(std::begin(kLimitations), std::end(kLimitations));
  return r;
}

// ---------------------------------------------------------------------------------------
// Text helpers

std::vector<std::string> nonEmptyLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The loop runs one step past the end so the last piece is emitted; newline, carriage return and
  // ";" all split, so "a; b\r\nc" gives a, b and c.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\n' && text[i] != '\r' && text[i] != ';') continue;
    auto piece = trimSpace(text.substr(start, i - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = i + 1;
  }
  return out;
}

bool containsAny(std::string_view text, const std::vector<std::string_view>& needles) {
  // Matching is case-sensitive; the caller lower-cases the text first.
  return std::ranges::any_of(needles, [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

std::vector<std::string> evidenceLabels(const std::vector<NativeReportPhoto>& photos, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < photos.size() && i < n; ++i) out.push_back(photos[i].Label);
  return out;
}

std::string truncateSentence(std::string_view text, int max) {
  std::string s;
  // Words are rejoined with single spaces before the length check, so runs of whitespace do not
  // count against the limit.
  for (auto word : fields(trimSpace(text))) {
    if (!s.empty()) s.push_back(' ');
    s.append(word);
  }
  if (max > 0 && s.size() > static_cast<size_t>(max)) {
    // Cuts to max - 1 characters before adding "...", so a 100-character line with max 96 becomes
    // at most 98 characters.
    s = std::string(trimSpace(std::string_view(s).substr(0, static_cast<size_t>(max) - 1))) + "...";
  }
  return s;
}

// The first 12 hex characters, that is 48 bits, of the SHA-256.
std::string shortHash(std::string_view text) { return core::crypto::sha256Hex(text).substr(0, 12); }

}  // namespace talmyr::node
