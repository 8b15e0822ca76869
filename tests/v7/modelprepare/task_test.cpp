// The prepare pipeline over local files, a scripted sidecar and a scripted benchmark runner.
#include "v7/modelprepare/task.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/fs.h"
#include "support/fake_model_sidecar.h"
#include "support/folder_opens.h"
#include "support/node_test_util.h"

namespace talmyr::modelprepare {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;
using testsupport::FakeBenchmarkRunner;
using testsupport::FakeModelSidecar;
using namespace std::chrono_literals;

const core::Context kBg = core::Context::background();
const std::string kTaskBody = "GGUF" + std::string(60, 'q');  // 64 bytes
const std::string kDigest = "sha256:" + core::crypto::sha256Hex(kTaskBody);
const std::string kOtherDigest = "sha256:" + std::string(64, 'a');
// The node's key, and the start of the names of its temporary files.
const std::string kNodeKey = "c0ffee00" + std::string(56, '1');
const std::string kOwnTemp = ".prepare-c0ffee0011111111-";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

const json::Object& task(const v7::TaskReceipt& r) { return r.Metadata.at("v7_prepare_model").asObject(); }
std::string code(const v7::TaskReceipt& r) {
  auto it = task(r).find("error_code");
  return it == task(r).end() ? "" : it->second.asString();
}

class PrepareTask : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = core::fs::TempDir::make("talmyr-prepare-task-");
    ASSERT_TRUE(made);
    tmp_ = std::move(*made);
    cache_ = tmp_.path() + "/cache";
    artifact_ = tmp_.path() + "/src/model.Q4_K_M.gguf";
    fs::create_directories(tmp_.path() + "/src");
    std::ofstream(artifact_, std::ios::binary) << kTaskBody;
    env_ = {{"TLM_NODE_V7_MODEL_PREPARE", "1"}};
    opts_.Policy.AutoDownload = true;
    opts_.Policy.CacheDir = cache_;
    opts_.AllowFileURI = true;
    opts_.Manager = sidecar_;
    opts_.Runner = runner_;
    opts_.NodePublicKeyHex = kNodeKey;
  }

  std::string spec(const std::string& extra = R"("artifact_sha256":")" + kDigest + "\"") const {
    std::string s = R"({"task":"v7_prepare_model","prepare_id":"p-1","request_id":"r-1","job_id":"j-1",)"
                    R"("model_id":"phi-2","artifact_uri":"file://)" +
                    artifact_ + R"(","artifact_size_bytes":64)";
    if (!extra.empty()) s += "," + extra;
    return s + "}";
  }

  v7::ExecuteResult run(const std::string& specJson) {
    opts_.ambient = core::Ambient().withEnv(core::mapGetenv(env_)).withSleeper(sleeper_);
    return ExecutePrepareAssignment(kBg, specJson, opts_);
  }

  // The names in the cache folder.
  std::vector<std::string> cached() const {
    std::vector<std::string> names;
    if (!fs::exists(cache_)) return names;
    for (const auto& e : fs::directory_iterator(cache_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  core::fs::TempDir tmp_;
  std::string cache_, artifact_;
  std::map<std::string, std::string, std::less<>> env_;
  node::testutil::RecordingSleeper sleeper_;
  std::shared_ptr<FakeModelSidecar> sidecar_ = std::make_shared<FakeModelSidecar>();
  std::shared_ptr<FakeBenchmarkRunner> runner_ = std::make_shared<FakeBenchmarkRunner>(testsupport::failedBenchmark());
  ExecuteOptions opts_;
};

TEST_F(PrepareTask, OtherSpecsAreNotHandled) {
  for (std::string s : {std::string(R"({"task":"v7_warm_model","warm_id":"w"})"), std::string("not json")}) {
    auto out = run(s);
    EXPECT_FALSE(out.Handled) << s;
    EXPECT_TRUE(out.Receipt.empty());
    EXPECT_FALSE(out.Err);
  }
}

TEST_F(PrepareTask, DownloadsVerifiesAndInstalls) {
  auto out = run(spec());
  ASSERT_FALSE(out.Err) << out.Err->text();
  ASSERT_TRUE(out.Handled);
  EXPECT_EQ(out.Receipt.MeteringUnits, 1u);
  EXPECT_EQ(out.Receipt.ResultHashHex.size(), 64u);
  const auto& m = task(out.Receipt);
  EXPECT_TRUE(m.at("downloaded").asBool());
  EXPECT_TRUE(m.at("hash_verified").asBool());
  EXPECT_TRUE(m.at("installed").asBool());
  EXPECT_FALSE(m.at("warm").asBool());
  EXPECT_EQ(m.at("model_path").asString(), cache_ + "/phi-2.gguf");
  EXPECT_EQ(m.at("model_size_bytes"), json::Value(int64_t{64}));
  EXPECT_EQ(m.count("benchmark"), 0u);
  EXPECT_EQ(cached(), std::vector<std::string>{"phi-2.gguf"});
  EXPECT_EQ(readFile(cache_ + "/phi-2.gguf"), kTaskBody);
  EXPECT_TRUE(sidecar_->restarts().empty());  // neither keep_warm nor a benchmark

  // Without a digest the model is installed unverified.
  fs::remove(cache_ + "/phi-2.gguf");
  out = run(spec(""));
  ASSERT_FALSE(out.Err) << out.Err->text();
  EXPECT_FALSE(task(out.Receipt).at("hash_verified").asBool());
  EXPECT_TRUE(task(out.Receipt).at("installed").asBool());
}

TEST_F(PrepareTask, RefusalsLeaveTheCacheAsItWas) {
  // The switch off: handled, rejection from the peeked ids.
  env_.clear();
  auto out = run(spec());
  EXPECT_TRUE(out.Handled);
  EXPECT_EQ(code(out.Receipt), "model_prepare_disabled");
  EXPECT_EQ(ErrorCode(out.Err), "model_prepare_disabled");
  EXPECT_FALSE(fs::exists(cache_));
  env_ = {{"TLM_NODE_V7_MODEL_PREPARE", "1"}};

  // Auto-download off: refused before the cache folder is made or looked into.
  opts_.Policy.AutoDownload = false;
  out = run(spec());
  EXPECT_EQ(code(out.Receipt), "policy_auto_download_disabled");
  EXPECT_TRUE(core::is(*out.Err, ErrPolicyBlocked));
  EXPECT_FALSE(fs::exists(cache_));
  opts_.Policy.AutoDownload = true;

  // A digest that does not match: nothing installed, no temporary file left.
  out = run(spec(R"("artifact_sha256":")" + kOtherDigest + "\""));
  EXPECT_EQ(code(out.Receipt), "hash_mismatch");
  EXPECT_TRUE(cached().empty());

  // The second verdict counts what the cache holds: 40 + 64 bytes over a 100-byte cache.
  std::ofstream(cache_ + "/other.gguf", std::ios::binary) << std::string(40, 'x');
  opts_.Policy.MaxSingleModelBytes = 100;
  opts_.Policy.MaxCacheBytes = 100;
  out = run(spec());
  EXPECT_EQ(code(out.Receipt), "policy_cache_capacity_exceeded");
  EXPECT_EQ(cached(), std::vector<std::string>{"other.gguf"});
  fs::remove(cache_ + "/other.gguf");
  opts_.Policy.MaxSingleModelBytes = opts_.Policy.MaxCacheBytes = 0;

  // A file URI without the permission, then a short file, a wrong size and a FIFO.
  opts_.AllowFileURI = false;
  out = run(spec());
  EXPECT_EQ(code(out.Receipt), "download_failed");
  EXPECT_TRUE(core::is(*out.Err, ErrInvalidArtifactURI));
  EXPECT_NE(out.Err->causes().at(0).text().find("file artifact_uri disabled"), std::string::npos);
  env_["TLM_NODE_V7_MODEL_PREPARE_ALLOW_FILE_URI"] = "1";  // the switch permits them too
  out = run(spec(R"("artifact_size_bytes":65)"));
  EXPECT_EQ(code(out.Receipt), "download_failed");
  EXPECT_TRUE(core::is(*out.Err, ErrArtifactSizeMismatch));
  ASSERT_EQ(::mkfifo((tmp_.path() + "/src/fifo.gguf").c_str(), 0600), 0);
  artifact_ = tmp_.path() + "/src/fifo.gguf";
  out = run(spec());
  EXPECT_EQ(code(out.Receipt), "download_failed");
  EXPECT_TRUE(cached().empty());  // only the folder was made; no ".prepare-" file is left
}

TEST_F(PrepareTask, ACachedCopyIsReusedOnlyWhenItsDigestMatches) {
  fs::create_directories(cache_);
  const std::string copy = cache_ + "/phi-2.gguf";
  std::ofstream(copy, std::ios::binary) << kTaskBody;
  fs::remove(artifact_);  // a fetch would fail: a success proves none was made

  auto out = run(spec());
  ASSERT_FALSE(out.Err) << out.Err->text();
  const auto& m = task(out.Receipt);
  EXPECT_FALSE(m.at("downloaded").asBool());
  EXPECT_TRUE(m.at("hash_verified").asBool());
  EXPECT_TRUE(m.at("installed").asBool());
  EXPECT_EQ(m.at("model_path").asString(), copy);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "existing_model_unverified"},
      {R"("artifact_sha256":")" + kOtherDigest + "\"", "existing_model_hash_mismatch"},
  };
  for (const auto& [extra, want] : cases) {
    out = run(spec(extra));
    EXPECT_EQ(code(out.Receipt), want) << extra;
    EXPECT_TRUE(core::is(*out.Err, ErrExistingModelUnsafe));
    EXPECT_EQ(readFile(copy), kTaskBody);
  }
  fs::remove(copy);
  fs::create_symlink(tmp_.path() + "/src", copy);  // a link is never followed
  out = run(spec());
  EXPECT_EQ(code(out.Receipt), "cache_existing_check_failed");
}

