// The image-generation runtime engine against the fake hub, with stub helpers that write a
// PNG, fail, write nothing or hang.
#include "node/engines/image.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/crypto.h"
#include "node/engines/registry.h"
#include "node/job_fixture.h"
#include "node/ociruntime/manager.h"
#include "support/image_test_util.h"

using namespace talmyr;
using namespace talmyr::node;
using namespace talmyr::imageruntime;
using namespace talmyr::nodetest;
using namespace talmyr::imagetest;
using testsupport::ScratchDir;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Receipt endpoint on the fake hub, read back by onlyReceipt.
constexpr std::string_view kImageReceiptPath = "/api/v1/node/receipt";
// Lower-case model name. The helper's --model argument and the snapshot URL use it even when the
// spec spells the model in another case, while receipts keep the spec's spelling.
const std::string M = "flux-2-klein-4b-local";

// Hex SHA-256 shorthand for building expected hashes.
std::string sha(const std::string& s) { return core::crypto::sha256Hex(s); }

// Fixture that points the runtime root, PATH, HOME and ProgramFiles into scratch folders, so
// helpers are looked up there rather than on the host. It also redirects TMPDIR for the duration
// of each test.
class ImageEngineTest : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    // bin is created empty; with PATH set to it, no helper is found until helper() installs one.
    fs::create_directories(dir.file("bin"));
    env["TALMYR_IMAGE_RUNTIME_ROOT"] = dir.file("root");
    env["PATH"] = dir.file("bin");
    env["HOME"] = dir.file("home");
    env["ProgramFiles"] = dir.file("pf");
    // A real PNG for the stub helper to hand back.
    TalmyrRuntimeSpec s;
    s.Prompt = "sample";
    s.Width = 256;
    s.Height = 256;
    // Writes a real 256x256 PNG from a runtime spec. Its bytes in pngBytes are what the stubs copy
    // out and what uploaded artifacts and hashes are compared to.
    ASSERT_TRUE(writeFixturePNG(dir.file("sample.png"), s));
    pngBytes = imagetest::slurp(dir.file("sample.png"));
    // The engine's temporary folders go to a folder of this test.
    fs::create_directories(dir.file("tmp"));
    // The process-wide TMPDIR is saved and then pointed at dir/tmp, so leftoverWorkDirs can see
    // the engine's temporary folders.
    if (const char* t = std::getenv("TMPDIR")) savedTmp = t;
    ::setenv("TMPDIR", dir.file("tmp").c_str(), 1);
  }
  // Restores or unsets TMPDIR before the base teardown, so the process-wide change does not leak
  // into later tests.
  void TearDown() override {
    if (savedTmp) {
      ::setenv("TMPDIR", savedTmp->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    JobTest::TearDown();
  }

  // Installs a stub helper as TLM_FLUX2_HELPER.
  const StubHelper& helper(const std::string& body) {
    // Each call replaces the held stub. args() and env() therefore refer to the most recent helper
    // when a test switches behaviour between runs.
    stub = std::make_unique<StubHelper>(helperDir, "talmyr-image-runtime", body);
    env["TLM_FLUX2_HELPER"] = stub->path();
    return *stub;
  }

  // The image is fixed at "talmyr-runtime". Units default to 0: receipts send that as 1, while
  // snapshots keep 0.
  hub::WorkAssignment assignment(std::string id, std::string spec, uint32_t units = 0) {
    hub::WorkAssignment a;
    a.JobID = std::move(id);
    a.SpecJSON = std::move(spec);
    a.Units = units;
    a.Image = "talmyr-runtime";
    return a;
  }

  // Requests are cleared first so onlyReceipt sees only this run. A fresh engine is built per
  // call, and steps can replace stages such as the upload.
  ExecutionResult execute(const hub::WorkAssignment& a, const core::Context& ctx = core::Context::background(),
                          TalmyrRuntimeSteps steps = {}) {
    hub.clearRequests();
    ExecutionContext ec;
    ec.client = client.get();
    // fixedRuntime supplies the manager, which is why failure receipts are expected to carry
    // runtime_channel "stable".
    ec.runtimeManager = fixedRuntime();
    ec.seams = seams();
    return TalmyrRuntimeEngine(std::move(steps)).Execute(ctx, a, ec);
  }

  // Expects exactly one receipt, with all signatures valid. If none arrived it returns an empty
  // json, so the following lookups fail as assertions instead of indexing an empty vector.
  json onlyReceipt() {
    auto rs = hub.requests(kImageReceiptPath);
    EXPECT_EQ(rs.size(), 1u);
    EXPECT_TRUE(hub.allSignaturesValid());
    return rs.empty() ? json() : rs.back().json;
  }

  // A failure result and its receipt: code, message, stage; the task's error carries the code.
  json expectFailure(const ExecutionResult& r, const std::string& jobID, const std::string& code,
                     const std::string& message, const std::string& stage) {
    // The error's text is the message and its code is the failure code; both are checked only when
    // an error exists, to avoid dereferencing nothing.
    EXPECT_TRUE(r.err);
    if (r.err) {
      EXPECT_EQ(r.err->text(), message);
      EXPECT_EQ(core::codeOf(*r.err), code);
    }
    EXPECT_TRUE(r.snapshot);
    auto receipt = onlyReceipt();
    // The failure hash joins job, code and message with colons, as in
    // "job-e:invalid_runtime_spec:missing runtime spec". Rewording any error message therefore
    // changes the hash.
    const std::string hash = sha(jobID + ":" + code + ":" + message);
    EXPECT_EQ(receipt["result_hash_hex"], hash);
    EXPECT_EQ(receipt["metering_units"], 1);  // 0 goes out as 1
    auto meta = receipt["metadata"];
    EXPECT_EQ(meta["executor"], "talmyr_runtime");
    EXPECT_EQ(meta["runtime_task"], stage);
    EXPECT_EQ(meta["exit_code"], 1);
    EXPECT_EQ(meta["error_code"], code);
    EXPECT_EQ(meta["error"], message);
    // Failure receipts log the task's start, its failure and the submission, and carry neither a
    // duration nor a model.
    EXPECT_EQ(meta["runtime_event_log"], json({"runtime.task_started", "runtime.task_failed", "receipt.submitted"}));
    EXPECT_EQ(meta["runtime_channel"], "stable");
    EXPECT_FALSE(meta.contains("duration_ms"));
    EXPECT_FALSE(meta.contains("model"));
    // The snapshot keeps 0 units and 0 duration even though the receipt reports 1 unit.
    if (r.snapshot) {
      EXPECT_EQ(r.snapshot->ResultHashHex, hash);
      EXPECT_EQ(r.snapshot->ExitCode, 1);
      EXPECT_EQ(r.snapshot->MeteringUnits, 0u);
      EXPECT_EQ(r.snapshot->DurationMs, 0);
    }
    return meta;
  }

  // Temporary image folders left behind.
  std::vector<std::string> leftoverWorkDirs() const {
    // Only folders prefixed talmyr-runtime-image- count, so other entries in the redirected TMPDIR
    // are ignored.
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir.file("tmp"))) {
      auto name = e.path().filename().string();
      if (name.starts_with("talmyr-runtime-image-")) out.push_back(name);
    }
    return out;
  }

  // dir holds the runtime root, bin, home, tmp and the sample PNG; helperDir is a separate scratch
  // folder for the stub scripts.
  ScratchDir dir;
  ScratchDir helperDir;
  std::unique_ptr<StubHelper> stub;
  std::string pngBytes;
  std::optional<std::string> savedTmp;
};

}  // namespace

