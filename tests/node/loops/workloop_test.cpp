/*
 * Tests the node's work loop: hub polling, back-off after failed polls, holding polls while the
 * GPU is busy, the periodic self-update check and restart, shutdown, and dispatch through to a
 * receipt. WorkLoopTest builds on JobTest's fake hub, client, sleeper, clock, diagnostics and log
 * capture. It wires deps so that applying an update and exiting the process are only recorded.
 * Tests end the loop by cancelling its context, either from sleeper.endWith at a chosen wait or
 * from a job's hook, or by letting a recorded restart end it.
 */
#include "node/loops/workloop.h"

#include <gtest/gtest.h>

#include <thread>

#include "node/engines/oci.h"
#include "node/job_fixture.h"
#include "node/jobs/internal.h"
#include "node/jobs/receipts.h"

using namespace talmyr;
using namespace talmyr::node;
using namespace talmyr::nodetest;
using json = nlohmann::json;

namespace {

// polls() counts the hub's requests to this path, so waits that skip polling are not counted.
const std::string kWorkPath = "/api/v1/node/work";

// Reports the managed OCI kind, so receipts sent through it carry executor_kind "managed_oci".
class FakeEngine final : public ExecutionEngine {
 public:
  using Fn = std::function<ExecutionResult(const core::Context&, const hub::WorkAssignment&, const ExecutionContext&)>;
  explicit FakeEngine(Fn fn) : fn_(std::move(fn)) {}
  ExecutionResult Execute(const core::Context& ctx, const hub::WorkAssignment& a,
                          const ExecutionContext& ec) const override {
    return fn_(ctx, a, ec);
  }
  std::string_view Kind() const override { return kindManagedOCI; }

 private:
  Fn fn_;
};

class WorkLoopTest : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    cfg.client = client.get();
    cfg.hubURL = hub.baseUrl();
    cfg.version = "v1.2.101";
    deps.seams = seams();
    deps.shared = &shared;
    // Without fast paths, assignments go to engineForKind unless a test calls onJob.
    deps.dispatch.fastPaths.clear();
    // The error text is fixed because UpdateCheckedAtMostOnceIn300Seconds expects it verbatim in
    // the log.
    deps.applyUpdate = [this](const core::Context&, std::string_view hubURL) -> core::Result<update::ApplyResult> {
      EXPECT_EQ(hubURL, hub.baseUrl());
      applyTimes.push_back(clock.elapsed());
      if (applyResult) return *applyResult;
      return core::fail(core::Error("fetch checksums: download checksums: boom"));
    };
    // Exit is only recorded, so after a restart the loop must end by itself; UpdateOutcomes checks
    // that no hold or poll follows.
    deps.exit = [this](int code) { exitCodes.push_back(code); };
  }

  // A fast path that takes every assignment, records it and runs the test's hook.
  void onJob(std::function<void(const hub::WorkAssignment&)> hook) {
    // Installing a fast path replaces any earlier one, so only the latest hook runs.
    deps.dispatch.fastPaths = {FastPath{"test", "failed", "done", [this, hook](const FastPathArgs& args) {
                                          jobsSeen.push_back(args.assignment.JobID);
                                          hook(args.assignment);
                                          return FastPathResult{true, std::nullopt, std::nullopt};
                                        }}};
  }

  void runLoop() { workLoop(ctx, cfg, deps); }

  std::size_t polls() { return hub.requests(kWorkPath).size(); }

  WorkLoopConfig cfg;
  WorkLoopDeps deps;
  SharedState shared;
  std::vector<core::Duration> applyTimes;
  std::optional<update::ApplyResult> applyResult;
  std::vector<int> exitCodes;
  std::vector<std::string> jobsSeen;
  core::Context ctx = core::Context::background();
  core::Cancel cancel;

  // A fresh context and cancel for each call, so a loop in UpdateOutcomes or
  // CapsOutsideTheOpenRangeNeverHold does not start out cancelled.
  void withCancel() {
    auto [c, k] = core::withCancel(core::Context::background());
    ctx = c;
    cancel = k;
  }
};

}  // namespace

