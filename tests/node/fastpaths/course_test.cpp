// The v7 fast paths against the fake hub: which assignments they take, the receipts they
// submit (package receipt or rejection), the merged metadata, the events and job ids in the
// diagnostics, the local status records, and the failures they return.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "node/fastpaths/course.h"
#include "node/fastpaths/handlers.h"
#include "node/fastpaths/table.h"
#include "node/job_fixture.h"
#include "core/fs.h"
#include "core/text.h"
#include "v7/dashboardinference/receipt.h"
#include "v7/inferencebench/receipt.h"
#include "v7/memorybench/benchmark.h"
#include "v7/modelbench/series.h"
#include "v7/modelbench/task.h"

namespace talmyr::node {
namespace {

using nodetest::JobTest;
using namespace std::chrono_literals;

// The spec's job_id "B" differs from the "A" the tests assign, so each check shows whether an
// output carries the assignment's id or the spec's. token_count 256 and value_dim 64 reappear in
// the event contexts below.
const std::string kCourseMemorySpec =
    R"({"task":"v7_memory_benchmark","request_id":"req-1","job_id":"B","shard_id":"shard-1","seed":7,)"
    R"("token_count":256,"value_dim":64,"created_at_unix_ms":1700000000000})";
// A small tensor plane spec with 4 tokens and head and value dimensions of 2, and the same "B" job
// id.
const std::string kCourseTensorPlaneSpec =
    R"({"task":"v7_tensorplane_benchmark","request_id":"req-1","job_id":"B","model_id":"model-a","dtype":"float32",)"
    R"("tokens":4,"head_dim":2,"value_dim":2,"seed":42,"timeout_ms":5000,"created_at_unix_ms":1700000000000})";

// Hands out its own status objects so tests can read their counters after a run. The residency
// keeper is always null, and the sidecar stays null until a test assigns one.
class FakeOperator final : public V7Operator {
 public:
  std::shared_ptr<memorybench::LocalStatus> memoryBenchmarkStatus() override { return memory; }
  std::shared_ptr<llamacpp::BackendBenchmarkLocalStatus> backendBenchmarkStatus() override { return backend; }
  std::shared_ptr<inferencebench::LocalStatus> inferenceBenchmarkStatus() override { return inference; }
  std::shared_ptr<dashboardinference::LocalStatus> dashboardInferenceStatus() override { return dashboard; }
  std::shared_ptr<modelwarm::LocalStatus> modelWarmStatus() override { return warm; }
  std::shared_ptr<modelprepare::LocalStatus> modelPrepareStatus() override { return prepare; }
  std::shared_ptr<llamacpp::Manager> llamaCppManager() override { return sidecar; }
  std::shared_ptr<llamacpp::ResidencyKeeper> llamaCppResidencyKeeper() override { return nullptr; }

  std::shared_ptr<memorybench::LocalStatus> memory = std::make_shared<memorybench::LocalStatus>();
  std::shared_ptr<llamacpp::BackendBenchmarkLocalStatus> backend =
      std::make_shared<llamacpp::BackendBenchmarkLocalStatus>();
  std::shared_ptr<inferencebench::LocalStatus> inference = std::make_shared<inferencebench::LocalStatus>();
  std::shared_ptr<dashboardinference::LocalStatus> dashboard = std::make_shared<dashboardinference::LocalStatus>();
  std::shared_ptr<modelwarm::LocalStatus> warm = std::make_shared<modelwarm::LocalStatus>();
  std::shared_ptr<modelprepare::LocalStatus> prepare = std::make_shared<modelprepare::LocalStatus>();
  std::shared_ptr<llamacpp::Manager> sidecar;  // the shared sidecar; none unless a test sets one
};

// A llama.cpp backend benchmark whose server answers nothing: a failed run.
class UnavailableBackendRunner final : public llamacpp::BackendBenchmarkRunner {
 public:
  // Answers every call with a failed status and a sidecar error, so the fast path always sees a
  // failed benchmark run.
  llamacpp::BenchmarkStatusSnapshot Run(const core::Context&, const llamacpp::BenchmarkConfig&) const override {
    llamacpp::BenchmarkStatusSnapshot s;
    s.Status = std::string(llamacpp::kBenchmarkStatusFailed);
    s.LastError = "llamacpp_sidecar_unavailable";
    return s;
  }
};

// A backend inference benchmark that refuses every spec.
class RefusingInferenceRunner final : public inferencebench::BenchmarkRunner {
 public:
  // Returning an error means no execution result exists, which leads the fast path to a rejection
  // receipt.
  core::Result<inferencebench::BenchmarkExecutionResult> RunBackendInferenceBenchmark(
      const core::Context&, const inferencebench::BenchmarkSpec&) const override {
    return core::fail(core::Error("model not served"));
  }
};

const std::string kCourseBackendSpec =
    R"({"task":"v7_llamacpp_backend_benchmark","request_id":"req-1","job_id":"B","backend":"llama.cpp",)"
    R"("model_id":"tiny.gguf","max_tokens":32,"warmup_runs":1,"measured_runs":3,"timeout_ms":60000,)"
    R"("created_at_unix_ms":1700000000000})";
const std::string kInferenceSpec =
    R"({"task":"v7_backend_inference_benchmark","request_id":"req-1","benchmark_id":"bench-1","job_id":"B",)"
    R"("backend":"llama.cpp","model_id":"tiny.gguf","target_node_id":"node-1",)"
    R"("prompt_hash":"sha256:9a1ea9a1933964c1856c4daefd56ae09fdd6ec958431f1781bd0181d157278fc",)"
    R"("prompt_profile_id":"standard_backend_probe","max_tokens":32,"timeout_ms":60000,)"
    R"("created_at_unix_ms":1700000000000})";

// A dashboard runner that answers a scripted result for the spec it is given.
class ScriptedDashboardRunner final : public dashboardinference::Runner {
 public:
  // An empty code makes every call a measured run; any other code makes a rejected one carrying
  // that code.
  explicit ScriptedDashboardRunner(std::string errorCode) : errorCode_(std::move(errorCode)) {}
  core::Result<dashboardinference::ExecutionResult> RunDashboardInference(
      const core::Context&, const dashboardinference::Spec& spec) const override {
    dashboardinference::ExecutionResult r;
    r.Spec = spec;
    if (errorCode_.empty()) {
      // The output byte count of 5 is the length of "ready", the text the hash covers together
      // with the spec's job id.
      r.OutputHash = dashboardinference::HashOutput(spec.JobID, "ready");
      r.OutputBytes = 5;
      r.TokensGenerated = 2;
      r.TTFTMs = 3;
      r.TotalTimeMs = 9;
      r.ProofStatus = std::string(dashboardinference::kProofMeasured);
    } else {
      // This branch sets only the rejected proof status and the code, with no output hash or
      // counts.
      r.ProofStatus = std::string(dashboardinference::kProofRejected);
      r.ErrorCode = errorCode_;
    }
    return r;
  }