TEST_F(ImageEngineTest, RegisteredForItsKind) {
  // The registry returns a TalmyrRuntimeEngine for kind talmyr_runtime.
  const ExecutionEngine& e = executionEngineForKind(kindTalmyrRuntime);
  EXPECT_EQ(e.Kind(), "talmyr_runtime");
  EXPECT_NE(dynamic_cast<const TalmyrRuntimeEngine*>(&e), nullptr);
  // Without a hub client nothing runs and nothing is sent.
  auto r = TalmyrRuntimeEngine().Execute(core::Context::background(), assignment("j", "{}"), ExecutionContext{});
  // An empty ExecutionContext has no client, so the error is errHubClientMissing and no snapshot
  // is produced.
  EXPECT_FALSE(r.snapshot);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(core::is(*r.err, errHubClientMissing));
}

TEST_F(ImageEngineTest, SpecAndTaskErrorsEndInFailureReceipts) {
  // Each row gives a spec and the code, message and stage its failure receipt must carry. The
  // stage stays "unknown" unless the task was resolved.
  struct Row {
    std::string spec;
    std::string code;
    std::string message;
    std::string stage = "unknown";
  };
  const std::string notInstalled =
      "local FLUX.2 helper is not installed; node should not advertise runtime:image:flux-2-klein-4b-local yet";
  // Row two: width 0 falls back to 1024 and height 3000 is rejected, giving "1024x3000"; row three
  // gives "100x1024" the same way. The task must be exactly "image_generation", and the model is
  // trimmed before it is reported. With no helper installed, prepare fails as
  // runtime_helper_missing, while generation fails at the image_generation stage.
  const std::vector<Row> rows = {
      {" ", "invalid_runtime_spec", "missing runtime spec"},
      {R"({"runtime_task":"image_generation","width":0,"height":3000})", "invalid_runtime_spec",
       "invalid image size 1024x3000"},
      {R"({"width":100})", "invalid_runtime_spec", "invalid image size 100x1024"},
      {R"({"model":"x","width":2048,"height":256})", "invalid_runtime_spec", "runtime_task required"},
      {R"({"runtime_task":"IMAGE_GENERATION"})", "unsupported_runtime_task",
       "unsupported runtime task \"IMAGE_GENERATION\""},
      {R"({"runtime_task":"prepare","model":"sdxl"})", "unsupported_prepare_model",
       "unsupported runtime prepare model \"sdxl\""},
      {R"({"runtime_task":"image_generation","model":" other "})", "unsupported_image_model",
       "unsupported local image model \"other\""},
      {R"({"runtime_task":"runtime_prepare","model":"flux-2-klein-4b-local"})", "runtime_helper_missing",
       "local FLUX.2 helper is not installed"},
      {R"({"runtime_task":"image_generation","model":"flux-2-klein-4b-local"})", "runtime_task_failed", notInstalled,
       "image_generation"},
  };
  for (const auto& r : rows) {
    // Labels each row's failures with its spec.
    SCOPED_TRACE(r.spec);
    auto result = execute(assignment("job-e", r.spec));
    auto meta = expectFailure(result, "job-e", r.code, r.message, r.stage);
    // These failures come before any helper output exists, so neither tail appears.
    EXPECT_FALSE(meta.contains("stdout_tail"));
    EXPECT_FALSE(meta.contains("stderr_tail"));
  }
  // A value of the wrong type is the decoder's error, worded as the hub words it (the text is
  // part of the failure hash).
  const std::pair<std::string, std::string> wrongTypes[] = {
      {R"({"runtime_task":5})",
       "json: cannot unmarshal number into Go struct field talmyrRuntimeSpec.runtime_task of type string"},
      {R"({"runtime_task":"image_generation","width":512.5})",
       "json: cannot unmarshal number 512.5 into Go struct field talmyrRuntimeSpec.width of type int"},
      {R"({"runtime_task":"image_generation","height":1e400})",
       "json: cannot unmarshal number 1e400 into Go struct field talmyrRuntimeSpec.height of type int"},
      {R"(["image_generation"])", "json: cannot unmarshal array into Go value of type main.talmyrRuntimeSpec"},
  };
  // The fractional width, the height 1e400 that no int can hold, and a top-level array each fail
  // with their own decoder text. All of them stay at stage "unknown".
  for (const auto& [spec, message] : wrongTypes) {
    SCOPED_TRACE(spec);
    auto result = execute(assignment("job-t", spec));
    ASSERT_TRUE(result.err);
    EXPECT_EQ(core::codeOf(*result.err), "invalid_runtime_spec");
    expectFailure(result, "job-t", "invalid_runtime_spec", message, "unknown");
  }
}