// Nine failed polls give back-offs that grow 1.5× from 5 s: 5, 7.5, 11.25, 16.875, about 25.3,
// 38.0, 57.0 and 85.4 s, then 128.1 s capped at 120 s. The tenth poll succeeds and the job queues
// a 503, so the wait after it is back to 5 s. That makes 11 polls and 10 failures, and the sleeper
// ends the loop at its tenth wait.
TEST_F(WorkLoopTest, BackoffGrowsOverFailedPollsAndResetsAfterSuccess) {
  withCancel();
  for (int i = 0; i < 9; ++i) hub.failNext(kWorkPath, 500, "down");
  hub.queueWork({{"job_id", "j1"}, {"kind", "bench"}, {"spec_json", R"({"task":"v7_memory_benchmark"})"}});
  onJob([this](const hub::WorkAssignment&) { hub.failNext(kWorkPath, 503, "again"); });
  sleeper.endWith(cancel, [](size_t n, core::Duration) { return n == 10; });
  runLoop();

  using std::chrono::nanoseconds;
  EXPECT_EQ(sleeper.waits(), (std::vector<core::Duration>{
                                 5s, 7500ms, 11250ms, 16875ms, nanoseconds(25312500000), nanoseconds(37968750000),
                                 nanoseconds(56953125000), nanoseconds(85429687500), 120s, 5s}));
  EXPECT_EQ(jobsSeen, (std::vector<std::string>{"j1"}));
  EXPECT_EQ(polls(), 11u);
  EXPECT_TRUE(hub.allSignaturesValid());
  EXPECT_EQ(logs.withMsg("fetch work failed").size(), 10u);

  auto s = diag.Snapshot();
  EXPECT_EQ(s.PollCount, 11u);
  EXPECT_EQ(s.WorkSeenCount, 1u);
  EXPECT_EQ(s.LastWorkJobID, "j1");
  EXPECT_EQ(s.LastWorkKind, "bench");
  EXPECT_EQ(s.LastWorkSpecTask, "v7_memory_benchmark");
  EXPECT_NE(s.LastPollError.find("503 again"), std::string::npos);
  // Applied to the cap itself, the back-off stays at 120 s.
  EXPECT_EQ(nextFetchBackoff(120s), 120s);
}

// A utilisation of 95 over a cap of 90 turns each pass into a 5 s wait without a poll, until the
// third wait drops the stored value to 50.
TEST_F(WorkLoopTest, BusyGPUHoldsPollsUntilTheUtilisationDrops) {
  withCancel();
  shared.storeLastGPUUtil(95);
  cfg.maxGPUUtil = 90;
  hub.queueWork({{"job_id", "j1"}});
  onJob([this](const hub::WorkAssignment&) { cancel(); });
  sleeper.endWith(cancel, [this](size_t n, core::Duration) {
    if (n == 3) shared.storeLastGPUUtil(50);  // a heartbeat reports a lower value
    return false;
  });
  runLoop();

  // The fourth wait is the back-off after the poll that the job's cancel cut short.
  EXPECT_EQ(sleeper.waits(), (std::vector<core::Duration>{5s, 5s, 5s, 5s}));  // three holds, then shutdown
  EXPECT_EQ(jobsSeen.size(), 1u);
  auto busy = logs.withMsg("GPU busy, skipping work fetch");
  ASSERT_EQ(busy.size(), 3u);
  EXPECT_EQ(busy[0]["level"], "DEBUG");
  EXPECT_EQ(busy[0]["gpu_util"], 95);
  EXPECT_EQ(busy[0]["max_gpu_util"], 90);
  // The holds count as polls in the diagnostics; the hub saw only real polls.
  EXPECT_GE(diag.Snapshot().PollCount, 5u);
  EXPECT_LE(polls(), 2u);
  EXPECT_GE(polls(), 1u);
}

// Caps of 0, 100 and above, and negative caps, disable the hold; a cap of 95 with utilisation
// exactly 95 does not hold either, so only a value above the cap holds polls.
TEST_F(WorkLoopTest, CapsOutsideTheOpenRangeNeverHold) {
  for (double cap : {0.0, 100.0, 150.0, -1.0, 95.0}) {
    SCOPED_TRACE(cap);
    LogCapture logs;
    withCancel();
    sleeper.endWith(cancel, {});
    shared.storeLastGPUUtil(95);
    cfg.maxGPUUtil = cap;
    hub.queueWork({{"job_id", "j"}});
    onJob([this](const hub::WorkAssignment&) { cancel(); });
    runLoop();
    EXPECT_TRUE(logs.withMsg("GPU busy, skipping work fetch").empty());
    EXPECT_EQ(logs.withMsg("fetch work failed").size(), 1u);  // the poll after shutdown
  }
  EXPECT_EQ(jobsSeen.size(), 5u);
}

