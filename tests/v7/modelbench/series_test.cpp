/*
 * Tests model benchmark series, which repeat one single-run benchmark over warm-up and measured
 * trials. A series spec is bounds-checked, decoded from JSON and recognised by task, and an
 * environment switch gates whether a series assignment is handled at all.
 * `RunModelBenchmarkSeries` calls the runner once per trial with a derived single-run spec. It
 * turns each run into a trial, picks runtime info, and summarises the measured trials with
 * percentiles. The series result then becomes a receipt: it is validated, hashed over task, job id
 * and metadata, and replaced by a rejection receipt when the series fails.
 */
#include "v7/modelbench/series.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/crypto.h"
#include "fixtures.h"
#include "v7/modelbench/internal.h"
#include "v7/modelbench/series_receipt.h"

using namespace talmyr;
using namespace talmyr::modelbench;
using namespace talmyr::modelbench::testing;
namespace json = talmyr::core::json;

namespace {

// Turns the series task on. The empty `core::Getenv` used further down leaves series assignments
// unhandled.
const core::Getenv kOn = core::mapGetenv({{"TLM_NODE_V7_MODEL_BENCH", "1"}});
// Each validation fault line begins with one of these prefixes.
const std::string kSpecFault = "modelbench: invalid model benchmark series spec: ";
const std::string kReceiptFault = "modelbench: invalid model benchmark series receipt: ";

// A spec that passes every check; only the two run counts vary between callers.
ModelBenchmarkSeriesSpec seriesSpec(int64_t warmup, int64_t measured) {
  ModelBenchmarkSeriesSpec s;
  s.RequestID = "req-s";
  s.JobID = "job-s";
  s.ModelID = "talmyr-llama-3.2-3b";
  s.PromptHash = kOtherHash;
  s.MaxTokens = 16;
  s.TimeoutMs = 5000;
  s.WarmupRuns = warmup;
  s.MeasuredRuns = measured;
  s.CreatedAtUnixMs = 1700000000000;
  return s;
}

// A measured run with the given timings.
ModelBenchmarkResult measured(int64_t wallMs, int64_t ttftMs, int64_t tokens, double tps) {
  // Starts from the fixture's measured result, so the output hash and its 42 output bytes are
  // kept.
  auto r = measuredResult();
  r.Metrics.WallTimeMs = wallMs;
  r.Metrics.TimeToFirstTokenMs = ttftMs;
  r.Metrics.TokensGenerated = tokens;
  r.Metrics.TokensPerSecond = tps;
  return r;
}

// Every trial made here has a wall time of 1000 ms and 10 tokens; only the proof status, decode
// rate, TTFT and end-to-end rate vary.
ModelBenchmarkTrialResult trial(int64_t index, bool warmup, std::string proof, double decode, int64_t ttft = 100,
                                double e2e = 1) {
  ModelBenchmarkTrialResult t;
  t.TrialIndex = index;
  t.Warmup = warmup;
  t.ProofStatus = std::move(proof);
  t.WallTimeMs = 1000;
  t.TimeToFirstTokenMs = ttft;
  t.TokensGenerated = 10;
  t.EndToEndTokensPerSecond = e2e;
  t.DecodeTokensPerSecond = decode;
  return t;
}

}  // namespace

