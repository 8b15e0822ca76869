// Prepare and warm through a real sidecar manager: the real llama-server with the tiny model,
// and the fake llama-server program held at 503 "Loading model" for the load-wait deadline.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "core/crypto.h"
#include "core/fs.h"
#include "support/fake_llama.h"
#include "support/llama_env.h"
#include "v7/llamacpp/manager.h"
#include "v7/modelprepare/task.h"
#include "v7/modelwarm/task.h"

namespace talmyr {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;
using namespace std::chrono_literals;

const core::Context kBgReal = core::Context::background();

// The load wait polls a real server: each wait is cut to 20 ms so the test follows the server
// closely (it loads the tiny model in about 0.1 s).
class ShortSleeper final : public core::Sleeper {
 public:
  // Waits of 20 ms or less are kept as asked and longer ones shrink to 20 ms, so a 1 s poll
  // interval becomes a 20 ms one.
  std::optional<core::Error> sleep(const core::Context& ctx, core::Duration d) const override {
    return ctx.sleepFor(std::min<core::Duration>(d, 20ms));
  }
};

const json::Object& meta(const v7::TaskReceipt& r, const std::string& key) { return r.Metadata.at(key).asObject(); }

class RealModelTasks : public ::testing::Test {
 protected:
  // Each test gets a fresh temp dir with src beneath it. The cache folder is not made here, so
  // prepare creates it unless a test makes it first. The env switches on both tasks.
  void SetUp() override {
    auto made = core::fs::TempDir::make("talmyr-model-real-");
    ASSERT_TRUE(made);
    tmp_ = std::move(*made);
    cache_ = tmp_.path() + "/cache";
    fs::create_directories(tmp_.path() + "/src");
    env_ = core::mapGetenv({{"TLM_NODE_V7_MODEL_PREPARE", "1"}, {"TLM_NODE_V7_MODEL_WARM", "1"}});
  }
  // Stops any server a manager launched, waiting up to 10 s, so no llama-server outlives a test or
  // keeps holding its port.
  void TearDown() override { llamacpp::StopLaunchedServers(10s); }

  // An empty model means the sidecar has none configured. A port of 0 picks a free loopback port;
  // otherwise the given port is used, as when a foreign server already holds it.
  std::shared_ptr<llamacpp::Manager> manager(const std::string& server, const std::string& model, int port = 0) {
    llamacpp::LlamaCppSidecarConfig cfg;
    cfg.Enabled = true;
    cfg.ServerPath = server;
    cfg.ModelPath = model;
    cfg.Host = "127.0.0.1";
    cfg.Port = port > 0 ? port : testsupport::freeLoopbackPort();
    cfg.Threads = 1;
    return llamacpp::NewManager(cfg);
  }

  std::string prepareSpec(const std::string& artifact, int64_t size, const std::string& extra) {
    return R"({"task":"v7_prepare_model","prepare_id":"p-1","request_id":"r-1","job_id":"j-1","model_id":"tiny",)"
           R"("artifact_uri":"file://)" + artifact + R"(","artifact_size_bytes":)" + std::to_string(size) + "," + extra + "}";
  }
  // Unlike prepareSpec, extra follows model_id directly, so callers start it with a comma or pass
  // it empty.
  std::string warmSpec(const std::string& extra) {
    return R"({"task":"v7_warm_model","request_id":"r-2","warm_id":"w-1","job_id":"j-2","model_id":"tiny")" + extra + "}";
  }

  modelprepare::ExecuteOptions prepareOptions(std::shared_ptr<llamacpp::Manager> m) {
    modelprepare::ExecuteOptions o;
    o.ambient = core::Ambient().withEnv(env_).withSleeper(sleeper_);
    o.Policy.AutoDownload = true;
    o.Policy.CacheDir = cache_;
    o.AllowFileURI = true;
    o.Manager = modeltask::ManagerSidecar(std::move(m));
    return o;
  }
  // Warm gets no download policy; it looks only in cache_ and uses the same manager.
  modelwarm::ExecuteOptions warmOptions(std::shared_ptr<llamacpp::Manager> m) {
    modelwarm::ExecuteOptions o;
    o.ambient = core::Ambient().withEnv(env_).withSleeper(sleeper_);
    o.Policy.CacheDir = cache_;
    o.Manager = modeltask::ManagerSidecar(std::move(m));
    return o;
  }