// Every pass is a 5 s hold, and the loop ends at the 62nd wait, at 310 s on the test clock.
TEST_F(WorkLoopTest, UpdateCheckedAtMostOnceIn300Seconds) {
  withCancel();
  shared.storeLatestHubVersion("v1.2.102");
  shared.storeLastGPUUtil(95);  // every pass waits 5 s without polling
  cfg.maxGPUUtil = 90;
  sleeper.endWith(cancel, [](size_t n, core::Duration) { return n == 62; });
  runLoop();

  // At 300 s exactly the interval has not passed yet; at 305 s it has.
  EXPECT_EQ(applyTimes, (std::vector<core::Duration>{0s, 305s}));
  auto failed = logs.withMsg("auto-update failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["level"], "WARN");
  EXPECT_EQ(failed[0]["error"], "fetch checksums: download checksums: boom");
  auto available = logs.withMsg("update available");
  ASSERT_EQ(available.size(), 2u);
  EXPECT_EQ(available[0]["current"], "v1.2.101");
  EXPECT_EQ(available[0]["latest"], "v1.2.102");
  EXPECT_TRUE(exitCodes.empty());
  EXPECT_EQ(polls(), 0u);
}

// Only a readable, newer version triggers an apply; only the Applied result leads to exit code 1,
// while AlreadyCurrent keeps the loop running.
TEST_F(WorkLoopTest, UpdateOutcomes) {
  struct Case {
    const char* name;
    std::string latest;
    std::optional<update::ApplyResult> result;
    size_t applies;
    std::vector<int> exits;
  } cases[] = {
      {"nothing announced", "", update::ApplyResult::Applied, 0, {}},
      {"same version", "v1.2.101", update::ApplyResult::Applied, 0, {}},
      {"older version", "1.1.999", update::ApplyResult::Applied, 0, {}},
      {"unreadable version", "v1.3", update::ApplyResult::Applied, 0, {}},
      {"applied: restart with exit code 1", "v1.3.0", update::ApplyResult::Applied, 1, {1}},
      {"already current: no restart", "v1.3.0", update::ApplyResult::AlreadyCurrent, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    withCancel();
    applyTimes.clear();
    exitCodes.clear();
    applyResult = c.result;
    shared.storeLatestHubVersion(c.latest);
    shared.storeLastGPUUtil(95);
    cfg.maxGPUUtil = 90;
    // The loop is cancelled at its first wait, so each case runs one pass.
    sleeper.endWith(cancel, [](size_t, core::Duration) { return true; });
    runLoop();
    EXPECT_EQ(applyTimes.size(), c.applies);
    EXPECT_EQ(exitCodes, c.exits);
    const bool restarted = !c.exits.empty();
    EXPECT_EQ(logs.withMsg("update applied, restarting").size(), restarted ? 1u : 0u);
    EXPECT_EQ(logs.withMsg("exiting for Windows service recovery restart").size(), restarted ? 1u : 0u);
    // A restart ends the loop at once: no hold, no poll.
    EXPECT_EQ(logs.withMsg("GPU busy, skipping work fetch").size(), restarted ? 0u : 1u);
  }
}

// There is no cancel here: the loop ends only through the recorded restart after the job.
TEST_F(WorkLoopTest, UpdateAnnouncedDuringAJobWaitsForItsEnd) {
  applyResult = update::ApplyResult::Applied;
  hub.queueWork({{"job_id", "j1"}});
  onJob([this](const hub::WorkAssignment&) {
    shared.storeLatestHubVersion("v1.3.0");  // a heartbeat answer arrives while the job runs
    EXPECT_TRUE(applyTimes.empty());
  });
  runLoop();
  EXPECT_EQ(jobsSeen.size(), 1u);
  EXPECT_EQ(applyTimes.size(), 1u);
  EXPECT_EQ(exitCodes, (std::vector<int>{1}));
  EXPECT_EQ(polls(), 1u);  // the restart came at the top of the next pass, before any poll
}

// The loop's next poll fails with the cancelled context, is logged and waits one back-off, then
// the loop stops.
TEST_F(WorkLoopTest, ShutdownDuringAJobEndsTheLoopAfterIt) {
  withCancel();
  hub.queueWork({{"job_id", "j1"}});
  onJob([this](const hub::WorkAssignment&) { cancel(); });
  runLoop();
  EXPECT_EQ(jobsSeen.size(), 1u);
  auto failed = logs.withMsg("fetch work failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "context canceled");
  EXPECT_EQ(sleeper.waits().size(), 1u);
  EXPECT_EQ(diag.Snapshot().LastPollError, "context canceled");
}

// Empty polls follow each other without a wait, and a second thread cancels after the third.
TEST_F(WorkLoopTest, NoWorkPollsAgainAtOnce) {
  withCancel();
  std::thread stopper([this] {
    EXPECT_TRUE(hub.waitForRequests(kWorkPath, 3, 10s));
    cancel();
  });
  runLoop();
  stopper.join();
  EXPECT_GE(polls(), 3u);
  // The only wait is the back-off after the poll that shutdown cut short.
  EXPECT_EQ(sleeper.waits(), (std::vector<core::Duration>{5s}));
  EXPECT_EQ(logs.withMsg("fetch work failed").size(), 1u);
}

// The engine submits the receipt itself; its metadata takes executor_kind from the engine's Kind
// and assurance_class from the assignment.
TEST_F(WorkLoopTest, PollDispatchAndReceipt) {
  withCancel();
  hub.queueWork({{"job_id", "job-42"},
                 {"kind", "inference"},
                 {"image", "docker.io/library/alpine"},
                 {"spec_json", R"({"task":"render"})"},
                 {"assurance_class", "tee"}});
  FakeEngine engine([this](const core::Context&, const hub::WorkAssignment& a,
                           const ExecutionContext& ec) -> ExecutionResult {
    EXPECT_EQ(ec.seams.diagnostics, &diag);
    EXPECT_EQ(ec.client, client.get());
    auto metadata = receiptMetadataBase(&a, {});
    auto res = submitReceiptWithRetry(ec.receiptCtx, *ec.client, a.JobID, std::string(64, 'c'), 5, metadata, ec.seams);
    EXPECT_TRUE(res);
    cancel();
    RunnerResultSnapshot s;
    s.ResultHashHex = std::string(64, 'c');
    s.MeteringUnits = 5;
    return {s, std::nullopt};
  });
  deps.dispatch.engineForKind = [&](std::string_view) -> const ExecutionEngine& { return engine; };
  runLoop();

  auto receipts = hub.requests("/api/v1/node/receipt");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].json["metadata"], json({{"executor_kind", "managed_oci"}, {"assurance_class", "tee"}}));
  EXPECT_TRUE(hub.allSignaturesValid());
  auto s = diag.Snapshot();
  EXPECT_EQ(s.WorkSeenCount, 1u);
  EXPECT_EQ(s.WorkCompletedCount, 1u);
  EXPECT_EQ(s.ReceiptSubmittedCount, 1u);
  EXPECT_EQ(s.LastWorkSpecTask, "render");
  EXPECT_EQ(logs.withMsg("job completed").size(), 1u);
}

TEST_F(WorkLoopTest, AContainerJobsSpecIsDecodedOnceFromPollToReceipt) {
  // A managed OCI job through the loop, the dispatcher, the real engine (its container run
  // stubbed) and the receipt: the spec is decoded once, and the receipt's executor kind is
  // the one dispatch decided.
  withCancel();
  hub.queueWork({{"job_id", "job-7"},
                 {"kind", "inference"},
                 {"image", "docker.io/library/alpine"},
                 {"spec_json", R"({"task":"render","work_type":"batch"})"}});
  // The real engine is used with only its container run replaced, and the stub returns a fixed
  // hash.
  ManagedOCIEngine engine({[](const core::Context&, std::string_view, std::string_view, std::string_view,
                              const runner::RunOptions&) {
    runner::Result r;
    r.Hash = std::string(64, 'd');
    return runner::RunOutput{r, std::nullopt};
  }});
  deps.dispatch.engineForKind = [&](std::string_view) -> const ExecutionEngine& { return engine; };
  // The loop ends once the job has ended (after its receipt).
  struct EndAfterJob final : JobRecorder {
    explicit EndAfterJob(core::Cancel c) : cancel(std::move(c)) {}
    void startJob(const hub::WorkAssignment&) override {}
    void finishJob(const hub::WorkAssignment&, const RunnerResultSnapshot*, const std::optional<core::Error>&) override {
      cancel();
    }
    core::Cancel cancel;
  };
  auto ender = std::make_shared<EndAfterJob>(cancel);
  deps.dispatch.operatorRuntime = [ender] { return ender; };
  // The counter is global, so the test compares its value before and after the run instead of its
  // absolute value.
  const std::uint64_t before = internal::jobSpecDecodes();
  runLoop();
  EXPECT_EQ(internal::jobSpecDecodes() - before, 1u);

  auto receipts = hub.requests("/api/v1/node/receipt");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].json["metadata"]["executor_kind"], "managed_oci");
  EXPECT_EQ(diag.Snapshot().LastWorkSpecTask, "render");
}