TEST(ModelBenchSeriesSpec, Bounds) {
  struct Case {
    std::string name;
    int64_t warmup, measured;
    std::string want;
  };
  // Warm-up runs must lie in 0..5 and measured runs in 1..20, both ends inclusive.
  const Case cases[] = {
      {"5 and 20", 5, 20, ""},
      {"0 and 1", 0, 1, ""},
      {"6 warm-up", 6, 1, kSpecFault + "warmup_runs exceeds maximum 5"},
      {"negative warm-up", -1, 1, kSpecFault + "warmup_runs must be non-negative"},
      {"21 measured", 0, 21, kSpecFault + "measured_runs exceeds maximum 20"},
      {"0 measured", 0, 0, kSpecFault + "measured_runs must be greater than zero"},
  };
  for (const auto& c : cases) {
    auto err = ValidateModelBenchmarkSeriesSpec(seriesSpec(c.warmup, c.measured));
    EXPECT_EQ(err ? err->text() : "", c.want) << c.name;
  }
  // Several faults: the single-run spec's last, as one fault holding its own lines.
  auto s = seriesSpec(6, 0);
  // The empty hash and 513 tokens fail the single-run checks. That wrapped error comes after the
  // series' own count faults and carries the series prefix once; its inner lines are not
  // re-prefixed.
  s.PromptHash = "";
  s.MaxTokens = 513;
  auto err = ValidateModelBenchmarkSeriesSpec(s);
  ASSERT_TRUE(err);
  // The whole joined error still matches the series-spec sentinel.
  EXPECT_TRUE(core::is(*err, ErrInvalidModelBenchmarkSeriesSpec));
  EXPECT_EQ(err->text(), kSpecFault + "warmup_runs exceeds maximum 5\n" + kSpecFault +
                             "measured_runs must be greater than zero\n" + kSpecFault +
                             "modelbench: invalid model benchmark spec: prompt_hash must be sha256:<64 lowercase hex>\n"
                             "modelbench: invalid model benchmark spec: max_tokens exceeds maximum 512");
}

TEST(ModelBenchSeriesSpec, DecodeAndRecognition) {
  // Decoding trims the padded task and request id before checking or using them.
  const std::string json =
      R"({"task":" v7_model_benchmark_series ","request_id":" req-s ","job_id":"job-s","model_id":"m",)"
      R"("prompt_profile_id":"warmup_probe","prompt_hash":")" +
      kWarmupHash + R"(","max_tokens":8,"timeout_ms":1000,"warmup_runs":1,"measured_runs":2,"created_at_unix_ms":5})";
  EXPECT_TRUE(IsModelBenchmarkSeriesSpecJSON(json));
  // Each recogniser accepts only its own task, so series JSON is never taken for a single-run
  // spec.
  EXPECT_FALSE(IsModelBenchmarkSpecJSON(json));
  auto id = ModelBenchmarkSeriesAssignmentIdentityFromJSON(json);
  EXPECT_TRUE(id.OK);
  EXPECT_EQ(id.RequestID, "req-s");
  auto spec = DecodeModelBenchmarkSeriesSpec(json);
  ASSERT_TRUE(spec) << spec.error().text();
  EXPECT_EQ(spec->RequestID, "req-s");
  EXPECT_EQ(spec->WarmupRuns, 1);
  EXPECT_EQ(spec->MeasuredRuns, 2);

  // Without a prompt hash it fails through the single-run spec check.
  auto noHash = DecodeModelBenchmarkSeriesSpec(
      R"({"task":"v7_model_benchmark_series","request_id":"r","job_id":"j","model_id":"m","max_tokens":8,)"
      R"("timeout_ms":1000,"measured_runs":1,"created_at_unix_ms":5})");
  ASSERT_FALSE(noHash);
  EXPECT_EQ(noHash.error().text(),
            kSpecFault + "modelbench: invalid model benchmark spec: prompt_hash must be sha256:<64 lowercase hex>");
  auto wrongTask = DecodeModelBenchmarkSeriesSpec(R"({"task":"v7_model_benchmark"})");
  ASSERT_FALSE(wrongTask);
  // A wrong task is reported alone, and the rest of the JSON is not checked.
  EXPECT_EQ(wrongTask.error().text(), kSpecFault + "task must be \"v7_model_benchmark_series\"");

  // The single-run spec is not this task's, switch on or off; and the switch gates the series.
  ScriptedRunner runner({{measuredResult(), std::nullopt, {}}});
  const auto ctx = core::Context::background();
  // The series executor ignores single-run JSON, and the single-run executor ignores series JSON.
  // A series with the switch unset is also left unhandled, and in none of the three cases is the
  // runner called.
  EXPECT_FALSE(ExecuteModelBenchmarkSeriesAssignment(ctx, R"({"task":"v7_model_benchmark"})", &runner, kOn).Handled);
  EXPECT_FALSE(ExecuteModelBenchmarkAssignment(ctx, json, &runner, kOn).Handled);
  EXPECT_FALSE(ExecuteModelBenchmarkSeriesAssignment(ctx, json, &runner, core::Getenv()).Handled);
  EXPECT_EQ(runner.calls(), 0u);
}

