// The model benchmark against a real llama-server with the tiny model (one thread), reached
// through a NativeInference double whose model switch succeeds.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "support/llama_env.h"
#include "v7/modelbench/runner.h"
#include "v7/modelbench/series.h"

using namespace talmyr;
using namespace talmyr::modelbench;
using namespace talmyr::modelbench::testing;

TEST(ModelBenchRealServer, MeasuredRunAndSeries) {
  TALMYR_REQUIRE_LLAMA(tools);
  auto server = testsupport::RealLlamaServer::start(tools);
  ASSERT_TRUE(server) << server.error().text();
  auto native = std::make_shared<FakeNative>();
  native->url = server->baseUrl() + "/";
  NativeInferenceModelBenchmarkRunner runner;
  runner.Native = native;
  runner.AgentVersion = "test";
  runner.RuntimeAvailable = [] { return true; };
  const auto ctx = core::Context::background();

  auto spec = validSpec();
  spec.TimeoutMs = 60000;
  auto run = runner.RunModelBenchmark(ctx, spec);
  ASSERT_FALSE(run.Err) << run.Err->text();
  const auto& r = run.Result;
  EXPECT_EQ(r.ProofStatus, "native_model_measured");
  // The tiny model always runs to its budget and reports its usage.
  EXPECT_EQ(r.Metrics.TokensGenerated, 16);
  EXPECT_EQ(r.Metrics.CompletionTokens, 16);
  EXPECT_GT(r.Metrics.PromptTokens.value_or(0), 0);
  EXPECT_GT(r.OutputBytes, 0);
  EXPECT_GT(r.Metrics.TokensPerSecond, 0);
  EXPECT_LE(r.Metrics.TimeToFirstTokenMs, r.Metrics.WallTimeMs);
  EXPECT_FALSE(ValidateModelBenchmarkResult(r));
  EXPECT_EQ(native->ensured, (std::vector<std::string>{"talmyr-llama-3.2-3b"}));

  ModelBenchmarkSeriesSpec series;
  series.RequestID = "req-s";
  series.JobID = "job-s";
  series.ModelID = "tiny";
  series.PromptHash = kOtherHash;
  series.MaxTokens = 8;
  series.TimeoutMs = 60000;
  series.WarmupRuns = 1;
  series.MeasuredRuns = 2;
  series.CreatedAtUnixMs = 1700000000000;
  auto out = ExecuteModelBenchmarkSeriesSpec(ctx, &runner, series);
  ASSERT_FALSE(out.Err) << out.Err->text();
  EXPECT_EQ(out.Receipt.MeteringUnits, 1u);
  EXPECT_EQ(out.Receipt.ResultHashHex.size(), 64u);
  const auto& md = out.Receipt.Metadata.at("v7_model_benchmark_series");
  EXPECT_EQ(md.find("proof_status")->asString(), "native_model_series_measured");
  EXPECT_EQ(md.find("summary")->find("successful_measured_runs")->asInt(), 2);
  EXPECT_EQ(md.find("trials")->asArray().size(), 3u);
}
