/*
 * Drives processWork and the execution engines through a fixture that swaps in fake engines,
 * fast-path tables, a job recorder, a free-VRAM figure and a node context. It then checks the log
 * lines, recorded job ends, diagnostics events and hub requests each job leaves. useEngine routes
 * every kind to one test engine, and run sends one assignment through the dispatcher with the
 * fixture's seams, so a TLM_JOB_TIMEOUT placed in env reaches the dispatcher. Fast paths are tried
 * before any engine. Later tests cover engine outcomes, time-out budgets, the VRAM gate, the
 * managed OCI daemon check and the streaming engine called on its own.
 */
#include "node/jobs/dispatch.h"

#include <gtest/gtest.h>

#include "node/engines/registry.h"
#include "node/engines/streaming.h"
#include "node/fastpaths/table.h"
#include "node/job_fixture.h"
#include "node/jobs/inference.h"
#include "node/jobs/receipts.h"
#include "node/stub_inference.h"

using namespace talmyr;
using namespace talmyr::node;
using namespace talmyr::nodetest;
using json = nlohmann::json;

namespace {

// Sixty-four hex characters, the shape of a result hash, so log lines and receipts can be matched
// against it.
const std::string kDispatchHash = std::string(64, 'b');

// An engine whose Execute is the test's function; it counts its runs.
class FakeEngine final : public ExecutionEngine {
 public:
  using Fn = std::function<ExecutionResult(const core::Context&, const hub::WorkAssignment&, const ExecutionContext&)>;
  FakeEngine(std::string_view kind, Fn fn) : kind_(kind), fn_(std::move(fn)) {}
  ExecutionResult Execute(const core::Context& ctx, const hub::WorkAssignment& a,
                          const ExecutionContext& ec) const override {
    // runs is mutable so that a const Execute can count; tests read it to prove whether the
    // dispatcher reached the engine at all.
    ++runs;
    return fn_(ctx, a, ec);
  }
  std::string_view Kind() const override { return kind_; }
  mutable int runs = 0;

 private:
  std::string_view kind_;
  Fn fn_;
};

// One finishJob call as seen by RecordingJobs; err is empty when the job ended without an error,
// as the checks against "" show.
struct Finished {
  std::string jobID;
  std::optional<RunnerResultSnapshot> snapshot;
  std::string err;
};

// Job recorder handed to the dispatcher through deps.operatorRuntime; it keeps job IDs in call
// order so tests can count starts and ends.
class RecordingJobs final : public JobRecorder {
 public:
  void startJob(const hub::WorkAssignment& a) override { started.push_back(a.JobID); }
  void finishJob(const hub::WorkAssignment& a, const RunnerResultSnapshot* s,
                 const std::optional<core::Error>& err) override {
    // Only a pointer is given, so the snapshot is copied out, and a null pointer becomes an empty
    // optional.
    finished.push_back({a.JobID, s ? std::optional(*s) : std::nullopt, core::textOf(err)});
  }
  std::vector<std::string> started;
  std::vector<Finished> finished;
};

// Inference manager whose health is fixed at construction; everything else comes from the stub
// base.
class FakeInference final : public testutil::StubInferenceManager {
 public:
  explicit FakeInference(bool healthy) : healthy_(healthy) {}
  bool Healthy() const override { return healthy_; }
  std::string ModelName() const override { return "m"; }