TEST(ModelBenchSeries, TrialsFromRuns) {
  const core::Error runErr =
      ModelBenchmarkError{"native_stream_error", "local inference stream reported an error"}.toError();
  struct Case {
    std::string name;
    ModelBenchmarkResult result;
    std::optional<core::Error> err;
    std::string proof;
    std::string message;
    double decode;
    bool keepsOutput;
  };
  auto blankProof = measuredResult();
  blankProof.ProofStatus = "";
  auto badCode = notMeasuredResult("native_model_failed", "bad code");
  auto longCode = notMeasuredResult("native_model_failed", std::string(129, 'c'));
  auto unicode = notMeasuredResult("native_model_unavailable", "n\xc3\xa4tive");
  // A measured run with no error keeps its output and an empty message. Any run error turns a
  // measured result into native_model_failed and drops the output. The message is the result's
  // error code, or the run error's code if the result has none usable, or a generic text chosen by
  // proof status. A code with a space, non-ASCII bytes or 129 bytes is not used, and with no run
  // error the message stays empty.
  const Case cases[] = {
      {"measured", measured(1100, 300, 17, 15.45), std::nullopt, "native_model_measured", "", 20, true},
      {"measured with an error", measuredResult(), core::Error("boom"), "native_model_failed",
       "model benchmark trial failed", 20, false},
      {"measured with a coded error", measuredResult(), runErr, "native_model_failed", "native_stream_error", 20,
       false},
      {"result code wins", notMeasuredResult("native_model_failed", "native_request_failed"), runErr,
       "native_model_failed", "native_request_failed", 0, false},
      {"blank code in result", badCode, core::Error("x"), "native_model_failed", "model benchmark trial failed", 0,
       false},
      {"129-byte code", longCode, std::nullopt, "native_model_failed", "", 0, false},
      {"non-ASCII code", unicode, core::Error("y"), "native_model_unavailable", "model benchmark trial unavailable", 0,
       false},
      {"empty proof status", blankProof, std::nullopt, "native_model_failed", "", 20, false},
      {"one token", measured(1100, 300, 1, 1), std::nullopt, "native_model_measured", "", 0, true},
      {"first token at the end", measured(300, 300, 17, 1), std::nullopt, "native_model_measured", "", 0, true},
  };
  for (const auto& c : cases) {
    // The arguments are the trial index, the warm-up flag, the run error and the run's result.
    auto t = modelBenchmarkTrialResultFromRun(3, false, c.err, c.result);
    EXPECT_EQ(t.TrialIndex, 3) << c.name;
    EXPECT_EQ(t.ProofStatus, c.proof) << c.name;
    EXPECT_EQ(t.ErrorMessage, c.message) << c.name;
    // The decode rate is computed from tokens and times, not copied from `TokensPerSecond`. It is
    // (tokens − 1) / ((wall − TTFT) / 1000), and zero when only one token exists or the first
    // token arrives at the end.
    EXPECT_DOUBLE_EQ(t.DecodeTokensPerSecond, c.decode) << c.name;
    EXPECT_EQ(t.OutputHash, c.keepsOutput ? kOutputHash : "") << c.name;
    EXPECT_EQ(t.OutputBytes, c.keepsOutput ? 42 : 0) << c.name;
    // A failed trial keeps its numbers.
    EXPECT_EQ(t.WallTimeMs, c.result.Metrics.WallTimeMs) << c.name;
  }
  // 16 tokens over 0.8 s after the first: exactly 20.
  EXPECT_EQ(modelBenchmarkTrialResultFromRun(0, false, std::nullopt, measured(1100, 300, 17, 1)).DecodeTokensPerSecond,
            20.0);
  // A malformed output hash is dropped even for a measured trial.
  auto badHash = measuredResult();
  // Uppercase hex fails the sha256 format, so the hash is cleared.
  badHash.OutputHash = "sha256:ABC";
  EXPECT_EQ(modelBenchmarkTrialResultFromRun(0, false, std::nullopt, badHash).OutputHash, "");
}

