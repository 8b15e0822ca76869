#include "runner/capsule_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>

#include "core/fs.h"
#include "core/text.h"
#include "runner/capsule_bundle.h"
#include "runner/repo_profile.h"
#include "runner/work_risk.h"

namespace talmyr::runner {

namespace json = core::json;
namespace text = core::text;
using core::Error;
using core::fs::joinPath;

namespace {

constexpr std::string_view kDiffFile = "diff.patch";
constexpr std::string_view kLogFile = "commands.log";
constexpr std::string_view kRecordFile = "work-capsule-result.json";
constexpr std::string_view kBundleFile = "work-capsule-bundle.zip";

// Writes a work file afresh: whatever the commands left under that name (a link, a file) is
// removed first and never followed.
std::optional<Error> writeWorkFile(const std::string& path, std::string_view data) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return core::fs::writeFile(path, data, {.mode = 0644});
}

template <class T>
json::Value rawOf(const T& v) {
  auto text = json::marshal(v);
  return json::Value::raw(text ? *text : std::string("null"));
}

json::Value stringArray(const std::vector<std::string>& list) {
  json::Array a;
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

// Writes a parsed value keeping its members' order (integers as integers).
void writeNode(json::Writer& w, const json::Node& n) {
  switch (n.kind) {
    case json::Node::Kind::Null: w.null(); break;
    case json::Node::Kind::Bool: w.boolean(n.boolean); break;
    case json::Node::Kind::String: w.string(n.text); break;
    case json::Node::Kind::Number:
      if (auto i = text::parseInt(n.text)) {
        w.integer(*i);
      } else if (auto d = text::parseFloat(n.text)) {
        w.number(*d);
      } else {
        w.null();
      }
      break;
    case json::Node::Kind::Array:
      w.beginArray();
      for (const auto& item : n.items) writeNode(w, item);
      w.endArray();
      break;
    case json::Node::Kind::Object:
      w.beginObject();
      for (const auto& m : n.members) {
        w.key(m.name);
        writeNode(w, m.value);
      }
      w.endObject();
      break;
  }
}

}  // namespace

std::string encodeResultRecord(const json::Object& record) {
  std::string out;
  json::Writer w(out, {.escapeHTML = true, .indent = "  "});
  w.beginObject();
  for (const auto& [key, value] : record) {
    w.key(key);
    if (value.kind() == json::Value::Kind::Raw) {
      if (auto node = json::parse(value.asString())) {
        writeNode(w, *node);
        continue;
      }
    }
    w.value(value);
  }
  w.endObject();
  return out;
}

workCapsuleDiff collectWorkCapsuleDiff(const capsuleSession& s, const std::string& repoDir,
                                       const std::string& baseCommit, const std::string& headCommit) {
  const auto bg = core::Context::background();
  const auto limit = s.recordGitTimeLimit;
  auto git = [&](std::vector<std::string> args) { return gitRawOutput(bg, s, repoDir, args, limit); };

  workCapsuleDiff d;
  // Intent to add: new untracked files show in the diffs below.
  (void)git({"add", "-N", "."});
  std::set<std::string> seen;
  auto addFiles = [&](std::string_view listing) {
    for (auto& f : splitLines(listing)) {
      if (seen.insert(f).second) d.changedFiles.push_back(std::move(f));
    }
  };
  if (!text::trimSpace(baseCommit).empty() && !text::trimSpace(headCommit).empty() && baseCommit != headCommit) {
    const std::string range = baseCommit + ".." + headCommit;
    d.patch = git({"diff", "--binary", "--no-color", "--no-ext-diff", "--no-textconv", range});
    addFiles(git({"diff", "--name-only", range}));
  }
  // The working tree against HEAD: edits the commands made, staged or not, and not committed.
  // (Colour, external diff tools and text conversions from any git configuration would make
  // the patch something git apply does not take.)
  auto work = git({"diff", "--binary", "--no-color", "--no-ext-diff", "--no-textconv", "HEAD"});
  if (!text::trimSpace(work).empty()) {
    if (!d.patch.empty() && d.patch.back() != '\n') d.patch.push_back('\n');
    d.patch += work;
  }
  addFiles(git({"diff", "--name-only", "HEAD"}));
  return d;
}

std::string workCapsuleChecksStatus(const std::vector<commandRecord>& records) {
  std::string status = "not_run";
  for (const auto& r : records) {
    if (r.Phase != "check") continue;
    if (status == "not_run") status = "passed";
    if (r.ExitCode != 0) status = "failed";
  }
  return status;
}

WorkCapsuleOutput workCapsuleResult(const capsuleSession& s, const std::string& workDir, const std::string& repoDir,
                                    const std::vector<commandRecord>& records, const std::string& baseCommit,
                                    const WorkCapsuleSpec& spec, const std::string& headCommit, std::int64_t exitCode,
                                    core::SteadyTime start, const std::string& logTail,
                                    const std::optional<deliveryRecord>& delivery,
                                    const std::optional<Error>& runErr, const std::string& workBase) {
  workCapsuleDiff diff;
  if (!text::trimSpace(spec.RepoURL).empty()) diff = collectWorkCapsuleDiff(s, repoDir, baseCommit, headCommit);

  const std::string logHash = sha256Hex(logTail);

  architectureContract contract{spec.AllowedPaths, spec.ForbiddenPaths, spec.RequiredChecks, spec.PolicyPreset,
                                spec.ProfileOnly};
  std::vector<executedCommand> executed;
  executed.reserve(records.size());
  for (const auto& r : records) executed.push_back({r.Phase, r.Command});
  auto verdict = evaluateArchitectureImpact(diff.changedFiles, executed, contract);
  auto profile = analyzeRepositoryProfile(repoDir, diff.changedFiles);
  auto risk = summarizeWorkRisk(diff.changedFiles, exitCode, verdict, contract, profile);

  std::vector<std::string> commands;
  commands.reserve(records.size());
  for (const auto& r : records) commands.push_back(r.Command);

  // Values taken from the spec never carry the code-host token into the record.
  auto clean = [&](std::string_view v) { return redactValues(v, s.secrets); };
  auto workType = std::string(text::trimSpace(spec.WorkType));
  if (workType.empty()) workType = "certified_change";

  json::Object record{
      {"adapter", clean(spec.Adapter)},
      {"architecture", rawOf(verdict)},
      {"base_branch", clean(spec.BaseBranch)},
      {"base_commit", baseCommit},
      {"changed_files", stringArray(diff.changedFiles)},
      {"checks", rawOf(records)},
      {"checks_status", workCapsuleChecksStatus(records)},
      {"command_count", static_cast<std::int64_t>(records.size())},
      {"commands", stringArray(commands)},
      {"commands_hash", logHash},
      {"delivery", delivery ? json::Value(*delivery) : json::Value(defaultDeliveryRecord(spec.GitPush))},
      {"diff_bytes", static_cast<std::int64_t>(diff.patch.size())},
      {"diff_hash", sha256Hex(diff.patch)},
      {"execution_isolation", workCapsuleIsolation},
      {"goal", clean(spec.Goal)},
      {"head_commit", headCommit},
      {"isolation_notes", workCapsuleIsolationNotes},
      {"policy_preset", clean(spec.PolicyPreset)},
      {"profile_only", spec.ProfileOnly},
      {"repo_profile", rawOf(profile)},
      {"repo_url", s.redact(spec.RepoURL)},
      {"repository_connection_id", clean(spec.RepositoryID)},
      {"risk_level", risk.Level},
      {"risk_summary", risk.Summary},
      {"test_output_hash", logHash},
      {"work_branch", clean(spec.WorkBranch)},
      {"work_order_id", clean(spec.WorkOrderID)},
      {"work_type", clean(workType)},
  };

  const std::string diffPath = joinPath(workDir, kDiffFile);
  const std::string logPath = joinPath(workDir, kLogFile);
  const std::string recordPath = joinPath(workDir, kRecordFile);
  // A file that cannot be written shows up as a bundle error below.
  (void)writeWorkFile(diffPath, diff.patch);
  (void)writeWorkFile(logPath, logTail);
  (void)writeWorkFile(recordPath, encodeResultRecord(record));

  const std::string zipPath = joinPath(workDir, kBundleFile);
  {
    std::error_code ec;
    std::filesystem::remove_all(zipPath, ec);
  }
  if (auto err = writeZip(zipPath, {{std::string(kDiffFile), diffPath},
                                    {std::string(kLogFile), logPath},
                                    {std::string(kRecordFile), recordPath}})) {
    return {std::nullopt, err};
  }
  auto copy = copyOutOfWorkDir(zipPath, workBase);
  if (!copy) return {std::nullopt, copy.error()};

  Result res;
  res.Hash = fileSHA256(*copy);
  res.ExitCode = static_cast<int>(exitCode);
  res.Logs = s.redact(logTail);
  res.OutputPath = *copy;
  res.Duration = std::chrono::duration_cast<core::Duration>(std::chrono::steady_clock::now() - start);
  res.Metrics = json::Object{{"records", static_cast<std::int64_t>(records.size())},
                             {"changed_files", static_cast<std::int64_t>(diff.changedFiles.size())}};
  record["stdout_tail"] = res.Logs;
  record["stderr_tail"] = res.Logs;
  res.Metadata = std::move(record);
  return {std::move(res), runErr};
}

}  // namespace talmyr::runner
