/*
 * Turns a finished run into its output bundle. writeWorkCapsuleDiff streams git's diffs into
 * diff.patch while hashing them. workCapsuleResult then derives the architecture verdict,
 * repository profile and risk from the changed files, builds the JSON record, writes the log and
 * the record beside the patch, zips the three files and copies the archive out of the work
 * directory. An incomplete diff does not stop the bundle; it marks the run failed through the log,
 * the exit code and the returned error.
 */
#include "runner/capsule_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>

#include "core/crypto.h"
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
  // remove_all removes a link itself, not its target, and its error is ignored, so a missing file
  // is fine; only the write's error is returned.
  std::filesystem::remove_all(path, ec);
  return core::fs::writeFile(path, data, {.mode = 0644});
}

template <class T>
json::Value rawOf(const T& v) {
  // A marshal error records null instead of failing the record.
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
      // The number text is tried as an integer first, so 12 stays 12; text that parses as neither
      // becomes null.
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
    // Raw members are parsed and rewritten node by node so they share the indentation and member
    // order; raw text that does not parse falls through to w.value.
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

namespace {

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The diff file while git writes into it: every byte goes to the file and into the digest. A
// write that fails is kept as the error; what follows is dropped.
class diffFile {
 public:
  diffFile() = default;
  diffFile(const diffFile&) = delete;
  diffFile& operator=(const diffFile&) = delete;
  ~diffFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  std::optional<Error> create(const std::string& path) {
    std::error_code ec;
    // The old entry is removed first, then O_EXCL and O_NOFOLLOW make open fail rather than reuse
    // or follow anything created at that path in between.
    std::filesystem::remove_all(path, ec);
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) return core::fs::sysError("open", path, errno);
    path_ = path;
    return std::nullopt;
  }
  void write(std::string_view bytes) {
    // After the first failed write every later chunk is dropped, so the size and hash cover only
    // bytes that reached the file.
    if (bytes.empty() || fd_ < 0 || err_) return;
    if ((err_ = core::fs::writeAll(fd_, bytes, path_))) return;
    hasher_.update(bytes);
    size_ += bytes.size();
    // last_ tells the caller whether the file so far ends in a line feed.
    last_ = bytes.back();
  }
  std::optional<Error> close() {
    // A close error is kept only when no write error came first, and fd_ becomes -1, so a second
    // close or the destructor does nothing more.
    if (fd_ >= 0 && ::close(fd_) != 0 && !err_) err_ = core::fs::sysError("close", path_, errno);
    fd_ = -1;
    return err_;
  }
  std::uint64_t size() const { return size_; }
  char last() const { return last_; }
  std::string hash() { return "sha256:" + core::crypto::hexEncode(core::crypto::ByteView(hasher_.finish())); }

 private:
  int fd_ = -1;
  std::string path_;
  core::crypto::Sha256 hasher_;
  std::uint64_t size_ = 0;
  char last_ = 0;
  std::optional<Error> err_;
};

}  // namespace