TEST_F(PrepareTask, KeepWarmWaitsForTheModelAndFailsWhenTheSidecarIsOff) {
  // Launched, then two 503 probes while the model loads, then serving it.
  auto loading = testsupport::readySidecarStatus();
  loading.Healthy = false;
  sidecar_->onRestart = loading;
  sidecar_->afterRestart = {loading, loading};
  auto out = run(spec(R"("artifact_sha256":")" + kDigest + R"(","keep_warm":true)"));
  ASSERT_FALSE(out.Err) << out.Err->text();
  EXPECT_TRUE(task(out.Receipt).at("warm").asBool());
  EXPECT_EQ(sidecar_->restarts(), std::vector<std::string>{cache_ + "/phi-2.gguf"});
  EXPECT_EQ(sidecar_->statuses(), 3);
  EXPECT_EQ(sleeper_.waits(), (std::vector<core::Duration>{500ms, 500ms, 500ms}));
  EXPECT_TRUE(runner_->configs().empty());

  // The sidecar switched off: keep_warm fails without waiting, the model stays installed, and
  // the next identical prepare reuses it and fails the same way.
  sidecar_ = std::make_shared<FakeModelSidecar>(llamacpp::LlamaCppSidecarStatus{});
  opts_.Manager = sidecar_;
  fs::remove(cache_ + "/phi-2.gguf");
  for (bool downloaded : {true, false}) {
    out = run(spec(R"("artifact_sha256":")" + kDigest + R"(","keep_warm":true)"));
    EXPECT_EQ(code(out.Receipt), "keep_warm_failed") << downloaded;
    EXPECT_TRUE(core::is(*out.Err, ErrKeepWarmFailed));
    EXPECT_EQ(cached(), std::vector<std::string>{"phi-2.gguf"});
  }
  EXPECT_EQ(sidecar_->restarts().size(), 2u);
  EXPECT_EQ(sidecar_->statuses(), 0);
}

