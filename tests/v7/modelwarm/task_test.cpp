// The warm pipeline over a real cache folder, a scripted sidecar and a scripted benchmark runner.
#include "v7/modelwarm/task.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include "core/fs.h"
#include "support/fake_model_sidecar.h"
#include "support/node_test_util.h"

namespace talmyr::modelwarm {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;
using testsupport::FakeBenchmarkRunner;
using testsupport::FakeEnablingSidecar;
using testsupport::FakeModelSidecar;
using namespace std::chrono_literals;

const core::Context kBg = core::Context::background();

// Returns the "v7_warm_model" object from the receipt metadata, so any receipt passed in must
// carry that key; every handled run in these tests produces one.
const json::Object& task(const v7::TaskReceipt& r) { return r.Metadata.at("v7_warm_model").asObject(); }
// Yields an empty string when the receipt has no "error_code", so a successful warm compares equal
// to "" in the table test below.
std::string code(const v7::TaskReceipt& r) {
  auto it = task(r).find("error_code");
  return it == task(r).end() ? "" : it->second.asString();
}

// The extra text goes inside the closing brace after a comma. For example,
// specJSON(R"("timeout_ms":50)") gives {...,"model_id":"PHI-2","timeout_ms":50}. The model id is
// upper-case while the cached file is "phi-2.gguf", and the tests still expect that file to be
// found.
std::string specJSON(const std::string& extra = "") {
  std::string s = R"({"task":"v7_warm_model","request_id":"r-1","warm_id":"w-1","job_id":"j-1","model_id":"PHI-2")";
  if (!extra.empty()) s += "," + extra;
  return s + "}";
}

// Starts from a ready status and swaps in the model path; serving("") stands for a sidecar with no
// model loaded.
llamacpp::LlamaCppSidecarStatus serving(const std::string& path) {
  auto s = testsupport::readySidecarStatus();
  s.ModelPath = path;
  return s;
}

class WarmTask : public ::testing::Test {
 protected:
  // Builds a fresh cache folder per test holding one model file. Its size, the 4 header characters
  // plus 28 filler bytes, is the 32 that the receipts report as model_size_bytes.
  void SetUp() override {
    auto made = core::fs::TempDir::make("talmyr-warm-task-");
    ASSERT_TRUE(made);
    tmp_ = std::move(*made);
    cache_ = tmp_.path() + "/cache";
    model_ = cache_ + "/phi-2.gguf";
    fs::create_directories(cache_);
    std::ofstream(model_, std::ios::binary) << "GGUF" << std::string(28, 'w');  // 32 bytes
    // Only the feature flag is set; a test that clears env_ sees the warm task as disabled.
    env_ = {{"TLM_NODE_V7_MODEL_WARM", "1"}};
    opts_.Policy.CacheDir = cache_;
    // The runner is shared by pointer, so a test that replaces runner_ must also reassign
    // opts_.Runner, as the benchmark test does.
    opts_.Runner = runner_;
  }

  // Installs the given sidecar and rebuilds the ambient environment on every call from the current
  // env_, so tests may change env_ or opts_ between runs and the next run sees the change.
  v7::ExecuteResult run(const std::string& specJson, std::shared_ptr<FakeModelSidecar> sidecar,
                        const core::Sleeper* sleeper = nullptr) {
    opts_.Manager = std::move(sidecar);
    // A null sleeper selects the fixture's recording sleeper, whose waits() the tests inspect
    // afterwards.
    opts_.ambient = core::Ambient().withEnv(core::mapGetenv(env_)).withSleeper(sleeper ? *sleeper : sleeper_);
    return ExecuteWarmAssignment(kBg, specJson, opts_);
  }

