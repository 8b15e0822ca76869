// The backend inference benchmark over the real llama-server: a sidecar manager attached to the
// server another manager of this process launched, one streamed completion, a measured receipt.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/launched_sidecar.h"
#include "v7/inferencebench/benchmark.h"
#include "v7/inferencebench/receipt.h"
#include "v7/llamacpp/benchmark.h"
#include "v7/llamacpp/manager.h"

using namespace talmyr;
using namespace talmyr::inferencebench;

// Runs the inference benchmark end to end against a real llama-server. One manager launches the
// sidecar and waits until it is healthy. A second manager, built from the same config, is handed
// to the runner, and one benchmark assignment is executed with its switch on. The receipt is then
// checked for its job id, one metering unit, a 64-character result hash and twelve metadata keys.
// Of the timings, only the ordering of the TTFT percentiles is checked.
TEST(RealInferenceBench, MeasuredReceiptFromTheRealServer) {
  TALMYR_REQUIRE_LLAMA(tools);
  const auto cfg = testsupport::realSidecarConfig(tools);
  // The second manager finds the launched server through this same config, so a zero port leaves
  // it nothing to attach to.
  ASSERT_NE(cfg.Port, 0);
  auto launcher = llamacpp::NewManager(cfg);
  const auto launched = testsupport::startSidecarHealthy(*launcher);
  ASSERT_TRUE(launched.Healthy) << launched.LastError << "\n" << launcher->ServerOutput();
  // The destructor stops the launched servers whenever the test body exits after this point,
  // including through a failed ASSERT, so no llama-server outlives the test.
  struct StopServers {
    ~StopServers() { llamacpp::StopLaunchedServers(); }
  } stopServers;

  LlamaCppBenchmarkRunner runner;
  runner.Sidecar = llamacpp::NewManager(cfg);  // attaches to the healthy server

  const nlohmann::json spec = {{"task", "v7_backend_inference_benchmark"},
                               {"request_id", "req-real"},
                               {"benchmark_id", "bench-real"},
                               {"job_id", "job-real"},
                               {"backend", "llama.cpp"},
                               {"model_id", "tiny.gguf"},
                               {"target_node_id", "node-real"},
                               {"prompt_hash", llamacpp::HashBenchmarkPrompt()},
                               {"max_tokens", 32},
                               {"timeout_ms", 60000},
                               {"created_at_unix_ms", 1700000000000}};
  // The switch is read through this getenv, so the benchmark is enabled for this one call without
  // touching the process environment.
  const auto on = core::mapGetenv({{"TLM_NODE_V7_INFERENCE_BENCH", "1"}});
  auto out = ExecuteBenchmarkAssignment(core::Context::background(), spec.dump(), on, &runner);
  ASSERT_TRUE(out.Handled);
  ASSERT_FALSE(out.Err) << out.Err->text() << "\n" << launcher->ServerOutput();
  EXPECT_EQ(out.Receipt.JobID, "job-real");
  EXPECT_EQ(out.Receipt.MeteringUnits, 1u);
  EXPECT_EQ(out.Receipt.ResultHashHex.size(), 64u);
  const auto& m = out.Receipt.Metadata.at("v7_backend_inference_benchmark").asObject();
  EXPECT_EQ(m.size(), 12u);
  EXPECT_EQ(m.at("proof_status").asString(), "backend_inference_measured");
  EXPECT_EQ(m.at("tokens_generated").asInt(), 32);  // the tiny model always runs to the limit
  const std::string outputHash = m.at("output_hash").asString();
  // 71 is the 7 characters of the "sha256:" prefix plus 64 hex digits.
  EXPECT_EQ(outputHash.size(), 71u);
  EXPECT_TRUE(outputHash.starts_with("sha256:"));
  // Real timings vary from run to run, so only the ordering of the percentiles is asserted.
  EXPECT_GE(m.at("p95_ttft_ms").asInt(), m.at("p50_ttft_ms").asInt());
}