TEST_F(PrepareTask, TheLoadWaitEndsWithTheTasksTimeOut) {
  auto loading = testsupport::readySidecarStatus();
  loading.Healthy = false;
  sidecar_->onRestart = loading;
  sidecar_->current = loading;  // never serves the model
  // A cached copy: nothing before the wait depends on the deadline (hashing ignores it), and
  // the blocking sleeper returns only when the deadline ends the wait.
  fs::create_directories(cache_);
  std::ofstream(cache_ + "/phi-2.gguf", std::ios::binary) << kTaskBody;
  node::testutil::BlockingSleeper blocking;
  opts_.ambient = core::Ambient().withEnv(core::mapGetenv(env_)).withSleeper(blocking);
  auto out = ExecutePrepareAssignment(
      kBg, spec(R"("artifact_sha256":")" + kDigest + R"(","keep_warm":true,"timeout_ms":50)"), opts_);
  EXPECT_EQ(code(out.Receipt), "keep_warm_failed");
  EXPECT_EQ(cached(), std::vector<std::string>{"phi-2.gguf"});
}

TEST_F(PrepareTask, ABenchmarkWithoutKeepWarmIsRecordedWhateverItsOutcome) {
  const std::vector<std::pair<int64_t, int64_t>> timeouts = {{30000, 30000}, {1800000, 60000}};
  for (const auto& [taskMs, benchMs] : timeouts) {
    fs::remove_all(cache_);
    runner_ = std::make_shared<FakeBenchmarkRunner>(testsupport::failedBenchmark());
    opts_.Runner = runner_;
    auto out = run(spec(R"("run_benchmark_after_prepare":true,"timeout_ms":)" + std::to_string(taskMs)));
    ASSERT_FALSE(out.Err) << out.Err->text();
    const auto& m = task(out.Receipt);
    EXPECT_TRUE(m.at("warm").asBool());
    const auto& bench = m.at("benchmark").asObject();
    EXPECT_EQ(bench.size(), 11u);
    EXPECT_EQ(bench.at("status").asString(), "failed");
    EXPECT_EQ(m.at("proof_status").asString(), "model_prepared");
    const auto configs = runner_->configs();
    ASSERT_EQ(configs.size(), 1u);
    const auto& cfg = configs[0];
    EXPECT_EQ(cfg.TimeoutMs, benchMs);
    EXPECT_EQ(cfg.ModelID, "phi-2");
    EXPECT_EQ(cfg.MaxTokens, 16);
    EXPECT_TRUE(cfg.Streaming);
    EXPECT_EQ(cfg.MeasuredRuns, 1);
    EXPECT_EQ(cfg.WarmupRuns, 1);
  }
  EXPECT_EQ(sidecar_->restarts().size(), 2u);
}