TEST_F(ImageEngineTest, FailureWithBlankErrorUsesTheCode) {
  // The failure submitter is called directly with a context that has no runtime manager.
  ExecutionContext ec;
  ec.client = client.get();
  ec.seams = seams();
  hub.clearRequests();
  auto r = submitTalmyrRuntimeFailureWithLogs(assignment("job-b", "{}"), ec, "runtime_task_failed", core::Error("  "),
                                              "\n  some output \n", " ");
  // A whitespace-only error is replaced by its code. The hash becomes
  // "job-b:runtime_task_failed:runtime_task_failed", and the returned error's text is the code.
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text(), "runtime_task_failed");
  auto receipt = onlyReceipt();
  EXPECT_EQ(receipt["result_hash_hex"], sha("job-b:runtime_task_failed:runtime_task_failed"));
  EXPECT_EQ(receipt["metadata"]["runtime_task"], "unknown");
  // The output is trimmed to "some output", and both tails show it even though the other log
  // passed in is blank.
  EXPECT_EQ(receipt["metadata"]["stdout_tail"], "some output");
  EXPECT_EQ(receipt["metadata"]["stderr_tail"], "some output");
  EXPECT_FALSE(receipt["metadata"].contains("runtime_version")) << "no runtime manager, no runtime keys";
}

