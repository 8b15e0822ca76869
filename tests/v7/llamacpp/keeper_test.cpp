// The residency keeper over a scripted sidecar and a clock the test moves: which call each
// state leads to, the backoff, the sliding hour, concurrent checks, the loop, and the view.
#include "v7/llamacpp/residency_keeper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "core/text.h"

using namespace talmyr;
using namespace talmyr::llamacpp;
using namespace std::chrono_literals;

namespace {

// Wall and monotonic time that move only when told; waits on it pass at once and move it.
class SteppedClock final : public core::Clock, public core::Sleeper {
 public:
  core::WallTime now() const override {
    std::lock_guard l(mu_);
    return core::WallTime(std::chrono::seconds(1772366400)) + offset_;
  }
  core::SteadyTime monotonic() const override {
    std::lock_guard l(mu_);
    return core::SteadyTime(std::chrono::hours(1)) + offset_;
  }
  std::optional<core::Error> sleep(const core::Context& ctx, core::Duration d) const override {
    if (ctx.done()) return ctx.err();
    std::function<void()> hook;
    {
      std::lock_guard l(mu_);
      offset_ += d;
      ++sleeps_;
      hook = onSleep;
    }
    if (hook) hook();
    return ctx.err();
  }
  void advance(core::Duration d) {
    std::lock_guard l(mu_);
    offset_ += d;
  }
  int sleeps() const {
    std::lock_guard l(mu_);
    return sleeps_;
  }
  std::function<void()> onSleep;

 private:
  mutable std::mutex mu_;
  mutable core::Duration offset_{0};
  mutable int sleeps_ = 0;
};

LlamaCppSidecarStatus status(bool enabled, bool available, bool running, bool healthy, bool attached = false,
                             std::string reason = {}) {
  LlamaCppSidecarStatus s;
  s.Enabled = enabled;
  s.Available = available;
  s.Running = running;
  s.Healthy = healthy;
  s.Attached = attached;
  s.Reason = std::move(reason);
  return s;
}

// A sidecar whose answers the test sets; it records which operations were called.
class FakeResidencySidecar final : public ResidencySidecar {
 public:
  LlamaCppSidecarConfig Config() const override { return {}; }
  LlamaCppSidecarStatus Status(const core::Context&) override { return record("status", statusAnswer()); }
  LlamaCppSidecarStatus Start(const core::Context&) override {
    if (duringStart) duringStart();
    return record("start", afterRestart);
  }
  LlamaCppSidecarStatus Restart(const core::Context&) { return record("restart", afterRestart); }
  SidecarStartAttempt TryStart(const core::Context& ctx) override { return {Start(ctx), launches()}; }
  SidecarStartAttempt TryRestart(const core::Context& ctx) override { return {Restart(ctx), launches()}; }

  std::vector<std::string> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  void clear() {
    std::lock_guard l(mu_);
    calls_.clear();
  }

  LlamaCppSidecarStatus current;
  LlamaCppSidecarStatus afterRestart = status(true, true, true, false, false, "llama.cpp sidecar running; health not confirmed");
  // Whether a start or restart launches a server (a refusal, such as the port in use, does not).
  std::atomic<bool> launch{true};
  std::function<void()> duringStatus;
  std::function<void()> duringStart;