 private:
  std::string errorCode_;
};

const std::string kCourseDashboardSpec =
    R"({"task":"v7_dashboard_inference","request_id":"req-1","run_id":"run-1","job_id":"B","backend":"llama.cpp",)"
    R"("model_id":"tiny.gguf","target_node_id":"node-1","max_tokens":16,"created_at_unix_ms":1700000000000})";
const std::string kCourseWarmSpec =
    R"({"task":"v7_warm_model","warm_id":"warm-1","request_id":"req-1","job_id":"B","model_id":"tiny.gguf",)"
    R"("backend":"llama.cpp","created_at_unix_ms":1700000000000})";
const std::string kPrepareSpec =
    R"({"task":"v7_prepare_model","prepare_id":"prep-1","request_id":"req-1","job_id":"B","model_id":"tiny.gguf",)"
    R"("backend":"llama.cpp","created_at_unix_ms":1700000000000})";

// A model benchmark runner whose every run fails without a result.
class FailingRunner final : public modelbench::ModelBenchmarkRunner {
 public:
  // Every run returns an empty result together with an error.
  modelbench::ModelBenchmarkRun RunModelBenchmark(const core::Context&,
                                                 const modelbench::ModelBenchmarkSpec&) const override {
    return {{}, core::Error("native server refused")};
  }
};

using Handler = FastPathResult (*)(const FastPathArgs&, const V7FastPathDeps&);

// Wires the fast path dependencies to this fixture's fake operator, process records and counting
// factories. The hub, environment, sleeper and diagnostics come from JobTest.
class V7FastPathTest : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    // The lambda reads op at call time, so a test that resets op makes later runs see no operator
    // runtime.
    deps.operatorRuntime = [this]() -> std::shared_ptr<V7Operator> { return op; };
    deps.records = &records;
    // Each factory counts its builds. The backend and inference factories also log the operator
    // pointer they were offered.
    deps.factories.newV7ModelBenchmarkRunner = [this](std::shared_ptr<InferenceManager>, bool) {
      ++modelRunnerBuilds;
      return std::make_shared<const FailingRunner>();
    };
    deps.factories.newV7LlamaCppBackendBenchmarkRunner = [this](V7Operator* o) {
      ++backendRunnerBuilds;
      factoryOperators.push_back(o);
      return std::make_shared<const UnavailableBackendRunner>();
    };
    deps.factories.newV7BackendInferenceBenchmarkRunner = [this](V7Operator* o, const core::Getenv&) {
      ++inferenceRunnerBuilds;
      factoryOperators.push_back(o);
      return std::make_shared<const RefusingInferenceRunner>();
    };
    deps.factories.newV7DashboardInferenceRunner = [this](V7Operator*, const core::Getenv&) {
      ++dashboardRunnerBuilds;
      // dashboardErrorCode is read when the runner is built, so a test that sets it changes only
      // the runs that follow.
      return std::make_shared<const ScriptedDashboardRunner>(dashboardErrorCode);
    };
  }

  // Passes the job context, the hub client unless withClient is false, the runtime and the receipt
  // context. Tests cancel the receipt context through receiptCtx.second to stop submission
  // retries.
  FastPathResult run(Handler h, const hub::WorkAssignment& a) {
    const FastPathArgs args{jobCtx, withClient ? client.get() : nullptr, a, runtime, false, nullptr, receiptCtx.first,
                            seams(), nullptr};
    return h(args, deps);
  }

  // Every assignment built here has kind "v7", so only the spec decides which fast path takes it.
  static hub::WorkAssignment job(std::string id, std::string spec) {
    hub::WorkAssignment a;
    a.JobID = std::move(id);
    a.Kind = "v7";
    a.SpecJSON = std::move(spec);
    return a;
  }

  // The receipt submissions the hub recorded, in order, with their parsed JSON and signature
  // check.
  std::vector<testsupport::HubRequest> receipts() { return hub.requests("/api/v1/node/receipt"); }
  std::vector<std::string> eventNames() {
    std::vector<std::string> out;
    for (const auto& e : diag.Snapshot().RecentEvents) out.push_back(e.Name);
    return out;
  }
  // The newest event of that name.
  diagnostics::WorkLoopEvent lastEvent(std::string_view name) {
    const auto events = diag.Snapshot().RecentEvents;
    for (auto e = events.rbegin(); e != events.rend(); ++e)
      if (e->Name == name) return *e;
    ADD_FAILURE() << "no event " << name;
    return {};
  }
  // Returns the oldest event of that name, so repeated runs within one test keep returning the
  // first run's event.
  diagnostics::WorkLoopEvent event(std::string_view name) {
    for (const auto& e : diag.Snapshot().RecentEvents)
      if (e.Name == name) return e;
    ADD_FAILURE() << "no event " << name;
    return {};
  }

  // Never cancelled; a test that needs an ended job context builds its own arguments.
  core::Context jobCtx = core::Context::background();
  std::pair<core::Context, core::Cancel> receiptCtx = core::withCancel(core::Context::background());
  // Null unless a test sets one, and with no runtime manager no runtime keys are merged.
  std::shared_ptr<RuntimeManager> runtime;
  bool withClient = true;
  // Shared with operatorRuntime, so resetting it switches later runs to the process records.
  std::shared_ptr<FakeOperator> op = std::make_shared<FakeOperator>();
  // Process-wide records, read here for the tensor plane and model benchmark paths, and for the
  // backend benchmark when no operator is present.
  V7ProcessRecords records;
  V7FastPathDeps deps;
  int modelRunnerBuilds = 0;
  int backendRunnerBuilds = 0;
  int inferenceRunnerBuilds = 0;
  int dashboardRunnerBuilds = 0;
  std::string dashboardErrorCode;
  std::vector<V7Operator*> factoryOperators;
};

// With every switch on, none of the eight paths takes a spec whose task is not theirs, a spec that
// is not JSON, or an empty spec. Nothing is handled, submitted, recorded in diagnostics or
// counted.
TEST_F(V7FastPathTest, AnAssignmentThatIsNoV7TaskPassesEveryPath) {
  env["TLM_NODE_V7_MEMORY_BENCH"] = "1";
  env["TLM_NODE_V7_TENSORPLANE_BENCH"] = "1";
  env["TLM_NODE_V7_MODEL_BENCH"] = "1";
  env["TLM_NODE_V7_BACKEND_BENCH"] = "1";
  env["TLM_NODE_V7_INFERENCE_BENCH"] = "1";
  env["TLM_NODE_V7_DASHBOARD_INFERENCE"] = "1";
  env["TLM_NODE_V7_MODEL_WARM"] = "1";
  env["TLM_NODE_V7_MODEL_PREPARE"] = "1";
  // The table gets a shared const copy of deps, so later changes to deps do not reach it.
  const auto paths = v7FastPaths(std::make_shared<const V7FastPathDeps>(deps));
  ASSERT_EQ(paths.size(), 8u);
  // Three specs, each offered to all eight paths.
  for (const char* spec : {R"({"task":"sample"})", "not json", ""}) {
    const auto a = job("job-1", spec);
    const FastPathArgs args{jobCtx, client.get(), a, runtime, false, nullptr, receiptCtx.first, seams(), nullptr};
    for (const auto& p : paths) {
      ASSERT_TRUE(p.run) << p.name;
      auto r = p.run(args);
      EXPECT_FALSE(r.handled) << p.name << " " << spec;
      EXPECT_FALSE(r.snapshot || r.err) << p.name;
    }
  }
  // Every factory once per assignment.
  EXPECT_EQ(modelRunnerBuilds, 3);
  EXPECT_EQ(backendRunnerBuilds, 3);
  EXPECT_EQ(inferenceRunnerBuilds, 3);
  EXPECT_EQ(dashboardRunnerBuilds, 3);
  EXPECT_TRUE(receipts().empty());
  EXPECT_TRUE(diag.Snapshot().RecentEvents.empty());
  EXPECT_EQ(op->memory->Snapshot().Counters, memorybench::LocalStatusCounters{});
  EXPECT_EQ(records.tensorPlane->Snapshot().Counters.Seen, 0u);
  EXPECT_EQ(records.modelBenchmark->Snapshot().Counters.Seen, 0u);
  EXPECT_EQ(op->backend->Snapshot().Counters.Seen, 0u);
  EXPECT_EQ(op->inference->Snapshot().Counters.Seen, 0u);
  EXPECT_EQ(op->dashboard->Snapshot().Counters.Seen, 0u);
  EXPECT_EQ(op->warm->Snapshot().Counters.Seen, 0u);
  EXPECT_EQ(op->prepare->Snapshot().Counters.Seen, 0u);
}

