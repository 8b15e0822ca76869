// The managed OCI engine end to end against the fake hub: a stub container engine for the
// exact roads, real podman for the main one.
#include "node/engines/oci.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/crypto.h"
#include "node/engines/registry.h"
#include "node/job_fixture.h"
#include "node/jobs/dispatch.h"
#include "node/ociruntime/manager.h"
#include "support/container_fixtures.h"

using namespace talmyr;
using namespace talmyr::node;
using namespace talmyr::nodetest;
using testsupport::ScratchDir;
using testsupport::StubEngine;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Receipt endpoint on the fake hub, read back by onlyReceipt.
constexpr std::string_view kOciReceiptPath = "/api/v1/node/receipt";

class OCIEngineTest : public JobTest {
 protected:
  // Points TLM_WORK_DIR, PATH and ProgramFiles into the scratch dir, so no container engine is
  // found unless a test sets TLM_RUNTIME_ENGINE_BINARY or PATH.
  void SetUp() override {
    JobTest::SetUp();
    fs::create_directories(dir.file("bin"));
    env["TLM_WORK_DIR"] = dir.file("work");
    env["PATH"] = dir.file("bin");
    env["ProgramFiles"] = dir.file("pf");
  }

  // The assurance class is fixed at tee_attested and is echoed into the receipts' assurance_class.
  hub::WorkAssignment assignment(std::string id, std::string image, std::string spec, uint32_t units = 0) {
    hub::WorkAssignment a;
    a.JobID = std::move(id);
    a.Image = std::move(image);
    a.SpecJSON = std::move(spec);
    a.Units = units;
    a.AssuranceClass = "tee_attested";
    return a;
  }

  // GPUs are "none". The runtime manager is optional; without one, receipts carry no runtime keys.
  ExecutionResult execute(const hub::WorkAssignment& a, std::shared_ptr<RuntimeManager> rm = nullptr) {
    ExecutionContext ec;
    ec.client = client.get();
    ec.gpus = "none";
    ec.runtimeManager = std::move(rm);
    ec.seams = seams();
    return ManagedOCIEngine().Execute(core::Context::background(), a, ec);
  }

  // Expects exactly one signed receipt. If none arrived it returns an empty json, so later lookups
  // fail as assertions.
  json onlyReceipt() {
    auto rs = hub.requests(kOciReceiptPath);
    EXPECT_EQ(rs.size(), 1u);
    EXPECT_TRUE(hub.allSignaturesValid());
    return rs.empty() ? json() : rs.back().json;
  }

  // Lists what is left in the work folder; tests expect artifact copies to be gone.
  std::vector<std::string> workBaseLeft() const { return testsupport::entriesIn(dir.file("work")); }

  ScratchDir dir;
};

}  // namespace

TEST_F(OCIEngineTest, MissingImageOrSpecStillSendsAReceipt) {
  // The first pair has a blank spec, the second a blank image. Each rejection returns no snapshot
  // but sends one receipt hashed as "job-1:missing_spec".
  for (auto [image, spec] : std::vector<std::pair<std::string, std::string>>{{"img", "  "}, {" ", "{}"}}) {
    hub.clearRequests();
    auto r = execute(assignment("job-1", image, spec, 9), fixedRuntime());
    EXPECT_FALSE(r.snapshot);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->text(), "missing container image or spec");
    auto receipt = onlyReceipt();
    EXPECT_EQ(receipt["result_hash_hex"], core::crypto::sha256Hex(std::string("job-1:missing_spec")));
    EXPECT_EQ(receipt["metering_units"], 1);  // 0 goes out as 1
    auto meta = receipt["metadata"];
    // Rejected jobs report executor "edge_runner"; a job that reaches the container reports "oci".
    EXPECT_EQ(meta["executor"], "edge_runner");
    EXPECT_EQ(meta["exit_code"], 1);
    EXPECT_EQ(meta["error"], "missing container image or spec");
    EXPECT_EQ(meta["executor_kind"], "managed_oci");
    EXPECT_EQ(meta["assurance_class"], "tee_attested");
    EXPECT_EQ(meta["runtime_health"], "ready");
    EXPECT_EQ(meta["runtime_channel"], "stable");
  }
  // A receipt that cannot be delivered: its error is the job's.
  hub.clearRequests();
  for (int i = 0; i < 5; ++i) hub.failNext(std::string(kOciReceiptPath), 503, "down");
  // Five 503 responses use up every delivery attempt, and the returned error names the count.
  auto r = execute(assignment("job-1b", "img", ""));
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->text().starts_with("receipt submission failed after 5 attempts")) << r.err->text();
}