TEST(ModelBenchSeries, RuntimeChoice) {
  auto withRuntime = [](ModelBenchmarkTrialResult t, std::string version, std::string kind) {
    t.Runtime.AgentVersion = std::move(version);
    t.Runtime.RuntimeKind = std::move(kind);
    return t;
  };
  // Warm-up trials never win the first rule, even when they are the only successful ones.
  std::vector<ModelBenchmarkTrialResult> trials = {
      withRuntime(trial(0, true, "native_model_measured", 1), "warm", "native"),
      withRuntime(trial(1, false, "native_model_failed", 0), "failed", "native"),
      withRuntime(trial(2, false, "native_model_measured", 1), "measured", "native"),
  };
  // The first rule takes the runtime of a measured non-warm-up trial that has no error message.
  EXPECT_EQ(SelectSeriesRuntimeInfo(trials).AgentVersion, "measured");
  trials[2].ErrorMessage = "native_request_failed";
  // Once that trial carries an error message, the choice falls back to the measured warm-up trial.
  EXPECT_EQ(SelectSeriesRuntimeInfo(trials).AgentVersion, "warm");
  // A trial with no runtime fields set yields the empty runtime.
  EXPECT_EQ(SelectSeriesRuntimeInfo({trial(0, false, "native_model_measured", 1)}), ModelBenchmarkReceiptRuntime{});

  struct Kind {
    std::string in, want;
  };
  // native_local and a padded llama both map to native after trimming; any other kind, including
  // blank, maps to empty.
  for (const auto& k : std::vector<Kind>{
           {"native_local", "native"}, {" llama ", "native"}, {"DockerDesktop", ""}, {"oci", ""}, {"  ", ""}}) {
    ModelBenchmarkRuntimeInfo info;
    info.RuntimeKind = k.in;
    EXPECT_EQ(modelBenchmarkResultRuntimeFromInfo(info).RuntimeKind, k.want) << k.in;
  }
}

TEST(ModelBenchSeries, Summary) {
  // Successful decode rates 30, 10, 20 in that order: nothing is rounded or reordered.
  std::vector<ModelBenchmarkTrialResult> trials = {
      trial(0, true, "native_model_measured", 999, 1, 999),
      trial(1, false, "native_model_measured", 30, 300, 3.5),
      trial(2, false, "native_model_measured", 10, 100, 1.25),
      trial(3, false, "native_model_measured", 20, 200, 2.75),
      trial(4, false, "native_model_failed", 0),
  };
  // The warm-up trial's 999 values and the failed trial are kept out of the percentiles, but the
  // failed trial still counts in `MeasuredRuns`. The decode rates sort to 10, 20, 30, giving p50
  // 20 and p95 30, and both values are members of the sample.
  auto s = ComputeBenchmarkSeriesSummary(trials);
  ASSERT_FALSE(s.Err);
  EXPECT_EQ(s.Summary.WarmupRuns, 1);
  EXPECT_EQ(s.Summary.MeasuredRuns, 4);
  EXPECT_EQ(s.Summary.SuccessfulMeasuredRuns, 3);
  EXPECT_EQ(s.Summary.FailedMeasuredRuns, 1);
  EXPECT_EQ(s.Summary.P50DecodeTPS, 20);
  EXPECT_EQ(s.Summary.P95DecodeTPS, 30);
  EXPECT_EQ(s.Summary.MinDecodeTPS, 10);
  EXPECT_EQ(s.Summary.MaxDecodeTPS, 30);
  EXPECT_EQ(s.Summary.P50TTFTMs, 200);
  EXPECT_EQ(s.Summary.P95TTFTMs, 300);
  EXPECT_EQ(s.Summary.P50EndToEndTPS, 2.75);
  EXPECT_EQ(s.Summary.P95EndToEndTPS, 3.5);
  EXPECT_EQ(s.Summary.ProofStatus, "native_model_measured");

  struct Case {
    std::string name;
    std::vector<std::string> proofs;
    std::string want;
  };
  // With no successful trial, any failed trial makes the status failed, and all-unavailable stays
  // unavailable. The percentiles stay zero either way.
  const Case cases[] = {
      {"all unavailable",
       {"native_model_unavailable", "native_model_unavailable", "native_model_unavailable"},
       "native_model_unavailable"},
      {"mixed", {"native_model_unavailable", "native_model_failed", "native_model_unavailable"}, "native_model_failed"},
  };
  for (const auto& c : cases) {
    std::vector<ModelBenchmarkTrialResult> ts;
    for (size_t i = 0; i < c.proofs.size(); ++i) ts.push_back(trial(int64_t(i), false, c.proofs[i], 0));
    auto r = ComputeBenchmarkSeriesSummary(ts);
    ASSERT_FALSE(r.Err) << c.name;
    EXPECT_EQ(r.Summary.ProofStatus, c.want) << c.name;
    EXPECT_EQ(r.Summary.SuccessfulMeasuredRuns, 0) << c.name;
    EXPECT_EQ(r.Summary.P50TTFTMs, 0) << c.name;
    EXPECT_EQ(r.Summary.P95DecodeTPS, 0) << c.name;
  }

  // An unknown status anywhere is an error, and the summary comes back zeroed.
  auto unknown =
      ComputeBenchmarkSeriesSummary({trial(0, false, "bogus", 1), trial(1, false, "native_model_measured", 1)});
  ASSERT_TRUE(unknown.Err);
  EXPECT_EQ(unknown.Err->text(), "modelbench: invalid model benchmark series summary: proof_status unknown \"bogus\"");
  EXPECT_EQ(unknown.Summary.MeasuredRuns, 0);
  // Warm-up trials alone cannot form a summary.
  auto onlyWarmup = ComputeBenchmarkSeriesSummary({trial(0, true, "native_model_measured", 1)});
  ASSERT_TRUE(onlyWarmup.Err);
  EXPECT_EQ(onlyWarmup.Err->text(), "modelbench: invalid model benchmark series summary: measured trials required");
}