// With no switch in the environment, all five benchmarks pass the assignment on. Only the memory
// path still counts it as seen, under the assignment's job id.
TEST_F(V7FastPathTest, SwitchedOffBenchmarksPassOnAndOnlyTheMemoryOneIsCounted) {
  auto memory = run(processOptionalV7MemoryBenchmark, job("A", kCourseMemorySpec));
  auto tensor = run(processOptionalV7TensorPlaneBenchmark, job("A", kCourseTensorPlaneSpec));
  auto model = run(processOptionalV7ModelBenchmark, job("A", R"({"task":"v7_model_benchmark","job_id":"A"})"));
  auto backend = run(processOptionalV7LlamaCppBackendBenchmark, job("A", kCourseBackendSpec));
  auto inference = run(processOptionalV7BackendInferenceBenchmark, job("A", kInferenceSpec));
  EXPECT_FALSE(memory.handled);
  EXPECT_FALSE(tensor.handled);
  EXPECT_FALSE(model.handled);
  EXPECT_FALSE(backend.handled);
  EXPECT_FALSE(inference.handled);
  EXPECT_EQ(op->backend->Snapshot().Counters.Seen, 0u);
  EXPECT_EQ(op->inference->Snapshot().Counters.Seen, 0u);
  EXPECT_EQ(op->memory->Snapshot().Counters.Seen, 1u);
  EXPECT_EQ(op->memory->Snapshot().LastSeenBenchmarkJobID, "A");
  EXPECT_EQ(records.tensorPlane->Snapshot().Counters.Seen, 0u);
  EXPECT_EQ(records.modelBenchmark->Snapshot().Counters.Seen, 0u);
  EXPECT_TRUE(receipts().empty());
  EXPECT_TRUE(diag.Snapshot().RecentEvents.empty());
}

TEST_F(V7FastPathTest, MemoryBenchmarkReceiptAndJobIdsOfAssignmentAndSpec) {
  env["TLM_NODE_V7_MEMORY_BENCH"] = "1";
  // A fixed runtime makes the runtime keys (channel and warming) appear in the merged metadata.
  runtime = nodetest::fixedRuntime();
  // The package's own receipt for the same spec: the hash the hub must receive.
  auto direct = memorybench::ExecuteBenchmarkAssignmentWithReceiptTimings(
      core::Context::background(), kCourseMemorySpec, core::mapGetenv({{"TLM_NODE_V7_MEMORY_BENCH", "1"}}), {}, nullptr);
  // The direct run must have taken the spec and succeeded, or the hash comparisons below prove
  // nothing.
  ASSERT_TRUE(direct.Handled && !direct.Err);

  auto r = run(processOptionalV7MemoryBenchmark, job("A", kCourseMemorySpec));
  ASSERT_TRUE(r.handled);
  ASSERT_FALSE(r.err) << r.err->text();
  ASSERT_TRUE(r.snapshot);
  // The fast path submits the package's receipt as built: same hash, one metering unit and exit
  // code 0.
  EXPECT_EQ(r.snapshot->ResultHashHex, direct.Receipt.ResultHashHex);
  EXPECT_EQ(r.snapshot->MeteringUnits, 1u);
  EXPECT_EQ(r.snapshot->ExitCode, 0);

  auto sent = receipts();
  ASSERT_EQ(sent.size(), 1u);
  // The hub receives the spec's job id "B", not the assignment's "A".
  EXPECT_EQ(sent[0].json["job_id"], "B");
  EXPECT_EQ(sent[0].json["result_hash_hex"], direct.Receipt.ResultHashHex);
  EXPECT_TRUE(sent[0].signatureValid);
  const auto& md = sent[0].json["metadata"];
  // The merged metadata names the task three times: as executor, executor kind and task.
  for (const char* key : {"executor", "executor_kind", "task"}) EXPECT_EQ(md[key], "v7_memory_benchmark") << key;
  EXPECT_EQ(md["exit_code"], 0);
  EXPECT_FALSE(md.contains("error"));
  // TLM_NODE_V7_PROOF is unset here and no v7_proof entry is merged; the next test sets the switch
  // and finds one.
  EXPECT_EQ(md["assurance_class"], "verified_gateway");
  EXPECT_EQ(md["runtime_channel"], "stable");
  EXPECT_EQ(md["runtime_warming"], false);
  EXPECT_EQ(md["v7_memory_benchmark"]["proof_status"], "synthetic_measured");
  EXPECT_FALSE(md.contains("v7_proof"));

  // The start names the assignment's job id; from "pre_submit_block_start" on the receipt's.
  EXPECT_EQ(event("v7_fast_path_start").JobID, "A");
  for (const char* name : {"pre_submit_block_start", "pre_submit_block_end", "v7_fast_path_receipt_ready",
                           "v7_fast_path_submit_start", "v7_fast_path_submit_end"}) {
    EXPECT_EQ(event(name).JobID, "B") << name;
    EXPECT_EQ(event(name).SafeContext.at("spec_task"), "v7_memory_benchmark") << name;
  }
  // The start event carries the spec's map (token_count 256). The pre-submit events carry the
  // receipt's map, whose weighted value list has 64 entries.
  EXPECT_EQ(event("v7_fast_path_start").SafeContext.at("token_count"), "256");
  EXPECT_EQ(event("pre_submit_block_start").SafeContext.at("weighted_value_len"), "64");
  // The package's receipt sub-steps went to the diagnostics while it ran.
  EXPECT_EQ(event("receipt_build_end").JobID, "B");
  const auto snap = diag.Snapshot();
  // LastWorkJobID keeps the assignment's id even though the receipt carried "B".
  EXPECT_EQ(snap.LastWorkJobID, "A");
  EXPECT_EQ(snap.ReceiptSubmittedCount, 1u);

  // The local status mixes ids: the seen id is the assignment's, while the executed and submitted
  // ids are the spec's.
  const auto status = op->memory->Snapshot();
  EXPECT_EQ(status.LastSeenBenchmarkJobID, "A");
  EXPECT_EQ(status.LastSeenRequestID, "req-1");
  EXPECT_EQ(status.LastExecutedJobID, "B");
  EXPECT_EQ(status.LastReceiptSubmittedJobID, "B");
  // Seen, executed and submitted once each. The later memory tests show the fourth position moving
  // on a failed submission and the fifth on a rejection.
  EXPECT_EQ(status.Counters, (memorybench::LocalStatusCounters{1, 1, 1, 0, 0}));
}