TEST_F(OCIEngineTest, UploadedArtifactDecidesTheHash) {
  const std::string declared(64, 'd');
  // The stub writes an artifact, a receipt whose declared hash (64 'd') differs from the
  // artifact's digest, and a metrics file. The receipt uses the uploaded artifact's SHA-256.
  StubEngine engine({{"run", "printf 'artifact bytes' > \"$WORK/output\"; printf '{\"output_hash\":\"sha256:" + declared +
                                 "\"}' > \"$WORK/receipt.json\"; printf '{\"frames\":2}' > \"$WORK/metrics.json\"; "
                                 "echo 'container says hi'"}});
  env["TLM_RUNTIME_ENGINE_BINARY"] = engine.path();
  auto r = execute(assignment("job-2", "img", R"({"task":"x"})", 7), fixedRuntime());
  ASSERT_TRUE(r.snapshot);
  EXPECT_FALSE(r.err) << r.err->text();

  const std::string artifactSha = core::crypto::sha256Hex(std::string("artifact bytes"));
  auto receipt = onlyReceipt();
  EXPECT_EQ(receipt["result_hash_hex"], artifactSha);
  EXPECT_EQ(receipt["metering_units"], 7);
  auto meta = receipt["metadata"];
  EXPECT_EQ(meta["executor"], "oci");
  EXPECT_EQ(meta["exit_code"], 0);
  EXPECT_EQ(meta["stderr_tail"], "container says hi\n");
  // metrics.json is merged into the metadata, and duration_ms is added alongside it.
  EXPECT_EQ(meta["metrics"]["frames"], 2);
  EXPECT_TRUE(meta["metrics"].contains("duration_ms"));
  EXPECT_TRUE(meta["duration_ms"].is_number_integer());
  EXPECT_EQ(meta["blob_url"], hub.baseUrl() + "/api/v1/blob/job-2");
  EXPECT_EQ(meta["object_key"], "artifacts/job-2/result");
  EXPECT_EQ(meta["manifest_key"], "artifacts/job-2/result.manifest.json");
  EXPECT_EQ(meta["artifact_sha256"], artifactSha);
  // The stub binary is reported as the podman engine kind.
  EXPECT_EQ(meta["runtime_engine_kind"], "podman");
  EXPECT_EQ(hub.storedObject("artifacts/job-2/result"), "artifact bytes");

  const auto& s = *r.snapshot;
  EXPECT_EQ(s.ResultHashHex, artifactSha);
  EXPECT_EQ(s.BlobURL, hub.baseUrl() + "/api/v1/blob/job-2");
  EXPECT_EQ(s.ObjectKey, "artifacts/job-2/result");
  EXPECT_EQ(s.MeteringUnits, 7u);
  EXPECT_EQ(s.ExitCode, 0);
  // The snapshot's metadata, re-encoded, equals the receipt's metadata exactly.
  EXPECT_EQ(json::parse(core::json::encode(s.Metadata)), meta);
  EXPECT_TRUE(workBaseLeft().empty()) << "the artifact copy is deleted after the upload";
}