  core::fs::TempDir tmp_;
  std::string cache_, model_;
  std::map<std::string, std::string, std::less<>> env_;
  node::testutil::RecordingSleeper sleeper_;
  // The default runner reports a failed benchmark; only specs that ask for a benchmark reach it.
  std::shared_ptr<FakeBenchmarkRunner> runner_ = std::make_shared<FakeBenchmarkRunner>(testsupport::failedBenchmark());
  ExecuteOptions opts_;
};

// Three levels of rejection. A spec whose identity cannot decode is not handled at all and yields
// no receipt. A spec whose identity decodes but whose full form does not is handled and gets a
// failure receipt keyed by its warm_id. With the flag off, the task reports itself disabled.
TEST_F(WarmTask, SpecsThatAreNotOrNotQuiteWarmSpecs) {
  auto sidecar = std::make_shared<FakeModelSidecar>();
  // warm_id is a number here, so the identity itself does not decode.
  auto out = run(R"({"task":"v7_warm_model","warm_id":42,"model_id":"phi-2"})", sidecar);
  EXPECT_FALSE(out.Handled);
  EXPECT_TRUE(out.Receipt.empty());

  // The identity decodes, the full spec does not: the identity's rejection.
  out = run(specJSON(R"("timeout_ms":"600000")"), sidecar);
  EXPECT_TRUE(out.Handled);
  EXPECT_EQ(code(out.Receipt), "model_warm_failed");
  EXPECT_EQ(task(out.Receipt).at("warm_id").asString(), "w-1");
  EXPECT_TRUE(core::is(*out.Err, ErrInvalidWarmSpec));

  // statuses() counts across all three runs on this one sidecar, so zero means none of them asked
  // it for a status.
  env_.clear();
  out = run(specJSON(), sidecar);
  EXPECT_EQ(code(out.Receipt), "model_warm_disabled");
  EXPECT_EQ(sidecar->statuses(), 0);
}

// The status already names the cached file, so the warm succeeds with no restart and the receipt
// carries the file's path and its 32-byte size.
TEST_F(WarmTask, ASidecarAlreadyServingTheModelIsNotRestarted) {
  auto plain = std::make_shared<FakeModelSidecar>(serving(model_));
  auto out = run(specJSON(), plain);
  ASSERT_FALSE(out.Err) << out.Err->text();
  const auto& m = task(out.Receipt);
  EXPECT_TRUE(m.at("warm").asBool());
  EXPECT_EQ(m.at("proof_status").asString(), "model_warmed");
  EXPECT_EQ(m.at("model_path").asString(), model_);
  EXPECT_EQ(m.at("model_size_bytes"), json::Value(int64_t{32}));
  EXPECT_TRUE(plain->restarts().empty());

  // A manager that offers SetEnabled is switched on first, and then serves the model.
  auto off = serving(model_);
  off.Enabled = false;
  // The enabling fake records each SetEnabled call; a single true and no restart shows that
  // switching on was enough for it to serve the model.
  auto enabling = std::make_shared<FakeEnablingSidecar>(off);
  out = run(specJSON(), enabling);
  ASSERT_FALSE(out.Err) << out.Err->text();
  EXPECT_EQ(enabling->enabledCalls(), std::vector<bool>{true});
  EXPECT_TRUE(enabling->restarts().empty());

  // One without it is used as it is: switched off, it never serves the model.
  auto plainOff = std::make_shared<FakeModelSidecar>(off);
  out = run(specJSON(), plainOff);
  EXPECT_EQ(code(out.Receipt), "llamacpp_warm_failed");
  EXPECT_EQ(plainOff->restarts().size(), 1u);
  EXPECT_TRUE(sleeper_.waits().empty());  // nothing to wait for while it is off
}

// The sidecar serves another file. The restart names the cached path, and the sidecar then reports
// a loading, unhealthy status twice. The sleeper records two 500 ms waits before the warm
// succeeds.
TEST_F(WarmTask, AnotherModelIsReplacedOnceAndWaitedFor) {
  auto sidecar = std::make_shared<FakeModelSidecar>(serving("/models/other.gguf"));
  auto loading = serving("");
  loading.Healthy = false;
  sidecar->onRestart = loading;
  sidecar->afterRestart = {loading};
  auto out = run(specJSON(), sidecar);
  ASSERT_FALSE(out.Err) << out.Err->text();
  EXPECT_TRUE(task(out.Receipt).at("warm").asBool());
  EXPECT_EQ(sidecar->restarts(), std::vector<std::string>{model_});
  EXPECT_EQ(sleeper_.waits(), (std::vector<core::Duration>{500ms, 500ms}));
}

// The sidecar's status names only what it was configured with: a server on its port that lists
// another model does not serve this one, however healthy.
TEST_F(WarmTask, WarmOnlyWhenTheServerListsTheModelFile) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> served;
    bool warm;
    std::size_t restarts;
  };
  // The doubled slash in the first row still counts as listing the file, so paths are compared
  // after normalisation. An empty list counts the same as another model, and both lead to one
  // restart attempt.
  const Case cases[] = {
      {"the server lists the file", std::vector<std::string>{cache_ + "//phi-2.gguf"}, true, 0},
      {"another model on the port", std::vector<std::string>{"/elsewhere/tiny2.gguf"}, false, 1},
      {"no answer to the question", std::vector<std::string>{}, false, 1},
  };
  // What the restart answers with a server on the port that it did not launch.
  auto refused = serving(model_);
  // The restart answers with a status that is neither running nor healthy, so a failed check is
  // not rescued by the restart.
  refused.Running = refused.Healthy = false;
  refused.Reason = "llama.cpp sidecar port 45910 is in use by a server this node did not launch";
  for (const auto& c : cases) {
    auto sidecar = std::make_shared<FakeModelSidecar>(serving(model_));
    sidecar->served = c.served;
    sidecar->onRestart = refused;
    auto out = run(specJSON(), sidecar);
    EXPECT_EQ(task(out.Receipt).at("warm").asBool(), c.warm) << c.name;
    EXPECT_EQ(code(out.Receipt), c.warm ? "" : "llamacpp_warm_failed") << c.name;
    EXPECT_EQ(sidecar->restarts().size(), c.restarts) << c.name;
    // Even when the status names the cached file, the server's own model list is asked at least
    // once.
    EXPECT_GE(sidecar->servedQueries(), 1) << c.name;
  }
}