 private:
  bool launches() const { return launch.load(); }
  LlamaCppSidecarStatus statusAnswer() {
    if (duringStatus) duringStatus();
    return current;
  }
  LlamaCppSidecarStatus record(const char* op, LlamaCppSidecarStatus s) {
    std::lock_guard l(mu_);
    calls_.emplace_back(op);
    return s;
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

const core::Context kBgKeeper = core::Context::background();

struct KeeperFixture : ::testing::Test {
  std::shared_ptr<ResidencyKeeper> keeper(ResidencyKeeperConfig cfg) {
    return NewResidencyKeeper(sidecar, cfg, {WithKeeperAmbient(core::Ambient().withClock(clock).withSleeper(clock))});
  }
  SteppedClock clock;
  std::shared_ptr<FakeResidencySidecar> sidecar = std::make_shared<FakeResidencySidecar>();
};

const ResidencyKeeperConfig kKeeperOn{true, 30s, 10s, 10};

}  // namespace

TEST_F(KeeperFixture, KeepWarmOffOnlyReports) {
  sidecar->current = status(true, true, false, false, false, "llama.cpp sidecar ready");
  auto k = keeper({false, 30s, 10s, 10});
  k->Start(kBgKeeper);
  auto st = k->CheckOnce(kBgKeeper);
  EXPECT_EQ(st.Reason, "llama.cpp sidecar ready");
  EXPECT_EQ(sidecar->calls(), std::vector<std::string>{"status"});
  auto snap = k->Snapshot();
  EXPECT_FALSE(snap.Enabled);
  EXPECT_EQ(snap.RestartCount, 0);
  EXPECT_EQ(snap.LastError, "");
  auto view = BuildLlamaCppSidecarStatusView(snap, st);
  EXPECT_FALSE(view.KeepWarmEnabled);
  EXPECT_EQ(view.Reason, "llama.cpp sidecar ready");
  EXPECT_EQ(clock.sleeps(), 0);  // no loop ran
}

TEST_F(KeeperFixture, WhatEachStateLeadsTo) {
  struct Case {
    const char* name;
    LlamaCppSidecarStatus current;
    std::vector<std::string> calls;
    std::string keepWarmError;
  };
  const Case cases[] = {
      {"disabled", status(false, false, false, false, false, "llama.cpp sidecar disabled"), {"status"}, ""},
      {"model missing",
       status(true, false, false, false, false, "GGUF model not configured or detected"),
       {"status"},
       "GGUF model not configured or detected"},
      {"healthy", status(true, true, true, true), {"status"}, ""},
      {"stopped", status(true, true, false, false), {"status", "start"}, "llama.cpp sidecar running; health not confirmed"},
      {"attached but failing", status(true, true, true, false, true), {"status", "start"},
       "llama.cpp sidecar running; health not confirmed"},
      {"launched but unhealthy", status(true, true, true, false), {"status", "restart"},
       "llama.cpp sidecar running; health not confirmed"},
  };
  for (const auto& c : cases) {
    sidecar = std::make_shared<FakeResidencySidecar>();
    sidecar->current = c.current;
    auto k = keeper(kKeeperOn);
    k->CheckOnce(kBgKeeper);
    EXPECT_EQ(sidecar->calls(), c.calls) << c.name;
    EXPECT_EQ(k->Snapshot().LastError, c.keepWarmError) << c.name;
    EXPECT_EQ(k->Snapshot().RestartCount, c.calls.size() == 2 ? 1 : 0) << c.name;
  }

  // The outcome of a granted restart: its last error, else its reason, else a fixed text;
  // a healthy one clears the error.
  struct After {
    LlamaCppSidecarStatus st;
    const char* want;
  };
  auto withError = status(true, true, true, false, false, "running");
  withError.LastError = "/health: http 503 Service Unavailable";
  const After afters[] = {
      {withError, "/health: http 503 Service Unavailable"},
      {status(true, true, false, false, false, " "), "llama.cpp keep_warm restart did not become healthy"},
      {status(true, true, true, true, false, "managed llama.cpp sidecar healthy"), ""},
  };
  for (const auto& a : afters) {
    sidecar = std::make_shared<FakeResidencySidecar>();
    sidecar->current = status(true, true, false, false);
    sidecar->afterRestart = a.st;
    auto k = keeper(kKeeperOn);
    k->CheckOnce(kBgKeeper);
    EXPECT_EQ(k->Snapshot().LastError, a.want);
  }
}

TEST_F(KeeperFixture, BackoffAndTheSlidingHour) {
  sidecar->current = status(true, true, true, false);  // a launched server that never turns healthy
  auto k = keeper(kKeeperOn);
  const core::WallTime t0 = clock.now();
  k->CheckOnce(kBgKeeper);
  auto snap = k->Snapshot();
  EXPECT_EQ(snap.RestartCount, 1);
  EXPECT_EQ(snap.LastRestartAt, t0);

  // 5 s later: within the backoff, nothing is done.
  clock.advance(5s);
  sidecar->clear();
  k->CheckOnce(kBgKeeper);
  EXPECT_EQ(sidecar->calls(), std::vector<std::string>{"status"});
  EXPECT_EQ(k->Snapshot().LastError, kKeepWarmBackoffActive);
  EXPECT_EQ(k->Snapshot().RestartCount, 1);

  // Every 30 s another restart, until ten in the hour.
  clock.advance(25s);
  for (int i = 2; i <= 10; ++i) {
    k->CheckOnce(kBgKeeper);
    EXPECT_EQ(k->Snapshot().RestartCount, i);
    clock.advance(30s);
  }
  sidecar->clear();
  k->CheckOnce(kBgKeeper);
  EXPECT_EQ(sidecar->calls(), std::vector<std::string>{"status"});
  EXPECT_EQ(k->Snapshot().LastError, kKeepWarmLimitReached);
  EXPECT_EQ(k->Snapshot().RestartCount, 10);

  // Exactly one hour after the first attempt it still counts; a moment later it does not.
  clock.advance(t0 + 1h - clock.now());
  k->CheckOnce(kBgKeeper);
  EXPECT_EQ(k->Snapshot().LastError, kKeepWarmLimitReached);
  clock.advance(1ns);
  k->CheckOnce(kBgKeeper);
  EXPECT_EQ(k->Snapshot().RestartCount, 11);
  EXPECT_EQ(k->Snapshot().LastRestartAt, t0 + 1h + 1ns);
}

// Only a start that launched a server counts. While a server of another program holds the
// sidecar's port, every check is refused by the sidecar and launches nothing: no restart is
// counted, the backoff and the hourly limit stay untouched, and the keep-warm error is the
// port-in-use reason. The first check after the port is free launches; launches that fail
// use the budget up to the limit.
TEST_F(KeeperFixture, AStartThatLaunchedNothingIsNoRestart) {
  const std::string inUse =
      "llama.cpp sidecar: port 45910 on 127.0.0.1 is already in use: a server this node did not launch answers there";
  auto taken = status(true, true, false, false, false, inUse);
  taken.LastError = inUse;
  auto exited = status(true, true, false, false, false, "exit status 1");
  exited.LastError = "exit status 1";
  const auto launched = status(true, true, true, false, false, "llama.cpp sidecar running; health not confirmed");
  const std::vector<std::string> started{"status", "start"};
  const std::vector<std::string> refused{"status"};
  struct Step {
    const char* name;
    int checks;
    core::Duration apart;  // the clock moves this much before each check
    LlamaCppSidecarStatus current;
    LlamaCppSidecarStatus afterStart;
    bool launches;
    std::vector<std::string> calls;  // of each check
    int64_t restartCount;            // after the step
    std::string keepWarmError;
  };
  const Step steps[] = {
      // 40 checks over 40 minutes, and some within the backoff of each other.
      {"port taken, 30 s apart", 20, 30s, taken, taken, false, started, 0, inUse},
      {"port taken, 1 s apart", 20, 1s, taken, taken, false, started, 0, inUse},
      {"the listener has left", 1, 1s, status(true, true, false, false, false, "llama.cpp sidecar ready"), launched,
       true, started, 1, "llama.cpp sidecar running; health not confirmed"},
      {"launches that fail, within the backoff", 1, 1s, exited, launched, true, refused, 1,
       std::string(kKeepWarmBackoffActive)},
      {"launches that fail", 2, 30s, exited, launched, true, started, 3,
       "llama.cpp sidecar running; health not confirmed"},
      {"the limit of 3 an hour", 2, 30s, exited, launched, true, refused, 3, std::string(kKeepWarmLimitReached)},
  };
  auto k = keeper({true, 30s, 10s, 3});
  for (const auto& step : steps) {
    sidecar->current = step.current;
    sidecar->afterRestart = step.afterStart;
    sidecar->launch = step.launches;
    for (int i = 0; i < step.checks; ++i) {
      clock.advance(step.apart);
      sidecar->clear();
      k->CheckOnce(kBgKeeper);
      EXPECT_EQ(sidecar->calls(), step.calls) << step.name << " #" << i;
    }
    const auto snap = k->Snapshot();
    EXPECT_EQ(snap.RestartCount, step.restartCount) << step.name;
    EXPECT_EQ(snap.LastError, step.keepWarmError) << step.name;
    // What the operator's status shows meanwhile.
    const auto view = BuildLlamaCppSidecarStatusView(snap, step.current);
    EXPECT_EQ(view.LastKeepWarmError, step.keepWarmError) << step.name;
    if (step.restartCount == 0) {
      EXPECT_FALSE(snap.LastRestartAt) << step.name;
    }
  }
}

// What the operator reads while a check's start is under way is what the last check found:
// the port-in-use reason stays shown, it does not blank out for the time of each attempt.
TEST_F(KeeperFixture, TheKeepWarmErrorHoldsWhileAStartIsUnderWay) {
  const std::string inUse =
      "llama.cpp sidecar: port 45910 on 127.0.0.1 is already in use: a server this node did not launch answers there";
  auto taken = status(true, true, false, false, false, inUse);
  taken.LastError = inUse;
  sidecar->current = taken;
  sidecar->afterRestart = taken;
  sidecar->launch = false;
  auto k = keeper({true, 30s, 10s, 3});
  k->CheckOnce(kBgKeeper);
  ASSERT_EQ(k->Snapshot().LastError, inUse);
  std::vector<std::string> seen;
  sidecar->duringStart = [&] { seen.push_back(k->Snapshot().LastError); };
  for (int i = 0; i < 3; ++i) {
    clock.advance(30s);
    k->CheckOnce(kBgKeeper);
  }
  EXPECT_EQ(seen, std::vector<std::string>(3, inUse));
  EXPECT_EQ(k->Snapshot().LastError, inUse);
}

TEST_F(KeeperFixture, TwoConcurrentChecksGrantOneRestart) {
  sidecar->current = status(true, true, false, false);
  // Both checks are inside Status before either reserves.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  sidecar->duringStatus = [&] {
    std::unique_lock l(mu);
    ++inside;
    cv.notify_all();
    cv.wait(l, [&] { return inside >= 2; });
  };
  auto k = keeper(kKeeperOn);
  std::thread a([&] { k->CheckOnce(kBgKeeper); });
  std::thread b([&] { k->CheckOnce(kBgKeeper); });
  a.join();
  b.join();
  auto calls = sidecar->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "start"), 1);
  EXPECT_EQ(k->Snapshot().RestartCount, 1);
}