TEST(ModelBenchSeries, RunsWarmupThenMeasuredTrials) {
  // The one scripted entry serves all five calls.
  ScriptedRunner runner({{measured(1100, 300, 17, 15.5), std::nullopt, {}}});
  auto spec = seriesSpec(2, 3);
  // A blank profile id is trimmed to empty in the spec each trial runs.
  spec.PromptProfileID = "  ";
  auto run = RunModelBenchmarkSeries(core::Context::background(), &runner, spec);
  ASSERT_FALSE(run.Err);
  ASSERT_EQ(run.Result.Trials.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(run.Result.Trials[i].TrialIndex, int64_t(i));
    EXPECT_EQ(run.Result.Trials[i].Warmup, i < 2);
  }
  EXPECT_EQ(run.Result.Summary.WarmupRuns, 2);
  EXPECT_EQ(run.Result.Summary.SuccessfulMeasuredRuns, 3);
  EXPECT_EQ(run.Result.Runtime.RuntimeKind, "native");
  // Every trial ran the same single-run spec derived from the series spec.
  ASSERT_EQ(runner.calls(), 5u);
  // Each trial spec carries the single-run task, the series job id and the timeout, an empty label
  // and temperature 0.
  const auto trialSpec = runner.specs().front();
  EXPECT_EQ(trialSpec.Task, "v7_model_benchmark");
  EXPECT_EQ(trialSpec.PromptProfileID, "");
  EXPECT_EQ(trialSpec.PromptLabel, "");
  EXPECT_EQ(trialSpec.Temperature, 0);
  EXPECT_EQ(trialSpec.JobID, "job-s");
  EXPECT_EQ(trialSpec.TimeoutMs, 5000);

  // A missing runner stops the series before any trial, but the result still carries the job id.
  auto none = RunModelBenchmarkSeries(core::Context::background(), nullptr, spec);
  ASSERT_TRUE(none.Err);
  EXPECT_EQ(none.Err->text(), "modelbench_runner_missing: model benchmark runner is not configured");
  EXPECT_TRUE(none.Result.Trials.empty());
  EXPECT_EQ(none.Result.JobID, "job-s");
}

