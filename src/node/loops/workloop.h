// The work loop: the node's main task once start-up is done.
//
// Each pass, in order: between jobs and at most once in 300 s, apply a newer version that the
// hub announced (and restart when one was installed); while the GPU is busier than the cap,
// wait 5 s instead of polling; otherwise ask the hub for one assignment with a signed long
// poll and hand it to processWork, which returns when the job has ended. Failed polls back
// off from 5 s by 1.5 times up to 120 s; any successful poll resets the back-off and the next
// poll starts at once. Every poll and assignment is recorded in the work-loop diagnostics.
//
// workLoop returns when its context ends (or, in tests, after the exit function of a restart
// returned). It runs on the calling thread; the values it reads from other tasks are atomics.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "hub/client.h"
#include "node/jobs/dispatch.h"
#include "node/jobs/engine.h"
#include "node/jobs/version.h"
#include "node/loops/shared_state.h"
#include "update/update.h"

namespace talmyr::node {

inline constexpr core::Duration kFirstFetchBackoff = std::chrono::seconds(5);
inline constexpr core::Duration kMaxFetchBackoff = std::chrono::seconds(120);
inline constexpr core::Duration kGPUBusyWait = std::chrono::seconds(5);
inline constexpr core::Duration kUpdateCheckInterval = std::chrono::seconds(300);

// Fixed for the loop's life.
struct WorkLoopConfig {
  const hub::Client* client = nullptr;
  std::string gpus = "auto";
  std::string hubURL;
  std::string version = std::string(agentVersion);
  std::shared_ptr<InferenceManager> infMgr;
  std::shared_ptr<RuntimeManager> runtime;
  bool gpuDetected = false;
  // The GPU utilisation cap in percent; only a value strictly between 0 and 100 holds polls.
  double maxGPUUtil = 0;
};

using UpdateApplier = std::function<core::Result<update::ApplyResult>(const core::Context&, std::string_view hubURL)>;

struct WorkLoopDeps {
  // Waits (GPU hold, back-off), the clock of the update interval, diagnostics.
  Seams seams;
  // The values the heartbeat writes; null means the process's.
  SharedState* shared = nullptr;
  // Empty means update::Apply with its defaults.
  UpdateApplier applyUpdate;
  // How a restart ends the process; empty means update::exitProcess.
  update::ExitFunc exit;
  // What processWork is given; its seams are replaced by the loop's own.
  DispatchDeps dispatch;
};

// The back-off after a further failed poll: 1.5 times longer (truncated to whole
// nanoseconds), at most 120 s.
core::Duration nextFetchBackoff(core::Duration current);

// Real waits, clock, environment, update and exit; the process's diagnostics and shared values.
const WorkLoopDeps& defaultWorkLoopDeps();

void workLoop(const core::Context& ctx, const WorkLoopConfig& cfg, const WorkLoopDeps& deps = defaultWorkLoopDeps());

}  // namespace talmyr::node