TEST_F(PrepareTask, BadSpecsAndStatusRecords) {
  // A spec that fails validation: the rejection from its ids with the generic code.
  auto out = run(spec(R"("artifact_sha256":"nope")"));
  EXPECT_TRUE(out.Handled);
  EXPECT_EQ(code(out.Receipt), "model_prepare_failed");
  EXPECT_TRUE(core::is(*out.Err, ErrInvalidPrepareSpec));
  EXPECT_EQ(task(out.Receipt).at("prepare_id").asString(), "p-1");

  auto status = NewLocalStatus();
  status->RecordRejected("p-1", "phi-2", out.Err);
  EXPECT_EQ(status->Snapshot().LastError, "model_prepare_failed");
}

TEST_F(PrepareTask, TheCacheLimitCountsEveryFileInTheCacheFolder) {
  // Models from ".bin" URLs are not in the cache report, yet they fill the cache: with room
  // for two 64-byte artifacts the third is refused, whatever the names.
  opts_.Policy.MaxSingleModelBytes = 64;
  opts_.Policy.MaxCacheBytes = 160;
  fs::copy_file(artifact_, tmp_.path() + "/src/weights.bin");
  artifact_ = tmp_.path() + "/src/weights.bin";
  auto prepare = [&](const std::string& id) {
    std::string s = spec(R"("artifact_format":"gguf")");
    s.replace(s.find(R"("model_id":"phi-2")"), 18, R"("model_id":")" + id + "\"");
    return run(s);
  };
  for (std::string id : {"m1", "m2"}) {
    auto out = prepare(id);
    ASSERT_FALSE(out.Err) << id << ": " << out.Err->text();
  }
  auto out = prepare("m3");
  EXPECT_EQ(code(out.Receipt), "policy_cache_capacity_exceeded");
  EXPECT_EQ(cached(), (std::vector<std::string>{"m1.bin", "m2.bin"}));

  // Another download of this node in progress takes room too; what a crash left of one goes
  // with the next prepare, without a restart, and takes none.
  fs::remove(cache_ + "/m2.bin");
  auto inProgress = core::fs::LockedFile::create(cache_ + "/" + kOwnTemp + "1.tmp", 0600);
  ASSERT_TRUE(inProgress) << inProgress.error().text();
  ASSERT_EQ(core::fs::writeAll(inProgress->fd(), std::string(40, 't'), inProgress->path()), std::nullopt);
  out = prepare("m3");
  EXPECT_EQ(code(out.Receipt), "policy_cache_capacity_exceeded");
  EXPECT_EQ(cached(), (std::vector<std::string>{kOwnTemp + "1.tmp", "m1.bin"}));
  ASSERT_EQ(inProgress->close(), std::nullopt);  // its process ended mid-download
  out = prepare("m3");
  EXPECT_FALSE(out.Err) << out.Err->text();
  EXPECT_EQ(cached(), (std::vector<std::string>{"m1.bin", "m3.bin"}));
}

