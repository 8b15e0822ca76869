// The evidence of a work capsule run: the diff and changed files read from git, the digests,
// the check status, the architecture verdict, the repository profile and the risk level,
// gathered into the result record; the bundle (diff.patch, commands.log,
// work-capsule-result.json) zipped and copied out of the work directory; and the runner
// Result the engine uploads and reports.
//
// diff.patch holds git's output byte for byte, streamed into the file and hashed on the way,
// so a diff of any size costs the node no more memory than a small one. The git calls here
// run after the commands, each under a time limit of its own, not under the job's context. A
// diff that git did not finish (its time limit, a failure after output began) or that could
// not be written is incomplete: the run is then recorded as failed (a notice in the command
// log, exit code -1 unless an earlier step failed, and an error beside the Result), never as
// a smaller diff.
//
// Thread-safety: no state; runs on the capsule's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "runner/capsule_common.h"
#include "runner/capsule_git.h"
#include "runner/shared.h"

namespace talmyr::runner {

// A run's outcome: a Result (with the run's own error beside it when validation or the clone
// failed), or no Result and the reason.
struct WorkCapsuleOutput {
  std::optional<Result> result;
  std::optional<core::Error> error;
};

inline constexpr std::string_view workCapsuleIsolation = "host_process_enterprise_only";
inline constexpr std::string_view workCapsuleIsolationNotes =
    "Commands executed on an enterprise-trusted node host workspace; managed OCI capsule execution is "
    "required before enabling third-party operator pools.";

// Builds the record and the bundle of a run; see the top of this file. workBase is where the
// bundle copy goes (the system's temporary folder when blank).
WorkCapsuleOutput workCapsuleResult(const capsuleSession& s, const std::string& workDir, const std::string& repoDir,
                                    const std::vector<commandRecord>& records, const std::string& baseCommit,
                                    const WorkCapsuleSpec& spec, const std::string& headCommit, std::int64_t exitCode,
                                    core::SteadyTime start, const std::string& logTail,
                                    const std::optional<deliveryRecord>& delivery,
                                    const std::optional<core::Error>& runErr, const std::string& workBase);

// The diff of a run as written to its file (committed range, then the working tree against
// HEAD, byte for byte): its digest and size, and the changed paths in first-seen order.
struct workCapsuleDiff {
  std::string hash;  // sha256Hex of the bytes written
  std::uint64_t bytes = 0;
  std::vector<std::string> changedFiles;
  // Why the diff is incomplete, when it is.
  std::optional<core::Error> error;
};
// Streams the diff of the repository into a new file at patchPath (whatever had that name is
// removed first, never followed).
workCapsuleDiff writeWorkCapsuleDiff(const capsuleSession& s, const std::string& repoDir,
                                     const std::string& baseCommit, const std::string& headCommit,
                                     const std::string& patchPath);

// "not_run" without check records; "failed" once a check failed; else "passed".
std::string workCapsuleChecksStatus(const std::vector<commandRecord>& records);

// Writes the result record as indented JSON (two blanks, members in key order, nested records
// in their own field order).
std::string encodeResultRecord(const core::json::Object& record);

}  // namespace talmyr::runner