TEST_F(KeeperFixture, LoopChecksAtOnceThenEachIntervalUntilItsContextEnds) {
  sidecar->current = status(true, true, true, true);
  auto k = keeper({true, 5s, 10s, 10});
  auto [ctx, cancel] = core::withCancel(kBgKeeper);
  std::mutex mu;
  std::condition_variable cv;
  clock.onSleep = [&] {
    if (clock.sleeps() == 3) cancel();
    std::lock_guard l(mu);
    cv.notify_all();
  };
  const auto before = clock.monotonic();
  k->Start(ctx);
  k->Start(ctx);  // a second start does nothing
  {
    std::unique_lock l(mu);
    cv.wait_for(l, 10s, [&] { return ctx.done(); });
  }
  k->Stop();
  auto calls = sidecar->calls();
  EXPECT_EQ(calls.size(), 3u);  // at once, then after two of the three waits
  EXPECT_EQ(clock.monotonic() - before, 15s);
  k->Start(kBgKeeper);  // never again
  EXPECT_EQ(sidecar->calls().size(), 3u);

  // Without a sidecar the keeper is passive.
  auto lone = NewResidencyKeeper(nullptr, kKeeperOn);
  lone->Start(kBgKeeper);
  EXPECT_EQ(lone->CheckOnce(kBgKeeper), LlamaCppSidecarStatus{});
}

