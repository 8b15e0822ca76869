// Dashboard inference on the real llama-server (-t 1, tiny.gguf) that a sidecar Manager of this
// process launched, through managers that attach to it:
// a measured receipt whose hash is recomputed from its map, a model mismatch, a disabled
// sidecar, and a sidecar the runner builds from the injected settings.
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "support/launched_sidecar.h"
#include "v7/dashboardinference/runner.h"
#include "v7/llamacpp/manager.h"

using namespace talmyr;
using namespace talmyr::dashboardinference;
using namespace std::chrono_literals;

namespace {

const core::Context kBgSidecar = core::Context::background();

std::string specJson(std::string_view model, bool stream) {
  return R"({"task":"v7_dashboard_inference","request_id":"req-1","run_id":"run-1","job_id":"job-real",)"
         R"("backend":"llama.cpp","model_id":")" +
         std::string(model) + R"(","target_node_id":"node-1","max_tokens":8,"stream":)" + (stream ? "true" : "false") +
         R"(,"created_at_unix_ms":1700000000000,"prompt_profile_id":"dashboard-ready"})";
}

const core::Getenv kSwitchOn = core::mapGetenv({{"TLM_NODE_V7_DASHBOARD_INFERENCE", "1"}});

// The hashed document written out by hand from the receipt's own map.
std::string recomputedHash(const v7::TaskReceipt& r) {
  const std::string doc = R"({"task":"v7_dashboard_inference","job_id":")" + r.JobID +
                          R"(","v7_dashboard_inference":)" +
                          core::json::encode(r.Metadata.at("v7_dashboard_inference")) + "}";
  return core::crypto::sha256Hex(doc);
}

class RealDashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tools = testsupport::findLlamaTools();
    if (!tools) {
      if (testsupport::runningUnderCI()) FAIL() << tools.error().text();
      GTEST_SKIP() << tools.error().text();
    }
    tools_ = *tools;
    cfg_ = testsupport::realSidecarConfig(tools_);
    ASSERT_NE(cfg_.Port, 0);
    auto launcher = llamacpp::NewManager(cfg_);
    const auto st = testsupport::startSidecarHealthy(*launcher);
    ASSERT_TRUE(st.Healthy) << st.LastError << "\n" << launcher->ServerOutput();
  }
  void TearDown() override { llamacpp::StopLaunchedServers(); }

  // A manager for the running server, which this process launched: it attaches instead of
  // launching.
  std::shared_ptr<llamacpp::Manager> manager(bool enabled) const {
    auto cfg = cfg_;
    cfg.Enabled = enabled;
    return llamacpp::NewManager(cfg);
  }

  ExecuteResult run(std::string_view model, bool enabled, bool stream = true) const {
    auto runner = std::make_shared<LlamaCppRunner>();
    runner->Sidecar = SidecarOf(manager(enabled));
    return ExecuteAssignment(kBgSidecar, specJson(model, stream), {kSwitchOn, runner});
  }

  testsupport::LlamaTools tools_;
  llamacpp::LlamaCppSidecarConfig cfg_;  // the launched server's
};

}  // namespace

TEST_F(RealDashboard, MeasuredReceipt) {
  for (bool stream : {true, false}) {
    const ExecuteResult r = run("TINY.gguf", true, stream);
    ASSERT_TRUE(r.Handled);
    ASSERT_FALSE(r.Err) << r.Err->text();
    EXPECT_EQ(ReceiptProofStatus(r.Receipt), "dashboard_inference_measured") << stream;
    EXPECT_EQ(r.Receipt.MeteringUnits, 1u);
    EXPECT_EQ(r.Receipt.JobID, "job-real");
    EXPECT_EQ(r.Receipt.ResultHashHex, recomputedHash(r.Receipt));

    const auto& m = r.Receipt.Metadata.at("v7_dashboard_inference").asObject();
    EXPECT_EQ(m.count("error_code"), 0u);
    EXPECT_EQ(m.at("model_id").asString(), "TINY.gguf");
    EXPECT_EQ(m.at("prompt_profile_id").asString(), "dashboard-ready");
    // The tiny model always runs to the token limit; the output is hashed, never carried.
    EXPECT_EQ(m.at("tokens_generated"), core::json::Value(int64_t{8}));
    EXPECT_GT(m.at("output_bytes").asInt(), 0);
    EXPECT_NE(m.at("output_hash").asString(), HashOutput("job-real", ""));
    EXPECT_LE(m.at("ttft_ms").asInt(), m.at("total_time_ms").asInt());
  }
}

TEST_F(RealDashboard, RejectedRuns) {
  // The server runs tiny.gguf; the spec wants tiny2.gguf.
  const ExecuteResult mismatch = run("tiny2.gguf", true);
  ASSERT_TRUE(mismatch.Handled);
  EXPECT_FALSE(mismatch.Err);
  const auto& m = mismatch.Receipt.Metadata.at("v7_dashboard_inference").asObject();
  EXPECT_EQ(m.at("error_code").asString(), "llamacpp_model_mismatch");
  EXPECT_EQ(m.at("model_id").asString(), "tiny2.gguf");
  EXPECT_EQ(mismatch.Receipt.MeteringUnits, 0u);
  EXPECT_EQ(ReceiptProofStatus(mismatch.Receipt), "dashboard_inference_rejected");

  const ExecuteResult disabled = run("tiny.gguf", false);
  ASSERT_TRUE(disabled.Handled);
  EXPECT_FALSE(disabled.Err);
  EXPECT_EQ(disabled.Receipt.Metadata.at("v7_dashboard_inference").asObject().at("error_code").asString(),
            "llamacpp_sidecar_disabled");
  EXPECT_EQ(disabled.Receipt.ResultHashHex, recomputedHash(disabled.Receipt));
}

TEST_F(RealDashboard, SidecarFromTheInjectedSettings) {
  // No runner: the task builds a sidecar from the lookup's TLM_LLAMA_CPP_ settings, which
  // attaches to the server this process launched.
  const core::Getenv settings = core::mapGetenv({
      {"TLM_NODE_V7_DASHBOARD_INFERENCE", "1"},
      {"TLM_LLAMA_CPP_ENABLED", "yes"},
      {"TLM_LLAMA_CPP_SERVER_PATH", tools_.server},
      {"TLM_LLAMA_CPP_MODEL_PATH", tools_.model("tiny.gguf")},
      {"TLM_LLAMA_CPP_PORT", std::to_string(cfg_.Port)},
  });
  const ExecuteResult r = ExecuteAssignment(kBgSidecar, specJson("tiny.gguf", true), {settings, nullptr});
  ASSERT_TRUE(r.Handled);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(ReceiptProofStatus(r.Receipt), "dashboard_inference_measured");
}
