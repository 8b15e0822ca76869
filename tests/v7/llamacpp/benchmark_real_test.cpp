// The benchmark runner and the backend benchmark task against the real llama-server (through
// per-run sidecar managers configured from the environment), and the runner's client against
// the fake llama-server program for the faults the real server cannot show on demand.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_llama.h"
#include "support/fake_sidecar.h"
#include "support/llama_env.h"
#include "v7/llamacpp/backend_benchmark.h"
#include "v7/llamacpp/benchmark.h"
#include "v7/llamacpp/benchmark_internal.h"

using namespace talmyr;
using namespace talmyr::llamacpp;
using namespace std::chrono_literals;
using testsupport::FakeLlamaAnswer;
using testsupport::FakeLlamaProcess;
using testsupport::FakeLlamaScript;
using testsupport::FakeLlamaStream;

namespace {

const core::Context kBgReal = core::Context::background();

// Probes with fresh managers until the server answers healthy (it loads in about 0.1 s).
bool waitHealthy(const core::Ambient& ambient, core::Duration within = 60s) {
  auto [ctx, cancel] = core::withTimeout(kBgReal, within);
  core::CancelGuard guard(cancel);
  while (!NewManagerFromEnv(ambient)->Status(kBgReal).Healthy) {
    if (ctx.sleepFor(10ms)) return false;
  }
  return true;
}

class RealBenchmark : public ::testing::Test {
 protected:
  void TearDown() override { StopLaunchedServers(10s); }
};

}  // namespace

TEST_F(RealBenchmark, PerRunManagersLaunchThenAttachAndMeasure) {
  TALMYR_REQUIRE_LLAMA(tools);
  auto tmp = core::fs::TempDir::make("talmyr-llamabench-real-");
  ASSERT_TRUE(tmp);
  auto model = testsupport::copyModel(tools, "tiny.gguf", tmp->path());
  ASSERT_TRUE(model);
  const int port = testsupport::freeLoopbackPort();
  ASSERT_GT(port, 0);
  const auto env = core::mapGetenv({{"TLM_LLAMA_CPP_ENABLED", "1"},
                                    {"TLM_LLAMA_CPP_SERVER_PATH", tools.server},
                                    {"TLM_LLAMA_CPP_MODEL_PATH", *model},
                                    {"TLM_LLAMA_CPP_PORT", std::to_string(port)},
                                    {"TLM_LLAMA_CPP_THREADS", "1"},
                                    {"TLM_NODE_V7_BACKEND_BENCH", "1"}});
  BenchmarkRunner runner;  // no sidecar: a new manager from this environment for every run
  runner.ambient = core::Ambient().withEnv(env);

  // The first run launches the server and does not wait for it: unless the tiny model has
  // loaded by the time of its one probe, it fails as unhealthy.
  const auto first = runner.Run(kBgReal, DefaultBenchmarkConfig());
  if (first.Status != "completed") {
    EXPECT_EQ(first.Status, "failed");
    EXPECT_EQ(first.LastError, "llamacpp_sidecar_unhealthy");
    EXPECT_EQ(first.Metrics.ProofStatus, "llamacpp_backend_unavailable");
  }
  EXPECT_EQ(launchedServerCount(), 1u);
  ASSERT_TRUE(waitHealthy(runner.ambient));

  // A later run's manager attaches to the server the first one left running.
  const auto second = runner.Run(kBgReal, DefaultBenchmarkConfig());
  ASSERT_EQ(second.Status, "completed") << second.LastError;
  EXPECT_EQ(launchedServerCount(), 1u);
  const auto& m = second.Metrics;
  EXPECT_EQ(m.ProofStatus, "llamacpp_backend_measured");
  EXPECT_EQ(cleanHash(m.OutputHash), m.OutputHash);
  EXPECT_FALSE(m.OutputHash.empty());
  EXPECT_TRUE(m.Streaming);  // llama-server streams
  EXPECT_TRUE(m.ModelLoaded);
  EXPECT_EQ(m.ModelID, "tiny.gguf");
  EXPECT_EQ(m.TokensGenerated, 3 * 32);  // the tiny model always runs to the token limit
  EXPECT_EQ(m.CompletionTokens, 3 * 32);
  EXPECT_GT(m.PromptTokens, 0);
  EXPECT_GT(m.OutputBytes, 0);
  EXPECT_GE(m.P95TotalTimeMs, m.P50TotalTimeMs);

  // The hub's task over the same server.
  const nlohmann::json spec = {{"task", "v7_llamacpp_backend_benchmark"}, {"request_id", "req-real"},
                               {"job_id", "job-real"},                      {"backend", "llama.cpp"},
                               {"model_id", "tiny.gguf"},                   {"max_tokens", 16},
                               {"warmup_runs", 0},                          {"measured_runs", 2},
                               {"timeout_ms", 60000},                       {"created_at_unix_ms", 1700000000000}};
  auto out = ExecuteBackendBenchmarkAssignment(kBgReal, spec.dump(), env, &runner);
  ASSERT_TRUE(out.Handled);
  ASSERT_FALSE(out.Err) << out.Err->text();
  EXPECT_EQ(out.Receipt.MeteringUnits, 1u);
  const auto& md = out.Receipt.Metadata.at("v7_llamacpp_backend_benchmark").asObject();
  EXPECT_EQ(md.size(), 20u);
  EXPECT_EQ(md.at("proof_status").asString(), "llamacpp_backend_measured");
  EXPECT_EQ(md.at("measured_runs").asInt(), 2);
}