TEST(ModelBenchSeries, JobTimeOutStopsTheSeriesAndKeepsTheInterruptedTrial) {
  // The job's context ends during trial 2 of 4: that trial comes back failed and is kept, and
  // the series stops before trial 3.
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  // The second entry's hook ends the job context with deadline exceeded while that run is in
  // progress, standing in for the job's timeout.
  ScriptedRunner runner({{measuredResult(), std::nullopt, {}},
                         {notMeasuredResult("native_model_failed", "native_request_failed"),
                          ModelBenchmarkError{"native_request_failed", "local inference request failed"}.toError(),
                          [c = cancel] { c.withError(core::errDeadlineExceeded); }}});
  auto run = RunModelBenchmarkSeries(ctx, &runner, seriesSpec(1, 3));
  // The series returns the context's error and keeps both trials. The summary is left unfinished,
  // with an empty proof status, and the runtime stays empty.
  ASSERT_TRUE(run.Err);
  EXPECT_TRUE(core::is(*run.Err, core::errDeadlineExceeded));
  ASSERT_EQ(run.Result.Trials.size(), 2u);
  EXPECT_EQ(run.Result.Trials[1].ErrorMessage, "native_request_failed");
  EXPECT_EQ(run.Result.Summary.ProofStatus, "");
  EXPECT_EQ(run.Result.Runtime, ModelBenchmarkReceiptRuntime{});
  EXPECT_EQ(runner.calls(), 2u);

  // Through the task: no receipt, so the caller rejects with the combined error.
  auto [ctx2, cancel2] = core::withCancel(core::Context::background());
  // Here the context ends during the warm-up trial, so only one of four trials exists.
  ScriptedRunner again({{measuredResult(), std::nullopt, [c = cancel2] { c.withError(core::errDeadlineExceeded); }}});
  // The short series fails receipt validation. The returned error puts the context error before
  // the receipt fault, and it still matches deadline exceeded.
  auto out = ExecuteModelBenchmarkSeriesSpec(ctx2, &again, seriesSpec(1, 3));
  EXPECT_TRUE(out.Handled);
  EXPECT_TRUE(out.Receipt.empty());
  ASSERT_TRUE(out.Err);
  const std::string want =
      "context deadline exceeded: " + kReceiptFault + "receipt trials length must match warmup_runs + measured_runs";
  EXPECT_EQ(out.Err->text(), want);
  EXPECT_TRUE(core::is(*out.Err, core::errDeadlineExceeded));
  // The rejection receipt stores the full combined error text and the series-failed status.
  auto rejection = BuildModelBenchmarkSeriesRejectionReceipt("job-s", out.Err);
  EXPECT_EQ(json::encode(json::Value(rejection.Metadata)),
            R"({"v7_model_benchmark_series":{"error":")" + want + R"(","proof_status":"native_model_series_failed"}})");

  // An end during the last trial still gives the normal receipt.
  auto [ctx3, cancel3] = core::withCancel(core::Context::background());
  ScriptedRunner last(
      {{measuredResult(), std::nullopt, {}},
       {measuredResult(), std::nullopt, {}},
       {notMeasuredResult("native_model_failed", "native_stream_read_failed"),
        ModelBenchmarkError{"native_stream_read_failed", "failed reading local inference stream"}.toError(),
        [c = cancel3] { c.withError(core::errDeadlineExceeded); }}});
  // All three trials ran, so the late end is not reported. One measured trial succeeded, and the
  // receipt is normal and metered as one unit.
  auto done = ExecuteModelBenchmarkSeriesSpec(ctx3, &last, seriesSpec(1, 2));
  EXPECT_FALSE(done.Err);
  EXPECT_EQ(done.Receipt.MeteringUnits, 1u);
  EXPECT_EQ(done.Receipt.Metadata.at("v7_model_benchmark_series").find("proof_status")->asString(),
            "native_model_series_measured");
}

