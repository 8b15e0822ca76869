// The residency keeper keeps the llama.cpp sidecar warm, and the status view of the operator's
// sidecar routes.
//
// With TLM_LLAMA_CPP_KEEP_WARM on, the keeper checks the sidecar at once and then at every
// health interval (30 s): a sidecar that is enabled and available but not running healthily is
// started (nothing running, or attached) or restarted (a launched server that is not healthy),
// at most once per restart backoff (10 s) and at most MaxRestartsPerHour (10) times in any
// sliding hour. An attempt counts when it launched a server, whatever became of that server;
// one that launched nothing (the port taken by a server this node did not launch, a server
// of this node attached to or found running) is no restart: it leaves the count, the backoff
// and the hour alone, and its reason stays the keep-warm error, so the sidecar is launched
// at the first check after the port is free. A server still loading when the next check
// comes is relaunched like any unhealthy one, until the hourly limit is used up; the last one
// launched is then left to finish loading. Problems are kept as the keep-warm error
// (Snapshot, the view's "last_keepwarm_error"); nothing is reported to the caller.
//
// The sidecar's server does not depend on the keeper: ending the loop leaves it running.
//
// Thread-safety: CheckOnce runs on the loop's task and on the tasks that use the sidecar, at
// the same time; only the reservation of a restart, under the keeper's lock, decides who may
// restart (an attempt under way counts against the backoff and the limit until it has ended,
// so with a backoff above zero the second of two simultaneous checks is refused). The lock is
// never held while the sidecar is called, so Snapshot never waits for a probe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ambient.h"
#include "core/context.h"
#include "core/tasks.h"
#include "v7/llamacpp/config.h"
#include "v7/llamacpp/manager.h"

namespace talmyr::llamacpp {

inline constexpr std::string_view kKeepWarmBackoffActive = "llama.cpp keep_warm restart backoff active";
inline constexpr std::string_view kKeepWarmLimitReached = "llama.cpp keep_warm restart limit reached";

// What the keeper has done so far. A zero snapshot (keep-warm off, no restarts, no error,
// backoff 0) stands for a missing keeper.
struct ResidencyKeeperSnapshot {
  bool Enabled = false;
  int64_t RestartCount = 0;
  OptionalTime LastRestartAt;
  std::string LastError;  // cleaned
  core::Duration RestartBackoff{0};
  int64_t RestartBackoffSeconds = 0;  // the backoff rounded up to whole seconds
};

// The sidecar's status with the keeper's counters, as the operator API shows it: one flat
// JSON object of the status's keys (their omit rules kept) without "reason", then
// "keep_warm_enabled", "restart_count", "last_restart_at", "last_keepwarm_error",
// "restart_backoff_seconds" and "reason", last. The view's Reason replaces the status's.
struct LlamaCppSidecarStatusView : LlamaCppSidecarStatus {
  bool KeepWarmEnabled = false;
  int64_t RestartCount = 0;
  OptionalTime LastRestartAt;
  std::string LastKeepWarmError;
  int64_t RestartBackoffSeconds = 0;
  std::string Reason;