TEST(FakeServerBenchmark, ClientFaultsEndOrBendTheRun) {
  const std::string answer =
      R"({"choices":[{"index":0,"message":{"role":"assistant","content":"plain words here"},"finish_reason":"length"}],)"
      R"("usage":{"prompt_tokens":20,"completion_tokens":3,"total_tokens":23}})";
  struct Case {
    const char* name;
    FakeLlamaAnswer answer;  // every chat request gets it
    int64_t timeoutMs;
    const char* status;
    const char* code;
    std::vector<bool> streamed;  // the "stream" of each request, in order
  };
  // A stream whose text passes the client's cap by a quarter.
  const std::string bigDelta = FakeLlamaStream::deltaText(std::string(16 << 10, 'x'));
  const int overCap = static_cast<int>(kMaxCompletionOutputBytes / (16 << 10)) * 5 / 4;
  const Case cases[] = {
      // Answered with JSON instead of an event stream: once more unstreamed, then unstreamed on.
      {"not an event stream", FakeLlamaAnswer::text(200, answer, "application/json"), 60000, "completed", "",
       {true, false, false, false}},
      {"server error", FakeLlamaAnswer::error(500, "boom", "server_error"), 60000, "failed",
       "llamacpp_response_status_failed", {true}},
      // llama-server's in-stream "error:" line after a 200: a failed generation, not a run.
      {"error line in the stream", FakeLlamaAnswer::sse(FakeLlamaStream().delta("Hel").errorLine("boom")), 60000,
       "failed", "llamacpp_stream_error", {true}},
      {"a hang the time-out ends", FakeLlamaAnswer::hanging(), 200, "failed", "llamacpp_request_failed", {true}},
      // The head came, then nothing: a failed read of the answer.
      {"head, then a hang the time-out ends", FakeLlamaAnswer::sse(FakeLlamaStream().hang()), 200, "failed",
       "llamacpp_stream_read_failed", {true}},
      {"text past the cap", FakeLlamaAnswer::sse(FakeLlamaStream().chunks(bigDelta, overCap).done()), 60000, "failed",
       "llamacpp_stream_read_failed", {true}},
  };
  for (const auto& c : cases) {
    FakeLlamaScript script;
    script.on("POST", "/v1/chat/completions", c.answer);
    auto fake = FakeLlamaProcess::start(script);
    ASSERT_TRUE(fake) << c.name << ": " << fake.error().text();
    BenchmarkRunner runner;
    runner.Sidecar = std::make_shared<testsupport::FakeSidecar>(testsupport::readySidecarStatus(fake->baseUrl()));
    BenchmarkConfig cfg = DefaultBenchmarkConfig();
    cfg.MeasuredRuns = 3;
    cfg.WarmupRuns = 0;
    cfg.TimeoutMs = c.timeoutMs;
    const auto snap = runner.Run(kBgReal, cfg);
    EXPECT_EQ(snap.Status, c.status) << c.name;
    EXPECT_EQ(snap.LastError, c.code) << c.name;
    auto reqs = fake->control().waitForRequests("/v1/chat/completions", c.streamed.size(), 10s);
    ASSERT_TRUE(reqs) << c.name;
    std::vector<bool> streamed;
    for (const auto& r : *reqs) streamed.push_back(r.json().value("stream", false));
    EXPECT_EQ(streamed, c.streamed) << c.name;
    if (c.code == std::string_view()) {
      EXPECT_FALSE(snap.Metrics.Streaming) << c.name;
      EXPECT_EQ(snap.Metrics.TokensGenerated, 9) << c.name;
    }
  }
}