workCapsuleDiff writeWorkCapsuleDiff(const capsuleSession& s, const std::string& repoDir,
                                     const std::string& baseCommit, const std::string& headCommit,
                                     const std::string& patchPath) {
  // A background context means cancelling the run does not cut the diff short; instead,
  // recordGitTimeLimit bounds each git call.
  const auto bg = core::Context::background();
  const auto limit = s.recordGitTimeLimit;
  auto git = [&](std::vector<std::string> args) { return gitRawOutput(bg, s, repoDir, args, limit); };

  workCapsuleDiff d;
  diffFile file;
  if (auto err = file.create(patchPath)) {
    d.error = err;
    // Even when the patch cannot be created, the result carries the hash of empty input and zero
    // bytes.
    d.hash = file.hash();
    return d;
  }
  // One diff command streamed through into: git that cannot start, or fails before it wrote
  // anything, contributes nothing; git stopped by its time limit, or failing once output
  // began, leaves the diff incomplete.
  auto stream = [&](const std::vector<std::string>& args, std::function<void(std::string_view)> into) {
    const std::uint64_t before = file.size();
    auto r = gitStream(bg, s, repoDir, args, std::move(into), limit);
    // Only the first error is kept, and git that could not start or exited successfully sets none.
    if (!r || r->ok() || d.error) return;
    // contextError means the time limit stopped git, which counts as incomplete even when no byte
    // arrived.
    if (r->contextError) {
      d.error = Error("diff incomplete: git diff did not finish within " + text::formatDuration(limit));
    } else if (file.size() > before) {
      d.error = Error("diff incomplete: git diff failed after " + std::to_string(file.size() - before) +
                      " bytes: " + (r->error ? r->error->text() : std::string("unknown error")));
    }
  };

  // Intent to add: new untracked files show in the diffs below.
  (void)git({"add", "-N", "."});
  // seen keeps changedFiles free of duplicates in first-seen order, so a file changed both in the
  // range and in the working tree is listed once.
  std::set<std::string> seen;
  auto addFiles = [&](std::string_view listing) {
    for (auto& f : splitLines(listing)) {
      if (seen.insert(f).second) d.changedFiles.push_back(std::move(f));
    }
  };
  // The committed range is diffed only when both commits are known and differ; e.g. base a1 and
  // head b2 stream "a1..b2", while equal commits go straight to the working tree.
  if (!text::trimSpace(baseCommit).empty() && !text::trimSpace(headCommit).empty() && baseCommit != headCommit) {
    const std::string range = baseCommit + ".." + headCommit;
    stream({"diff", "--binary", "--no-color", "--no-ext-diff", "--no-textconv", range},
           [&file](std::string_view chunk) { file.write(chunk); });
    addFiles(git({"diff", "--name-only", range}));
  }
  // The working tree against HEAD: edits the commands made, staged or not, and not committed.
  // (Colour, external diff tools and text conversions from any git configuration would make
  // the patch something git apply does not take.) It counts only when it is not blank, and
  // follows the committed part after a line feed; its leading white space is held back until
  // that is known.
  constexpr std::size_t kHeldBack = 1 << 16;
  std::string held;
  bool started = false;
  stream({"diff", "--binary", "--no-color", "--no-ext-diff", "--no-textconv", "HEAD"},
         [&](std::string_view chunk) {
           if (!started) {
             std::size_t i = 0;
             while (i < chunk.size() && asciiSpace(chunk[i])) ++i;
             // Once the held white space would pass 64 KiB, it is written out as it stands, which
             // bounds memory; a blank diff longer than that is therefore recorded.
             if (i == chunk.size() && held.size() + chunk.size() <= kHeldBack) {
               held.append(chunk);
               return;
             }
             started = true;
             // A line feed is added when the committed part does not end in one, so the
             // working-tree patch starts on its own line.
             if (file.size() > 0 && file.last() != '\n') file.write("\n");
             file.write(held);
             held.clear();
           }
           file.write(chunk);
         });
  addFiles(git({"diff", "--name-only", "HEAD"}));

  // A close error becomes the diff's error only when streaming recorded none.
  if (auto err = file.close(); err && !d.error) d.error = core::wrap("diff incomplete: write diff", *err);
  d.bytes = file.size();
  d.hash = file.hash();
  return d;
}