TEST_F(ImageEngineTest, PrepareInstallsTheModel) {
  const std::string root = dir.file("root");
  // The stub writes the v2 ready marker into the runtime root and prints one line to stdout and
  // one to stderr.
  helper("echo downloading; printf 'marker v2' > '" + root + "/.model-flux2-klein-ready-v2'; echo done >&2");
  // "  prepare " is trimmed and becomes runtime_prepare. Although 5 units are asked for, the
  // prepare receipt sends 1 and the snapshot keeps 0.
  auto r = execute(assignment("job-p", R"({"runtime_task":"  prepare ","model":"FLUX-2-KLEIN-4B-LOCAL"})", 5));
  ASSERT_TRUE(r.snapshot);
  EXPECT_FALSE(r.err) << r.err->text();
  // The helper gets the model as written, and the hub's snapshot address with a node token.
  EXPECT_EQ(stub->args(), (std::vector<std::string>{"--prepare", "--model", "FLUX-2-KLEIN-4B-LOCAL"}));
  EXPECT_NE(
      stub->env().find("TALMYR_FLUX2_SNAPSHOT_URL=" + hub.baseUrl() + "/api/v1/node/models/" + M + "/snapshot.tar.gz"),
      std::string::npos);
  EXPECT_NE(stub->env().find("TALMYR_NODE_TOKEN="), std::string::npos);

  // The success hash joins, with newlines: the executor, the task, the model as written, the
  // marker file's contents and the helper's combined output "downloading\ndone\n".
  const std::string hash =
      sha("talmyr_runtime\nruntime_prepare\nFLUX-2-KLEIN-4B-LOCAL\nmarker v2\ndownloading\ndone\n");
  auto receipt = onlyReceipt();
  EXPECT_EQ(receipt["result_hash_hex"], hash);
  EXPECT_EQ(receipt["metering_units"], 1);  // units 0, sent as 1
  auto meta = receipt["metadata"];
  EXPECT_EQ(meta["executor"], "talmyr_runtime");
  EXPECT_EQ(meta["executor_kind"], "talmyr_runtime");
  EXPECT_EQ(meta["runtime_task"], "runtime_prepare");
  EXPECT_EQ(meta["runtime_family"], "image_generation");
  EXPECT_EQ(meta["model"], "FLUX-2-KLEIN-4B-LOCAL");
  EXPECT_EQ(meta["exit_code"], 0);
  // cache_ready and ready_marker report the marker file found in the runtime root.
  EXPECT_EQ(meta["cache_ready"], true);
  EXPECT_EQ(meta["ready_marker"], root + "/.model-flux2-klein-ready-v2");
  EXPECT_EQ(meta["stdout_tail"], "downloading\ndone");
  EXPECT_TRUE(meta["duration_ms"].is_number_integer());
  EXPECT_EQ(meta["runtime_event_log"],
            json({"runtime.prepare_started", "model.download_completed", "model.cache_ready", "receipt.submitted"}));
  EXPECT_EQ(meta["runtime_health"], "ready");
  EXPECT_FALSE(meta.contains("error_code"));
  EXPECT_EQ(r.snapshot->ResultHashHex, hash);
  EXPECT_EQ(r.snapshot->MeteringUnits, 0u);
  EXPECT_EQ(r.snapshot->ExitCode, 0);
  // After a successful prepare, no warming file is left in the root.
  EXPECT_FALSE(exists(root + "/.model-flux2-klein-warming"));
}