  void toJson(core::json::Writer& w) const;
};

LlamaCppSidecarStatusView BuildLlamaCppSidecarStatusView(const ResidencyKeeperSnapshot& snapshot,
                                                         const LlamaCppSidecarStatus& status);
// The view's reason: the status's own, except that a keep-warm sidecar that is enabled and
// available but stopped reads "llama.cpp sidecar stopped; keep_warm will restart unless
// edge-runner is stopped", and the keep-warm error shows when the status has no reason.
std::string keepWarmReason(const ResidencyKeeperSnapshot& snapshot, const LlamaCppSidecarStatus& status);

// What the tasks that use the sidecar ask before they use it.
class KeepWarmChecker {
 public:
  virtual ~KeepWarmChecker() = default;
  virtual LlamaCppSidecarStatus CheckOnce(const core::Context& ctx) = 0;
};

// The sidecar is enabled, available, running and healthy.
bool SidecarReady(const LlamaCppSidecarStatus& status);
// The code of the first readiness flag that is false: "llamacpp_sidecar_disabled",
// "llamacpp_sidecar_unavailable", "llamacpp_sidecar_not_running" or
// "llamacpp_sidecar_unhealthy"; empty when the sidecar is ready.
std::string_view SidecarNotReadyCode(const LlamaCppSidecarStatus& status);

// The readiness a task that uses the sidecar observes, never awaits. Keep-warm on (getenv): a
// ready answer of the keep-warm check as it is (keepWarm may be null: no check), else Start.
// Keep-warm off: Start, and one Status re-read when Start found the sidecar enabled and
// available but not healthy (a server launched just now). Any sidecar with Start and Status.
template <class Sidecar>
LlamaCppSidecarStatus ObserveSidecar(const core::Context& ctx, Sidecar& sidecar, KeepWarmChecker* keepWarm,
                                     const core::Getenv& getenv) {
  if (KeepWarmEnabledFromEnv(getenv)) {
    if (keepWarm != nullptr) {
      LlamaCppSidecarStatus checked = keepWarm->CheckOnce(ctx);
      if (SidecarReady(checked)) return checked;
    }
    return sidecar.Start(ctx);
  }
  LlamaCppSidecarStatus started = sidecar.Start(ctx);
  if (started.Enabled && started.Available && !started.Healthy) return sidecar.Status(ctx);
  return started;
}

// What a keeper is built with: the ambient's clock (restart times and the sliding hour) and
// sleeper (the loop's ticker).
struct ResidencyKeeperDeps {
  core::Ambient ambient;
};
using ResidencyKeeperOption = std::function<void(ResidencyKeeperDeps&)>;
ResidencyKeeperOption WithKeeperAmbient(core::Ambient ambient);

class ResidencyKeeper final : public KeepWarmChecker {
 public:
  // sidecar may be null: the keeper then stays passive and CheckOnce returns a zero status.
  ResidencyKeeper(std::shared_ptr<ResidencySidecar> sidecar, ResidencyKeeperConfig cfg, ResidencyKeeperDeps deps);
  // Ends the loop and waits for it.
  ~ResidencyKeeper() override;
  ResidencyKeeper(const ResidencyKeeper&) = delete;
  ResidencyKeeper& operator=(const ResidencyKeeper&) = delete;

  // Starts the loop under a child of ctx, once: only when keep-warm is on and a sidecar is
  // set. Later calls do nothing, also after the loop has ended.
  void Start(const core::Context& ctx);
  // Ends the loop (if it runs) and waits for it. The counters stay; the loop is not started
  // again.
  void Stop();
  // One keep-warm check (see the top of this file); returns the sidecar's latest status.
  LlamaCppSidecarStatus CheckOnce(const core::Context& ctx) override;
  ResidencyKeeperSnapshot Snapshot() const;

 private:
  void loop(const core::Context& ctx, core::Duration interval);
  // The time of a granted attempt, or none when the backoff or the hourly limit refuses it
  // (the refusal is recorded as the keep-warm error). A grant leaves the error as it is; the
  // attempt's outcome sets it.
  std::optional<core::WallTime> reserveRestartAttempt();
  // The attempt reserved at that time has ended: it counts (restart count, last restart,
  // the sliding hour) only when it launched a server.
  void settleRestartAttempt(core::WallTime reserved, bool launched);
  void recordPostRestartStatus(const LlamaCppSidecarStatus& status);
  void recordKeepWarmError(std::string_view text);
  void pruneRestartWindowLocked(core::WallTime now);

  mutable std::mutex mu_;
  std::shared_ptr<ResidencySidecar> manager_;
  ResidencyKeeperConfig cfg_;
  core::Ambient ambient_;
  bool started_ = false;
  std::optional<core::Cancel> cancel_;
  std::vector<core::WallTime> restarts_;  // counted attempts of the last hour, oldest first
  std::vector<core::WallTime> pending_;   // granted attempts that have not ended yet
  int64_t restartCount_ = 0;
  OptionalTime lastRestart_;
  std::string lastError_;
  core::TaskGroup tasks_;
};

std::shared_ptr<ResidencyKeeper> NewResidencyKeeper(std::shared_ptr<ResidencySidecar> sidecar, ResidencyKeeperConfig cfg,
                                                    const std::vector<ResidencyKeeperOption>& options = {});
// A keeper with ResidencyKeeperConfigFromEnvWith of the ambient's environment, on the
// ambient's clock and sleeper.
std::shared_ptr<ResidencyKeeper> NewResidencyKeeperFromEnv(std::shared_ptr<ResidencySidecar> sidecar,
                                                           const core::Ambient& ambient = core::Ambient::real(),
                                                           const std::vector<ResidencyKeeperOption>& options = {});

}  // namespace talmyr::llamacpp