TEST(ModelBenchSeriesReceipt, OneWarmupAndTwoMeasuredGolden) {
  // The third trial's decode rate is (9 − 1) / 0.8 s = 10, and its end-to-end rate is taken from
  // `TokensPerSecond`.
  ScriptedRunner runner({{measured(1100, 300, 17, 15.5), std::nullopt, {}},
                         {measured(1100, 300, 17, 15.5), std::nullopt, {}},
                         {measured(900, 100, 9, 10), std::nullopt, {}}});
  auto out = ExecuteModelBenchmarkSeriesAssignment(
      core::Context::background(),
      R"({"task":"v7_model_benchmark_series","request_id":"req-s","job_id":"job-s","model_id":"talmyr-llama-3.2-3b",)"
      R"("prompt_hash":")" +
          kOtherHash +
          R"(","max_tokens":16,"timeout_ms":5000,"warmup_runs":1,"measured_runs":2,)"
          R"("created_at_unix_ms":1700000000000})",
      &runner, kOn);
  ASSERT_TRUE(out.Handled);
  ASSERT_FALSE(out.Err) << out.Err->text();
  EXPECT_EQ(out.Receipt.JobID, "job-s");
  EXPECT_EQ(out.Receipt.MeteringUnits, 1u);
  // Builds the expected JSON for one trial, with its keys in the order the receipt writes them.
  auto trialJson = [](int i, bool warmup, int wall, int ttft, int tokens, std::string tps, std::string decode) {
    return R"({"trial_index":)" + std::to_string(i) + R"(,"warmup":)" + (warmup ? "true" : "false") +
           R"(,"proof_status":"native_model_measured","wall_time_ms":)" + std::to_string(wall) +
           R"(,"time_to_first_token_ms":)" + std::to_string(ttft) + R"(,"tokens_generated":)" + std::to_string(tokens) +
           R"(,"end_to_end_tokens_per_second":)" + tps + R"(,"decode_tokens_per_second":)" + decode +
           R"(,"output_hash":")" + kOutputHash + R"(","output_bytes":42})";
  };
  // The summary in the receipt holds only the TTFT and decode percentiles, the p50 end-to-end rate
  // and the success count. With the two measured rates 10 and 20, p50 is 10 and p95 is 20.
  const std::string metadata =
      R"({"request_id":"req-s","job_id":"job-s","model_id":"talmyr-llama-3.2-3b","prompt_profile_id":"",)"
      R"("prompt_hash":")" +
      kOtherHash +
      R"(","warmup_runs":1,"measured_runs":2,)"
      R"("runtime":{"agent_version":"1.2.3","os":"windows","arch":"amd64","native_inference_supported":true,)"
      R"("native_inference_ready":true,"runtime_kind":"native","model_loaded":true},"trials":[)" +
      trialJson(0, true, 1100, 300, 17, "15.5", "20") + "," + trialJson(1, false, 1100, 300, 17, "15.5", "20") + "," +
      trialJson(2, false, 900, 100, 9, "10", "10") +
      R"(],"summary":{"p50_ttft_ms":100,"p95_ttft_ms":300,"p50_decode_tps":10,"p95_decode_tps":20,)"
      R"("p50_end_to_end_tps":10,"successful_measured_runs":2},"proof_status":"native_model_series_measured"})";
  // The result hash is the sha256 hex of compact JSON holding task, job_id and the series
  // metadata, in that order.
  EXPECT_EQ(
      out.Receipt.ResultHashHex,
      core::crypto::sha256Hex(R"({"task":"v7_model_benchmark_series","job_id":"job-s","v7_model_benchmark_series":)" +
                              metadata + "}"));
  // Both sides are parsed and re-encoded, so the comparison ignores formatting.
  EXPECT_EQ(json::encode(out.Receipt.Metadata.at("v7_model_benchmark_series")),
            json::encode(json::toValue(json::parse(metadata).value())));
}

