// The native report engine against the loopback fake hub: a report stored, hashed and
// receipted; an upload that fails; the ways out before a receipt; a receipt that cannot be
// delivered; and that no report file is ever left behind. Receipts retry through the
// recording sleeper (no real waits).
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "node/engines/registry.h"
#include "node/engines/report.h"
#include "node/job_fixture.h"
#include "node/ociruntime/manager.h"
#include "support/container_fixtures.h"

using namespace talmyr;
using namespace talmyr::node;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Hub path that receives receipts; tests count the requests recorded on it to see how many
// attempts were made.
constexpr std::string_view kReportJobReceiptPath = "/api/v1/node/receipt";
// The ";" and the "\n" split the notes into three lines, so the summary reports 3 note lines and 3
// observations with 1 photo.
constexpr std::string_view kTwoLineSpec =
    R"({"notes":"Water leak under sink; minor stain on wall\nall good","photos":["https://x.test/a.jpg"]})";

// Wall time fixed at 2026-03-01T12:00:00.250Z; every monotonic reading is 1.5 s after the
// previous one, so the measured duration shows how many readings it spans and in what unit.
class SteppingClock final : public core::Clock {
 public:
  // Wall time is fixed except for wallOffset, which a test can move to change generated_at while
  // monotonic readings keep stepping.
  core::WallTime now() const override {
    return core::WallTime(std::chrono::seconds(1772366400)) + std::chrono::milliseconds(250) + wallOffset;
  }
  // Each call adds 1500 ms under the lock, so two consecutive readings always differ by exactly
  // 1.5 s. A duration_ms of 1500 therefore means the end reading came right after the start
  // reading.
  core::SteadyTime monotonic() const override {
    std::lock_guard l(mu_);
    ticks_ += std::chrono::milliseconds(1500);
    return core::SteadyTime(std::chrono::hours(1)) + ticks_;
  }
  core::Duration wallOffset{0};

 private:
  // Mutable because monotonic() is const yet must advance the shared counter.
  mutable std::mutex mu_;
  mutable core::Duration ticks_{0};
};

// Fixture used by every engine case: the engine writes its report file into tempDir(), and
// leftInTemp() inspects that directory afterwards. The manager built here is what adds the
// runtime_ keys to a receipt.
class ReportEngineTest : public nodetest::JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    // The directory must exist before any run; a missing one makes the report file fail with
    // "createtemp", as the no-receipt case shows.
    fs::create_directories(tempDir());
    engine = std::make_unique<NativeReportEngine>(NativeReportOptions{tempDir()});
    RuntimeManagerOptions ro;
    ro.ambient = ro.ambient.withEnv(core::mapGetenv({{"TLM_DISABLE_OCI", "1"}}));
    RuntimeContractMetadata contract;
    // Surfaces in the receipt as runtime_channel "stable".
    contract.Channel = "stable";
    manager = newRuntimeManager("v1", contract, ro);
  }

  fs::path tempDir() const { return fs::path(dir.path()) / "tmp"; }

  // Units default to 0; with 0 the receipt still carries metering_units 1, as the failed-upload
  // case asserts.
  hub::WorkAssignment assignment(std::string jobID, std::string spec, uint32_t units = 0) {
    hub::WorkAssignment a;
    a.JobID = std::move(jobID);
    a.Image = "native_report";
    a.SpecJSON = std::move(spec);
    a.Units = units;
    return a;
  }
  // Passing no runtime manager leaves the receipt without runtime_ keys. The clock is swapped for
  // the stepping clock so durations and timestamps are fixed.
  ExecutionContext context(std::shared_ptr<RuntimeManager> rm = nullptr) {
    ExecutionContext ec;
    ec.client = client.get();
    ec.runtimeManager = std::move(rm);
    ec.seams = seams();
    ec.seams.ambient = ec.seams.ambient.withClock(steps);
    return ec;
  }
  ExecutionResult run(const hub::WorkAssignment& a, std::shared_ptr<RuntimeManager> rm = nullptr) {
    return engine->Execute(core::Context::background(), a, context(std::move(rm)));
  }
  // Every engine case expects this to be empty, so the report file is removed on success, failed
  // upload, failed receipt and early exit alike.
  std::vector<std::string> leftInTemp() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(tempDir())) out.push_back(e.path().filename().string());
    return out;
  }
  // Also asserts that every signature the fake hub saw was valid, as a side effect. It returns
  // null JSON when no receipt arrived.
  json lastReceipt() {
    auto rs = hub.requests(kReportJobReceiptPath);
    EXPECT_TRUE(hub.allSignaturesValid());
    return rs.empty() ? json() : rs.back().json;
  }
  // Counts keys with the runtime_ prefix: 13 with a manager, none without one.
  static std::vector<std::string> runtimeKeys(const json& metadata) {
    std::vector<std::string> out;
    for (auto& [k, v] : metadata.items())
      if (k.starts_with("runtime_")) out.push_back(k);
    return out;
  }

  testsupport::ScratchDir dir;
  SteppingClock steps;
  std::unique_ptr<NativeReportEngine> engine;
  std::shared_ptr<RuntimeManager> manager;
};

}  // namespace

