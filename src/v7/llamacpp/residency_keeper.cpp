/*
 * Keeps a llama.cpp sidecar warm and builds the status view the operator API shows for it. The
 * keeper's loop runs CheckOnce at once and then on every tick. Tasks that use the sidecar may also
 * call CheckOnce, concurrently with the loop. A check that finds the sidecar enabled and available
 * but not running healthily must first reserve an attempt under the lock, which enforces the
 * backoff and the hourly limit. The sidecar is called with the lock released, and the attempt is
 * settled afterwards. Snapshot copies the counters and error under the same lock, and
 * BuildLlamaCppSidecarStatusView merges that snapshot with a sidecar status.
 */
#include "v7/llamacpp/residency_keeper.h"

#include <algorithm>

#include "core/text.h"
#include "core/ticker.h"
#include "v7/llamacpp/internal.h"

namespace talmyr::llamacpp {

namespace text = core::text;

namespace {

constexpr int kKeeperStatusTextLimit = 256;
constexpr auto kDefaultBackoff = std::chrono::seconds(10);
constexpr int64_t kDefaultMaxRestarts = 10;
constexpr auto kRestartWindow = std::chrono::hours(1);
constexpr auto kLongestHealthInterval = std::chrono::hours(24 * 365 * 100);

// A negative backoff falls back to 10 s, but zero stays zero, and reserveRestartAttempt then skips
// the backoff check entirely.
core::Duration effectiveBackoff(core::Duration backoff) { return backoff < core::Duration::zero() ? kDefaultBackoff : backoff; }

}  // namespace

// ---- View ---------------------------------------------------------------------------------

void LlamaCppSidecarStatusView::toJson(core::json::Writer& w) const {
  w.beginObject();
  writeMembers(w, false);
  w.field("keep_warm_enabled", KeepWarmEnabled);
  w.field("restart_count", RestartCount);
  w.field("last_restart_at", formatStatusTime(LastRestartAt));
  w.field("last_keepwarm_error", LastKeepWarmError);
  w.field("restart_backoff_seconds", RestartBackoffSeconds);
  // Written last, from the view's own Reason, which shadows the base status's Reason field.
  w.field("reason", Reason);
  w.endObject();
}

bool SidecarReady(const LlamaCppSidecarStatus& s) { return s.Enabled && s.Available && s.Running && s.Healthy; }

// The checks follow the same order as SidecarReady, so the code names the first false flag.
std::string_view SidecarNotReadyCode(const LlamaCppSidecarStatus& s) {
  if (!s.Enabled) return "llamacpp_sidecar_disabled";
  if (!s.Available) return "llamacpp_sidecar_unavailable";
  if (!s.Running) return "llamacpp_sidecar_not_running";
  if (!s.Healthy) return "llamacpp_sidecar_unhealthy";
  return {};
}

std::string keepWarmReason(const ResidencyKeeperSnapshot& snapshot, const LlamaCppSidecarStatus& status) {
  const std::string reason = cleanStatusText(status.Reason, kKeeperStatusTextLimit);
  if (!snapshot.Enabled) return reason;
  // A stopped sidecar reads this message even when the status or the keeper carries an error.
  if (status.Enabled && status.Available && !status.Running) {
    return "llama.cpp sidecar stopped; keep_warm will restart unless edge-runner is stopped";
  }
  // With no keeper error, or with a healthy sidecar, the status's own reason stands.
  if (text::trimSpace(snapshot.LastError).empty() || status.Healthy) return reason;
  // Prefers the status's reason and falls back to the keeper error only when that reason is blank.
  return cleanStatusText(text::firstNonBlank({reason, snapshot.LastError}), kKeeperStatusTextLimit);
}

LlamaCppSidecarStatusView BuildLlamaCppSidecarStatusView(const ResidencyKeeperSnapshot& snapshot,
                                                         const LlamaCppSidecarStatus& status) {
  LlamaCppSidecarStatus s = status;
  s.LastError = cleanStatusText(s.LastError, kKeeperStatusTextLimit);
  // Computed from the copy, so the reason logic sees the already-cleaned LastError.
  const std::string reason = keepWarmReason(snapshot, s);
  s.Reason = reason;
  LlamaCppSidecarStatusView view;
  // Slice-assigns the base part of the view, then overrides Reason in both the base and the view.
  static_cast<LlamaCppSidecarStatus&>(view) = s;
  view.KeepWarmEnabled = snapshot.Enabled;
  view.RestartCount = snapshot.RestartCount;
  view.LastRestartAt = snapshot.LastRestartAt;
  view.LastKeepWarmError = cleanStatusText(snapshot.LastError, kKeeperStatusTextLimit);
  view.RestartBackoffSeconds = snapshot.RestartBackoffSeconds;
  view.Reason = reason;
  return view;
}

// ---- Keeper -------------------------------------------------------------------------------

ResidencyKeeperOption WithKeeperAmbient(core::Ambient ambient) {
  return [ambient = std::move(ambient)](ResidencyKeeperDeps& d) { d.ambient = ambient; };
}

ResidencyKeeper::ResidencyKeeper(std::shared_ptr<ResidencySidecar> sidecar, ResidencyKeeperConfig cfg,
                                 ResidencyKeeperDeps deps)
    : manager_(std::move(sidecar)), cfg_(normalizeResidencyKeeperConfig(cfg)), ambient_(std::move(deps.ambient)) {}

ResidencyKeeper::~ResidencyKeeper() { Stop(); }

void ResidencyKeeper::Start(const core::Context& ctx) {
  std::unique_lock l(mu_);
  // started_ is never reset, so a keeper that was stopped cannot be started again.
  if (started_ || !cfg_.Enabled || !manager_) return;
  // The loop runs under a child context, so Stop cancels only the loop and not the caller's
  // context.
  auto [loopCtx, cancel] = core::withCancel(ctx);
  started_ = true;
  cancel_ = cancel;
  const core::Duration interval = cfg_.HealthInterval;
  // Released before the spawn, because the loop's CheckOnce takes mu_ itself.
  l.unlock();
  tasks_.spawn("llama.cpp residency keeper failed", [this, loopCtx, interval] { loop(loopCtx, interval); });
}

void ResidencyKeeper::Stop() {
  std::optional<core::Cancel> cancel;
  {
    std::lock_guard l(mu_);
    // The cancel is copied under the lock and called outside it; cancelling before join wakes the
    // ticker so join can return. Before any Start there is nothing to cancel.
    cancel = cancel_;
  }
  if (cancel) (*cancel)();
  tasks_.join();
}

void ResidencyKeeper::loop(const core::Context& ctx, core::Duration interval) {
  // The first check runs immediately, not after the first interval.
  CheckOnce(ctx);
  // An interval of centuries means "hardly ever"; capped, the next tick's time stays within
  // the clock's range instead of wrapping round into the past and ticking without pause.
  if (interval <= core::Duration::zero()) interval = std::chrono::seconds(30);
  core::Ticker ticker(std::min<core::Duration>(interval, kLongestHealthInterval), ambient_);
  while (ticker.wait(ctx)) CheckOnce(ctx);
}

LlamaCppSidecarStatus ResidencyKeeper::CheckOnce(const core::Context& ctx) {
  if (!manager_) return {};
  bool enabled;
  {
    std::lock_guard l(mu_);
    enabled = cfg_.Enabled;
  }
  LlamaCppSidecarStatus status = manager_->Status(ctx);
  // With keep-warm off, the probe is returned as it is and no error is recorded.
  if (!enabled) return status;
  if (!status.Enabled) {
    recordKeepWarmError("");
  } else if (!status.Available) {
    recordKeepWarmError(status.Reason);
  } else if (status.Running && status.Healthy) {
    recordKeepWarmError("");
  } else if (const auto reserved = reserveRestartAttempt()) {
    const SidecarStartAttempt attempt =
        (!status.Running || status.Attached) ? manager_->TryStart(ctx) : manager_->TryRestart(ctx);
    settleRestartAttempt(*reserved, attempt.Launched);
    status = attempt.Status;
    recordPostRestartStatus(status);
  }
  return status;
}

void ResidencyKeeper::pruneRestartWindowLocked(core::WallTime now) {
  const core::WallTime oldest = now - kRestartWindow;
  // Times exactly one hour old are kept. pending_ is not pruned here.
  std::erase_if(restarts_, [&](core::WallTime t) { return t < oldest; });
}

// Example with backoff 10 s and limit 10: a latest restart or pending attempt 5 s ago refuses the
// attempt. With 9 restarts in the hour and 1 pending, 9 + 1 < 10 fails and the limit refuses it.
std::optional<core::WallTime> ResidencyKeeper::reserveRestartAttempt() {
  std::lock_guard l(mu_);
  const core::WallTime now = ambient_.clock().now();
  const core::Duration backoff = effectiveBackoff(cfg_.RestartBackoff);
  const int64_t limit = cfg_.MaxRestartsPerHour > 0 ? cfg_.MaxRestartsPerHour : kDefaultMaxRestarts;
  // An attempt still under way counts as the latest restart until it has settled.
  OptionalTime latest = lastRestart_;
  for (const core::WallTime t : pending_) {
    if (!latest || t > *latest) latest = t;
  }
  if (latest && backoff > core::Duration::zero() && now - *latest < backoff) {
    lastError_ = std::string(kKeepWarmBackoffActive);
    return std::nullopt;
  }
  pruneRestartWindowLocked(now);
  if (static_cast<int64_t>(restarts_.size() + pending_.size()) < limit) {
    // The error stays what the last check found until this attempt's outcome replaces it:
    // a port still in use reads as such all along, never as a blank error in between.
    pending_.push_back(now);
    return now;
  }
  lastError_ = std::string(kKeepWarmLimitReached);
  return std::nullopt;
}

void ResidencyKeeper::settleRestartAttempt(core::WallTime reserved, bool launched) {
  std::lock_guard l(mu_);
  // Removes only the first pending entry with this time, so two reservations made at the same
  // instant settle one each.
  if (auto it = std::find(pending_.begin(), pending_.end(), reserved); it != pending_.end()) pending_.erase(it);
  if (!launched) return;
  // Attempts can settle out of order, so the insertion point keeps restarts_ sorted oldest first.
  restarts_.insert(std::upper_bound(restarts_.begin(), restarts_.end(), reserved), reserved);
  ++restartCount_;
  if (!lastRestart_ || reserved > *lastRestart_) lastRestart_ = reserved;
}

void ResidencyKeeper::recordPostRestartStatus(const LlamaCppSidecarStatus& status) {
  if (status.Running && status.Healthy) {
    recordKeepWarmError("");
    return;
  }
  // The status's LastError wins over its Reason, and a fixed message covers the case where both
  // are blank.
  std::string err = text::firstNonBlank({status.LastError, status.Reason});
  if (err.empty()) err = "llama.cpp keep_warm restart did not become healthy";
  recordKeepWarmError(err);
}

void ResidencyKeeper::recordKeepWarmError(std::string_view t) {
  // The text is cleaned before locking, to keep the critical section short.
  std::string cleaned = cleanStatusText(t, kKeeperStatusTextLimit);
  std::lock_guard l(mu_);
  lastError_ = std::move(cleaned);
}

ResidencyKeeperSnapshot ResidencyKeeper::Snapshot() const {
  std::lock_guard l(mu_);
  ResidencyKeeperSnapshot s;
  s.Enabled = cfg_.Enabled;
  s.RestartCount = restartCount_;
  s.LastRestartAt = lastRestart_;
  s.LastError = cleanStatusText(lastError_, kKeeperStatusTextLimit);
  s.RestartBackoff = effectiveBackoff(cfg_.RestartBackoff);
  const int64_t ns = s.RestartBackoff.count();
  // Rounds nanoseconds up to whole seconds: 1.5 s gives 1,499,999,999 / 1e9 + 1 = 2, exactly 10 s
  // gives 9 + 1 = 10, and zero gives 0.
  s.RestartBackoffSeconds = ns <= 0 ? 0 : (ns - 1) / 1000000000 + 1;
  return s;
}

std::shared_ptr<ResidencyKeeper> NewResidencyKeeper(std::shared_ptr<ResidencySidecar> sidecar, ResidencyKeeperConfig cfg,
                                                    const std::vector<ResidencyKeeperOption>& options) {
  ResidencyKeeperDeps deps;
  for (const auto& option : options) {
    // Null options are skipped. Options apply in order, so later ones overwrite the fields earlier
    // ones set.
    if (option) option(deps);
  }
  return std::make_shared<ResidencyKeeper>(std::move(sidecar), cfg, std::move(deps));
}

std::shared_ptr<ResidencyKeeper> NewResidencyKeeperFromEnv(std::shared_ptr<ResidencySidecar> sidecar,
                                                           const core::Ambient& ambient,
                                                           const std::vector<ResidencyKeeperOption>& options) {
  ConfigSource source;
  source.Getenv = ambient.env();
  // The ambient option goes first, so a caller's own WithKeeperAmbient overrides it.
  std::vector<ResidencyKeeperOption> all{WithKeeperAmbient(ambient)};
  all.insert(all.end(), options.begin(), options.end());
  return NewResidencyKeeper(std::move(sidecar), ResidencyKeeperConfigFromEnvWith(std::move(source)), all);
}

}  // namespace talmyr::llamacpp