TEST_F(KeeperFixture, AnIntervalOfCenturiesWaitsInsteadOfTickingWithoutPause) {
  sidecar->current = status(true, true, true, true);
  auto k = keeper({true, core::Duration::max(), 10s, 10});
  auto [ctx, cancel] = core::withCancel(kBgKeeper);
  std::mutex mu;
  std::condition_variable cv;
  bool slept = false;
  clock.onSleep = [&] {
    cancel();
    std::lock_guard l(mu);
    slept = true;
    cv.notify_all();
  };
  // A loop that never sleeps is ended after a few checks, so the test fails instead of hanging.
  sidecar->duringStatus = [&] {
    if (sidecar->calls().size() < 4) return;
    cancel();
    std::lock_guard l(mu);
    cv.notify_all();
  };
  const auto before = clock.monotonic();
  k->Start(ctx);
  {
    std::unique_lock l(mu);
    cv.wait_for(l, 10s, [&] { return slept || ctx.done(); });
  }
  k->Stop();
  EXPECT_TRUE(slept);
  EXPECT_EQ(sidecar->calls().size(), 1u);
  EXPECT_GE(clock.monotonic() - before, std::chrono::hours(24 * 365 * 100));
}

TEST(Keeper, SnapshotBackoffSeconds) {
  struct Case {
    core::Duration backoff;
    core::Duration want;
    int64_t seconds;
  };
  const Case cases[] = {{1500ms, 1500ms, 2}, {0s, 0s, 0}, {10s, 10s, 10}, {-1s, 10s, 10}, {1ns, 1ns, 1}};
  for (const auto& c : cases) {
    ResidencyKeeper k(nullptr, {true, 30s, c.backoff, 10}, {});
    EXPECT_EQ(k.Snapshot().RestartBackoff, c.want);
    EXPECT_EQ(k.Snapshot().RestartBackoffSeconds, c.seconds);
  }
  EXPECT_EQ(ResidencyKeeperSnapshot{}.RestartBackoffSeconds, 0);
}