TEST_F(ReportEngineTest, ReportIsStoredHashedAndReceipted) {
  // Units 3 pass straight through to metering_units and the snapshot.
  auto out = run(assignment("job-r1", std::string(kTwoLineSpec), 3), manager);
  ASSERT_TRUE(out.snapshot);
  EXPECT_FALSE(out.err) << out.err->text();

  const json receipt = lastReceipt();
  ASSERT_EQ(hub.requests(kReportJobReceiptPath).size(), 1u);
  // The confidence goes out as the double the rules produce, not a rounded one.
  EXPECT_NE(hub.requests(kReportJobReceiptPath)[0].body.find(R"("qc_confidence":0.8799999999999999)"), std::string::npos);
  const json& m = receipt["metadata"];
  const std::string reportText = m["report_json"];

  // The uploaded object is the report text itself, and its SHA-256 is the receipt's hash.
  auto stored = hub.storedObject("artifacts/job-r1/result");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, reportText);
  // The hash is taken over the exact report_json text, which must also be the stored bytes, so all
  // three values agree.
  const std::string hash = core::crypto::sha256Hex(reportText);
  EXPECT_EQ(receipt["result_hash_hex"], hash);
  EXPECT_EQ(m["artifact_sha256"], hash);
  EXPECT_EQ(receipt["metering_units"], 3);
  EXPECT_FALSE(hub.requestsByTag("manifest").empty());

  // The report carries the clock's time, to the second.
  const json report = json::parse(reportText);
  EXPECT_EQ(report["generated_at"], "2026-03-01T12:00:00Z");
  EXPECT_EQ(report["job_id"], "job-r1");
  // No trailing newline is added, so the uploaded, hashed and embedded texts are byte-identical.
  EXPECT_FALSE(reportText.ends_with("\n"));

  // 88% is qc_confidence 0.8799999999999999 shown as a whole percent; 1 photo and 3 note lines
  // come from kTwoLineSpec.
  const std::string summary =
      "Processed 1 photo reference(s) and 3 note line(s) for Untitled site. Generated 3 structured "
      "observation(s) with 88% QC confidence.";
  EXPECT_EQ(m["executor"], "native_report");
  EXPECT_EQ(m["executor_kind"], "native_report");
  EXPECT_EQ(m["assurance_class"], "verified_gateway");
  EXPECT_EQ(m["task"], "inspection_report");
  EXPECT_EQ(m["duration_ms"], 1500);  // start to just after the runtime keys
  EXPECT_EQ(m["exit_code"], 0);
  EXPECT_EQ(m["content"], summary);
  EXPECT_EQ(m["report_summary"], summary);
  EXPECT_EQ(m["report_type"], "inspection_report");
  EXPECT_EQ(m["qc_flags"], json::array({"high_severity_observation"}));
  EXPECT_EQ(m["photo_count"], 1);
  EXPECT_EQ(m["observation_count"], 3);
  EXPECT_EQ(m["blob_url"], hub.baseUrl() + "/api/v1/blob/job-r1");
  EXPECT_EQ(m["object_key"], "artifacts/job-r1/result");
  EXPECT_EQ(m["manifest_key"], "artifacts/job-r1/result.manifest.json");
  EXPECT_FALSE(m.contains("upload_error"));
  // Thirteen runtime_ keys come from the manager, runtime_channel among them.
  EXPECT_EQ(runtimeKeys(m).size(), 13u);
  EXPECT_EQ(m["runtime_channel"], "stable");

  const RunnerResultSnapshot& snap = *out.snapshot;
  EXPECT_EQ(snap.DurationMs, 1500);
  EXPECT_EQ(snap.ResultHashHex, hash);
  EXPECT_EQ(snap.BlobURL, hub.baseUrl() + "/api/v1/blob/job-r1");
  EXPECT_EQ(snap.ObjectKey, "artifacts/job-r1/result");
  EXPECT_EQ(snap.MeteringUnits, 3u);
  EXPECT_EQ(snap.ExitCode, 0);
  // The snapshot's metadata encodes to the same canonical JSON as the receipt's, so the two never
  // diverge.
  EXPECT_EQ(core::json::encode(core::json::Value(snap.Metadata)), testsupport::canonicalJson(m));
  EXPECT_TRUE(leftInTemp().empty());

  // The same job a minute later: same report id and digest, another hash.
  steps.wallOffset = std::chrono::minutes(1);
  // Same job and spec, so report_id and input_digest repeat; only generated_at moves, which is
  // enough to change the result hash.
  auto again = run(assignment("job-r1", std::string(kTwoLineSpec), 3), manager);
  ASSERT_TRUE(again.snapshot);
  const json report2 = json::parse(lastReceipt()["metadata"]["report_json"].get<std::string>());
  EXPECT_EQ(report2["report_id"], report["report_id"]);
  EXPECT_EQ(report2["input_digest"], report["input_digest"]);
  EXPECT_EQ(report2["generated_at"], "2026-03-01T12:01:00Z");
  EXPECT_NE(again.snapshot->ResultHashHex, hash);
  EXPECT_TRUE(leftInTemp().empty());
}

