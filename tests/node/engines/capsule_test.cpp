// The work-capsule engine against the loopback fake hub: the rejection receipt of a blank
// spec, an undecodable spec, a refused command with its uploaded bundle, and an upload that
// fails. Receipts retry through the recording sleeper (no real waits).
#include "node/engines/capsule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "core/crypto.h"
#include "node/engines/registry.h"
#include "node/job_fixture.h"
#include "node/ociruntime/manager.h"
#include "support/container_fixtures.h"
#include "support/zip_reader.h"

using namespace talmyr;
using namespace talmyr::node;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Receipt endpoint on the fake hub; each test reads the requests recorded there to check what the
// engine reported.
constexpr std::string_view kCapsuleReceiptPath = "/api/v1/node/receipt";

// Fixture holding a capsule engine whose commands run with a fixed environment, plus a runtime
// manager on the stable channel, so every receipt's runtime_channel is expected to be "stable".
class CapsuleEngineTest : public nodetest::JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    // PATH is taken from the test process so the capsule's shell commands such as echo and true
    // resolve; if PATH is unset, /usr/bin:/bin is used instead.
    const char* path = std::getenv("PATH");
    runner::WorkCapsuleOptions o;
    // HOME points at the scratch dir and GIT_CONFIG_NOSYSTEM=1 keeps git from reading a system
    // config. TLM_WORK_DIR is the folder that workBaseEntries lists to prove bundle copies were
    // removed.
    o.environ = std::vector<std::string>{"PATH=" + std::string(path ? path : "/usr/bin:/bin"),
                                         "HOME=" + dir.path(), "GIT_CONFIG_NOSYSTEM=1",
                                         "TLM_WORK_DIR=" + dir.file("work")};
    engine = std::make_unique<WorkCapsuleEngine>(o);
    RuntimeManagerOptions ro;
    // The manager's ambient environment gets TLM_DISABLE_OCI=1 through mapGetenv. The contract
    // channel set next is the value receipts report as runtime_channel.
    ro.ambient = ro.ambient.withEnv(core::mapGetenv({{"TLM_DISABLE_OCI", "1"}}));
    RuntimeContractMetadata contract;
    contract.Channel = "stable";
    manager = newRuntimeManager("v1", contract, ro);
  }

  // Builds a work_capsule assignment. The job ID goes into the rejection hash: "job-b" gives the
  // sha256 of "job-b:missing_work_capsule_spec".
  hub::WorkAssignment assignment(std::string jobID, std::string spec) {
    hub::WorkAssignment a;
    a.JobID = std::move(jobID);
    a.Kind = "work_capsule";
    a.SpecJSON = std::move(spec);
    return a;
  }
  // Wires in the fake hub's client, the manager from SetUp and the fixture's seams.
  ExecutionContext context() {
    ExecutionContext ec;
    ec.client = client.get();
    ec.runtimeManager = manager;
    ec.seams = seams();
    return ec;
  }
  // Lists what remains in the capsule work folder. Each test expects it to be empty once Execute
  // has returned.
  std::vector<std::string> workBaseEntries() const { return testsupport::entriesIn(dir.file("work")); }

  testsupport::ScratchDir dir;
  std::unique_ptr<WorkCapsuleEngine> engine;
  std::shared_ptr<RuntimeManager> manager;
};

}  // namespace