std::string workCapsuleChecksStatus(const std::vector<commandRecord>& records) {
  // E.g. checks exiting 0, 2, 0 give "failed" and no check records give "not_run"; once failed,
  // the status stays failed.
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
  const std::string diffPath = joinPath(workDir, kDiffFile);
  workCapsuleDiff diff;
  // Without a repository URL no git runs: diff.patch is written empty, its hash is that of empty
  // input and no files are listed.
  if (!text::trimSpace(spec.RepoURL).empty()) {
    diff = writeWorkCapsuleDiff(s, repoDir, baseCommit, headCommit, diffPath);
  } else {
    (void)writeWorkFile(diffPath, "");
    diff.hash = sha256Hex("");
  }
  // An incomplete diff fails the run: the log says so, the exit code shows it unless an
  // earlier step already failed, and the error goes back beside the Result.
  std::string log = logTail;
  std::optional<Error> err = runErr;
  if (diff.error) {
    // The diff error is redacted, appended to the log, and the log is cut back to its last 32 KiB.
    log = tailBytes(logTail + s.redact(diff.error->text()) + "\n", commandTailBytes);
    // A nonzero exit code from an earlier step is kept.
    if (exitCode == 0) exitCode = -1;
    if (!err) err = diff.error;
  }

  // One hash fills both commands_hash and test_output_hash, and it covers any diff error line
  // added above.
  const std::string logHash = sha256Hex(log);

  architectureContract contract{spec.AllowedPaths, spec.ForbiddenPaths, spec.RequiredChecks, spec.PolicyPreset,
                                spec.ProfileOnly};
  std::vector<executedCommand> executed;
  executed.reserve(records.size());
  for (const auto& r : records) executed.push_back({r.Phase, r.Command});
  auto verdict = evaluateArchitectureImpact(diff.changedFiles, executed, contract);
  auto profile = analyzeRepositoryProfile(repoDir, diff.changedFiles);
  // Risk sees the exit code after the diff adjustment, so an incomplete diff counts as a failed
  // run.
  auto risk = summarizeWorkRisk(diff.changedFiles, exitCode, verdict, contract, profile);

  std::vector<std::string> commands;
  commands.reserve(records.size());
  for (const auto& r : records) commands.push_back(r.Command);

  // Values taken from the spec never carry the code-host token into the record.
  auto clean = [&](std::string_view v) { return redactValues(v, s.secrets); };
  auto workType = std::string(text::trimSpace(spec.WorkType));
  if (workType.empty()) workType = "certified_change";

  // repo_url goes through the full s.redact (markers and secret values), while the other spec
  // strings have only the secret values removed.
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
      {"diff_bytes", static_cast<std::int64_t>(diff.bytes)},
      {"diff_hash", diff.hash},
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

  const std::string logPath = joinPath(workDir, kLogFile);
  const std::string recordPath = joinPath(workDir, kRecordFile);
  // A file that cannot be written shows up as a bundle error below.
  (void)writeWorkFile(logPath, log);
  (void)writeWorkFile(recordPath, encodeResultRecord(record));

  const std::string zipPath = joinPath(workDir, kBundleFile);
  {
    std::error_code ec;
    std::filesystem::remove_all(zipPath, ec);
  }
  // On a zip failure no Result goes back, only the error, even when the run itself succeeded.
  if (auto err = writeZip(zipPath, {{std::string(kDiffFile), diffPath},
                                    {std::string(kLogFile), logPath},
                                    {std::string(kRecordFile), recordPath}})) {
    return {std::nullopt, err};
  }
  // The hash and output path come from the copy outside the work directory.
  auto copy = copyOutOfWorkDir(zipPath, workBase);
  if (!copy) return {std::nullopt, copy.error()};

  Result res;
  res.Hash = fileSHA256(*copy);
  res.ExitCode = static_cast<int>(exitCode);
  res.Logs = s.redact(log);
  res.OutputPath = *copy;
  // Duration runs from start to after the copy, so it includes building the record and the bundle.
  res.Duration = std::chrono::duration_cast<core::Duration>(std::chrono::steady_clock::now() - start);
  res.Metrics = json::Object{{"records", static_cast<std::int64_t>(records.size())},
                             {"changed_files", static_cast<std::int64_t>(diff.changedFiles.size())}};
  // Output is captured combined, so both tail fields hold the same redacted log.
  record["stdout_tail"] = res.Logs;
  record["stderr_tail"] = res.Logs;
  res.Metadata = std::move(record);
  // err is the run error, else the diff error, so a complete bundle can still carry a failure.
  return {std::move(res), err};
}

}  // namespace talmyr::runner