TEST_F(ImageEngineTest, PrepareFailures) {
  const std::string spec = R"({"runtime_task":"runtime_prepare","model":"flux-2-klein-4b-local"})";
  // The helper fails: its error, its output in both tails, the prepare stage.
  helper("echo 'disk full' >&2; exit 4");
  // Exit 4 becomes "exit status 4", and the helper's stderr line appears in both tails.
  auto meta = expectFailure(execute(assignment("job-f", spec)), "job-f", "runtime_prepare_failed", "exit status 4",
                            "runtime_prepare");
  EXPECT_EQ(meta["stdout_tail"], "disk full");
  EXPECT_EQ(meta["stderr_tail"], "disk full");

  // The helper succeeds without a ready marker.
  helper("echo finished");
  // Exit 0 without a marker file is a failure: runtime_prepare_not_ready.
  meta = expectFailure(execute(assignment("job-n", spec)), "job-n", "runtime_prepare_not_ready",
                       "runtime prepare finished but readiness marker is missing", "runtime_prepare");
  EXPECT_EQ(meta["stdout_tail"], "finished");

  // In fixture mode the same run succeeds: no marker, and the hash joins four texts.
  env["TLM_ENABLE_RUNTIME_FIXTURES"] = "true";
  // ready_marker comes back empty, and the helper's "finished" output is the last text in the
  // hash.
  auto r = execute(assignment("job-x", spec));
  EXPECT_FALSE(r.err);
  auto receipt = onlyReceipt();
  EXPECT_EQ(receipt["metadata"]["ready_marker"], "");
  EXPECT_EQ(receipt["result_hash_hex"], sha("talmyr_runtime\nruntime_prepare\n" + M + "\nfinished\n"));

  // The job's receipt cannot be delivered: the success result comes back with that error.
  env.erase("TLM_ENABLE_RUNTIME_FIXTURES");
  // A marker is written so that the prepare itself succeeds; the only failure left is delivering
  // the receipt.
  helper("printf legacy > '" + dir.file("root") + "/.model-flux2-klein-ready-v2'");
  // Five 503 responses use up every receipt attempt.
  for (int i = 0; i < 5; ++i) hub.failNext(std::string(kImageReceiptPath), 503, "down");
  r = execute(assignment("job-d", spec));
  ASSERT_TRUE(r.snapshot);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->text().starts_with("receipt submission failed after 5 attempts")) << r.err->text();
  // The snapshot keeps exit code 0: the error belongs to delivery, not to the run.
  EXPECT_EQ(r.snapshot->ExitCode, 0);
}