// A whitespace-only spec is rejected before anything runs. The result is no snapshot, an error,
// and a receipt with exit code 1 whose hash depends only on the job ID and the reason.
TEST_F(CapsuleEngineTest, BlankSpecGetsTheRejectionReceipt) {
  const auto expectedHash = core::crypto::sha256Hex(std::string("job-b:missing_work_capsule_spec"));
  // Two rounds with the same job ID: each call sends its own receipt, so two are recorded. Both
  // carry the same hash.
  for (int round = 0; round < 2; ++round) {
    auto out = engine->Execute(core::Context::background(), assignment("job-b", " \n\t"), context());
    EXPECT_FALSE(out.snapshot);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err->text(), "missing work capsule spec");
  }
  auto rs = hub.requests(kCapsuleReceiptPath);
  ASSERT_EQ(rs.size(), 2u);
  for (const auto& r : rs) {
    EXPECT_EQ(r.json["result_hash_hex"], expectedHash);
    const auto& m = r.json["metadata"];
    EXPECT_EQ(m["executor"], "work_capsule");
    EXPECT_EQ(m["executor_kind"], "work_capsule");
    EXPECT_EQ(m["work_type"], "certified_change");
    EXPECT_EQ(m["exit_code"], 1);
    EXPECT_EQ(m["error"], "missing work capsule spec");
    EXPECT_EQ(m["risk_level"], "high");
    EXPECT_EQ(m["runtime_channel"], "stable");
  }
  // The rejection comes before the work folder is used, so nothing is created there.
  EXPECT_TRUE(workBaseEntries().empty());

  // A receipt that cannot be delivered: the submission's error is the job's.
  for (int i = 0; i < 5; ++i) hub.failNext(std::string(kCapsuleReceiptPath), 500, "down");
  // Five queued 500 responses use up every delivery attempt. The empty spec takes the same
  // rejection path, and the returned error names the attempt count.
  auto out = engine->Execute(core::Context::background(), assignment("job-b", ""), context());
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.err->text().starts_with("receipt submission failed after 5 attempts: ")) << out.err->text();
}

// A spec whose commands field is a number fails to decode. Unlike the blank spec, this produces
// neither a receipt nor a snapshot.
TEST_F(CapsuleEngineTest, UndecodableSpecSendsNothing) {
  auto out = engine->Execute(core::Context::background(), assignment("job-p", "{\"commands\": 3}"), context());
  EXPECT_FALSE(out.snapshot);
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.err->text().starts_with("parse work capsule spec: ")) << out.err->text();
  EXPECT_TRUE(hub.requests(kCapsuleReceiptPath).empty());
  EXPECT_TRUE(workBaseEntries().empty());
}

// "SUDO  ls" is refused even though it is upper-case and has two spaces. The refusal still yields
// a snapshot, one signed receipt with exit code 2, and an uploaded evidence bundle.
TEST_F(CapsuleEngineTest, RefusedCommandReportsItsBundle) {
  const std::string spec =
      R"({"work_type":"research_note","executor":"x","commands":["echo fine","SUDO  ls"],"git_push":true})";
  auto out = engine->Execute(core::Context::background(), assignment("job-r", spec), context());
  ASSERT_TRUE(out.snapshot);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->text(),
            "work capsule command blocked: sudo is not allowed in a certified capsule; use PR-only release");

  auto rs = hub.requests(kCapsuleReceiptPath);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_TRUE(hub.allSignaturesValid());
  const auto& m = rs[0].json["metadata"];
  // Exit code 2 marks a blocked command, as against the 1 of the blank-spec rejection.
  EXPECT_EQ(m["exit_code"], 2);
  EXPECT_EQ(m["executor"], "work_capsule");
  EXPECT_EQ(m["work_type"], "certified_change");  // the engine's keys win
  EXPECT_EQ(m["object_key"], "artifacts/job-r/result");
  EXPECT_EQ(m["manifest_key"], "artifacts/job-r/result.manifest.json");
  EXPECT_EQ(m["stderr_tail"], m["stdout_tail"]);
  EXPECT_EQ(m["checks_status"], "not_run");
  EXPECT_EQ(m["runtime_channel"], "stable");
  // The result hash is the bundle's SHA-256. metering_units is 1 although the assignment sets no
  // units.
  EXPECT_EQ(rs[0].json["result_hash_hex"], m["artifact_sha256"]);
  EXPECT_EQ(rs[0].json["metering_units"], 1);

  // The uploaded object is the bundle; its record keeps the spec's work type.
  auto stored = hub.storedObject("artifacts/job-r/result");
  ASSERT_TRUE(stored);
  EXPECT_EQ(core::crypto::sha256Hex(*stored), m["artifact_sha256"]);
  auto entries = testsupport::unzipEntries(*stored);
  // The bundle has exactly three entries; only work-capsule-result.json is inspected here.
  ASSERT_EQ(entries.size(), 3u);
  auto record = json::parse(entries["work-capsule-result.json"]);
  EXPECT_EQ(record["work_type"], "research_note");
  EXPECT_EQ(record["delivery"]["git_push_requested"], true);

  // The snapshot mirrors the receipt: exit code 2, one unit, the bundle's hash, its object key and
  // its blob URL.
  const auto& snap = *out.snapshot;
  EXPECT_EQ(snap.ExitCode, 2);
  EXPECT_EQ(snap.MeteringUnits, 1u);
  EXPECT_EQ(snap.ResultHashHex, m["artifact_sha256"]);
  EXPECT_EQ(snap.ObjectKey, "artifacts/job-r/result");
  EXPECT_EQ(snap.BlobURL, m["blob_url"]);
  EXPECT_EQ(snap.Metadata.at("exit_code"), core::json::Value(2));
  // The bundle copy is gone after the upload.
  EXPECT_TRUE(workBaseEntries().empty());
}

