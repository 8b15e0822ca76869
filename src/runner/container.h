// The container job runner: one managed OCI job from work directory to collected outputs.
//
// Run makes a private work directory under the work base ("tlm_job_<random>"), writes the
// job's spec there as job.json, downloads the spec's input files under the egress policy,
// pulls the image, runs the container ("tlm_" + the work directory's name) with fixed
// resource and security limits and the work directory at /work, and collects what the
// container left: the declared result hash (receipt.json), metrics (metrics.json) and one
// artifact, copied out into the work base. The container and the work directory are removed
// on every road out.
//
// Files the container leaves behind are hostile input: receipt.json and metrics.json are
// opened without following links, must be regular files and are read up to 1 MiB; an
// artifact candidate is used only when the file actually opened is a regular file inside
// the work directory (a FIFO or device is skipped, never waited on), and at most the size it
// had when opened is copied. Every engine command has a time limit: the pull 15 min, the kill
// after a cancelled run 10 s, the removal 2 min; the run itself has the job's own.
//
// When the job's time runs out, the container is stopped through the engine ("kill" by name,
// tried again while the container is still being started) and the engine's run command,
// attached to it, is left to end by itself; only a run command still there when the kill's
// time limit has passed is killed with its process group. Killing the engine's command in
// the middle of starting a container would leave a half-started one behind, whose
// supervisor processes no later "rm -f" reliably ends.
//
// Thread-safety: Run keeps no state between calls; calls for different jobs may run at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "core/json.h"
#include "runner/egress.h"
#include "runner/shared.h"
#include "runtimeexec/runtimeexec.h"

namespace talmyr::runner {

inline const core::Error errImageRequired{"image required"};

// receipt.json and metrics.json are read only up to this size.
inline constexpr std::size_t workFileReadLimit = std::size_t{1} << 20;

// What Run gives back: a Result once the container ran (with the run command's error beside
// it when the command failed), or no Result and the reason the job could not start.
struct RunOutput {
  std::optional<Result> result;
  std::optional<core::Error> error;
};

// Seams for tests; the defaults are the real ones.
struct RunOptions {
  // TLM_WORK_DIR, TLM_CONTAINER_MEMORY, TLM_CONTAINER_CPUS, TLM_ALLOW_LOOPBACK_DOWNLOADS, the
  // engine variables and PATH; empty means the process environment.
  core::Getenv getenv;
  core::Duration pullTimeout = pullTimeLimit;
  core::Duration killTimeout = killTimeLimit;
  core::Duration removeTimeout = removeTimeLimit;
  // The ROCm device whose presence adds the AMD device entries.
  std::string kfdPath = "/dev/kfd";
  // Name resolution of the download check.
  egressOptions egress;
};

// Runs one container job. gpus is the node's GPU selection ("auto", "all", "none", a list).
RunOutput Run(const core::Context& ctx, std::string_view image, std::string_view specJSON, std::string_view gpus,
              const RunOptions& opts = {});

// ResolveExecutor for this OS and the given environment.
core::Result<runtimeexec::Executor> resolveOCIExecutor(const core::Getenv& getenv = {});

// The spec is a JSON object whose "task" is exactly "finetune".
bool needsNetwork(std::string_view specJSON);

// The engine arguments of the run command, image last.
struct runArgsInput {
  std::string containerName;
  std::string workDir;
  std::string memory;
  std::string cpus;
  bool network = false;
  std::string gpuFlag;       // resolveGPUFlag's value
  std::string gpuSelection;  // as passed to Run
  bool kfdPresent = false;
  std::string image;
};
std::vector<std::string> buildRunArgs(const runArgsInput& in);

// Downloads the spec's input URLs into the work directory; failures are logged, never fatal.
void prefetchPayloadURL(const core::Context& ctx, std::string_view specJSON, const std::string& workDir,
                        bool allowLoopback, const egressOptions& egress = {});
// One download under the egress policy; a failure leaves no file behind.
std::optional<core::Error> downloadToFile(const core::Context& ctx, std::string_view url, const std::string& dest,
                                          bool allowLoopback, const egressOptions& egress = {});

// The declared output hash of receipt.json, without a "<algorithm>:" prefix; empty when the
// file is missing, unreadable, not JSON or has no such string.
std::string readReceiptHash(const std::string& path);
// The metrics object of metrics.json plus "duration_ms" (whole milliseconds of d) unless the
// file has that key already.
core::json::Object readMetrics(const std::string& path, core::Duration d);
// Where the artifact may be, in order of preference (cleaned, without repeats).
std::vector<std::string> artifactCandidates(const std::string& workDir);
// The last path element of metrics.json's "output_name" (trimmed); empty when absent.
std::string metricsOutputName(const std::string& path);
// Copies the first qualifying candidate into a new "tlm_artifact_<random>" file in the work
// base (the system's temporary folder when blank); empty when none qualifies.
core::Result<std::string> copyArtifact(const std::string& workDir, const std::string& workBase);

// Links resolved, then cleaned; only cleaned when resolution fails.
std::string canonicalPath(const std::string& path);
// target equals base or lies below it (a name such as "..data" inside base is within).
bool isPathWithin(const std::string& base, const std::string& target);
// Everything up to and including the first ":" removed when one occurs after the first char.
std::string trimDigestPrefix(std::string_view s);
// The file's size, 0 when it cannot be examined.
std::int64_t fileSize(const std::string& path);

// Reads a regular file without following a link at its last element and without blocking
// on a FIFO; absent when it is not a regular file, cannot be read or is larger than limit.
std::optional<std::string> readRegularFileCapped(const std::string& path, std::size_t limit);

}  // namespace talmyr::runner
