/*
 * Runs the node's polling loop and grows its fetch back-off. Each pass may update and restart, may
 * wait out a busy GPU, or polls the hub and hands any assignment to processWork.
 */
#include "node/loops/workloop.h"

#include <cmath>

#include "core/log.h"
#include "node/jobs/engine.h"

namespace talmyr::node {

namespace log = core::log;

// Built once on first call; empty members select the real pieces.
const WorkLoopDeps& defaultWorkLoopDeps() {
  static const WorkLoopDeps deps;
  return deps;
}

core::Duration nextFetchBackoff(core::Duration current) {
  // Scales the integer ticks through a double: 5 s grows to 7.5 s, 11.25 s, 16.875 s, and the
  // eighth growth (about 128 s) is clamped to 120 s.
  const double next = std::trunc(static_cast<double>(current.count()) * 1.5);
  if (next >= static_cast<double>(kMaxFetchBackoff.count())) return kMaxFetchBackoff;
  return core::Duration(static_cast<core::Duration::rep>(next));
}

void workLoop(const core::Context& ctx, const WorkLoopConfig& cfg, const WorkLoopDeps& deps) {
  const SharedState& shared = deps.shared ? *deps.shared : sharedState();
  const core::Sleeper& sleeper = deps.seams.ambient.sleeper();
  const core::Clock& clock = deps.seams.ambient.clock();
  auto& diag = deps.seams.diagnosticsOrProcess();
  // A copy, so processWork gets the loop's seams without changing the caller's deps.
  DispatchDeps dispatch = deps.dispatch;
  dispatch.seams = deps.seams;

  std::optional<core::SteadyTime> lastUpdateAttempt;  // none yet: the first check is never held back
  core::Duration backoff = kFirstFetchBackoff;

  for (;;) {
    // 1. Between jobs: a newer version the hub announced.
    const std::string latest = shared.loadLatestHubVersion();
    // The attempt time is taken before applying, so a failed or already-installed update is tried
    // again only after 300 s.
    if (!latest.empty() && update::NeedsUpdate(cfg.version, latest) &&
        (!lastUpdateAttempt || clock.monotonic() - *lastUpdateAttempt > kUpdateCheckInterval)) {
      lastUpdateAttempt = clock.monotonic();
      log::info("update available", {{"current", cfg.version}, {"latest", latest}});
      update::Options updateOpts;
      updateOpts.expectedVersion = latest;  // the new build must answer -version with it
      auto applied =
          deps.applyUpdate ? deps.applyUpdate(ctx, cfg.hubURL) : update::Apply(ctx, cfg.hubURL, updateOpts);
      if (!applied) {
        log::warn("auto-update failed", {{"error", applied.error()}});
      } else if (*applied == update::ApplyResult::Applied) {
        log::info("update applied, restarting");
        update::Restart(deps.exit ? deps.exit : update::ExitFunc(update::exitProcess));
        return;  // only reached when a test's exit function returns
      } else {
        log::info("update already installed, not restarting", {{"latest", latest}});
      }
    }

    // 2. The GPU is busier than the operator allows: hold off polling.
    const double cap = cfg.maxGPUUtil;
    const double gpuUtil = shared.loadLastGPUUtil();
    // Cap 80 with a sample of 85 waits 5 s; cap 0 or 100 never holds polls.
    if (cap > 0 && cap < 100 && gpuUtil > cap) {
      log::debug("GPU busy, skipping work fetch", {{"gpu_util", gpuUtil}, {"max_gpu_util", cap}});
      // The wait is recorded as a poll; a sleep error means ctx ended, and the loop returns.
      diag.RecordPollStart();
      if (auto err = sleeper.sleep(ctx, kGPUBusyWait)) {
        diag.RecordPollEnd(err);
        return;
      }
      diag.RecordPollEnd(std::nullopt);
      continue;
    }

    // 3. Poll.
    diag.RecordPollStart();
    // Without a client every poll fails with errHubClientMissing and backs off like a hub error.
    auto work = cfg.client ? cfg.client->FetchWork(ctx)
                           : core::Result<std::optional<hub::WorkAssignment>>(core::fail(errHubClientMissing));
    if (!work) {
      log::warn("fetch work failed", {{"error", work.error()}});
      // The poll's end is recorded after the back-off, so its span includes the wait.
      const bool ended = sleeper.sleep(ctx, backoff).has_value();
      diag.RecordPollEnd(work.error());
      if (ended) return;
      backoff = nextFetchBackoff(backoff);
      continue;
    }
    diag.RecordPollEnd(std::nullopt);
    // An empty answer means no assignment; the next poll starts at once.
    if (*work) {
      const hub::WorkAssignment& a = **work;
      const core::SteadyTime decodeStart = clock.monotonic();
      const JobSpecView spec = decodeJobSpec(a);
      diag.RecordWorkDecode(clock.monotonic() - decodeStart);
      diag.RecordWorkSeen(a.JobID, a.Kind, spec.diagnosticsTask);
      processWork(ctx, cfg.client, a, spec, cfg.gpus, cfg.infMgr, cfg.runtime, cfg.gpuDetected, dispatch);
    }
    backoff = kFirstFetchBackoff;
  }
}

}  // namespace talmyr::node