TEST_F(ImageEngineTest, ImageFromTheHelperIsUploaded) {
  // The stub copies the sample PNG to $OUT. The loop runs once with 0 units (metered as 1) and
  // once with 3 (metered as 3).
  const auto& h = helper("cp '" + dir.file("sample.png") + "' \"$OUT\"; echo rendered");
  for (auto [units, want] : std::vector<std::pair<uint32_t, int>>{{0, 1}, {3, 3}}) {
    SCOPED_TRACE(units);
    auto r = execute(assignment("job-i" + std::to_string(units),
                                R"({"runtime_task":"image_generation","model":"Flux-2-Klein-4B-Local",)"
                                R"("prompt":" a red fox ","width":512,"height":768})",
                                units));
    ASSERT_TRUE(r.snapshot);
    EXPECT_FALSE(r.err) << r.err->text();
    const std::string job = "job-i" + std::to_string(units);
    auto args = h.args();
    // Ten arguments in fixed order: the lower-case model, the trimmed prompt, the output path, the
    // width and the height.
    ASSERT_EQ(args.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
              (std::vector<std::string>{"--model", M, "--prompt", "a red fox"}));
    EXPECT_EQ(args[4], "--output");
    // The output path lies in the engine's temporary work folder, which is gone by the time
    // Execute returns.
    EXPECT_TRUE(args[5].ends_with("/output.png"));
    EXPECT_FALSE(exists(args[5])) << "the work folder is removed";
    EXPECT_EQ(std::vector<std::string>(args.begin() + 6, args.end()),
              (std::vector<std::string>{"--width", "512", "--height", "768"}));

    auto receipt = onlyReceipt();
    // The result hash is the PNG's own SHA-256, the same value as artifact_sha256.
    EXPECT_EQ(receipt["result_hash_hex"], sha(pngBytes));
    EXPECT_EQ(receipt["metering_units"], want);
    auto meta = receipt["metadata"];
    EXPECT_EQ(meta["runtime_task"], "image_generation");
    EXPECT_EQ(meta["model"], "Flux-2-Klein-4B-Local");
    EXPECT_EQ(meta["artifact_sha256"], sha(pngBytes));
    EXPECT_EQ(meta["artifact_mime"], "image/png");
    EXPECT_EQ(meta["width"], 512);
    EXPECT_EQ(meta["height"], 768);
    EXPECT_EQ(meta["stdout_tail"], "rendered");
    EXPECT_EQ(meta["blob_url"], hub.baseUrl() + "/api/v1/blob/" + job);
    EXPECT_EQ(meta["object_key"], "artifacts/" + job + "/result");
    EXPECT_EQ(meta["manifest_key"], "artifacts/" + job + "/result.manifest.json");
    EXPECT_EQ(meta["runtime_event_log"], json({"runtime.task_started", "artifact.uploaded", "receipt.submitted"}));
    // Generation receipts carry neither runtime_family nor cache_ready; those were seen in the
    // prepare receipt.
    EXPECT_FALSE(meta.contains("runtime_family"));
    EXPECT_FALSE(meta.contains("cache_ready"));
    EXPECT_EQ(hub.storedObject("artifacts/" + job + "/result"), pngBytes);

    EXPECT_EQ(r.snapshot->ResultHashHex, sha(pngBytes));
    EXPECT_EQ(r.snapshot->MeteringUnits, static_cast<uint64_t>(want));
    EXPECT_EQ(r.snapshot->BlobURL, meta["blob_url"]);
    EXPECT_EQ(r.snapshot->ObjectKey, meta["object_key"]);
  }
  EXPECT_TRUE(leftoverWorkDirs().empty());
}

TEST_F(ImageEngineTest, FixtureImageWithoutAHelper) {
  // No helper is installed. In fixture mode the engine makes its own PNG, sized 1024x1024 because
  // the spec gives no size.
  env["TLM_ENABLE_RUNTIME_FIXTURES"] = "1";
  auto r = execute(assignment("job-fx", R"({"runtime_task":"image_generation","model":"flux-2-klein-4b-local",)"
                                        R"("prompt":"tide pools"})"));
  ASSERT_TRUE(r.snapshot);
  EXPECT_FALSE(r.err) << r.err->text();
  auto stored = hub.storedObject("artifacts/job-fx/result");
  ASSERT_TRUE(stored);
  // The stored bytes are written to a file so that readPNG can decode them.
  const std::string copy = dir.write("fx.png", *stored);
  auto png = readPNG(copy);
  ASSERT_TRUE(png) << "the artifact is a PNG";
  EXPECT_EQ(png->width, 1024u);
  EXPECT_EQ(png->height, 1024u);
  auto meta = onlyReceipt()["metadata"];
  EXPECT_EQ(meta["stdout_tail"], "runtime fixture image generated; not a production FLUX output");
  EXPECT_EQ(meta["width"], 1024);
}

TEST_F(ImageEngineTest, ImageOfAJobOutOfTimeStillReachesTheHub) {
  // The job's time is up once the image exists: the upload goes out under the receipt context,
  // as the receipt does.
  env["TLM_ENABLE_RUNTIME_FIXTURES"] = "1";
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  // The context is cancelled before Execute runs. The fixture image is still made, uploaded with
  // its manifest, and reported.
  cancel();
  auto r = execute(assignment("job-late", R"({"runtime_task":"image_generation","model":"flux-2-klein-4b-local"})"),
                   ctx);
  ASSERT_TRUE(r.snapshot);
  EXPECT_FALSE(r.err) << r.err->text();
  EXPECT_TRUE(hub.storedObject("artifacts/job-late/result"));
  auto meta = onlyReceipt()["metadata"];
  EXPECT_EQ(meta["object_key"], "artifacts/job-late/result");
  // Exactly one manifest request reached the hub.
  EXPECT_EQ(hub.requestsByTag("manifest").size(), 1u);
}