 private:
  bool healthy_;
};

// Builds the smallest snapshot the dispatcher logs from: a result hash and a count of metering
// units.
RunnerResultSnapshot snapshotWith(std::string hash, uint64_t units) {
  RunnerResultSnapshot s;
  s.ResultHashHex = std::move(hash);
  s.MeteringUnits = units;
  return s;
}

class DispatchTest : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    deps.seams = seams();
    // The table is emptied so each test opts in to the fast paths it wants; otherwise an
    // assignment could be taken before reaching the test engine.
    deps.fastPaths.clear();
    // The lambda returns whatever jobs holds at call time, so replacing jobs with a fresh recorder
    // inside a loop takes effect on the next run.
    deps.operatorRuntime = [this] { return jobs; };
    deps.freeVRAM = [this] { return freeVRAM; };
  }

  void useEngine(const ExecutionEngine& e) {
    // Captures the engine by reference, so the engine must stay alive for every run made before
    // the next useEngine.
    deps.engineForKind = [&e](std::string_view) -> const ExecutionEngine& { return e; };
  }

  void run(const hub::WorkAssignment& a, std::shared_ptr<InferenceManager> inf = nullptr) {
    // Always uses nodeCtx, the fake hub's client and the fixture's deps; the remaining arguments
    // are the same for every test here.
    processWork(nodeCtx, client.get(), a, "auto", inf, nullptr, true, deps);
  }

  hub::WorkAssignment job(std::string id, std::string image = "", std::string spec = "") {
    hub::WorkAssignment a;
    a.JobID = std::move(id);
    // Kind is always inference, so which engine runs is steered by the image and spec alone.
    a.Kind = "inference";
    a.Image = std::move(image);
    a.SpecJSON = std::move(spec);
    return a;
  }

  DispatchDeps deps;
  std::shared_ptr<RecordingJobs> jobs = std::make_shared<RecordingJobs>();
  uint64_t freeVRAM = 0;
  // A background context with no deadline; the receipt context handed to fast paths has none
  // either, which the error test checks.
  core::Context nodeCtx = core::Context::background();
};

}  // namespace