TEST_F(ReportEngineTest, ReportOfAJobOutOfTimeStillReachesTheHub) {
  // The context is cancelled before Execute starts, yet the upload and the receipt must still go
  // through.
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  cancel();
  auto out = engine->Execute(ctx, assignment("job-late", std::string(kTwoLineSpec)), context());
  ASSERT_TRUE(out.snapshot);
  EXPECT_FALSE(out.err) << out.err->text();
  const auto m = lastReceipt()["metadata"];
  EXPECT_FALSE(m.contains("upload_error")) << m["upload_error"];
  EXPECT_EQ(m["object_key"], "artifacts/job-late/result");
  EXPECT_EQ(hub.storedObject("artifacts/job-late/result"), m["report_json"].get<std::string>());
}

TEST_F(ReportEngineTest, FailedUploadStillSendsTheReportHash) {
  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string wantInError;
  };
  const std::vector<Case> cases = {
      {"no upload token", "/api/v1/node/upload/prepare", 500, "500 no storage"},
      {"transfer refused", "/api/v1/blob/upload/job-u", 413, "artifact PUT failed: 413 no storage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty hub so lastReceipt and storedObject see only that case.
    hub.reset();
    // The wanted text shows how errors are worded: a failed prepare carries the hub's status and
    // body, while a refused transfer adds the "artifact PUT failed: " prefix.
    hub.failNext(c.path, c.status, "no storage");
    // "{}" has no notes and no photos, which yields exactly the two missing_* flags asserted
    // below.
    auto out = run(assignment("job-u", "{}"));  // no runtime manager, no units
    ASSERT_TRUE(out.snapshot);
    EXPECT_FALSE(out.err) << out.err->text();

    const json receipt = lastReceipt();
    const json& m = receipt["metadata"];
    ASSERT_TRUE(m["upload_error"].is_string());
    EXPECT_NE(m["upload_error"].get<std::string>().find(c.wantInError), std::string::npos) << m["upload_error"];
    // With no stored object, none of the artifact keys may appear, but the report hash still does.
    for (auto key : {"blob_url", "object_key", "manifest_key", "artifact_sha256"}) EXPECT_FALSE(m.contains(key)) << key;
    EXPECT_TRUE(runtimeKeys(m).empty());
    EXPECT_EQ(m["qc_flags"], json::array({"missing_notes", "missing_photo_evidence"}));

    const std::string hash = core::crypto::sha256Hex(m["report_json"].get<std::string>());
    EXPECT_EQ(receipt["result_hash_hex"], hash);
    EXPECT_EQ(receipt["metering_units"], 1);
    EXPECT_EQ(out.snapshot->ResultHashHex, hash);
    EXPECT_EQ(out.snapshot->BlobURL, "");
    EXPECT_EQ(out.snapshot->ObjectKey, "");
    EXPECT_EQ(out.snapshot->MeteringUnits, 1u);
    EXPECT_FALSE(hub.storedObject("artifacts/job-u/result"));
    EXPECT_TRUE(leftInTemp().empty());
  }
}