// A single failure of upload/prepare does not fail the job. No error is returned, and the receipt
// omits blob_url, object_key and artifact_sha256.
TEST_F(CapsuleEngineTest, FailedUploadStillReports) {
  hub.failNext("/api/v1/node/upload/prepare", 500, "no storage");
  auto out = engine->Execute(core::Context::background(),
                             assignment("job-u", R"({"commands":["echo built"],"test_commands":["true"]})"), context());
  ASSERT_TRUE(out.snapshot);
  EXPECT_FALSE(out.err);
  auto rs = hub.requests(kCapsuleReceiptPath);
  ASSERT_EQ(rs.size(), 1u);
  const auto& m = rs[0].json["metadata"];
  EXPECT_FALSE(m.contains("blob_url"));
  EXPECT_FALSE(m.contains("object_key"));
  EXPECT_FALSE(m.contains("artifact_sha256"));
  EXPECT_EQ(m["exit_code"], 0);
  // The test command "true" exits 0, giving "passed"; the refused-command test, which has no test
  // commands, reports "not_run".
  EXPECT_EQ(m["checks_status"], "passed");
  EXPECT_TRUE(m["duration_ms"].is_number_integer());
  // The stderr tail records each command as "$ /bin/sh -c <command>" followed by that command's
  // output.
  EXPECT_NE(m["stderr_tail"].get<std::string>().find("$ /bin/sh -c echo built\nbuilt\n"), std::string::npos);
  const std::string hash = rs[0].json["result_hash_hex"];
  // With no upload the hash is still a 64-character hex SHA-256. The snapshot carries the same
  // value with an empty blob URL.
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_EQ(out.snapshot->ResultHashHex, hash);
  EXPECT_EQ(out.snapshot->BlobURL, "");
  EXPECT_TRUE(workBaseEntries().empty());
}

TEST_F(CapsuleEngineTest, BundleOfAJobOutOfTimeStillReachesTheHub) {
  // The job's time is up before anything ran: the evidence bundle is still built, and it goes
  // out under the receipt context.
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  // The context is cancelled before Execute is called, so the job's time is already up when it
  // starts.
  cancel();
  auto out = engine->Execute(ctx, assignment("job-late", R"({"commands":["echo built"]})"), context());
  ASSERT_TRUE(out.snapshot);
  auto rs = hub.requests(kCapsuleReceiptPath);
  ASSERT_EQ(rs.size(), 1u);
  const auto& m = rs[0].json["metadata"];
  EXPECT_EQ(m["object_key"], "artifacts/job-late/result");
  EXPECT_EQ(m["artifact_sha256"], rs[0].json["result_hash_hex"]);
  EXPECT_TRUE(hub.storedObject("artifacts/job-late/result"));
  // Exactly one manifest request reached the hub, counted by its tag.
  EXPECT_EQ(hub.requestsByTag("manifest").size(), 1u);
  EXPECT_TRUE(workBaseEntries().empty());
}

// The kind " Work_Capsule " has padding and mixed case, yet the dispatcher still returns the
// capsule engine whose Kind() is "work_capsule".
TEST(CapsuleEngineRegistration, DispatcherSelectsTheCapsuleEngine) {
  hub::WorkAssignment a;
  a.Kind = " Work_Capsule ";
  const auto& e = selectExecutionEngine(a);
  EXPECT_EQ(e.Kind(), "work_capsule");
  EXPECT_NE(dynamic_cast<const WorkCapsuleEngine*>(&e), nullptr);
}