TEST_F(ImageEngineTest, ImageFailures) {
  const std::string spec = R"({"runtime_task":"image_generation","model":"flux-2-klein-4b-local","prompt":"p"})";
  // The helper fails.
  helper("echo 'CUDA out of memory' >&2; exit 2");
  auto meta = expectFailure(execute(assignment("job-1", spec)), "job-1", "runtime_task_failed", "exit status 2",
                            "image_generation");
  EXPECT_EQ(meta["stdout_tail"], "CUDA out of memory");
  EXPECT_EQ(meta["stderr_tail"], "CUDA out of memory");
  EXPECT_FALSE(meta.contains("blob_url"));

  // The helper says it succeeded but wrote nothing: caught by the upload.
  helper("echo pretended");
  // The helper exits 0 without writing output.png, so the upload fails. That failure is reported
  // at stage "unknown" with no tails, and its message only has to mention output.png.
  auto missing = execute(assignment("job-2", spec));
  ASSERT_TRUE(missing.err);
  EXPECT_NE(missing.err->text().find("output.png"), std::string::npos) << missing.err->text();
  meta = expectFailure(missing, "job-2", "artifact_upload_failed", missing.err->text(), "unknown");
  EXPECT_FALSE(meta.contains("stdout_tail"));

  // An upload whose key is blank: no manifest key.
  helper("cp '" + dir.file("sample.png") + "' \"$OUT\"");
  TalmyrRuntimeSteps steps;
  // The replaced upload returns a fixed result without contacting the hub. The whitespace key
  // counts as blank, so no manifest_key is sent.
  steps.upload = [](const core::Context&, const hub::Client*, std::string_view,
                    std::string_view) -> core::Result<blob::UploadResult> {
    return blob::UploadResult{"https://cdn.example/x", " ", ""};
  };
  auto r = execute(assignment("job-3", spec), core::Context::background(), steps);
  EXPECT_FALSE(r.err);
  auto receipt = onlyReceipt();
  EXPECT_FALSE(receipt["metadata"].contains("manifest_key"));
  // Without a hash from the upload the file's own digest is the result.
  EXPECT_EQ(receipt["result_hash_hex"], sha(pngBytes));
  EXPECT_TRUE(leftoverWorkDirs().empty());
}

TEST_F(ImageEngineTest, EndingTheJobKillsAHangingHelper) {
  // The pid file appears whole (written under another name first): the job ends only once the
  // helper's pid can be read.
  helper("echo $$ > '" + dir.file("pid.tmp") + "'; mv '" + dir.file("pid.tmp") + "' '" + dir.file("pid") +
         "'; exec sleep 600");
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  // Polls every 5 ms, up to 2000 times (about 10 s), for the pid file, then cancels the job either
  // way.
  std::thread stopper([&, cancel = cancel] {
    for (int i = 0; i < 2000 && !exists(dir.file("pid")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  auto r = execute(assignment("job-h", R"({"runtime_task":"image_generation","model":"flux-2-klein-4b-local"})"), ctx);
  stopper.join();
  // Guards the stoi below: without the pid file there is no pid to probe.
  ASSERT_TRUE(exists(dir.file("pid")));
  // The failure still reaches the hub: receipts go out under their own context.
  expectFailure(r, "job-h", "runtime_task_failed", "signal: killed", "image_generation");
  // Signal 0 only probes the pid; a nonzero result means the helper process no longer exists.
  EXPECT_NE(::kill(std::stoi(imagetest::slurp(dir.file("pid"))), 0), 0) << "the helper was killed";
  // The work folder is removed even when the helper had to be killed.
  EXPECT_TRUE(leftoverWorkDirs().empty());
}