// token_count 0 fails validation, so the package's rejection is built under the assignment's id
// "A" and submitted. It carries a proof entry because TLM_NODE_V7_PROOF is set.
TEST_F(V7FastPathTest, MemoryBenchmarkFailureSubmitsTheRejectionWithProofWhenAsked) {
  env["TLM_NODE_V7_MEMORY_BENCH"] = "1";
  env["TLM_NODE_V7_PROOF"] = "1";
  const std::string bad = R"({"task":"v7_memory_benchmark","request_id":"r","job_id":"B","shard_id":"s",)"
                          R"("token_count":0,"value_dim":64,"created_at_unix_ms":1})";
  auto r = run(processOptionalV7MemoryBenchmark, job("A", bad));
  ASSERT_TRUE(r.handled);
  ASSERT_TRUE(r.err);
  // core::is finds the package's invalid-spec error inside the returned error.
  EXPECT_TRUE(core::is(*r.err, memorybench::ErrInvalidBenchmarkSpec));
  // Rebuilt here from the same id and error so the hashes can be compared.
  const auto rejection = memorybench::BuildBenchmarkRejectionReceipt("A", r.err);
  EXPECT_EQ(r.snapshot->ResultHashHex, rejection.ResultHashHex);
  EXPECT_EQ(r.snapshot->MeteringUnits, 0u);
  EXPECT_EQ(r.snapshot->ExitCode, 1);

  auto sent = receipts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json["job_id"], "A");
  EXPECT_EQ(sent[0].json["metering_units"], 1);  // the hub client sends 0 as 1
  const auto& md = sent[0].json["metadata"];
  EXPECT_EQ(md["error"], "v7 memory benchmark rejected");
  EXPECT_EQ(md["exit_code"], 1);
  // The rejection has no output bytes, and the proof entry's status says so. Its output hash is
  // the rejection's result hash with a "sha256:" prefix.
  EXPECT_EQ(md["v7_proof"]["proof_status"], "unavailable_no_output_bytes");
  EXPECT_EQ(md["v7_proof"]["output_hash"], "sha256:" + rejection.ResultHashHex);

  const auto status = op->memory->Snapshot();
  // Seen, submitted and rejected but not executed, so no executed job id is recorded.
  EXPECT_EQ(status.Counters, (memorybench::LocalStatusCounters{1, 0, 1, 0, 1}));
  EXPECT_EQ(status.LastExecutedJobID, "");
}

// Without a hub client the submission fails too. Both errors are joined as "<execution error>;
// receipt submit failed: <submit error>", and core::is still finds the client error inside the
// join.
TEST_F(V7FastPathTest, BothFailuresGiveOneErrorThatReachesTheSubmissionError) {
  env["TLM_NODE_V7_MEMORY_BENCH"] = "1";
  withClient = false;
  auto r = run(processOptionalV7MemoryBenchmark,
               job("A", R"({"task":"v7_memory_benchmark","job_id":"B","token_count":-1})"));
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->text().ends_with("; receipt submit failed: hub client unavailable")) << r.err->text();
  EXPECT_TRUE(r.err->text().starts_with("memorybench: invalid benchmark spec")) << r.err->text();
  EXPECT_TRUE(core::is(*r.err, errHubClientUnavailable));
  // Seen, failed submission and rejected; nothing executed or submitted.
  EXPECT_EQ(op->memory->Snapshot().Counters, (memorybench::LocalStatusCounters{1, 0, 0, 1, 1}));
  const auto snap = diag.Snapshot();
  EXPECT_EQ(snap.ReceiptFailedCount, 1u);
  // The diagnostics keep the submission error alone, not the joined text.
  EXPECT_EQ(snap.LastReceiptSubmitError, "hub client unavailable");

  // A successful run whose submission fails returns the submission error alone.
  auto ok = run(processOptionalV7MemoryBenchmark, job("A", kCourseMemorySpec));
  ASSERT_TRUE(ok.err);
  EXPECT_EQ(ok.err->text(), "hub client unavailable");
  // The exit code reflects the run, not the submission, so it is 0 here.
  EXPECT_EQ(ok.snapshot->ExitCode, 0);
}

// The hub answers 503 to every receipt, so submission retries with waits, and only cancelling the
// receipt context ends it.
TEST_F(V7FastPathTest, RetryEndsWhenTheReceiptContextEndsNotTheJobs) {
  env["TLM_NODE_V7_MEMORY_BENCH"] = "1";
  hub.setAnswer("/api/v1/node/receipt", 503, {{"error", "busy"}});
  // The job's own context has ended (its time-out); the receipt still goes out, and the
  // retry stops at the second wait, when the node shuts down.
  auto [ended, cancelJob] = core::withCancel(core::Context::background());
  // The job context is cancelled before the run starts.
  cancelJob();
  // The sleeper cancels the receipt context when it is asked for its second wait.
  sleeper.endWith(receiptCtx.second, [](size_t n, core::Duration) { return n == 2; });
  const auto a = job("A", kCourseMemorySpec);
  // Built by hand to pass the cancelled job context in place of jobCtx.
  const FastPathArgs args{ended, client.get(), a, runtime, false, nullptr, receiptCtx.first, seams(), nullptr};
  auto r = processOptionalV7MemoryBenchmark(args, deps);
  ASSERT_TRUE(r.handled);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->text().starts_with("context cancelled during receipt retry: ")) << r.err->text();
  // One post before each wait gives two posts, with waits of 2s then 4s, each twice the one
  // before.
  EXPECT_EQ(receipts().size(), 2u);
  EXPECT_EQ(sleeper.waits(), (std::vector<core::Duration>{2s, 4s}));
  EXPECT_EQ(op->memory->Snapshot().Counters.ReceiptFailed, 1u);
}

// A sub-step recorder of the test's own, to see which recorder is installed.
class CountingRecorder final : public memorybench::ReceiptSubstepEventRecorder {
 public:
  // Only counts events, in an atomic counter.
  void RecordReceiptSubstepEvent(std::string_view, std::string_view, std::string_view,
                                 const std::map<std::string, std::string>&) override {
    ++events;
  }
  std::atomic<int> events{0};
};

// The memory package reports receipt sub-steps to a process-wide recorder. The fast path must
// route its own run's events to the diagnostics and then put back whatever recorder was installed,
// whether or not the switch let it handle the assignment.
TEST_F(V7FastPathTest, TheMemoryRecorderIsRestoredHandledOrNot) {
  auto mine = std::make_shared<CountingRecorder>();
  // The returned callable puts back the previous recorder at the end of the test.
  auto restore = memorybench::SetReceiptSubstepEventRecorder(mine);
  auto directRun = [] {
    (void)memorybench::ExecuteBenchmarkAssignmentWithReceiptTimings(
        core::Context::background(), kCourseMemorySpec, core::mapGetenv({{"TLM_NODE_V7_MEMORY_BENCH", "1"}}), {}, nullptr);
  };
  directRun();
  // The number of events one direct run produces; it must be positive for the before-and-after
  // counts to prove anything.
  const int perRun = mine->events.load();
  ASSERT_GT(perRun, 0);

  for (const char* sw : {"1", "0"}) {
    env["TLM_NODE_V7_MEMORY_BENCH"] = sw;
    const int before = mine->events.load();
    auto r = run(processOptionalV7MemoryBenchmark, job("A", kCourseMemorySpec));
    // Handled only with the switch at "1", but the recorder checks below run for both settings.
    EXPECT_EQ(r.handled, std::string(sw) == "1");
    EXPECT_EQ(mine->events.load(), before) << "the fast path's run reported to the diagnostics only";
    // A direct run after the fast path adds exactly perRun, which holds only if the test's
    // recorder is installed again.
    directRun();
    EXPECT_EQ(mine->events.load(), before + perRun) << "the test's recorder is back (switch " << sw << ")";
  }
  restore();
}