TEST_F(OCIEngineTest, FailedContainerAndFailedUpload) {
  // Exit status 3, nothing left behind: a receipt with the code, the run's error returned.
  {
    // Exit 3 with no output file: the hash is that of the captured output "broke\n", one unit is
    // metered, and the error is "exit status 3".
    StubEngine engine({{"run", "echo broke; exit 3"}});
    env["TLM_RUNTIME_ENGINE_BINARY"] = engine.path();
    auto r = execute(assignment("job-3", "img", "{}"));
    ASSERT_TRUE(r.snapshot);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->text(), "exit status 3");
    EXPECT_EQ(r.snapshot->ExitCode, 3);
    EXPECT_EQ(r.snapshot->MeteringUnits, 1u);
    EXPECT_EQ(r.snapshot->BlobURL, "");
    auto receipt = onlyReceipt();
    EXPECT_EQ(receipt["metadata"]["exit_code"], 3);
    EXPECT_FALSE(receipt["metadata"].contains("blob_url"));
    EXPECT_FALSE(receipt["metadata"].contains("runtime_version")) << "no runtime manager, no runtime keys";
    EXPECT_EQ(receipt["result_hash_hex"], core::crypto::sha256Hex(std::string("broke\n")));
  }
  // An upload that fails: the receipt carries the runner's hash, the copy is deleted anyway.
  {
    hub.clearRequests();
    // The upload of job-4 fails once. The declared output_hash, which has no sha256: prefix here,
    // then becomes the result hash.
    hub.failNext("/api/v1/blob/upload/job-4", 500, "storage down");
    const std::string declared(64, 'e');
    StubEngine engine({{"run", "printf x > \"$WORK/output.bin\"; printf '{\"output_hash\":\"" + declared +
                                   "\"}' > \"$WORK/receipt.json\""}});
    env["TLM_RUNTIME_ENGINE_BINARY"] = engine.path();
    auto r = execute(assignment("job-4", "img", "{}"));
    ASSERT_TRUE(r.snapshot);
    EXPECT_FALSE(r.err);
    auto receipt = onlyReceipt();
    EXPECT_EQ(receipt["result_hash_hex"], declared);
    EXPECT_FALSE(receipt["metadata"].contains("blob_url"));
    EXPECT_FALSE(receipt["metadata"].contains("artifact_sha256"));
    EXPECT_TRUE(workBaseLeft().empty());
  }
  // No engine at all: the job cannot start and no receipt is sent.
  {
    hub.clearRequests();
    // Without the binary override only the empty scratch bin is searched. The job cannot start, so
    // there is no snapshot and no receipt.
    env.erase("TLM_RUNTIME_ENGINE_BINARY");
    auto r = execute(assignment("job-5", "img", "{}"));
    EXPECT_FALSE(r.snapshot);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err->text().starts_with("OCI runtime not found: ")) << r.err->text();
    EXPECT_TRUE(hub.requests(kOciReceiptPath).empty());
  }
  // No hub client: nothing runs.
  ExecutionContext ec;
  // A context without a client, so the engine refuses before anything else.
  ec.seams = seams();
  auto r = ManagedOCIEngine().Execute(core::Context::background(), assignment("job-6", "img", "{}"), ec);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(core::is(*r.err, errHubClientMissing));
}

