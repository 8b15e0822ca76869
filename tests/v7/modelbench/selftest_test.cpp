/*
 * Tests the model benchmark self-test. A self-test config is normalised, with the model id trimmed
 * or defaulted and the token and timeout values bounded. From it the code builds a single-run spec
 * stamped from a given or current instant, runs that spec once through a runner, and formats the
 * outcome as text or JSON. `ScriptedRunner` from the fixtures replays scripted outcomes and
 * records every spec it receives, so each run test can also check what the runner was asked to do.
 */
#include "v7/modelbench/selftest.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fixtures.h"
#include "v7/modelbench/internal.h"

using namespace talmyr;
using namespace talmyr::modelbench;
using namespace talmyr::modelbench::testing;

TEST(ModelBenchSelfTest, ConfigBoundsAndSpec) {
  struct Case {
    ModelBenchmarkSelfTestConfig in;
    std::string model;
    int64_t tokens, timeout;
  };
  // An empty model id falls back to talmyr-llama-3.2-3b, and surrounding spaces are trimmed. Zero
  // or negative tokens and timeouts fall back to 16 and 60000. Values above the limits are clamped
  // to 512 and 300000, and values at the limits pass unchanged.
  const Case cases[] = {
      {{"", 0, 0}, "talmyr-llama-3.2-3b", 16, 60000},
      {{"  my-model ", 1000, 600000}, "my-model", 512, 300000},
      {{"m", -3, -1}, "m", 16, 60000},
      {{"m", 512, 300000}, "m", 512, 300000},
  };
  for (const auto& c : cases) {
    auto n = normalizeModelBenchmarkSelfTestConfig(c.in);
    EXPECT_EQ(n.ModelID, c.model);
    EXPECT_EQ(n.MaxTokens, c.tokens);
    EXPECT_EQ(n.TimeoutMs, c.timeout);
  }

  // The instant's millisecond count 1712345678901 goes into both ids and into `CreatedAtUnixMs`,
  // so two specs built at the same instant carry identical ids.
  const core::WallTime at(std::chrono::milliseconds(1712345678901));
  auto spec = BuildModelBenchmarkSelfTestSpec({"", 0, 0}, at);
  EXPECT_EQ(spec.RequestID, "modelbench-selftest-1712345678901");
  EXPECT_EQ(spec.JobID, "modelbench-selftest-job-1712345678901");
  EXPECT_EQ(spec.CreatedAtUnixMs, 1712345678901);
  EXPECT_EQ(spec.Task, "v7_model_benchmark");
  EXPECT_EQ(spec.PromptLabel, "local-native-modelbench-selftest");
  EXPECT_EQ(spec.PromptHash, kLegacyHash);
  EXPECT_EQ(spec.Temperature, 0.1);
  EXPECT_EQ(spec.MaxTokens, 16);
  EXPECT_EQ(spec.TimeoutMs, 60000);
  // It passes its own prompt binding.
  EXPECT_FALSE(ValidateModelBenchmarkSpec(spec));
  // Normalising keeps the legacy hash, so the spec's prompt binding survives normalisation
  // unchanged.
  EXPECT_EQ(normalizeModelBenchmarkSpec(spec).PromptHash, kLegacyHash);
  // The default instant is now.
  EXPECT_GT(BuildModelBenchmarkSelfTestSpec({}).CreatedAtUnixMs, 1700000000000);
}