  core::fs::TempDir tmp_;
  std::string cache_;
  core::Getenv env_;
  ShortSleeper sleeper_;
};

TEST_F(RealModelTasks, PrepareWarmsAndMeasuresThenWarmFindsItServed) {
  TALMYR_REQUIRE_LLAMA(tools);
  auto artifact = testsupport::copyModel(tools, "tiny.gguf", tmp_.path() + "/src", "model.gguf");
  ASSERT_TRUE(artifact);
  const int64_t size = static_cast<int64_t>(fs::file_size(*artifact));
  auto m = manager(tools.server, "");

  // Prepare installs the artifact as tiny.gguf after its model_id, keeps it warm on the sidecar
  // and runs one measured benchmark.
  auto prepared = modelprepare::ExecutePrepareAssignment(
      kBgReal, prepareSpec(*artifact, size, R"("keep_warm":true,"run_benchmark_after_prepare":true,"timeout_ms":120000)"),
      prepareOptions(m));
  ASSERT_FALSE(prepared.Err) << prepared.Err->text() << "\n" << m->ServerOutput();
  const auto& p = meta(prepared.Receipt, "v7_prepare_model");
  EXPECT_EQ(p.at("proof_status").asString(), "model_prepared");
  EXPECT_TRUE(p.at("warm").asBool());
  EXPECT_TRUE(p.at("downloaded").asBool());
  EXPECT_EQ(p.at("model_path").asString(), cache_ + "/tiny.gguf");
  const auto& bench = p.at("benchmark").asObject();
  EXPECT_EQ(bench.at("status").asString(), "completed");
  EXPECT_EQ(bench.at("measured_runs"), json::Value(int64_t{1}));
  EXPECT_TRUE(bench.at("model_loaded").asBool());

  // The PID taken before the warm shows that the warm reused the running server instead of
  // restarting it, and a count of 1 shows that no second server was launched.
  const auto before = m->Status(kBgReal);
  ASSERT_TRUE(before.Healthy);
  auto warmed = modelwarm::ExecuteWarmAssignment(kBgReal, warmSpec(""), warmOptions(m));
  ASSERT_FALSE(warmed.Err) << warmed.Err->text();
  const auto& w = meta(warmed.Receipt, "v7_warm_model");
  EXPECT_EQ(w.at("proof_status").asString(), "model_warmed");
  EXPECT_TRUE(w.at("warm").asBool());
  EXPECT_EQ(m->Status(kBgReal).PID, before.PID);  // not restarted
  EXPECT_EQ(llamacpp::launchedServerCount(), 1u);
}

// Another program's llama-server holds the sidecar's port with tiny2, while the sidecar is
// configured with the cached tiny: neither task may call tiny warm, and that server is left
// as it was.
TEST_F(RealModelTasks, AForeignServerOnThePortIsNeverWarmAndLeftAlone) {
  TALMYR_REQUIRE_LLAMA(tools);
  auto cached = testsupport::copyModel(tools, "tiny.gguf", cache_);
  ASSERT_TRUE(cached);
  const int64_t size = static_cast<int64_t>(fs::file_size(*cached));
  auto digest = modelprepare::HashFileSHA256(*cached);
  ASSERT_TRUE(digest);
  testsupport::RealLlamaServerOptions foreignOptions;
  foreignOptions.model = tools.model("tiny2.gguf");
  auto foreign = testsupport::RealLlamaServer::start(tools, foreignOptions);
  ASSERT_TRUE(foreign) << foreign.error().text();
  // The manager is set up for the cached tiny but on the foreign server's port, so its checks
  // reach a healthy server that is serving tiny2.
  auto m = manager(tools.server, *cached, foreign->port());

  // A healthy server serving another model does not count as warm; the failure receipt still names
  // the cached path.
  auto warmed = modelwarm::ExecuteWarmAssignment(kBgReal, warmSpec(R"(,"timeout_ms":20000)"), warmOptions(m));
  EXPECT_EQ(modelwarm::ErrorCode(warmed.Err), "llamacpp_warm_failed");
  const auto& w = meta(warmed.Receipt, "v7_warm_model");
  EXPECT_FALSE(w.at("warm").asBool());
  EXPECT_EQ(w.at("error_code").asString(), "llamacpp_warm_failed");
  EXPECT_EQ(w.at("model_path").asString(), *cached);

  // The source file is absent, but the cached file's digest matches, so prepare goes on to
  // keep_warm, where the same foreign server makes it fail.
  auto prepared = modelprepare::ExecutePrepareAssignment(
      kBgReal,
      prepareSpec(tmp_.path() + "/src/absent.gguf", size,
                  R"("artifact_sha256":")" + *digest + R"(","keep_warm":true,"timeout_ms":20000)"),
      prepareOptions(m));
  EXPECT_EQ(modelprepare::ErrorCode(prepared.Err), "keep_warm_failed");

  // The foreign server still runs and still serves tiny2; nothing was launched beside it.
  EXPECT_EQ(llamacpp::launchedServerCount(), 0u);
  // Signal 0 only checks that the foreign process still exists.
  EXPECT_EQ(::kill(foreign->pid(), 0), 0);
  // The port still reports tiny2, so neither task replaced the foreign server's model.
  auto served = m->ServedModels(kBgReal);
  ASSERT_TRUE(served) << served.error().text();
  EXPECT_EQ(*served, std::vector<std::string>{tools.model("tiny2.gguf")});
}

TEST_F(RealModelTasks, AServerThatNeverFinishesLoadingFailsBothTasksAtTheirDeadline) {
  testsupport::FakeLlamaScript script;
  script.loading = -1;  // /health answers 503 "Loading model" for ever
  auto fake = testsupport::installFakeLlamaServer(tmp_.path() + "/bin", script);
  ASSERT_TRUE(fake);
  // The model is already cached, so the prepare's deadline can only end its load wait.
  fs::create_directories(cache_);
  const std::string cached = cache_ + "/tiny.gguf";
  // The fake server never reads the model, so a fake GGUF is enough; its digest lets prepare treat
  // it as already installed.
  ASSERT_TRUE(testsupport::writeFakeGguf(cached));
  const int64_t size = static_cast<int64_t>(fs::file_size(cached));
  auto digest = modelprepare::HashFileSHA256(cached);
  ASSERT_TRUE(digest);
  auto m = manager(fake->program, "");

  // With 1500 ms and waits capped at 20 ms, the load wait can poll /health roughly 75 times before
  // the deadline ends it.
  auto prepared = modelprepare::ExecutePrepareAssignment(
      kBgReal,
      prepareSpec(tmp_.path() + "/src/absent.gguf", size,
                  R"("artifact_sha256":")" + *digest + R"(","keep_warm":true,"timeout_ms":1500)"),
      prepareOptions(m));
  EXPECT_EQ(modelprepare::ErrorCode(prepared.Err), "keep_warm_failed");
  EXPECT_EQ(meta(prepared.Receipt, "v7_prepare_model").at("error_code").asString(), "keep_warm_failed");
  EXPECT_TRUE(fs::exists(cache_ + "/tiny.gguf"));  // still installed

  // Warm finds the same server still loading and fails at its own 1500 ms deadline; its receipt
  // still carries the cached file's path and size.
  auto warmed = modelwarm::ExecuteWarmAssignment(kBgReal, warmSpec(R"(,"timeout_ms":1500)"), warmOptions(m));
  EXPECT_EQ(modelwarm::ErrorCode(warmed.Err), "llamacpp_warm_failed");
  const auto& w = meta(warmed.Receipt, "v7_warm_model");
  EXPECT_EQ(w.at("error_code").asString(), "llamacpp_warm_failed");
  EXPECT_EQ(w.at("model_path").asString(), cache_ + "/tiny.gguf");
  EXPECT_EQ(w.at("model_size_bytes"), json::Value(size));
  // The server still runs: both tasks gave up at their deadline, not on a dead server.
  EXPECT_TRUE(m->Status(kBgReal).Running);
}

}  // namespace
}  // namespace talmyr