TEST_F(PrepareTask, AnIdTheNamingRuleCleansIsReusedTheSecondTime) {
  std::string s = spec();
  s.replace(s.find(R"("model_id":"phi-2")"), 18, R"("model_id":"a\u0001b")");
  auto first = run(s);
  ASSERT_FALSE(first.Err) << first.Err->text();
  EXPECT_TRUE(task(first.Receipt).at("downloaded").asBool());
  auto second = run(s);
  ASSERT_FALSE(second.Err) << second.Err->text();
  EXPECT_FALSE(task(second.Receipt).at("downloaded").asBool());
  EXPECT_EQ(task(second.Receipt).at("model_path"), task(first.Receipt).at("model_path"));
  EXPECT_EQ(cached(), std::vector<std::string>{"ab.gguf"});
}

TEST_F(PrepareTask, ACacheFolderThatIsAFileFailsTheExistingCheck) {
  std::ofstream(cache_) << "not a folder";
  auto out = run(spec());
  EXPECT_EQ(code(out.Receipt), "cache_existing_check_failed");
  EXPECT_EQ(readFile(cache_), "not a folder");
}

TEST_F(PrepareTask, StartUpRemovesOnlyThePrepareTemporariesOfTheCacheFolder) {
  const std::string real = tmp_.path() + "/disk";
  fs::create_directories(real + "/sub");
  fs::create_directories(real + "/" + kOwnTemp + "dir.tmp");
  for (std::string name : {kOwnTemp + "1.tmp", kOwnTemp + "22.tmp", std::string("model.gguf"), kOwnTemp + "3.part",
                           "x" + kOwnTemp + "4.tmp", "sub/" + kOwnTemp + "5.tmp"}) {
    std::ofstream(real + "/" + name) << "x";
  }
  fs::create_symlink(real + "/model.gguf", real + "/" + kOwnTemp + "link.tmp");
  fs::create_symlink(real, cache_);  // the cache folder is a link to it

  auto removed = RemovePrepareTemporaries(cache_, kNodeKey);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, 2);
  EXPECT_EQ(cached(), (std::vector<std::string>{kOwnTemp + "3.part", kOwnTemp + "dir.tmp", kOwnTemp + "link.tmp",
                                                "model.gguf", "sub", "x" + kOwnTemp + "4.tmp"}));
  EXPECT_TRUE(fs::exists(real + "/sub/" + kOwnTemp + "5.tmp"));
  EXPECT_EQ(RemovePrepareTemporaries(cache_, kNodeKey).value(), 0);
  EXPECT_EQ(RemovePrepareTemporaries(tmp_.path() + "/missing", kNodeKey).value(), 0);
  EXPECT_FALSE(RemovePrepareTemporaries(real + "/model.gguf", kNodeKey));
}

// ---- temporary files under their lock ---------------------------------------------------------

// An HTTPS source that hands its body over in two halves and runs `between` after the first,
// as a second node starting on the same cache folder would meanwhile.
struct SplitSource : core::http::Transport {
  std::string body;
  std::function<void()> between;
  core::Result<core::http::Response> send(const core::Context&, const core::http::Request& req) override {
    core::http::Response head;
    head.status = 200;
    const size_t half = body.size() / 2;
    if (auto err = req.sink(head, std::string_view(body).substr(0, half))) return core::fail(*err);
    between();
    if (auto err = req.sink(head, std::string_view(body).substr(half))) return core::fail(*err);
    return head;
  }
};