// The tensor plane path counts into the process records rather than the operator's.
TEST_F(V7FastPathTest, TensorPlaneBenchmarkReceiptAndRejection) {
  env["TLM_NODE_V7_TENSORPLANE_BENCH"] = "1";
  auto r = run(processOptionalV7TensorPlaneBenchmark, job("A", kCourseTensorPlaneSpec));
  ASSERT_TRUE(r.handled);
  ASSERT_FALSE(r.err) << r.err->text();
  EXPECT_EQ(r.snapshot->ExitCode, 0);
  EXPECT_EQ(r.snapshot->Metadata.at("task"), core::json::Value("v7_tensorplane_benchmark"));
  EXPECT_FALSE(r.snapshot->Metadata.contains("runtime_version"));  // no runtime manager: no runtime keys
  // The pre-submit event carries the receipt's value_dim of 2.
  EXPECT_EQ(event("pre_submit_block_end").SafeContext.at("value_dim"), "2");
  auto s = records.tensorPlane->Snapshot();
  // Seen, executed and submitted once, with no failed submission.
  EXPECT_EQ(s.Counters, (v7::JobStatusCounters{1, 1, 1, 0}));
  EXPECT_EQ(s.LastJobID, "B");

  // A spec that does not validate: the rejection receipt under the assignment's job id.
  auto bad = run(processOptionalV7TensorPlaneBenchmark,
                 job("A", R"({"task":"v7_tensorplane_benchmark","job_id":"B","tokens":0})"));
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.snapshot->ResultHashHex, tensorplane::BuildBenchmarkRejectionReceipt("A", bad.err).ResultHashHex);
  // The rejection carries the task's failure phrase as its error.
  EXPECT_EQ(bad.snapshot->Metadata.at("error"), core::json::Value("v7 tensorplane benchmark failed"));
  s = records.tensorPlane->Snapshot();
  EXPECT_EQ(s.Counters.Executed, 1u);
  // The rejection adds a submission but no execution, and the last job id moves to "A".
  EXPECT_EQ(s.Counters.ReceiptSubmitted, 2u);
  EXPECT_EQ(s.LastJobID, "A");
  EXPECT_EQ(receipts().back().json["job_id"], "A");
}

// FailingRunner fails both the single benchmark and the series. Each submits its own rejection
// under its own task name, failure phrase and proof status, with no metering.
TEST_F(V7FastPathTest, ModelBenchmarkSingleAndSeriesTakeTheirOwnNamesAndRejections) {
  env["TLM_NODE_V7_MODEL_BENCH"] = "1";
  struct Case {
    std::string spec;
    std::string task;
    std::string phrase;
    std::string proofStatus;
  } cases[] = {
      {R"({"task":"v7_model_benchmark","request_id":"r","job_id":"B","model_id":"m","prompt":"hi","max_tokens":8,)"
       R"("timeout_ms":1000,"created_at_unix_ms":1})",
       "v7_model_benchmark", "v7 model benchmark failed", "native_model_failed"},
      {R"({"task":"v7_model_benchmark_series","request_id":"r","job_id":"B","model_id":"m"})",
       "v7_model_benchmark_series", "v7 model benchmark series failed", "native_model_series_failed"},
  };
  for (const auto& c : cases) {
    // The model runner factory is called for each run and always gives FailingRunner.
    auto r = run(processOptionalV7ModelBenchmark, job("A", c.spec));
    ASSERT_TRUE(r.handled) << c.task;
    ASSERT_TRUE(r.err) << c.task;
    const auto& md = r.snapshot->Metadata;
    for (const char* key : {"executor", "executor_kind", "task"}) EXPECT_EQ(md.at(key), core::json::Value(c.task));
    EXPECT_EQ(md.at("error"), core::json::Value(c.phrase));
    EXPECT_EQ(md.at(c.task).asObject().at("proof_status"), core::json::Value(c.proofStatus));
    EXPECT_EQ(r.snapshot->MeteringUnits, 0u);
    // Every event carries the task name alone.
    EXPECT_EQ(lastEvent("v7_fast_path_submit_end").SafeContext, (diagnostics::EventContext{{"spec_task", c.task}}));
  }
  // Two seen and two submitted, none executed.
  const auto s = records.modelBenchmark->Snapshot();
  EXPECT_EQ(s.Counters.Seen, 2u);
  EXPECT_EQ(s.Counters.Executed, 0u);
  EXPECT_EQ(s.Counters.ReceiptSubmitted, 2u);
}

// Calls runV7Course directly with a hand-built course. No hub client is given, so every submission
// fails.
TEST(V7Course, TraitsDecideRejectionSuccessAndStatus) {
  // The course alone, on a scripted execution: a handled answer with a blank hash and no error
  // gets the course's error before its rejection is built, and the success check runs on the
  // final receipt.
  diagnostics::WorkLoopDiagnostics diag;
  // Only the diagnostics are set in the seams.
  Seams seams;
  seams.diagnostics = &diag;
  hub::WorkAssignment a;
  a.JobID = "A";
  std::vector<std::string> calls;
  std::optional<core::Error> rejectedWith;
  V7Course c;
  c.task = "v7_warm_model";
  c.failurePhrase = "v7 model warm failed";
  c.startGate = true;
  c.blankHashError = core::Error("model_warm_failed");
  // Handled, with an empty receipt (blank hash) and no error.
  c.execute = [] { return V7Execution{{}, true, std::nullopt}; };
  c.rejection = [&](const std::optional<core::Error>& err) {
    rejectedWith = err;
    v7::TaskReceipt r;
    // A 64-character hash is not blank, so this rejection receipt goes on to submission.
    r.ResultHashHex = std::string(64, 'a');
    r.Metadata["v7_warm_model"] = core::json::Object{{"warm", false}};
    return r;
  };
  // Reads the warm flag from the receipt's entry. It is false here, so the receipt counts as
  // failed.
  c.succeeded = [](const v7::TaskReceipt& r) { return r.Metadata.at("v7_warm_model").find("warm")->asBool(); };
  // Never called, because the blank-hash error is already set when the success check fails.
  c.failureError = [](const v7::TaskReceipt&) { return core::Error("never used: an error is already set"); };
  c.recordExecuted = [&](const V7JobIDs&) { calls.push_back("executed"); };
  // Each record hook appends a line naming the id it receives. The expectation below then shows
  // which hooks ran, in what order, and with which id.
  c.recordRejected = [&](const V7JobIDs& ids, const std::optional<core::Error>& err) {
    calls.push_back("rejected " + ids.resolved + " " + core::textOf(err));
  };
  c.recordFailed = [&](const V7JobIDs& ids, const core::Error& err) {
    calls.push_back("failed " + ids.receipt + " " + err.text());
  };
  auto ctx = core::Context::background();
  // No client and no runtime, and the job context doubles as the receipt context.
  const FastPathArgs args{ctx, nullptr, a, nullptr, false, nullptr, ctx, seams, nullptr};
  auto r = runV7Course(args, c);
  ASSERT_TRUE(rejectedWith);
  EXPECT_EQ(rejectedWith->text(), "model_warm_failed");
  EXPECT_EQ(r.snapshot->ExitCode, 1);
  // The blank-hash error comes first, then the joined submission error.
  EXPECT_EQ(r.err->text(), "model_warm_failed; receipt submit failed: hub client unavailable");
  // The rejected hook runs before the failed-submission hook, both with "A", and the executed hook
  // never runs.
  EXPECT_EQ(calls, (std::vector<std::string>{"rejected A model_warm_failed", "failed A hub client unavailable"}));
  std::vector<std::string> names;
  for (const auto& e : diag.Snapshot().RecentEvents) names.push_back(e.Name);
  EXPECT_NE(std::find(names.begin(), names.end(), "v7_fast_path_start"), names.end());
}

}  // namespace
}  // namespace talmyr::node