TEST(ModelBenchSelfTest, RunOutcomes) {
  const auto ctx = core::Context::background();
  // With no runner the call returns an error whose text is "code: message" and whose code is
  // readable through `core::codeOf`, together with an empty result.
  auto none = RunModelBenchmarkSelfTest(ctx, nullptr, {});
  ASSERT_TRUE(none.Err);
  EXPECT_EQ(none.Err->text(), "modelbench_runner_missing: model benchmark runner is not configured");
  EXPECT_EQ(core::codeOf(*none.Err), "modelbench_runner_missing");
  EXPECT_EQ(none.Result.ProofStatus, "");

  const core::Error runErr = ModelBenchmarkError{"native_request_failed", "local inference request failed"}.toError();
  auto failed = notMeasuredResult("native_model_failed", "native_request_failed");
  auto failedInvalid = failed;
  failedInvalid.RuntimeInfo.AgentVersion = "";
  auto measuredInvalid = measuredResult();
  measuredInvalid.OutputHash = "";
  struct Case {
    std::string name;
    ModelBenchmarkResult result;
    std::optional<core::Error> err;
    std::string want;
  };
  const std::string noAgent = "modelbench: invalid model benchmark result: runtime_info.agent_version required";
  // A clean result gives no error, and a run error is returned as it stands. An invalid result
  // with no run error gives only the validation text. With both, the run error text comes first,
  // then ": ", then the validation text. In every case the result's proof status is passed
  // through.
  const Case cases[] = {
      {"measured", measuredResult(), std::nullopt, ""},
      {"unavailable", notMeasuredResult("native_model_unavailable", "native_inference_manager_unavailable"),
       std::nullopt, ""},
      {"failed", failed, runErr, runErr.text()},
      {"measured but invalid", measuredInvalid, std::nullopt,
       "modelbench: invalid model benchmark result: output_hash required for native_model_measured"},
      {"failed and invalid", failedInvalid, runErr, runErr.text() + ": " + noAgent},
  };
  for (const auto& c : cases) {
    // Each scripted entry is a result, an optional error and a hook; the hook is empty here.
    ScriptedRunner runner({{c.result, c.err, {}}});
    auto run = RunModelBenchmarkSelfTest(ctx, &runner, {"m", 0, 0});
    EXPECT_EQ(run.Err ? run.Err->text() : "", c.want) << c.name;
    EXPECT_EQ(run.Result.ProofStatus, c.result.ProofStatus) << c.name;
    if (c.name == "failed and invalid") {
      // The combined error still matches the original run error through `core::is`, so callers can
      // test for the run failure after validation text has been appended.
      EXPECT_TRUE(core::is(*run.Err, runErr));
    }
    // The runner got the self-test spec.
    ASSERT_EQ(runner.specs().size(), 1u) << c.name;
    EXPECT_EQ(runner.specs()[0].ModelID, "m");
    EXPECT_EQ(runner.specs()[0].PromptLabel, "local-native-modelbench-selftest");
  }

  // A runner without an inference manager: the unavailable result and no error.
  NativeInferenceModelBenchmarkRunner noManager;
  // An agent version and a runtime probe that reports true are set, but no inference manager. The
  // run then comes back as native_model_unavailable with error code
  // native_inference_manager_unavailable, not as an error.
  noManager.AgentVersion = "dev";
  noManager.RuntimeAvailable = [] { return true; };
  auto local = RunModelBenchmarkSelfTest(ctx, &noManager, {});
  EXPECT_FALSE(local.Err);
  EXPECT_EQ(local.Result.ProofStatus, "native_model_unavailable");
  EXPECT_EQ(local.Result.Metrics.ErrorCode, "native_inference_manager_unavailable");
}

TEST(ModelBenchSelfTest, TextAndJsonForms) {
  auto unavailable = notMeasuredResult("native_model_unavailable", "native_model_unavailable");
  // In the text form each field is "key: value" on its own line, with no trailing newline. An
  // empty output hash or error code prints as "none", and tokens per second always has four
  // decimals.
  EXPECT_EQ(FormatModelBenchmarkSelfTestResult(false, unavailable),
            "ok: false\n"
            "proof_status: native_model_unavailable\n"
            "model_id: talmyr-llama-3.2-3b\n"
            "runtime_kind: native_local\n"
            "native_inference_ready: false\n"
            "wall_time_ms: 1100\n"
            "time_to_first_token_ms: 0\n"
            "tokens_generated: 0\n"
            "tokens_per_second: 0.0000\n"
            "output_hash: none\n"
            "error_code: native_model_unavailable");
  auto measured = measuredResult();
  measured.Metrics.TokensPerSecond = 12.34567;
  // The spaces around the hash are trimmed in the text form, and 12.34567 prints as 12.3457.
  measured.OutputHash = "  " + kOutputHash + " ";
  const std::string text = FormatModelBenchmarkSelfTestResult(false, measured);
  EXPECT_NE(text.find("ok: true\n"), std::string::npos);
  EXPECT_NE(text.find("\ntokens_per_second: 12.3457\n"), std::string::npos);
  EXPECT_NE(text.find("\noutput_hash: " + kOutputHash + "\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\nerror_code: none"));

  // Passing true selects JSON with two-space indentation, starting with request_id and job_id and
  // ending with proof_status.
  const std::string jsonText = FormatModelBenchmarkSelfTestResult(true, unavailable);
  EXPECT_TRUE(jsonText.starts_with("{\n  \"request_id\": \"req-1\",\n  \"job_id\": \"job-1\",\n"));
  EXPECT_NE(jsonText.find("\n  \"runtime_info\": {\n    \"agent_version\": \"1.2.3\",\n"), std::string::npos);
  EXPECT_TRUE(jsonText.ends_with("\n  \"proof_status\": \"native_model_unavailable\"\n}"));
  auto broken = measuredResult();
  // A NaN rate makes the JSON form fall back to a fixed compact object: proof status
  // native_model_failed and error code format_modelbench_selftest_failed.
  broken.Metrics.TokensPerSecond = std::nan("");
  EXPECT_EQ(FormatModelBenchmarkSelfTestResult(true, broken),
            R"({"proof_status":"native_model_failed","metrics":{"error_code":"format_modelbench_selftest_failed"}})");
}