TEST_F(PrepareTask, ADownloadInProgressKeepsItsFileThroughAnotherStartUp) {
  SplitSource source;
  source.body = kTaskBody;
  std::vector<std::string> during;
  source.between = [&] {
    std::ofstream(cache_ + "/" + kOwnTemp + "7.tmp") << "abandoned";
    auto removed = RemovePrepareTemporaries(cache_, kNodeKey);
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_EQ(*removed, 1);  // the abandoned one only
    during = cached();
  };
  opts_.HTTPClient = &source;
  std::string s = spec();
  s.replace(s.find("file://" + artifact_), 7 + artifact_.size(), "https://models.example/m.gguf");
  auto out = run(s);
  ASSERT_FALSE(out.Err) << out.Err->text();
  EXPECT_EQ(task(out.Receipt).at("proof_status").asString(), "model_prepared");
  // The download's file carries the node's mark: its own, and it held it locked.
  ASSERT_EQ(during.size(), 1u);
  EXPECT_TRUE(during[0].starts_with(kOwnTemp)) << during[0];
  EXPECT_EQ(cached(), std::vector<std::string>{"phi-2.gguf"});
  EXPECT_EQ(readFile(cache_ + "/phi-2.gguf"), kTaskBody);
}

TEST_F(PrepareTask, StartUpLeavesTemporariesThatAProcessHoldsLocked) {
  fs::create_directories(cache_);
  auto held = core::fs::LockedFile::create(cache_ + "/" + kOwnTemp + "1.tmp", 0600);
  ASSERT_TRUE(held) << held.error().text();
  std::ofstream(cache_ + "/" + kOwnTemp + "2.tmp") << "x";
  EXPECT_EQ(RemovePrepareTemporaries(cache_, kNodeKey).value(), 1);
  EXPECT_EQ(cached(), std::vector<std::string>{kOwnTemp + "1.tmp"});
  ASSERT_EQ(held->close(), std::nullopt);
  EXPECT_EQ(RemovePrepareTemporaries(cache_, kNodeKey).value(), 1);
  EXPECT_TRUE(cached().empty());
}

TEST_F(PrepareTask, ANewCacheFolderIsSyncedIntoTheFolderAboveIt) {
  // Syncing a folder opens it; nothing else of a prepare opens the cache folder's parent.
  testsupport::FolderOpens parentOpens(tmp_.path());
  ASSERT_TRUE(parentOpens.watching());
  auto out = run(spec());
  ASSERT_FALSE(out.Err) << out.Err->text();
  EXPECT_EQ(parentOpens.take(), 1);
  fs::remove(cache_ + "/phi-2.gguf");
  out = run(spec());  // the folder is there now
  ASSERT_FALSE(out.Err) << out.Err->text();
  EXPECT_EQ(parentOpens.take(), 0);
}

// ---- the failure's reason for the log ------------------------------------------------------------

TEST_F(PrepareTask, AFailureNamesItsReasonBesideItsCode) {
  struct Case {
    std::string name, uri, code, reason;
  };
  const std::vector<Case> cases = {
      {"missing file", "file://" + tmp_.path() + "/src/none.gguf", "download_failed",
       "stat " + tmp_.path() + "/src/none.gguf: no such file or directory"},
      {"plain http", "http://models.example/m.gguf", "download_failed",
       "modelprepare: invalid artifact uri: http artifact_uri disabled"},
  };
  for (const auto& c : cases) {
    std::string s = spec();
    s.replace(s.find("file://" + artifact_), 7 + artifact_.size(), c.uri);
    auto out = run(s);
    ASSERT_TRUE(out.Err) << c.name;
    EXPECT_EQ(out.Err->text(), c.code) << c.name;  // the receipt's texts stay the code's
    EXPECT_EQ(code(out.Receipt), c.code) << c.name;
    EXPECT_EQ(FailureReason(out.Err), c.reason) << c.name;
  }
  // A spec that does not decode has no code: its own text is the reason.
  auto bad = run(R"({"task":"v7_prepare_model","prepare_id":"p","timeout_ms":"x"})");
  ASSERT_TRUE(bad.Err);
  EXPECT_EQ(FailureReason(bad.Err), "");
  EXPECT_EQ(FailureReason(std::nullopt), "");
}

}  // namespace
}  // namespace talmyr::modelprepare