TEST_F(OCIEngineTest, ArtifactOfAJobOutOfTimeStillReachesTheHub) {
  // The container writes its artifact, then outlives the job's time; the engine's kill ends
  // it. The upload goes out under the receipt context, like the receipt: the artifact and its
  // manifest reach the hub.
  const std::string written = dir.file("written"), runPid = dir.file("run.pid");
  // The stub records its pid, writes the artifact, touches the marker file and sleeps. The kill
  // subcommand ends the recorded pid, which lets the job finish.
  StubEngine engine({{"run", "echo $$ > '" + runPid + "'; printf 'made in time' > \"$WORK/output\"; : > '" + written +
                                 "'; exec sleep 300"},
                     {"kill", "kill -9 $(cat '" + runPid + "')"}});
  env["TLM_RUNTIME_ENGINE_BINARY"] = engine.path();
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  std::thread stopper([&, cancel = cancel] {
    // Polls every 5 ms, up to 12000 times (about 60 s), for the marker file, then cancels the job.
    for (int i = 0; i < 12000 && !fs::exists(written); ++i) std::this_thread::sleep_for(5ms);
    cancel();
  });
  ExecutionContext ec;
  ec.client = client.get();
  ec.gpus = "none";
  ec.seams = seams();
  auto r = ManagedOCIEngine().Execute(ctx, assignment("job-late", "img", R"({"task":"x"})"), ec);
  stopper.join();
  ASSERT_TRUE(r.snapshot);
  ASSERT_TRUE(r.err) << "the job ran out of time";
  EXPECT_EQ(hub.storedObject("artifacts/job-late/result"), "made in time");
  EXPECT_EQ(hub.requestsByTag("manifest").size(), 1u);
  auto meta = onlyReceipt()["metadata"];
  EXPECT_EQ(meta["artifact_sha256"], core::crypto::sha256Hex(std::string("made in time")));
  EXPECT_EQ(meta["object_key"], "artifacts/job-late/result");
  // The timeout sends exactly one kill to the engine.
  EXPECT_EQ(engine.calls("kill").size(), 1u);
  EXPECT_TRUE(workBaseLeft().empty());
}

TEST_F(OCIEngineTest, DispatcherRunsContainerJobsThroughThisEngine) {
  // processWork, given the registry's lookup, routes a container assignment into this engine. The
  // image ref is the last argument of the run call.
  StubEngine engine({{"run", "echo dispatched"}});
  env["TLM_RUNTIME_ENGINE_BINARY"] = engine.path();
  EXPECT_EQ(executionEngineForKind(kindManagedOCI).Kind(), kindManagedOCI);
  DispatchDeps deps;
  deps.seams = seams();
  deps.engineForKind = executionEngineForKind;
  auto a = assignment("job-7", "docker.io/library/busybox", R"({"task":"x"})");
  processWork(core::Context::background(), client.get(), a, "none", nullptr, nullptr, false, deps);
  auto receipt = onlyReceipt();
  EXPECT_EQ(receipt["metadata"]["stderr_tail"], "dispatched\n");
  // Exactly one "job completed" log entry is written.
  ASSERT_EQ(logs.withMsg("job completed").size(), 1u);
  EXPECT_EQ(engine.calls("run").at(0).back(), "docker.io/library/busybox");
}