// The status never turns healthy. The 50 ms timeout, run with the blocking sleeper, ends the wait
// at the deadline. The failure receipt still names the file and its 32 bytes, meters 0 units and
// carries a 64-character hex result hash.
TEST_F(WarmTask, AModelThatNeverLoadsFailsAtTheDeadlineWithItsPathAndSize) {
  auto loading = serving("");
  loading.Healthy = false;
  auto sidecar = std::make_shared<FakeModelSidecar>(loading);
  node::testutil::BlockingSleeper blocking;
  auto out = run(specJSON(R"("timeout_ms":50)"), sidecar, &blocking);
  EXPECT_EQ(code(out.Receipt), "llamacpp_warm_failed");
  EXPECT_TRUE(core::is(*out.Err, ErrWarmFailed));
  const auto& m = task(out.Receipt);
  EXPECT_FALSE(m.at("warm").asBool());
  EXPECT_EQ(m.at("model_path").asString(), model_);
  EXPECT_EQ(m.at("model_size_bytes"), json::Value(int64_t{32}));
  EXPECT_EQ(out.Receipt.MeteringUnits, 0u);
  EXPECT_EQ(out.Receipt.ResultHashHex.size(), 64u);
}

TEST_F(WarmTask, AFailedBenchmarkStillWarms) {
  // With no timeout in the spec the benchmark gets 60000 ms; with "timeout_ms":30000 it gets
  // 30000. The extra text starts with a comma because it is appended after the benchmark flag in
  // one string.
  const std::vector<std::pair<std::string, int64_t>> cases = {{"", 60000}, {R"(,"timeout_ms":30000)", 30000}};
  for (const auto& [extra, want] : cases) {
    // A fresh runner per case keeps configs() down to this case's single call.
    runner_ = std::make_shared<FakeBenchmarkRunner>(testsupport::failedBenchmark());
    opts_.Runner = runner_;
    auto out = run(specJSON(R"("run_benchmark_after_warm":true)" + extra), std::make_shared<FakeModelSidecar>(serving(model_)));
    ASSERT_FALSE(out.Err) << out.Err->text();
    const auto& m = task(out.Receipt);
    EXPECT_TRUE(m.at("warm").asBool());
    EXPECT_EQ(m.at("proof_status").asString(), "model_warmed");
    EXPECT_EQ(m.at("benchmark").asObject().at("status").asString(), "failed");
    const auto configs = runner_->configs();
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].TimeoutMs, want);
    // The benchmark receives the spec's model id as written, not the file name.
    EXPECT_EQ(configs[0].ModelID, "PHI-2");
  }
}

TEST_F(WarmTask, PolicyCacheAndStatusRecord) {
  auto sidecar = std::make_shared<FakeModelSidecar>(serving(model_));
  auto status = NewLocalStatus();

  // An options policy with a blank cache folder gives way to the environment's.
  opts_.Policy.CacheDir = " ";
  env_["TLM_MODEL_CACHE_DIR"] = tmp_.path() + "/elsewhere";
  auto out = run(specJSON(), sidecar);
  EXPECT_EQ(code(out.Receipt), "model_not_found");
  // The rejection's error code becomes LastError, and a later RecordExecuted for the same warm
  // clears it back to "".
  status->RecordRejected("w-1", "PHI-2", out.Err);
  EXPECT_EQ(status->Snapshot().LastError, "model_not_found");
  env_["TLM_MODEL_CACHE_DIR"] = cache_;
  out = run(specJSON(), sidecar);
  EXPECT_FALSE(out.Err);
  status->RecordExecuted("w-1", "PHI-2");
  EXPECT_EQ(status->Snapshot().LastError, "");

  // A cache report handed in is used instead of a scan.
  modelcache::Status report;
  report.CacheDir = cache_;
  report.Models.push_back({.ModelID = "x", .Filename = "phi-2.gguf", .Path = "/elsewhere/phi-2.gguf", .SizeBytes = 7});
  opts_.CacheStatus = report;
  sidecar = std::make_shared<FakeModelSidecar>(serving("/elsewhere/phi-2.gguf"));
  out = run(specJSON(), sidecar);
  ASSERT_FALSE(out.Err) << out.Err->text();
  EXPECT_EQ(task(out.Receipt).at("model_size_bytes"), json::Value(int64_t{7}));
}

}  // namespace
}  // namespace talmyr::modelwarm