TEST_F(DispatchTest, FastPathsInOrderFirstHandledEndsTheJob) {
  // Paths run in table order until one reports handled. Path one declines, the entry with no run
  // function is passed over, and two handles with a snapshot, so three is never called.
  std::vector<std::string> calls;
  auto path = [&](std::string name, FastPathResult result) {
    return FastPath{"", "", "", [&calls, name, result](const FastPathArgs&) {
                      calls.push_back(name);
                      return result;
                    }};
  };
  deps.fastPaths = {
      path("one", {false, std::nullopt, std::nullopt}),
      FastPath{"empty", "", "", {}},
      path("two", {true, snapshotWith("h2", 3), std::nullopt}),
      path("three", {true, std::nullopt, std::nullopt}),
  };
  // Index 2 is path two, the one that handles the job, so its message is the one logged with job
  // ID, hash and units.
  deps.fastPaths[2].completionMessage = "V7 TensorPlane benchmark completed";
  FakeEngine engine(kindManagedOCI, [](auto&&...) { return ExecutionResult{}; });
  useEngine(engine);

  // The leading blank checks that the job ID reaches the log and the recorder untrimmed.
  run(job(" job-1"));
  EXPECT_EQ(calls, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(engine.runs, 0);
  auto done = logs.withMsg("V7 TensorPlane benchmark completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["job_id"], " job-1");  // as received
  EXPECT_EQ(done[0]["hash"], "h2");
  EXPECT_EQ(done[0]["units"], 3);
  EXPECT_EQ(jobs->started, (std::vector<std::string>{" job-1"}));
  ASSERT_EQ(jobs->finished.size(), 1u);
  EXPECT_EQ(jobs->finished[0].snapshot->ResultHashHex, "h2");
  // A fast-path job never enters the generic path.
  for (const auto& e : diag.Snapshot().RecentEvents) EXPECT_NE(e.Name, "generic_path_entered");
}

TEST_F(DispatchTest, HandledWithAnErrorStillEndsTheJob) {
  // Only the run of entry 6 is replaced; that entry is the one whose failure is logged as V7 model
  // benchmark execution failed.
  deps.fastPaths = v7FastPaths();  // the real table's messages
  deps.fastPaths[6].run = [](const FastPathArgs& args) {
    // The job's context carries a time-out, while the receipt context, derived from the background
    // nodeCtx, carries none.
    EXPECT_TRUE(args.ctx.deadline().has_value());
    EXPECT_FALSE(args.receiptCtx.deadline().has_value());
    return FastPathResult{true, std::nullopt, core::Error("model missing")};
  };
  FakeEngine engine(kindManagedOCI, [](auto&&...) { return ExecutionResult{}; });
  useEngine(engine);
  run(job("job-2"));
  EXPECT_EQ(engine.runs, 0);
  auto warn = logs.withMsg("V7 model benchmark execution failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["error"], "model missing");
  ASSERT_EQ(jobs->finished.size(), 1u);
  EXPECT_EQ(jobs->finished[0].err, "model missing");

  // Handled with neither snapshot nor error: nothing logged, the job still ends.
  deps.fastPaths[6].run = [](const FastPathArgs&) { return FastPathResult{true, std::nullopt, std::nullopt}; };
  // When the fast path gives no error, the recorder gets an empty error text.
  run(job("job-3"));
  EXPECT_EQ(engine.runs, 0);
  EXPECT_EQ(jobs->finished.size(), 2u);
  EXPECT_EQ(jobs->finished[1].err, "");
}

// A v7 model prepare or warm runs under its own budget (its default when the spec has none)
// plus the receipt margin, not under the 10 min of any other job.
TEST_F(DispatchTest, ModelPrepareAndWarmRunUnderTheirOwnBudget) {
  std::optional<core::SteadyTime> deadline;
  // The only fast path records the deadline it is given and handles the job, so no engine is
  // needed.
  deps.fastPaths = {FastPath{.run = [&](const FastPathArgs& args) {
    deadline = args.ctx.deadline();
    return FastPathResult{true, std::nullopt, std::nullopt};
  }}};
  struct Case {
    const char* name;
    std::string spec;
    core::Duration want;
  };
  // The task is trimmed but compared case-sensitively. Prepare accepts up to 4 h (14400000 ms) and
  // falls back to 30 min on zero, on a value above that limit or on text. Warm falls back to 10
  // min. A budget given to any other task is ignored, and the plain 10 min then applies without
  // the receipt margin.
  const Case cases[] = {
      {"prepare with 2 h", R"({"task":"v7_prepare_model","timeout_ms":7200000})", 2h + kReceiptMargin},
      {"prepare at its 4 h limit", R"({"task":" v7_prepare_model ","timeout_ms":14400000})", 4h + kReceiptMargin},
      {"prepare without a time-out", R"({"task":"v7_prepare_model"})", 30min + kReceiptMargin},
      {"prepare with zero", R"({"task":"v7_prepare_model","timeout_ms":0})", 30min + kReceiptMargin},
      {"prepare over its limit (refused at once)", R"({"task":"v7_prepare_model","timeout_ms":14400001})",
       30min + kReceiptMargin},
      {"prepare with a text time-out (refused at once)", R"({"task":"v7_prepare_model","timeout_ms":"2h"})",
       30min + kReceiptMargin},
      {"warm with 1 h", R"({"task":"v7_warm_model","timeout_ms":3600000})", 1h + kReceiptMargin},
      {"warm without a time-out", R"({"task":"v7_warm_model"})", 10min + kReceiptMargin},
      {"warm with a negative time-out", R"({"task":"v7_warm_model","timeout_ms":-5})", 10min + kReceiptMargin},
      {"another task's time-out counts for nothing", R"({"task":"v7_model_benchmark","timeout_ms":7200000})", 10min},
      {"a task of another letter case", R"({"task":"V7_PREPARE_MODEL","timeout_ms":7200000})", 10min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deadline.reset();
    // The deadline is on the real steady clock, not the fixture's manual clock, so it is bracketed
    // between before + want and after + want rather than compared exactly.
    const auto before = std::chrono::steady_clock::now();
    run(job("job-budget", "", c.spec));
    const auto after = std::chrono::steady_clock::now();
    ASSERT_TRUE(deadline);
    EXPECT_GE(*deadline, before + c.want);
    EXPECT_LE(*deadline, after + c.want);
  }
  // TLM_JOB_TIMEOUT still replaces every job's time-out.
  hub::WorkAssignment prepare = job("job-x", "", R"({"task":"v7_prepare_model","timeout_ms":7200000})");
  // Called directly with an environment holding TLM_JOB_TIMEOUT=45s: the override beats the task's
  // 2 h budget.
  EXPECT_EQ(jobTimeout(prepare, kindManagedOCI, core::mapGetenv({{"TLM_JOB_TIMEOUT", "45s"}}), decodeJobSpec(prepare).taskBudget),
            45s);
}

TEST_F(DispatchTest, EngineOutcomes) {
  // A snapshot with an error still counts as a failure but keeps its snapshot. A result with
  // neither is turned into the error execution engine returned no result.
  struct Case {
    const char* name;
    ExecutionResult result;
    const char* logged;
    std::string recordedErr;
    bool recordedSnapshot;
  } cases[] = {
      {"completed", {snapshotWith(kDispatchHash, 2), std::nullopt}, "job completed", "", true},
      {"failed after running", {snapshotWith(kDispatchHash, 2), core::Error("exit 3")}, "job execution failed", "exit 3", true},
      {"failed", {std::nullopt, core::Error("pull failed")}, "job execution failed", "pull failed", false},
      {"neither result nor error", {std::nullopt, std::nullopt}, "job execution failed",
       "execution engine returned no result", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture local to the case replaces the process handler for this iteration only, so each
    // case sees just its own lines; the fixture's capture is restored when this one is destroyed.
    LogCapture logs;
    // Each case gets a fresh recorder, which the operatorRuntime hook picks up on the next run.
    jobs = std::make_shared<RecordingJobs>();
    FakeEngine engine(kindManagedOCI, [&](auto&&...) { return c.result; });
    useEngine(engine);
    // No fast path or kind rule takes a build task, so the job reaches the generic path with
    // spec_task build.
    run(job("job-4", "", R"({"task":"build"})"));
    EXPECT_EQ(engine.runs, 1);
    auto line = logs.withMsg(c.logged);
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0]["executor_kind"], "managed_oci");
    if (std::string(c.logged) == "job completed") {
      EXPECT_EQ(line[0]["hash"], kDispatchHash);
      EXPECT_EQ(line[0]["units"], 2);
    } else {
      EXPECT_EQ(line[0]["error"], c.recordedErr);
      EXPECT_TRUE(logs.withMsg("job completed").empty());
    }
    auto dispatching = logs.withMsg("dispatching work");
    ASSERT_EQ(dispatching.size(), 1u);
    EXPECT_EQ(dispatching[0]["assurance_class"], "verified_gateway");
    ASSERT_EQ(jobs->finished.size(), 1u);
    EXPECT_EQ(jobs->finished[0].err, c.recordedErr);
    EXPECT_EQ(jobs->finished[0].snapshot.has_value(), c.recordedSnapshot);
  }
  // The diagnostics saw the generic path with the spec task, and each execution.
  auto s = diag.Snapshot();
  // All four executions count as completed work, the failed ones included.
  EXPECT_EQ(s.WorkCompletedCount, 4u);
  // Every case used job-4, so the first generic_path_entered event found belongs to one of them.
  auto generic = std::find_if(s.RecentEvents.begin(), s.RecentEvents.end(),
                              [](const auto& e) { return e.Name == "generic_path_entered"; });
  ASSERT_NE(generic, s.RecentEvents.end());
  EXPECT_EQ(generic->JobID, "job-4");
  EXPECT_EQ(generic->Kind, "inference");
  EXPECT_EQ(generic->SafeContext.at("spec_task"), "build");
}

TEST_F(DispatchTest, AnEngineThatThrowsFailsOnlyItsJob) {
  FakeEngine engine(kindManagedOCI, [](auto&&...) -> ExecutionResult { throw std::runtime_error("bug"); });
  useEngine(engine);
  // The dispatcher catches the exception and records it with the prefix unexpected failure; the
  // test process carries on.
  run(job("job-5"));
  ASSERT_EQ(jobs->finished.size(), 1u);
  EXPECT_EQ(jobs->finished[0].err, "unexpected failure: bug");
}

// A job that runs out of time still reports: its receipt goes out under the node's context.
TEST_F(DispatchTest, ReceiptOutlivesTheJobTimeout) {
  // Read through the seams' environment map, so the job's context expires almost at once.
  env["TLM_JOB_TIMEOUT"] = "1ns";
  FakeEngine engine(kindManagedOCI, [](const core::Context& ctx, const hub::WorkAssignment& a,
                                       const ExecutionContext& ec) -> ExecutionResult {
    // Blocks until the job deadline passes, then sends the receipt under ec.receiptCtx, which that
    // deadline does not reach.
    ctx.waitDone();
    EXPECT_TRUE(core::is(*ctx.err(), core::errDeadlineExceeded));
    auto res = submitReceiptWithRetry(ec.receiptCtx, *ec.client, a.JobID, kDispatchHash, 1,
                                      receiptMetadataBase(&a, {}), ec.seams);
    EXPECT_TRUE(res) << res.error().text();
    return {snapshotWith(kDispatchHash, 1), core::Error("job timed out")};
  });
  useEngine(engine);
  run(job("job-6"));
  // Exactly one signed receipt arrives for job-6, even though the engine itself reported a
  // time-out.
  auto receipts = hub.requests("/api/v1/node/receipt");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].json["job_id"], "job-6");
  EXPECT_TRUE(receipts[0].signatureValid);
}

TEST_F(DispatchTest, FreeVRAMGateForStreamingJobs) {
  struct Case {
    uint64_t freeBytes;
    bool rejected;
  } cases[] = {{uint64_t{3} << 29, true}, {0, false}, {uint64_t{2} << 30, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.freeBytes);
    LogCapture logs;
    // Requests from earlier cases are cleared so that the stream check below counts only this
    // case's requests.
    hub.clearRequests();
    jobs = std::make_shared<RecordingJobs>();
    freeVRAM = c.freeBytes;
    FakeEngine engine(kindNativeStreaming, [](auto&&...) { return ExecutionResult{snapshotWith("", 1), {}}; });
    useEngine(engine);
    run(job("job-7", "streaming"));
    EXPECT_EQ(engine.runs, c.rejected ? 0 : 1);
    auto warn = logs.withMsg("insufficient free VRAM, rejecting job");
    ASSERT_EQ(warn.size(), c.rejected ? 1u : 0u);
    if (c.rejected) {
      EXPECT_EQ(warn[0]["free_vram_mb"], 1536);
      auto stream = hub.requests("/api/v1/node/inference/stream/job-7");
      ASSERT_EQ(stream.size(), 1u);
      // The rejection is relayed on the job's inference stream as one error event, followed by the
      // DONE marker.
      EXPECT_EQ(stream[0].body,
                "data: {\"error\":{\"message\":\"insufficient VRAM: 1536 MB free\",\"type\":\"node_error\"}}\n\n"
                "data: [DONE]\n\n");
      ASSERT_EQ(jobs->finished.size(), 1u);
      EXPECT_EQ(jobs->finished[0].err, "insufficient VRAM");
    }
  }
  // Other kinds never ask.
  freeVRAM = 1;
  FakeEngine engine(kindManagedOCI, [](auto&&...) { return ExecutionResult{snapshotWith("", 1), {}}; });
  useEngine(engine);
  run(job("job-8"));
  EXPECT_EQ(engine.runs, 1);
}

TEST_F(DispatchTest, ManagedOCIDaemonFailureIsReported) {
  std::vector<std::string> seen;
  // The hook sees the engine's error and the trimmed stderr tail. Returning true marks the failure
  // as the runtime being unreachable, which triggers one degraded report.
  deps.managedOCIRuntimeUnavailable = [&](const core::Error& err, std::string_view tail) {
    seen.push_back(err.text() + "|" + std::string(tail));
    return tail == "cannot connect to podman";
  };
  int reports = 0;
  deps.reportManagedOCIRuntimeDegraded = [&](auto&&...) { ++reports; };
  auto withTail = [](std::string tail) {
    RunnerResultSnapshot s;
    s.Metadata["stderr_tail"] = tail;
    return s;
  };
  FakeEngine oci(kindManagedOCI, [&](auto&&...) {
    // The surrounding blanks and the newline are stripped before the tail reaches the hook, as the
    // expected entry in seen shows.
    return ExecutionResult{withTail("  cannot connect to podman\n"), core::Error("run failed")};
  });
  useEngine(oci);
  run(job("job-9"));
  EXPECT_EQ(seen, (std::vector<std::string>{"run failed|cannot connect to podman"}));
  EXPECT_EQ(reports, 1);

  // Other engines and failures without a snapshot are not looked at.
  FakeEngine capsule(kindWorkCapsule, [&](auto&&...) {
    return ExecutionResult{withTail("cannot connect to podman"), core::Error("x")};
  });
  useEngine(capsule);
  run(job("job-10"));
  FakeEngine bare(kindManagedOCI, [&](auto&&...) { return ExecutionResult{std::nullopt, core::Error("x")}; });
  useEngine(bare);
  run(job("job-11"));
  // Neither the work capsule failure nor the managed OCI failure without a snapshot reached the
  // hook or the report.
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(reports, 1);
}

TEST_F(DispatchTest, EnginesNotInThisBuildAnswerClearly) {
  // Every kind has its engine in this build; one left out answers plainly.
  for (auto kind : {kindNativeStreaming, kindNativeReport, kindManagedOCI, kindTalmyrRuntime, kindAgentHosting,
                    kindWorkCapsule}) {
    // Each kind maps to an engine reporting that same kind, and none of them is the unavailable
    // placeholder.
    EXPECT_EQ(executionEngineForKind(kind).Kind(), kind);
    EXPECT_EQ(dynamic_cast<const UnavailableEngine*>(&executionEngineForKind(kind)), nullptr) << kind;
  }
  const UnavailableEngine missing{"future_kind"};
  // Called directly with an empty ExecutionContext, the placeholder answers with an error that
  // names its kind and matches errEngineUnavailable.
  auto r = missing.Execute(core::Context::background(), job("j"), ExecutionContext{});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text(), "future_kind: execution engine not available in this build");
  EXPECT_TRUE(core::is(*r.err, errEngineUnavailable));
  // Through the dispatcher the job is logged as failed and no receipt is sent.
  useEngine(missing);
  run(job("job-12"));
  auto warn = logs.withMsg("job execution failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["error"], "future_kind: execution engine not available in this build");
  // The job fails before any work is done, so the hub receives no receipt.
  EXPECT_TRUE(hub.requests("/api/v1/node/receipt").empty());
}

TEST_F(DispatchTest, WithoutAnEngineTableAJobThatNoFastPathTakesFails) {
  LogCapture logs;
  // SetUp leaves deps.engineForKind unset and the fast-path table empty. The talmyr-runtime image
  // selects kind talmyr_runtime, and the job fails with that kind's unavailable-engine text.
  run(job("job-14", "talmyr-runtime"));
  ASSERT_EQ(jobs->finished.size(), 1u);
  EXPECT_EQ(jobs->finished[0].err, "talmyr_runtime: execution engine not available in this build");
  auto warn = logs.withMsg("job execution failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["executor_kind"], "talmyr_runtime");
  EXPECT_TRUE(hub.requests("/api/v1/node/receipt").empty());
}

TEST_F(DispatchTest, StreamingEngine) {
  // Without a healthy manager: relayed and answered "inference manager is not healthy".
  for (auto inf : {std::shared_ptr<InferenceManager>(), std::shared_ptr<InferenceManager>(new FakeInference(false))}) {
    hub.clearRequests();
    jobs = std::make_shared<RecordingJobs>();
    // Uses the build's real engine table, so a streaming job goes to the real streaming engine.
    deps.engineForKind = executionEngineForKind;
    run(job("job-13", "streaming"), inf);
    ASSERT_EQ(jobs->finished.size(), 1u);
    EXPECT_EQ(jobs->finished[0].err, "inference manager is not healthy");
    auto stream = hub.requests("/api/v1/node/inference/stream/job-13");
    ASSERT_EQ(stream.size(), 1u);
    EXPECT_NE(stream[0].body.find("\"message\":\"inference manager is not healthy\""), std::string::npos);
  }

  // With a healthy manager the job runs on it: an embedding job when the spec's task says
  // so, a streamed chat otherwise; the receipt goes out under the receipt context.
  auto healthy = std::make_shared<FakeInference>(true);
  ExecutionContext ec;
  ec.client = client.get();
  ec.infMgr = healthy;
  // Told apart from the job's context by its deadline.
  auto [receiptCtx, endReceipts] = core::withTimeout(core::Context::background(), std::chrono::hours(1));
  core::CancelGuard receiptsEnd(endReceipts);
  ec.receiptCtx = receiptCtx;
  std::vector<bool> ran;
  std::optional<core::Error> fails;
  // The injected function stands in for the actual serving; fails decides whether it returns an
  // error.
  StreamingEngine engine([&](const core::Context&, const core::Context& rctx, const hub::Client&,
                             const hub::WorkAssignment&, InferenceManager& m, bool embedding) -> core::Result<void> {
    EXPECT_EQ(&m, healthy.get());
    EXPECT_TRUE(rctx.deadline().has_value());  // the receipt context, not the job's
    ran.push_back(embedding);
    if (fails) return core::fail(*fails);
    return {};
  });
  struct Case {
    const char* spec;
    bool embedding;
  };
  // The task value is trimmed and compared without regard to case. A spec without that task, or
  // one that is not JSON, runs as a chat.
  for (const Case& c : {Case{R"({"task":" Embedding ","input":"x"})", true}, Case{R"({"messages":[]})", false},
                        Case{"not json", false}}) {
    SCOPED_TRACE(c.spec);
    ran.clear();
    auto r = engine.Execute(core::Context::background(), job("job-14", "streaming", c.spec), ec);
    ASSERT_TRUE(r.snapshot);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(ran, std::vector<bool>{c.embedding});
    // A successful run yields one metering unit and an empty hash, and task embedding is added to
    // the metadata only for embedding jobs.
    EXPECT_EQ(r.snapshot->MeteringUnits, 1u);
    EXPECT_EQ(r.snapshot->ResultHashHex, "");
    core::json::Object want{{"executor_kind", "native_streaming"},
                            {"assurance_class", "verified_gateway"},
                            {"executor", "llama-server"}};
    if (c.embedding) want.emplace("task", "embedding");
    EXPECT_EQ(r.snapshot->Metadata, want);
  }

  // A failed chat job tells the hub's stream; a failed embedding job does not (it has none).
  fails = core::Error("server died");
  // The same failure is relayed on the hub's stream for a chat job but not for an embedding job.
  for (const Case& c : {Case{R"({"messages":[]})", false}, Case{R"({"task":"embedding","input":"x"})", true}}) {
    SCOPED_TRACE(c.spec);
    hub.clearRequests();
    auto r = engine.Execute(core::Context::background(), job("job-15", "streaming", c.spec), ec);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->text(), "server died");
    auto stream = hub.requests("/api/v1/node/inference/stream/job-15");
    if (c.embedding) {
      EXPECT_TRUE(stream.empty());
    } else {
      ASSERT_EQ(stream.size(), 1u);
      EXPECT_NE(stream[0].body.find("\"message\":\"server died\""), std::string::npos);
    }
  }
}
