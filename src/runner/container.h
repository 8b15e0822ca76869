// The container job runner: one managed OCI job from work directory to collected outputs.
//
// Run makes a private work directory under the work base ("tlm_job_<random>"), writes the
// job's spec there as job.json, downloads the spec's input files under the egress policy,
// pulls the image, runs the container ("tlm_" + the work directory's name) with fixed
// resource and security limits and the work directory at /work, and collects what the
// container left: the declared result hash (receipt.json), metrics (metrics.json) and one
// artifact, copied out into the work base. The work directory is removed on every road out.
// A run that ended normally (status 0 within the job's time) leaves no container behind: the
// engine removes it ("--rm") before its run command returns. After any other end (a failed
// start, a non-zero status, a signal, a time-out or cancellation) the container may still
// exist and is removed by name ("rm -f"). A container that an engine failed to remove while
// reporting success is left to the start-up's clean-up of "tlm_" containers. From before the
// container is created until it is gone, the work directory is marked in use (a WorkDirLock,
// runner/shared.h), so that another node starting on the machine meanwhile does not take the
// running job's container for a leftover.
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

#include "core/ambient.h"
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
  // Its environment gives TLM_WORK_DIR, TLM_CONTAINER_MEMORY, TLM_CONTAINER_CPUS,
  // TLM_ALLOW_LOOPBACK_DOWNLOADS, the engine variables and PATH.
  core::Ambient ambient;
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

}  // namespace talmyr::runner