TEST(Keeper, ViewReasonAndJson) {
  ResidencyKeeperSnapshot on;
  on.Enabled = true;
  on.RestartBackoff = 10s;
  on.RestartBackoffSeconds = 10;
  const auto stopped = status(true, true, false, false, false, "llama.cpp sidecar ready");
  EXPECT_EQ(keepWarmReason(on, stopped), "llama.cpp sidecar stopped; keep_warm will restart unless edge-runner is stopped");
  EXPECT_EQ(keepWarmReason(ResidencyKeeperSnapshot{}, stopped), "llama.cpp sidecar ready");
  on.LastError = "llama.cpp keep_warm restart limit reached";
  EXPECT_EQ(keepWarmReason(on, status(true, true, true, false, false, "")), "llama.cpp keep_warm restart limit reached");
  EXPECT_EQ(keepWarmReason(on, status(true, true, true, false, false, "loading")), "loading");

  auto st = status(true, true, true, false, false, "llama.cpp sidecar running; health not confirmed");
  st.BaseURL = "http://127.0.0.1:45910";
  st.Backend = "llama.cpp";
  st.LastError = "a\n\tb";
  on.RestartCount = 3;
  const auto view = BuildLlamaCppSidecarStatusView(on, st);
  EXPECT_EQ(view.LastError, "a b");
  EXPECT_EQ(*core::json::marshal(view),
            R"({"enabled":true,"available":true,"running":true,"healthy":false,"base_url":"http://127.0.0.1:45910",)"
            R"("model_size_bytes":0,"started_at":"0001-01-01T00:00:00Z","last_health_at":"0001-01-01T00:00:00Z",)"
            R"("last_error":"a b","backend":"llama.cpp","openai_compatible":false,"supports_text_generation":false,)"
            R"("supports_streaming":false,"supports_kv_access":false,"supports_tensor_hooks":false,)"
            R"("keep_warm_enabled":true,"restart_count":3,"last_restart_at":"0001-01-01T00:00:00Z",)"
            R"("last_keepwarm_error":"llama.cpp keep_warm restart limit reached","restart_backoff_seconds":10,)"
            R"("reason":"llama.cpp sidecar running; health not confirmed"})");
}