namespace talmyr::node {
namespace {

// The backend benchmark counts into the operator's status when an operator runtime exists, and
// into the process records otherwise.
TEST_F(V7FastPathTest, LlamaCppBackendBenchmarkGoesToTheOperatorsRecordElseTheProcesss) {
  env["TLM_NODE_V7_BACKEND_BENCH"] = "1";
  // The package's own answer with the same runner: the hash the hub must receive.
  const UnavailableBackendRunner runner;
  // Runs the same always-failing runner, so the expected hash can be worked out the same way the
  // fast path does.
  auto direct = llamacpp::ExecuteBackendBenchmarkAssignment(core::Context::background(), kCourseBackendSpec,
                                                            core::mapGetenv({{"TLM_NODE_V7_BACKEND_BENCH", "1"}}),
                                                            &runner);
  ASSERT_TRUE(direct.Handled);
  // A blank package hash is replaced by the rejection receipt under "A"; otherwise the package's
  // receipt stands.
  const std::string expected = blankResultHash(direct.Receipt)
                                   ? llamacpp::BuildBackendBenchmarkRejectionReceipt("A", direct.Err).ResultHashHex
                                   : direct.Receipt.ResultHashHex;

  auto r = run(processOptionalV7LlamaCppBackendBenchmark, job("A", kCourseBackendSpec));
  ASSERT_TRUE(r.handled);
  ASSERT_TRUE(r.snapshot);
  EXPECT_EQ(r.snapshot->ResultHashHex, expected);
  // The fast path fails exactly when the package did, and then has exit code 1 and the task's
  // failure phrase.
  EXPECT_EQ(r.err.has_value(), direct.Err.has_value());
  EXPECT_EQ(r.snapshot->ExitCode, direct.Err ? 1 : 0);
  if (direct.Err) {
    EXPECT_EQ(r.snapshot->Metadata.at("error"), core::json::Value("v7 llama.cpp backend benchmark failed"));
  }
  for (const char* key : {"executor", "executor_kind", "task"}) {
    EXPECT_EQ(r.snapshot->Metadata.at(key), core::json::Value("v7_llamacpp_backend_benchmark")) << key;
  }
  auto sent = receipts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json["result_hash_hex"], expected);
  EXPECT_EQ(event("v7_fast_path_start").JobID, "A");
  EXPECT_EQ(event("v7_fast_path_start").SafeContext.at("spec_task"), "v7_llamacpp_backend_benchmark");
  ASSERT_EQ(factoryOperators.size(), 1u);  // the factory was offered the operator runtime
  EXPECT_EQ(factoryOperators[0], op.get());

  const auto withOperator = op->backend->Snapshot();
  EXPECT_EQ(withOperator.Counters.Seen, 1u);
  EXPECT_EQ(withOperator.Counters.ReceiptSubmitted, 1u);
  // The process record stays untouched while an operator is present.
  EXPECT_EQ(records.backendBenchmark->Snapshot().Counters.Seen, 0u);

  // Without an operator runtime the process record takes it.
  op.reset();
  // Cleared so that only the second run's receipt is counted.
  hub.clearRequests();
  auto again = run(processOptionalV7LlamaCppBackendBenchmark, job("A", kCourseBackendSpec));
  ASSERT_TRUE(again.handled);
  EXPECT_EQ(records.backendBenchmark->Snapshot().Counters.Seen, 1u);
  EXPECT_EQ(records.backendBenchmark->Snapshot().Counters.ReceiptSubmitted, 1u);
  // The factory was offered a null operator this time.
  EXPECT_EQ(factoryOperators.back(), nullptr);
}

// The refusing runner leaves no hash, so the fast path submits the rejection under the resolved
// job id.
TEST_F(V7FastPathTest, BackendInferenceBenchmarkRejectionNamesTheResolvedJob) {
  env["TLM_NODE_V7_INFERENCE_BENCH"] = "1";
  auto r = run(processOptionalV7BackendInferenceBenchmark, job("A", kInferenceSpec));
  ASSERT_TRUE(r.handled);
  ASSERT_TRUE(r.err);
  ASSERT_TRUE(r.snapshot);
  // The refusal left no hash: the rejection receipt of the resolved job id (the assignment's).
  EXPECT_EQ(r.snapshot->ResultHashHex, inferencebench::BuildBenchmarkRejectionReceipt("A", r.err).ResultHashHex);
  // A rejection has no metering, exit code 1 and the task's failure phrase.
  EXPECT_EQ(r.snapshot->MeteringUnits, 0u);
  EXPECT_EQ(r.snapshot->ExitCode, 1);
  EXPECT_EQ(r.snapshot->Metadata.at("error"), core::json::Value("v7 backend inference benchmark failed"));
  EXPECT_EQ(r.snapshot->Metadata.at("task"), core::json::Value("v7_backend_inference_benchmark"));
  ASSERT_EQ(receipts().size(), 1u);

  const auto status = op->inference->Snapshot();
  EXPECT_EQ(status.Counters.Seen, 1u);
  EXPECT_EQ(status.Counters.Executed, 0u);
  EXPECT_EQ(status.Counters.ReceiptSubmitted, 1u);
  EXPECT_EQ(status.LastJobID, "A");  // the rejection names the resolved job id
}

}  // namespace
}  // namespace talmyr::node