TEST(ModelBenchSeriesReceipt, ChecksAndStatuses) {
  // Two unavailable trials with a matching count and status form a valid base that each case below
  // alters.
  auto base = [] {
    ModelBenchmarkSeriesResult r;
    r.RequestID = "req-s";
    r.JobID = "job-s";
    r.ModelID = "m";
    r.PromptHash = kOtherHash;
    r.WarmupRuns = 0;
    r.MeasuredRuns = 2;
    r.Trials = {trial(0, false, "native_model_unavailable", 0), trial(1, false, "native_model_unavailable", 0)};
    r.Summary.ProofStatus = "native_model_unavailable";
    return r;
  };
  auto unavailable = BuildModelBenchmarkSeriesReceipt(base());
  ASSERT_TRUE(unavailable) << unavailable.error().text();
  EXPECT_EQ(unavailable->MeteringUnits, 1u);
  const auto& md = unavailable->Metadata.at("v7_model_benchmark_series");
  EXPECT_EQ(md.find("proof_status")->asString(), "native_model_series_unavailable");
  // A non-measured trial's output hash is written as an empty string.
  EXPECT_EQ(md.find("trials")->asArray()[0].find("output_hash")->asString(), "");

  struct Case {
    std::string name;
    std::function<void(ModelBenchmarkSeriesResult&)> edit;
    std::string want;
  };
  // An empty summary status still yields a receipt, marked series-failed. Invalid fields yield
  // errors, with several faults joined by newlines and each line prefixed.
  const Case cases[] = {
      {"unfinished summary is failed", [](auto& r) { r.Summary.ProofStatus = ""; }, ""},
      {"trial count mismatch",
       [](auto& r) {
         r.WarmupRuns = 1;
         r.MeasuredRuns = 3;
       },
       kReceiptFault + "receipt trials length must match warmup_runs + measured_runs"},
      {"duplicate index", [](auto& r) { r.Trials[1].TrialIndex = 0; },
       kReceiptFault + "receipt trial_index must be contiguous"},
      {"output on a failed trial",
       [](auto& r) {
         r.Trials[0].OutputHash = kOutputHash;
         r.Trials[0].OutputBytes = 3;
       },
       kReceiptFault + "receipt trial output_hash only allowed for measured trials\n" + kReceiptFault +
           "receipt non-measured trial output_bytes must be zero"},
      {"measured trial without output", [](auto& r) { r.Trials[1].ProofStatus = "native_model_measured"; },
       kReceiptFault + "receipt trial output_hash must be sha256:<64 lowercase hex>\n" + kReceiptFault +
           "receipt measured trial output_bytes must be positive"},
      {"successful count out of range", [](auto& r) { r.Summary.SuccessfulMeasuredRuns = 3; },
       kReceiptFault + "receipt successful_measured_runs out of range"},
      {"negative percentiles",
       [](auto& r) {
         r.Summary.P50TTFTMs = -1;
         r.Summary.P95TTFTMs = -1;
         r.Summary.P50EndToEndTPS = std::nan("");
       },
       kReceiptFault + "receipt ttft percentiles must be non-negative\n" + kReceiptFault +
           "receipt tps percentiles must be finite and non-negative"},
  };
  for (const auto& c : cases) {
    auto r = base();
    c.edit(r);
    auto receipt = BuildModelBenchmarkSeriesReceipt(r);
    if (c.want.empty()) {
      ASSERT_TRUE(receipt) << c.name << ": " << receipt.error().text();
      EXPECT_EQ(receipt->Metadata.at("v7_model_benchmark_series").find("proof_status")->asString(),
                "native_model_series_failed")
          << c.name;
    } else {
      ASSERT_FALSE(receipt) << c.name;
      EXPECT_EQ(receipt.error().text(), c.want) << c.name;
      EXPECT_TRUE(core::is(receipt.error(), ErrInvalidModelBenchmarkSeriesReceipt)) << c.name;
    }
  }
}

TEST(ModelBenchSeriesReceipt, Rejections) {
  // With no job id and no error, the receipt uses a fixed job id and a default error text, meters
  // zero units and has a fixed hash.
  auto series = BuildModelBenchmarkSeriesRejectionReceipt("", std::nullopt);
  EXPECT_EQ(series.JobID, "v7-model-benchmark-series-rejected");
  EXPECT_EQ(series.MeteringUnits, 0u);
  EXPECT_EQ(series.ResultHashHex, "64e16be0ff32f9ea3cbefd42d27352ab262ff33eae519f026efdd0a6697f5be8");
  EXPECT_EQ(json::encode(json::Value(series.Metadata)),
            R"({"v7_model_benchmark_series":{"error":"model benchmark series rejected",)"
            R"("proof_status":"native_model_series_failed"}})");
  // The same job id and error text: task and proof status tell the two apart.
  const core::Error err("same error");
  // The hashes differ even though the job id and error text are the same.
  EXPECT_NE(BuildModelBenchmarkSeriesRejectionReceipt("job-1", err).ResultHashHex,
            BuildModelBenchmarkRejectionReceipt("job-1", err).ResultHashHex);
}