TEST_F(ReportEngineTest, NoReceiptWithoutClientOrReportFile) {
  // Without a hub client nothing is built, written or sent.
  ExecutionContext ec = context(manager);
  // Without a client the engine stops at once with "hub client required" and writes no file.
  ec.client = nullptr;
  auto out = engine->Execute(core::Context::background(), assignment("job-n", "{}"), ec);
  EXPECT_FALSE(out.snapshot);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->text(), "hub client required");
  EXPECT_TRUE(leftInTemp().empty());

  // A report file that cannot be created ends the job before anything is uploaded.
  NativeReportEngine nowhere(NativeReportOptions{tempDir() / "missing"});
  out = nowhere.Execute(core::Context::background(), assignment("job-n", "{}"), context(manager));
  EXPECT_FALSE(out.snapshot);
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.err->text().starts_with("createtemp ")) << out.err->text();
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(ReportEngineTest, UndeliveredReceiptIsTheJobsError) {
  // Five queued 503 responses exhaust every attempt the engine makes.
  for (int i = 0; i < 5; ++i) hub.failNext(std::string(kReportJobReceiptPath), 503, "down");
  auto out = run(assignment("job-d", std::string(kTwoLineSpec)), manager);
  ASSERT_TRUE(out.snapshot);
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.err->text().starts_with("receipt submission failed after 5 attempts: ")) << out.err->text();
  EXPECT_EQ(hub.requests(kReportJobReceiptPath).size(), 5u);
  // Backoff starts at 2 s and doubles, giving four waits between five attempts. The sleeper only
  // records them, so no real time passes.
  EXPECT_EQ(sleeper.waits(), (std::vector<core::Duration>{2s, 4s, 8s, 16s}));
  // The artifact went up before the receipt; the snapshot still names it.
  EXPECT_EQ(out.snapshot->ObjectKey, "artifacts/job-d/result");
  EXPECT_TRUE(hub.storedObject("artifacts/job-d/result"));
  EXPECT_TRUE(leftInTemp().empty());
}

TEST(ReportEngineRegistration, DispatcherSelectsTheReportEngine) {
  hub::WorkAssignment a;
  // Surrounding blanks in the image name still select the report engine.
  a.Image = " native_report ";
  const auto& e = selectExecutionEngine(a);
  EXPECT_EQ(e.Kind(), "native_report");
  EXPECT_NE(dynamic_cast<const NativeReportEngine*>(&e), nullptr);
}