// The container engine as a program on the search path that records every call, so that what
// the node runs per job is seen whole: the job itself and the runtime manager's probes for the
// receipt's runtime keys.
TEST_F(OCIEngineTest, EngineCommandsOfAJob) {
  // First arguments of every recorded call, sorted so that the order of calls does not matter.
  auto subcommands = [](const StubEngine& engine) {
    std::vector<std::string> out;
    for (const auto& call : engine.calls()) out.push_back(call.empty() ? "" : call[0]);
    std::sort(out.begin(), out.end());
    return out;
  };
  // Builds a runtime manager from the test's env map, so its probes find the stub on PATH.
  auto runtimeOn = [this]() {
    RuntimeManagerOptions o;
    o.ambient = o.ambient.withEnv(core::mapGetenv({env.begin(), env.end()}));
    return newRuntimeManager("v1.2.101", RuntimeContractMetadata{}, o);
  };

  // A job that ends normally: one pull attempt, one run, one version query; the engine removed
  // the container itself (--rm), so nothing else.
  {
    // The stub is found through PATH, and its version query prints 4.9.3.
    StubEngine engine({{"version", "echo 4.9.3"}, {"run", "echo done"}});
    env["PATH"] = engine.dir();
    DispatchDeps deps;
    deps.seams = seams();
    deps.engineForKind = executionEngineForKind;
    processWork(core::Context::background(), client.get(), assignment("job-calls", "img", R"({"task":"x"})"), "none",
                nullptr, runtimeOn(), false, deps);
    EXPECT_EQ(subcommands(engine), (std::vector<std::string>{"pull", "run", "version"}));
    // The exact arguments of the version query.
    EXPECT_EQ(engine.calls("version").at(0), (std::vector<std::string>{"version", "--format", "{{.Server.Version}}"}));
    auto meta = onlyReceipt()["metadata"];
    EXPECT_EQ(meta["runtime_health"], "ready");
    EXPECT_EQ(meta["stderr_tail"], "done\n");
  }

  // A job whose time runs out while its container runs: the container is stopped and then
  // removed by name.
  {
    hub.clearRequests();
    const std::string started = dir.file("started"), runPid = dir.file("calls.pid");
    StubEngine engine({{"version", "echo 4.9.3"},
                       {"run", "echo $$ > '" + runPid + "'; : > '" + started + "'; exec sleep 300"},
                       {"kill", "kill -9 $(cat '" + runPid + "')"}});
    env["PATH"] = engine.dir();
    auto [ctx, cancel] = core::withCancel(core::Context::background());
    std::thread stopper([&, cancel = cancel] {
      for (int i = 0; i < 12000 && !fs::exists(started); ++i) std::this_thread::sleep_for(5ms);
      cancel();
    });
    ExecutionContext ec;
    ec.client = client.get();
    ec.gpus = "none";
    ec.runtimeManager = runtimeOn();
    ec.seams = seams();
    auto r = ManagedOCIEngine().Execute(ctx, assignment("job-late-calls", "img", R"({"task":"x"})"), ec);
    stopper.join();
    ASSERT_TRUE(r.err) << "the job ran out of time";
    // A cancelled job adds a kill and an rm to the calls of a normal run.
    EXPECT_EQ(subcommands(engine), (std::vector<std::string>{"kill", "pull", "rm", "run", "version"}));
    // The container name is taken from the run call's arguments at index 2; rm -f then removes the
    // container by that name.
    const auto name = engine.calls("run").at(0).at(2);
    EXPECT_EQ(engine.calls("rm").at(0), (std::vector<std::string>{"rm", "-f", name}));
    EXPECT_EQ(onlyReceipt()["metadata"]["runtime_health"], "ready");
  }
}

TEST_F(OCIEngineTest, RealContainerJobUploadsItsArtifact) {
  TALMYR_REQUIRE_PODMAN(image);
  // PATH is restored from the process environment and ProgramFiles is removed before the real
  // podman run.
  env["PATH"] = std::getenv("PATH");
  env.erase("ProgramFiles");
  const std::string spec = R"({"task":"sample","n":3})";
  auto r = execute(assignment("job-8", image.ref, spec, 2), fixedRuntime());
  ASSERT_TRUE(r.snapshot) << core::textOf(r.err);
  EXPECT_FALSE(r.err) << r.err->text() << "\n" << r.snapshot->Metadata.at("stderr_tail").asString();
  auto receipt = onlyReceipt();
  // The expected artifact is the spec's length and a newline; this 23-character spec gives "23\n".
  const std::string artifact = std::to_string(spec.size()) + "\n";
  EXPECT_EQ(hub.storedObject("artifacts/job-8/result"), artifact);
  EXPECT_EQ(receipt["result_hash_hex"], core::crypto::sha256Hex(artifact));
  EXPECT_EQ(receipt["metadata"]["stderr_tail"], "talmyr sample job\n");
  EXPECT_EQ(receipt["metadata"]["metrics"]["sample_job"], 1);
  EXPECT_EQ(receipt["metering_units"], 2);
  // The real run also uploads exactly one manifest and leaves nothing in the work folder.
  EXPECT_EQ(hub.requestsByTag("manifest").size(), 1u);
  EXPECT_TRUE(workBaseLeft().empty());
}