namespace talmyr::node {
namespace {

// A backend inference benchmark that measures every spec it is given.
class MeasuringInferenceRunner final : public inferencebench::BenchmarkRunner {
 public:
  // Echoes the spec's backend, model and prompt hash and reports a measured run. The output hash
  // covers "ready" and the spec.
  core::Result<inferencebench::BenchmarkExecutionResult> RunBackendInferenceBenchmark(
      const core::Context&, const inferencebench::BenchmarkSpec& spec) const override {
    inferencebench::BenchmarkExecutionResult r;
    r.Spec = spec;
    r.Backend = spec.Backend;
    r.ModelID = spec.ModelID;
    r.PromptHash = spec.PromptHash;
    r.OutputHash = inferencebench::hashBenchmarkOutput("ready", spec);
    r.OutputBytes = 5;
    r.TokensGenerated = 2;
    r.TTFTMs = 3;
    r.TotalTimeMs = 9;
    r.ProofStatus = "backend_inference_measured";
    return r;
  }
};

// The hub knows a job only by its id: receipts and rejections of the llama.cpp benchmarks carry
// it as assigned (trimmed), whatever it holds and however long it is; only the status records
// clean it.
TEST_F(V7FastPathTest, LlamaBenchmarkReceiptsKeepTheAssignedJobID) {
  env["TLM_NODE_V7_BACKEND_BENCH"] = "1";
  env["TLM_NODE_V7_INFERENCE_BENCH"] = "1";
  // Replaces the spec's first "job_id":"B" with the given id. The spec must contain that text,
  // since std::string::replace throws when find returns npos.
  auto withJobID = [](std::string spec, const std::string& id) {
    const std::string from = R"("job_id":"B")";
    return spec.replace(spec.find(from), from.size(), R"("job_id":")" + id + R"(")");
  };
  // Captured by reference: each case assigns the runner before its run, and the factory returns
  // whatever is held at build time.
  std::shared_ptr<const inferencebench::BenchmarkRunner> inferenceRunner;
  deps.factories.newV7BackendInferenceBenchmarkRunner = [&](V7Operator*, const core::Getenv&) {
    return inferenceRunner;
  };
  struct Case {
    const char* name;
    Handler handler;
    std::string spec;  // with "job_id":"B"
    std::string task;
    bool measuring;      // the inference runner measures (else it refuses)
    bool rejection;      // the fast path submits the rejection receipt
  };
  // Without model_id the backend benchmark spec is refused, which gives the rejection row.
  const std::string noModel = [] {
    std::string s = kCourseBackendSpec;
    const std::string from = R"("model_id":"tiny.gguf",)";
    return s.erase(s.find(from), from.size());
  }();
  const Case cases[] = {
      {"backend benchmark receipt", processOptionalV7LlamaCppBackendBenchmark, kCourseBackendSpec,
       "v7_llamacpp_backend_benchmark", false, false},
      {"backend benchmark rejection", processOptionalV7LlamaCppBackendBenchmark, noModel,
       "v7_llamacpp_backend_benchmark", false, true},
      {"inference benchmark receipt", processOptionalV7BackendInferenceBenchmark, kInferenceSpec,
       "v7_backend_inference_benchmark", true, false},
      {"inference benchmark rejection", processOptionalV7BackendInferenceBenchmark, kInferenceSpec,
       "v7_backend_inference_benchmark", false, true},
  };
  // Three ids: two holding words like Secret and auth_token, and one of 300 characters.
  for (const std::string& id : {std::string("job-Secret-1"), std::string("job-auth_token-2"), std::string(300, 'j')}) {
    for (const auto& c : cases) {
      // Only the first 20 characters of the id go into the failure label.
      const std::string name = std::string(c.name) + " / " + id.substr(0, 20);
      if (c.measuring) {
        inferenceRunner = std::make_shared<const MeasuringInferenceRunner>();
      } else {
        inferenceRunner = std::make_shared<const RefusingInferenceRunner>();
      }
      hub.clearRequests();
      // The assignment id is padded with spaces, which are trimmed; the spec carries the bare id.
      auto r = run(c.handler, job(" " + id + " ", withJobID(c.spec, id)));
      ASSERT_TRUE(r.handled) << name;
      EXPECT_EQ(r.err.has_value(), c.rejection) << name;
      auto sent = receipts();
      ASSERT_EQ(sent.size(), 1u) << name;
      // Both the receipt's job id and the task entry's job id equal the full id, all 300
      // characters in the long case.
      EXPECT_EQ(sent[0].json["job_id"], id) << name;
      EXPECT_EQ(sent[0].json["metadata"][c.task]["job_id"], id) << name;
      // Rejections show as "rejected" or "llamacpp_backend_failed"; receipts of the other rows
      // show neither.
      EXPECT_EQ(sent[0].json["metadata"][c.task]["proof_status"] == "rejected" ||
                    sent[0].json["metadata"][c.task]["proof_status"] == "llamacpp_backend_failed",
                c.rejection)
          << name;
    }
  }
  // The status record still shows a cleaned id: the marker is redacted.
  EXPECT_EQ(op->backend->Snapshot().LastJobID, std::string(300, 'j').substr(0, 256));
  // A last run under the marked id shows the status record replacing it with the redaction marker.
  hub.clearRequests();
  run(processOptionalV7LlamaCppBackendBenchmark, job("job-Secret-1", withJobID(kCourseBackendSpec, "job-Secret-1")));
  EXPECT_EQ(op->backend->Snapshot().LastJobID, llamacpp::kRedactedStatus);
}

// The warm runs over the operator runtime's shared sidecar, and so does its benchmark: the
// manager itself, which may start the server, not a view that only reads its status.
TEST_F(V7FastPathTest, WarmAndItsBenchmarkUseTheSharedSidecarItself) {
  // Without a sidecar on the operator, or with no operator at all, the warm options carry no
  // manager and no runner.
  auto none = v7ModelWarmOptions(op, seams().ambient);
  EXPECT_FALSE(none.Manager);
  EXPECT_FALSE(none.Runner);
  EXPECT_FALSE(v7ModelWarmOptions(nullptr, seams().ambient).Manager);

  // A manager built from empty options, installed as the operator's sidecar.
  op->sidecar = llamacpp::NewManager({});
  auto opts = v7ModelWarmOptions(op, seams().ambient);
  ASSERT_TRUE(opts.Manager);
  // The runner is the llama.cpp benchmark runner, built over the same sidecar object the operator
  // holds.
  auto* runner = dynamic_cast<const llamacpp::BenchmarkRunner*>(opts.Runner.get());
  ASSERT_NE(runner, nullptr);
  EXPECT_EQ(runner->Sidecar.get(), static_cast<llamacpp::BenchmarkSidecar*>(op->sidecar.get()));
  EXPECT_FALSE(runner->Client);  // the default client
}

// Without TLM_NODE_V7_MODEL_WARM the warm path still takes its own spec, submits the package's
// "model_warm_disabled" rejection and returns it as the error, but records no start event.
TEST_F(V7FastPathTest, WarmSwitchedOffSubmitsItsRejectionWithoutAStartEvent) {
  auto r = run(processOptionalV7ModelWarm, job("A", kCourseWarmSpec));
  ASSERT_TRUE(r.handled);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(modelwarm::ErrorCode(r.err), "model_warm_disabled");
  EXPECT_EQ(r.snapshot->ExitCode, 1);
  EXPECT_EQ(r.snapshot->MeteringUnits, 0u);
  EXPECT_EQ(r.snapshot->Metadata.at("error"), core::json::Value("v7 model warm failed"));
  EXPECT_EQ(r.snapshot->Metadata.at("v7_warm_model").find("error_code")->asString(), "model_warm_disabled");
  EXPECT_EQ(receipts().size(), 1u);
  const auto names = eventNames();
  // No start event, though the submit events still name the task.
  EXPECT_EQ(std::count(names.begin(), names.end(), "v7_fast_path_start"), 0);
  EXPECT_EQ(event("v7_fast_path_submit_end").SafeContext.at("spec_task"), "v7_warm_model");
  const auto s = op->warm->Snapshot();
  EXPECT_EQ(s.Counters.Seen, 1u);
  EXPECT_EQ(s.Counters.Executed, 0u);
  EXPECT_EQ(s.Counters.Rejected, 1u);
  EXPECT_EQ(s.Counters.ReceiptSubmitted, 1u);
  // The status keeps the warm id as its task id, along with the spec's model id.
  EXPECT_EQ(s.LastTaskID, "warm-1");
  EXPECT_EQ(s.LastModelID, "tiny.gguf");

  // Switched on, a model missing from the cache is refused the same way, after a start event.
  auto cache = core::fs::TempDir::make("warm-cache");
  ASSERT_TRUE(cache);
  env["TLM_NODE_V7_MODEL_WARM"] = "1";
  env["TLM_MODEL_CACHE_DIR"] = cache->path();
  auto missing = run(processOptionalV7ModelWarm, job("A", kCourseWarmSpec));
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(modelwarm::ErrorCode(missing.err), "model_not_found");
  EXPECT_EQ(lastEvent("v7_fast_path_start").JobID, "A");
  // The second rejection, this time after a start event, now that the switch is on.
  EXPECT_EQ(op->warm->Snapshot().Counters.Rejected, 2u);
  // Another task's spec is not looked at further.
  EXPECT_FALSE(run(processOptionalV7ModelWarm, job("A", kPrepareSpec)).handled);
}

// A warm receipt counts as warmed only when warm is the boolean true and the trimmed proof status
// is "model_warmed". Its rejection error is the trimmed error_code when that is non-blank text,
// and "model_warm_failed" otherwise.
TEST_F(V7FastPathTest, WarmAndDashboardSuccessChecks) {
  auto receipt = [](std::string_view task, core::json::Object entry) {
    v7::TaskReceipt r;
    r.ResultHashHex = std::string(64, 'a');
    r.Metadata.emplace(std::string(task), std::move(entry));
    return r;
  };
  struct Case {
    core::json::Object entry;
    bool warmed;
    std::string error;
  } cases[] = {
      {{{"warm", true}, {"proof_status", " model_warmed "}}, true, "model_warm_failed"},
      {{{"warm", true}, {"proof_status", "model_warm_failed"}, {"error_code", " model_not_found "}}, false,
       "model_not_found"},
      {{{"warm", true}, {"proof_status", "model_warm_failed"}}, false, "model_warm_failed"},
      {{{"warm", "true"}, {"proof_status", "model_warmed"}}, false, "model_warm_failed"},
      {{{"warm", false}, {"proof_status", "model_warmed"}, {"error_code", "  "}}, false, "model_warm_failed"},
      {{{"warm", true}, {"proof_status", "model_warmed"}, {"error_code", 7}}, true, "model_warm_failed"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Every receipt here has a non-blank hash, so only the entry decides.
    const auto r = receipt("v7_warm_model", cases[i].entry);
    EXPECT_EQ(v7ModelWarmReceiptWarmed(r), cases[i].warmed) << "case " << i;
    EXPECT_EQ(v7ModelWarmRejectionError(r).text(), cases[i].error) << "case " << i;
  }
  // An entry that is not a map is never warmed.
  v7::TaskReceipt notAMap;
  notAMap.Metadata.emplace("v7_warm_model", "warm");
  EXPECT_FALSE(v7ModelWarmReceiptWarmed(notAMap));
  // The dashboard uses the entry's error_code and falls back to "dashboard_inference_rejected".
  EXPECT_EQ(v7DashboardInferenceRejectionError(notAMap).text(), "dashboard_inference_rejected");
  EXPECT_EQ(v7DashboardInferenceRejectionError(receipt("v7_dashboard_inference", {{"error_code", "model_not_loaded"}}))
                .text(),
            "model_not_loaded");
}

TEST_F(V7FastPathTest, DashboardInferenceMeasuredRejectedAndSwitchedOff) {
  // Switched off: the package's rejection, recognised by run id, the job failed.
  auto off = run(processOptionalV7DashboardInference, job("A", kCourseDashboardSpec));
  ASSERT_TRUE(off.handled);
  ASSERT_TRUE(off.err);
  EXPECT_EQ(dashboardinference::ErrorCode(off.err), "dashboard_inference_disabled");
  EXPECT_EQ(off.snapshot->Metadata.at("error"), core::json::Value("v7 dashboard inference failed"));
  EXPECT_EQ(event("v7_fast_path_start").JobID, "A");  // no switch gates the start

  env["TLM_NODE_V7_DASHBOARD_INFERENCE"] = "1";
  // The scripted runner measures: one metering unit, exit code 0 and no error key.
  auto measured = run(processOptionalV7DashboardInference, job("A", kCourseDashboardSpec));
  ASSERT_TRUE(measured.handled);
  ASSERT_FALSE(measured.err) << measured.err->text();
  EXPECT_EQ(measured.snapshot->ExitCode, 0);
  EXPECT_EQ(measured.snapshot->MeteringUnits, 1u);
  EXPECT_FALSE(measured.snapshot->Metadata.contains("error"));
  for (const char* key : {"executor", "executor_kind", "task"}) {
    EXPECT_EQ(measured.snapshot->Metadata.at(key), core::json::Value("v7_dashboard_inference")) << key;
  }
  const auto ready = lastEvent("v7_fast_path_receipt_ready");
  // The receipt-ready event carries the spec's job id.
  EXPECT_EQ(ready.JobID, "B");
  EXPECT_EQ(ready.SafeContext.at("spec_task"), "v7_dashboard_inference");

  // A run the package rejected with a hashed receipt and no error: the entry's code is the error.
  dashboardErrorCode = "model_not_loaded";
  // The next runner is built with this code, so this run is rejected with it.
  auto rejected = run(processOptionalV7DashboardInference, job("A", kCourseDashboardSpec));
  ASSERT_TRUE(rejected.err);
  EXPECT_EQ(rejected.err->text(), "model_not_loaded");
  EXPECT_EQ(rejected.snapshot->ExitCode, 1);
  // The submitted receipt of the rejected run keeps a non-blank hash.
  EXPECT_FALSE(core::text::trimSpace(rejected.snapshot->ResultHashHex).empty());
  // Three runs, three submissions.
  EXPECT_EQ(receipts().size(), 3u);

  const auto s = op->dashboard->Snapshot();
  // The counts reflect three runs, all submitted: one measured and two refused (the switched-off
  // run and the coded one).
  EXPECT_EQ(s.Counters, (dashboardinference::LocalStatusCounters{3, 1, 3, 0, 2}));
  EXPECT_EQ(s.LastRunID, "run-1");
  EXPECT_EQ(s.LastJobID, "B");
  EXPECT_EQ(s.LastError, "");  // the last write was the successful submission
}

// No switch is set here, so the prepare path answers with the package's "model_prepare_disabled"
// rejection. Its start event is recorded regardless, and its submission ends when the sleeper
// cancels the receipt context at the first wait.
TEST_F(V7FastPathTest, PrepareAlwaysStartsAndRetriesItsSubmission) {
  hub.setAnswer("/api/v1/node/receipt", 503, {{"error", "busy"}});
  sleeper.endWith(receiptCtx.second, [](size_t n, core::Duration) { return n == 1; });
  auto r = run(processOptionalV7ModelPrepare, job("A", kPrepareSpec));
  ASSERT_TRUE(r.handled);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->text().starts_with("model_prepare_disabled")) << r.err->text();
  EXPECT_TRUE(r.err->text().find("; receipt submit failed: context cancelled during receipt retry: ") !=
              std::string::npos)
      << r.err->text();
  // One post, because the first wait is the one that cancels.
  EXPECT_EQ(receipts().size(), 1u);
  EXPECT_EQ(event("v7_fast_path_start").JobID, "A");
  // The start context holds the task name alone.
  EXPECT_EQ(event("v7_fast_path_start").SafeContext, (diagnostics::EventContext{{"spec_task", "v7_prepare_model"}}));
  EXPECT_EQ(r.snapshot->Metadata.at("error"), core::json::Value("v7 model prepare failed"));
  const auto s = op->prepare->Snapshot();
  EXPECT_EQ(s.Counters.Seen, 1u);
  EXPECT_EQ(s.Counters.Rejected, 1u);
  // Seen and rejected once, with one failed submission.
  EXPECT_EQ(s.Counters.ReceiptFailed, 1u);
  EXPECT_EQ(s.LastTaskID, "prep-1");
  // A warm spec is not taken by the prepare path.
  EXPECT_FALSE(run(processOptionalV7ModelPrepare, job("A", kCourseWarmSpec)).handled);
}

}  // namespace
}  // namespace talmyr::node
