// The operator API bodies the node fills: the model benchmark run (its argument checks, the
// runner it makes from the runtime, which outcomes the route shows) and the heartbeat preview.
#include "node/app/operator_api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hub/client.h"
#include "node/loop_test_util.h"
#include "v7/modelbench/spec.h"

using namespace talmyr;
using namespace talmyr::node;

namespace {

// Builds a runtime from only the agent version, device type, a signing hub client and caps,
// leaving every manager unset, so model benchmarks run without inference.
std::shared_ptr<OperatorRuntime> runtimeWithoutManagers(hw::CapSet caps = {}) {
  auto keys = looptest::testKeys();
  OperatorRuntimeArgs args;
  args.agentVersion = "1.2.3";
  args.deviceType = "cpu";
  args.hub = std::make_shared<const hub::Client>(hub::New("http://127.0.0.1:1", keys.publicKey, keys.privateKey));
  args.caps = caps;
  return newOperatorRuntime(args);
}

}  // namespace

TEST(OperatorModelBenchmark, ChecksItsArgumentsFirst) {
  auto rt = runtimeWithoutManagers();
  struct Case {
    int64_t maxTokens, timeoutMs;
    std::string want;
  };
  // The -1/-1 case shows that max_tokens is checked before timeout_ms.
  for (const Case& c : std::vector<Case>{{-1, 0, "max_tokens must be non-negative"},
                                         {-1, -1, "max_tokens must be non-negative"},
                                         {0, -1, "timeout_ms must be non-negative"}}) {
    auto run = runV7ModelBenchmark(core::Context::background(), *rt, "", c.maxTokens, c.timeoutMs);
    ASSERT_TRUE(run.Err);
    EXPECT_EQ(run.Err->text(), c.want);
    // A refused run leaves the result blank, with no proof status at all.
    EXPECT_EQ(run.Result.ProofStatus, "");
    // The route shows no result for them.
    std::string out;
    core::json::Writer w(out);
    // For arguments the run refuses, the route body writes nothing and returns false.
    EXPECT_FALSE(nodeOperatorAPIOptions().bodies.modelBenchmark(core::Context::background(), *rt, "", c.maxTokens,
                                                                 c.timeoutMs, w));
  }
}

TEST(OperatorModelBenchmark, WithoutAnInferenceManagerShowsTheUnavailableResult) {
  hw::CapSet caps;
  // 8 << 30 is 8 GiB of VRAM with no GPU model set; GPUDetected must still come out true.
  caps.VRAMBytes = 8ull << 30;  // a card whose model is unknown still counts as a GPU
  auto rt = runtimeWithoutManagers(caps);
  // The spaces around the model id are trimmed before it reaches the result.
  auto run = runV7ModelBenchmark(core::Context::background(), *rt, " my-model ", 0, 0);
  EXPECT_EQ(run.Result.ProofStatus, modelbench::kProofUnavailable);
  EXPECT_EQ(run.Result.ModelID, "my-model");
  EXPECT_EQ(run.Result.RuntimeInfo.AgentVersion, "1.2.3");
  EXPECT_TRUE(run.Result.RuntimeInfo.GPUDetected);
  // Validation gives no error, so the unavailable result is well-formed, and the route shows it
  // below.
  EXPECT_FALSE(modelbench::ValidateModelBenchmarkResult(run.Result));

  std::string out;
  core::json::Writer w(out);
  ASSERT_TRUE(
      nodeOperatorAPIOptions().bodies.modelBenchmark(core::Context::background(), *rt, " my-model ", 0, 0, w));
  const auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["proof_status"], modelbench::kProofUnavailable);
}

// Starts from a real run, so each case below changes just one field of an otherwise valid result.
TEST(OperatorModelBenchmark, RouteShowsAFailedRunOnlyWhenItsResultIsSound) {
  modelbench::ModelBenchmarkRun sound;
  {
    auto rt = runtimeWithoutManagers();
    // The runtime only lives in this block; the returned run is copied out and outlives it.
    sound = runV7ModelBenchmark(core::Context::background(), *rt, "", 0, 0);
  }
  ASSERT_FALSE(sound.Result.ProofStatus.empty());
  struct Case {
    std::string name;
    modelbench::ModelBenchmarkRun run;
    bool shown;
  };
  auto withErr = sound;
  withErr.Err = core::Error("native inference unavailable");
  // Each variant copies the previous one and changes one field: cleared status, then a status
  // validation rejects.
  auto noStatus = withErr;
  noStatus.Result.ProofStatus.clear();
  auto invalid = withErr;
  invalid.Result.ProofStatus = "made_up";
  auto clean = sound;
  clean.Err.reset();
  for (const Case& c : std::vector<Case>{{"no error", clean, true},
                                         {"error with a sound result", withErr, true},
                                         {"error without a proof status", noStatus, false},
                                         {"error with a result that fails validation", invalid, false}}) {
    std::string out;
    core::json::Writer w(out);
    auto r = writeV7ModelBenchmark(c.run, w);
    EXPECT_EQ(static_cast<bool>(r), c.shown) << c.name;
    // A run that is not shown writes no bytes, not even an empty object.
    EXPECT_EQ(!out.empty(), c.shown) << c.name;
  }
}

TEST(OperatorAPIBodiesOfTheNode, DiagnosticsAreFilled) {
  auto rt = runtimeWithoutManagers();
  std::string out;
  core::json::Writer w(out);
  // The port string is placed into a loopback URL; the body also lists seven runtime checks and an
  // array of recent log lines.
  ASSERT_TRUE(nodeOperatorAPIOptions().bodies.diagnostics(core::Context::background(), *rt, "45890", w));
  const auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["local_api_url"], "http://127.0.0.1:45890");
  EXPECT_EQ(j["runtime_checks"].size(), 7u);
  EXPECT_TRUE(j["log_tail"].is_array());
}
