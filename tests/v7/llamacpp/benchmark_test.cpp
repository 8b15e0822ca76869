// The benchmark runner over a scripted sidecar and client: config rules, every outcome of Run,
// the stream fallback, measurements and percentiles, the cleaners, hashes (golden values
// computed independently from the hashed bytes) and the JSON and text forms.
#include "v7/llamacpp/benchmark.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json.h"
#include "support/fake_sidecar.h"
#include "v7/llamacpp/benchmark_internal.h"

using namespace talmyr;
using namespace talmyr::llamacpp;
using namespace std::chrono_literals;
using testsupport::completion;
using testsupport::FakeCompletionClient;
using testsupport::FakeSidecar;
using testsupport::FixedClock;
using testsupport::readySidecarStatus;

namespace {

// One background context for every run here; it carries no deadline of its own, so any deadline a
// scripted client sees comes from the runner's time-out.
const core::Context kBgBench = core::Context::background();
// sha256 of "talmyr:v7:llamacpp_benchmark_prompt:v1\n" + the prompt.
constexpr std::string_view kBenchPromptHash = testsupport::kBenchmarkPromptHash;
// A fixed wall time read through the rig's clock, so LastRunAt can be compared exactly rather than
// against the real clock.
const core::WallTime kRunAt = core::WallTime{} + 1700000000s;

// Puts a fake sidecar, a scripted completion client and a fixed clock into one runner. The rig
// keeps its own shared pointers to the fakes, so a test can count starts, status calls and
// requests after Run returns.
struct Rig {
  std::shared_ptr<FakeSidecar> sidecar;
  std::shared_ptr<FakeCompletionClient> client;
  FixedClock clock{kRunAt};
  BenchmarkRunner runner;

  // Each rig builds new fakes from the given status and script, so counts never carry over between
  // table cases.
  Rig(llamacpp::LlamaCppSidecarStatus status, FakeCompletionClient::Script script)
      : sidecar(std::make_shared<FakeSidecar>(std::move(status))),
        client(std::make_shared<FakeCompletionClient>(std::move(script))) {
    runner.Sidecar = sidecar;
    runner.Client = client;
    runner.ambient = core::Ambient().withClock(clock);
  }
};

// Every call gets the same completion: the output, its token count, first token at 10 ms and the
// end at 110 ms. The lambda captures by value, so it stays valid after the helper returns.
FakeCompletionClient::Script answering(std::string output = "one two three", int64_t tokens = 3) {
  return [=](const core::Context&, const CompletionRequest&, int) { return completion(output, tokens, 10, 110); };
}

// Status 0 stands for an error with no HTTP status. The ClientError is turned into a core::Error
// so a script can return it through core::fail.
core::Error clientError(std::string code, int status = 0) { return ClientError{std::move(code), status, ""}.toError(); }

// Outputs are added in the given order, and that order reaches the hash: ["", "a"] and ["a", ""]
// hash differently.
benchmarkOutputs outputsOf(const std::vector<std::string>& outs) {
  benchmarkOutputs o;
  for (const auto& out : outs) o.add(out);
  return o;
}

// Starts from the defaults (32 tokens, 60000 ms) and changes only the run counts and streaming.
BenchmarkConfig config(int64_t warmup, int64_t measured, bool streaming = true) {
  BenchmarkConfig c = DefaultBenchmarkConfig();
  c.WarmupRuns = warmup;
  c.MeasuredRuns = measured;
  c.Streaming = streaming;
  return c;
}

}  // namespace

TEST(BenchmarkConfig, DefaultsValidationAndNormalisation) {
  const BenchmarkConfig d = DefaultBenchmarkConfig();
  // Positional order is model ID, max tokens, temperature, time-out, streaming, measured runs,
  // warm-up runs, the same order the JSON form writes.
  EXPECT_EQ(d, (BenchmarkConfig{"", 32, 0, 60000, true, 3, 1}));
  // An all-zero config passes validation, and so does a NaN temperature; only the negative values
  // in the table below are refused.
  EXPECT_FALSE(ValidateBenchmarkConfig(BenchmarkConfig{}));
  EXPECT_FALSE(ValidateBenchmarkConfig(BenchmarkConfig{.Temperature = std::nan("")}));

  struct Case {
    const char* name;
    BenchmarkConfig cfg;
    const char* error;
  };
  // The last case sets time-out, warm-up and temperature all negative and expects the time-out
  // message. So the time-out is checked before the other two.
  const Case cases[] = {
      {"max tokens", {.MaxTokens = -1}, "max_tokens must be non-negative"},
      {"time-out", {.TimeoutMs = -1}, "timeout_ms must be non-negative"},
      {"measured runs", {.MeasuredRuns = -1}, "measured_runs must be non-negative"},
      {"warm-up runs", {.WarmupRuns = -1}, "warmup_runs must be non-negative"},
      {"temperature", {.Temperature = -0.5}, "temperature must be non-negative"},
      {"first failing check wins", {.Temperature = -1, .TimeoutMs = -1, .WarmupRuns = -1}, "timeout_ms must be non-negative"},
  };
  for (const auto& c : cases) {
    auto err = ValidateBenchmarkConfig(c.cfg);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->text(), c.error) << c.name;
  }

  // Zeros take the run defaults, except warm-up; negatives the validation refuses stay.
  EXPECT_EQ(NormalizeBenchmarkConfig(BenchmarkConfig{}), (BenchmarkConfig{"", 32, 0, 60000, false, 3, 0}));
  // Trimming and collapsing whitespace turns " tiny \n model " into "tiny model". Temperature -2
  // and warm-up -5 become 0, while -1 tokens, -3 ms and -4 runs stay for validation to refuse.
  EXPECT_EQ(NormalizeBenchmarkConfig({" tiny \n model ", -1, -2, -3, true, -4, -5}),
            (BenchmarkConfig{"tiny model", -1, 0, -3, true, -4, 0}));
}

TEST(BenchmarkConfig, JsonForm) {
  // The operator's body: keys given replace the defaults, the others keep them.
  BenchmarkConfig cfg = DefaultBenchmarkConfig();
  // Unmarshal returns an error only on failure, so a false result means the body was accepted.
  ASSERT_FALSE(core::json::unmarshal(R"({"model_id":"m","measured_runs":5,"streaming":false})", cfg));
  EXPECT_EQ(cfg, (BenchmarkConfig{"m", 32, 0, 60000, false, 5, 1}));
  // The JSON form writes keys in field order, and model_id appears only when it is non-empty (see
  // the next check).
  EXPECT_EQ(core::json::marshal(cfg).value(),
            R"({"model_id":"m","max_tokens":32,"temperature":0,"timeout_ms":60000,"streaming":false,)"
            R"("measured_runs":5,"warmup_runs":1})");
  EXPECT_EQ(core::json::marshal(DefaultBenchmarkConfig()).value().find("model_id"), std::string::npos);
  // A wrong-typed value makes unmarshal return an error.
  EXPECT_TRUE(core::json::unmarshal(R"({"max_tokens":"many"})", cfg));
}

// Normalising the zero config gives 3 measured runs, no warm-up, streaming off, 32 tokens and a
// 60000 ms time-out.
TEST(BenchmarkRunner, AllZeroConfigRunsThreeUnstreamedMeasuredRuns) {
  std::optional<core::SteadyTime> deadline;
  // The script records the deadline of the context the runner passes in, to check where the
  // normalised time-out ends up.
  Rig rig(readySidecarStatus(), [&](const core::Context& ctx, const CompletionRequest&, int) {
    deadline = ctx.deadline();
    return completion("alpha beta", 2, 5, 25);
  });
  // Taken before Run so the recorded deadline can be bounded from both sides.
  const auto before = std::chrono::steady_clock::now();
  const auto snap = rig.runner.Run(kBgBench, BenchmarkConfig{});

  EXPECT_EQ(snap.Status, "completed");
  EXPECT_EQ(snap.LastError, "");
  EXPECT_EQ(snap.LastRunAt, kRunAt);
  EXPECT_EQ(rig.sidecar->starts(), 1);
  EXPECT_EQ(rig.sidecar->statuses(), 0);  // only Start is used
  const auto reqs = rig.client->requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    // The base URL and the model ID come from the ready sidecar status, because the config gives
    // no model ID.
    EXPECT_EQ(r.BaseURL, "http://127.0.0.1:45910");
    EXPECT_EQ(r.ModelID, "tiny.gguf");  // the sidecar's model file
    EXPECT_EQ(r.Prompt, kInternalBenchmarkPrompt);
    EXPECT_EQ(r.MaxTokens, 32);
    EXPECT_EQ(r.Temperature, 0);
    EXPECT_FALSE(r.Stream);
  }
  ASSERT_TRUE(deadline);
  // A 60000 ms time-out started after `before` and before the check below must land in this
  // window.
  EXPECT_GT(*deadline, before + 59s);
  EXPECT_LE(*deadline, std::chrono::steady_clock::now() + 60s);

  const auto& m = snap.Metrics;
  EXPECT_EQ(m.MeasuredRuns, 3);
  EXPECT_EQ(m.WarmupRuns, 0);
  EXPECT_FALSE(m.Streaming);
  EXPECT_TRUE(m.Available && m.SidecarHealthy && m.ModelLoaded);
  EXPECT_EQ(m.ProofStatus, "llamacpp_backend_measured");
  // Per run: 2 tokens and the 10 bytes of "alpha beta". Three runs sum to 6 tokens and 30 bytes.
  EXPECT_EQ(m.TokensGenerated, 6);
  EXPECT_EQ(m.CompletionTokens, 6);
  EXPECT_EQ(m.OutputBytes, 30);
  EXPECT_EQ(m.P50TTFTMs, 5);
  EXPECT_EQ(m.P95TotalTimeMs, 25);
  EXPECT_EQ(m.P50DecodeTPS, 100);      // 2 tokens in 20 ms
  EXPECT_EQ(m.P50EndToEndTPS, 80);     // 2 tokens in 25 ms
  EXPECT_EQ(m.PromptHash, kBenchPromptHash);
  // The hash covers every measured output in run order.
  EXPECT_EQ(m.OutputHash, hashBenchmarkOutputs({"alpha beta", "alpha beta", "alpha beta"}));
}

TEST(BenchmarkRunner, InvalidConfigNeverTouchesTheSidecar) {
  Rig rig(readySidecarStatus(), answering());
  BenchmarkConfig cfg;
  cfg.MaxTokens = -1;
  // Only max tokens is refused. The zero measured count normalises to 3, as the metrics show, and
  // the model ID is trimmed.
  cfg.MeasuredRuns = 0;
  cfg.WarmupRuns = 0;
  cfg.ModelID = " chosen ";
  const auto snap = rig.runner.Run(kBgBench, cfg);
  EXPECT_EQ(snap.Status, "failed");
  EXPECT_EQ(snap.LastError, "llamacpp_invalid_config");
  EXPECT_EQ(rig.sidecar->starts(), 0);
  EXPECT_TRUE(rig.client->requests().empty());
  const auto& m = snap.Metrics;
  EXPECT_EQ(m.ProofStatus, "llamacpp_backend_failed");
  EXPECT_EQ(m.MeasuredRuns, 3);  // as normalised
  // Validation fails before Start, so none of the sidecar's flags are copied into the metrics.
  EXPECT_FALSE(m.Available || m.SidecarHealthy || m.ModelLoaded);
  EXPECT_EQ(m.ModelID, "chosen");
  EXPECT_EQ(m.Backend, "llama.cpp");
  EXPECT_EQ(m.OutputHash, "");

  // Counts the validation refuses are clamped at 0 in the metrics.
  cfg = BenchmarkConfig{};
  cfg.MeasuredRuns = -7;
  // The normalised -7 reaches validation and fails there, and the metrics then report 0 rather
  // than the negative count.
  EXPECT_EQ(rig.runner.Run(kBgBench, cfg).Metrics.MeasuredRuns, 0);
}

TEST(BenchmarkRunner, SidecarNotReadyFailsAtOnce) {
  struct Case {
    const char* name;
    bool enabled, available, healthy;
    const char* code;
  };
  // Disabled is checked first: the second case sets available and healthy and still gets the
  // disabled code.
  const Case cases[] = {
      {"disabled", false, false, false, "llamacpp_sidecar_disabled"},
      {"disabled wins over the other flags", false, true, true, "llamacpp_sidecar_disabled"},
      {"unavailable", true, false, false, "llamacpp_sidecar_unavailable"},
      // A server Start has just launched: running, its first probe not answered yet.
      {"just launched", true, true, false, "llamacpp_sidecar_unhealthy"},
  };
  for (const auto& c : cases) {
    auto st = readySidecarStatus();
    st.Enabled = c.enabled;
    st.Available = c.available;
    st.Healthy = c.healthy;
    // Start is called once and its status is taken as it is; the runner neither polls nor waits
    // for health, so a not-ready status fails the run at once.
    Rig rig(st, answering());
    const auto snap = rig.runner.Run(kBgBench, DefaultBenchmarkConfig());
    EXPECT_EQ(snap.Status, "failed") << c.name;
    EXPECT_EQ(snap.LastError, c.code) << c.name;
    EXPECT_EQ(snap.Metrics.ProofStatus, "llamacpp_backend_unavailable") << c.name;
    // The availability and health flags in the metrics copy the sidecar status even when the run
    // fails.
    EXPECT_EQ(snap.Metrics.Available, c.available) << c.name;
    EXPECT_EQ(snap.Metrics.SidecarHealthy, c.healthy) << c.name;
    EXPECT_EQ(rig.sidecar->starts(), 1) << c.name;
    EXPECT_EQ(rig.sidecar->statuses(), 0) << c.name;  // observed, never awaited
    EXPECT_TRUE(rig.client->requests().empty()) << c.name;
  }
}

// Only the code llamacpp_stream_unavailable switches streaming off. The refused streamed request
// is repeated unstreamed, and all later runs stay unstreamed: 1 refused + 1 warm-up + 2 measured =
// 4 requests.
TEST(BenchmarkRunner, StreamUnavailableFallsBackForTheRestOfTheRun) {
  Rig rig(readySidecarStatus(), [](const core::Context&, const CompletionRequest& req, int) -> core::Result<CompletionResult> {
    if (req.Stream) return core::fail(clientError("llamacpp_stream_unavailable", 415));
    return completion("plain answer", 2, 4, 20);
  });
  const auto snap = rig.runner.Run(kBgBench, config(1, 2, true));
  EXPECT_EQ(snap.Status, "completed");
  EXPECT_FALSE(snap.Metrics.Streaming);
  std::vector<bool> streamed;
  for (const auto& r : rig.client->requests()) streamed.push_back(r.Stream);
  EXPECT_EQ(streamed, (std::vector<bool>{true, false, false, false}));
}

TEST(BenchmarkRunner, FailedCompletionsEndTheRun) {
  struct Case {
    const char* name;
    int failAt;  // the call that fails
    std::function<core::Error()> error;
    const char* code;
    size_t calls;
  };
  // The call index counts warm-up and measured runs together from 0. With 1 warm-up and 3 measured
  // runs, call 3 is the last measured one, so that case makes 4 calls.
  const Case cases[] = {
      // A streamed request that fails for another reason is not repeated.
      {"server error while streaming", 0, [] { return clientError("llamacpp_response_status_failed", 500); },
       "llamacpp_response_status_failed", 1},
      {"warm-up run fails", 0, [] { return clientError("llamacpp_stream_error", 200); }, "llamacpp_stream_error", 1},
      {"last measured run fails", 3, [] { return clientError("llamacpp_empty_output"); }, "llamacpp_empty_output", 4},
      {"an error that is no client error", 1, [] { return core::Error("socket closed"); }, "llamacpp_request_failed", 2},
      {"a client error without a code", 1, [] { return clientError("  "); }, "llamacpp_request_failed", 2},
      {"a code quoting the prompt", 0,
       [] { return clientError("bad: WRITE ONE short sentence about DISTRIBUTED computing."); },
       "llamacpp_benchmark_error_redacted", 1},
  };
  for (const auto& c : cases) {
    // Captures the case by reference; the script runs only inside this iteration's Run.
    Rig rig(readySidecarStatus(), [&](const core::Context&, const CompletionRequest&, int call) -> core::Result<CompletionResult> {
      if (call == c.failAt) return core::fail(c.error());
      return completion("fine", 1, 1, 2);
    });
    const auto snap = rig.runner.Run(kBgBench, config(1, 3, true));
    EXPECT_EQ(snap.Status, "failed") << c.name;
    EXPECT_EQ(snap.LastError, c.code) << c.name;
    EXPECT_EQ(rig.client->requests().size(), c.calls) << c.name;
    const auto& m = snap.Metrics;
    EXPECT_EQ(m.ProofStatus, "llamacpp_backend_failed") << c.name;
    // No case sends stream_unavailable, so streaming stays on in every failed run.
    EXPECT_TRUE(m.Streaming) << c.name;
    EXPECT_TRUE(m.ModelLoaded) << c.name;
    EXPECT_EQ(m.ModelID, "tiny.gguf") << c.name;
    // Measurements so far are dropped.
    EXPECT_EQ(m.OutputHash, "") << c.name;
    EXPECT_EQ(m.TokensGenerated, 0) << c.name;
    EXPECT_EQ(m.P50TotalTimeMs, 0) << c.name;
    // With the output hash cleared, the JSON form drops the key instead of writing an empty hash.
    auto json = FormatBenchmarkStatus(true, snap);
    EXPECT_EQ(json.find("output_hash"), std::string::npos) << c.name;
  }
}

TEST(BenchmarkRunner, HugeRunCountsEndAtTheTimeOutNotInAnAllocation) {
  // The caller's context ends after 1000 completions, as a time-out would; nothing may have
  // been sized from the requested counts (their sum does not even fit a signed 64-bit).
  auto [parent, cancel] = core::withCancel(kBgBench);
  Rig rig(readySidecarStatus(), [&](const core::Context& ctx, const CompletionRequest&, int call) -> core::Result<CompletionResult> {
    // After cancel() on call 999, the next call sees a done context and fails. Calls 0 to 1000
    // make the 1001 requests checked below.
    if (ctx.done()) return core::fail(clientError("llamacpp_request_failed"));
    if (call == 999) cancel();
    return completion("x", 1, 1, 2);
  });
  BenchmarkConfig cfg = config(std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max());
  cfg.TimeoutMs = std::numeric_limits<int64_t>::max();  // no deadline at all: the context alone ends it
  const auto snap = rig.runner.Run(parent, cfg);
  EXPECT_EQ(snap.Status, "failed");
  EXPECT_EQ(snap.LastError, "llamacpp_request_failed");
  EXPECT_EQ(rig.client->requests().size(), 1001u);
  // The metrics report the requested count as given, even though far fewer runs took place.
  EXPECT_EQ(snap.Metrics.MeasuredRuns, std::numeric_limits<int64_t>::max());
}

TEST(BenchmarkMeasurements, PercentileRanks) {
  // Values n, n-1, ..., 1 (so the list must be sorted): the value is the rank.
  struct Case {
    int n;
    int p50, p95;
  };
  // Nearest rank with rounding up: for n = 20, 0.95 × 20 = 19 gives the 19th smallest value, and
  // 0.5 × 20 gives the 10th. For n = 2, 0.95 × 2 = 1.9 rounds up to rank 2.
  const Case cases[] = {{1, 1, 1}, {2, 1, 2}, {3, 2, 3}, {4, 2, 4}, {5, 3, 5}, {10, 5, 10}, {20, 10, 19}};
  for (const auto& c : cases) {
    std::vector<runMeasurement> ms;
    std::vector<std::string> outs;
    for (int v = c.n; v >= 1; --v) {
      runMeasurement m;
      m.TTFTMs = v;
      m.TotalTimeMs = v * 10;
      m.DecodeTPS = v + 0.25;
      m.EndToEndTPS = v * 2.0;
      m.TokensGenerated = 1;
      m.PromptTokens = 2;
      ms.push_back(m);
      outs.push_back(std::string(static_cast<size_t>(v), 'o'));
    }
    // The base metrics come from a normalised zero config and a ready sidecar; applyMeasurements
    // fills in the measured fields on top.
    const auto base = baseBenchmarkMetrics(NormalizeBenchmarkConfig({}), readySidecarStatus());
    const auto got = applyMeasurements(ms, outputsOf(outs), base);
    EXPECT_EQ(got.P50TTFTMs, c.p50) << c.n;
    EXPECT_EQ(got.P95TTFTMs, c.p95) << c.n;
    EXPECT_EQ(got.P50TotalTimeMs, c.p50 * 10) << c.n;
    EXPECT_EQ(got.P95TotalTimeMs, c.p95 * 10) << c.n;
    EXPECT_EQ(got.P50DecodeTPS, c.p50 + 0.25) << c.n;
    EXPECT_EQ(got.P95DecodeTPS, c.p95 + 0.25) << c.n;
    EXPECT_EQ(got.P50EndToEndTPS, c.p50 * 2.0) << c.n;
    EXPECT_EQ(got.P95EndToEndTPS, c.p95 * 2.0) << c.n;
    EXPECT_EQ(got.TokensGenerated, c.n) << c.n;
    EXPECT_EQ(got.PromptTokens, 2 * c.n) << c.n;
    // The outputs are 1 to n bytes long, so they sum to n(n+1)/2. For n = 4 that is 10.
    EXPECT_EQ(got.OutputBytes, c.n * (c.n + 1) / 2) << c.n;  // the outputs' bytes, summed
    EXPECT_EQ(got.OutputHash, hashBenchmarkOutputs(outs)) << c.n;
  }
}

TEST(BenchmarkMeasurements, OneCompletion) {
  struct Case {
    const char* name;
    CompletionResult in;
    int64_t ttft, total, tokens;
    double decode, endToEnd;
  };
  // Zeroes the server's completion-token count so the measurement must count the words of the
  // output itself.
  auto noCount = [](std::string out, int64_t ttft, int64_t total) {
    auto r = completion(std::move(out), 0, ttft, total);
    r.CompletionTokens = 0;
    return r;
  };
  // Decode rate is tokens over (total − first token): 10 in 2000 ms gives 5/s. When the first
  // token comes after the total, it is clamped to the total, and the rate falls back to the whole
  // 500 ms: 10 / 0.5 s = 20/s. "two  words\n" counts as 2 words. Negative times become 0, which
  // leaves no rate.
  const Case cases[] = {
      {"decode after the first token", completion("x", 10, 1000, 3000), 1000, 3000, 10, 5, 10.0 / 3},
      {"first token after the total", completion("x", 10, 900, 500), 500, 500, 10, 20, 20},
      {"word count when the server gives none", noCount("two  words\n", 0, 100), 0, 100, 2, 20, 20},
      {"empty output and no count", noCount("", 5, 50), 5, 50, 0, 0, 0},
      {"negative times", completion("x", 4, -3, -1), 0, 0, 4, 0, 0},
  };
  for (const auto& c : cases) {
    const auto m = measurementFromCompletion(c.in);
    EXPECT_EQ(m.TTFTMs, c.ttft) << c.name;
    EXPECT_EQ(m.TotalTimeMs, c.total) << c.name;
    EXPECT_EQ(m.TokensGenerated, c.tokens) << c.name;
    EXPECT_DOUBLE_EQ(m.DecodeTPS, c.decode) << c.name;
    EXPECT_DOUBLE_EQ(m.EndToEndTPS, c.endToEnd) << c.name;
  }

  // Reported counts that would overflow a sum stop at the largest value.
  runMeasurement huge;
  huge.TokensGenerated = std::numeric_limits<int64_t>::max();
  // Two maximal token counts would overflow when added; the sum saturates instead of wrapping.
  const auto sum = applyMeasurements({huge, huge}, outputsOf({"a", "b"}), BenchmarkMetrics{});
  EXPECT_EQ(sum.TokensGenerated, std::numeric_limits<int64_t>::max());
}

TEST(BenchmarkCleaners, RoundTPS) {
  const double inf = std::numeric_limits<double>::infinity();
  // Rounds to three decimals, with 0.0005 going up to 0.001. Negatives, NaN and infinities all
  // become 0.
  const std::pair<double, double> cases[] = {
      {12.3456, 12.346}, {45.6789, 45.679}, {0.0004, 0}, {0.0005, 0.001}, {3.0, 3}, {-2, 0}, {0, 0},
      {std::nan(""), 0}, {inf, 0}, {-inf, 0}, {1e300, 1e300},  // too large to scale: kept, finite
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(roundTPS(in), want) << in;
}

TEST(BenchmarkCleaners, HashesAndCodes) {
  const std::string hex(64, 'a');
  // After trimming, only "sha256:" followed by exactly 64 lowercase hex digits is kept. Uppercase,
  // a missing prefix, 63 or 65 digits, or a non-hex digit all clear the value.
  const std::pair<std::string, std::string> hashes[] = {
      {"sha256:" + hex, "sha256:" + hex},
      {"  sha256:" + hex + "\n", "sha256:" + hex},
      {"sha256:" + std::string(64, 'A'), ""},
      {hex, ""},
      {"sha256:" + hex + "a", ""},
      {"sha256:" + hex.substr(1), ""},
      {"sha256:" + hex.substr(1) + "g", ""},
      {"", ""},
  };
  for (const auto& [in, want] : hashes) EXPECT_EQ(cleanHash(in), want) << in;

  EXPECT_EQ(safeBenchmarkErrorCode(std::nullopt), "");
  // The code is found even through a wrapping error.
  EXPECT_EQ(safeBenchmarkErrorCode(core::wrap("benchmark", clientError("llamacpp_stream_error", 200))),
            "llamacpp_stream_error");
  // Inner whitespace runs collapse to one space, and the ends are trimmed.
  EXPECT_EQ(cleanBenchmarkError(" a \n b "), "a b");
  EXPECT_EQ(cleanBenchmarkError(""), "");
  // The prompt appears in upper and lower case in a failing case above and is still redacted, so
  // the match ignores case.
  EXPECT_EQ(cleanBenchmarkError(std::string("x ") + std::string(kInternalBenchmarkPrompt)),
            "llamacpp_benchmark_error_redacted");
  EXPECT_EQ(cleanBenchmarkError("leaked raw_prompt"), kRedactedStatus);  // the sidecar's own markers

  EXPECT_FALSE(BenchmarkEnabledFromEnv(nullptr));
  // Only "1", after trimming, switches the benchmark on. Other truthy words and an unset getenv
  // (nullptr) leave it off.
  const std::pair<const char*, bool> switches[] = {{"1", true}, {" 1 ", true}, {"true", false}, {"yes", false},
                                                   {"on", false}, {"0", false}, {"", false}};
  for (const auto& [value, on] : switches) {
    EXPECT_EQ(BenchmarkEnabledFromEnv(core::mapGetenv({{"TLM_LLAMA_CPP_BENCH", value}})), on) << value;
  }
}

TEST(BenchmarkHashes, GoldenValues) {
  // sha256("talmyr:v7:llamacpp_benchmark_prompt:v1\nWrite one short sentence about distributed computing.")
  EXPECT_EQ(HashBenchmarkPrompt(), kBenchPromptHash);
  // No outputs give an empty hash, while one empty output still hashes, because each run adds its
  // own byte-count line.
  EXPECT_EQ(hashBenchmarkOutputs({}), "");
  // sha256("talmyr:v7:llamacpp_benchmark_output:v1\nrun-bytes:0\n\n")
  EXPECT_EQ(hashBenchmarkOutputs({""}), "sha256:f2c9728f3c8890d764cde4c1814ec76319ea5bec4c2b85ca13b7215456d4b7b8");
  // ... + "run-bytes:1\na\n" + "run-bytes:0\n\n"
  EXPECT_EQ(hashBenchmarkOutputs({"a", ""}), "sha256:401740995e2ebffbc28f7fd7516458f70d729e87becc02efb4a6da6fc23ad801");
  EXPECT_NE(hashBenchmarkOutputs({"", "a"}), hashBenchmarkOutputs({"a", ""}));
}

TEST(BenchmarkStatus, JsonAndTextForms) {
  BenchmarkStatusSnapshot s;
  s.Status = " completed ";
  auto& m = s.Metrics;
  m.Available = m.SidecarHealthy = m.ModelLoaded = true;
  m.ModelID = "tiny.gguf";
  m.ModelPath = "/models/tiny.gguf";
  m.ModelFilename = "tiny.gguf";
  m.PromptHash = kBenchPromptHash;
  m.OutputHash = "sha256:" + std::string(64, 'b');
  m.OutputBytes = 78;
  m.WarmupRuns = 1;
  m.MeasuredRuns = 3;
  m.P50TTFTMs = 120;
  m.P95TTFTMs = 130;
  m.P50TotalTimeMs = 400;
  m.P95TotalTimeMs = 450;
  m.P50DecodeTPS = 45.6789;
  m.P95DecodeTPS = 50.12345;
  m.P50EndToEndTPS = 30;
  m.P95EndToEndTPS = 31.25;
  m.TokensGenerated = 96;
  m.ProofStatus = "llamacpp_backend_measured";
  m.Streaming = true;
  m.PromptTokens = 60;
  m.CompletionTokens = 96;

  // The text form trims the status and always prints the decode rate with three decimals: 45.6789
  // becomes 45.679, and zero prints as 0.000.
  EXPECT_EQ(FormatBenchmarkStatus(false, s),
            "llama.cpp benchmark status=completed available=true healthy=true p50_ttft_ms=120 p50_decode_tps=45.679 "
            "proof_status=llamacpp_backend_measured");
  // The JSON form rounds both rates to three decimals (50.12345 becomes 50.123) and writes the
  // zero LastRunAt as the zero time.
  EXPECT_EQ(FormatBenchmarkStatus(true, s),
            R"({"last_run_at":"0001-01-01T00:00:00Z","status":"completed","metrics":{"available":true,)"
            R"("sidecar_healthy":true,"model_loaded":true,"model_id":"tiny.gguf","model_path":"/models/tiny.gguf",)"
            R"("model_filename":"tiny.gguf","prompt_hash":")" + std::string(kBenchPromptHash) +
                R"(","output_hash":"sha256:)" + std::string(64, 'b') +
                R"(","output_bytes":78,"warmup_runs":1,"measured_runs":3,"p50_ttft_ms":120,"p95_ttft_ms":130,)"
                R"("p50_total_time_ms":400,"p95_total_time_ms":450,"p50_decode_tps":45.679,"p95_decode_tps":50.123,)"
                R"("p50_end_to_end_tps":30,"p95_end_to_end_tps":31.25,"tokens_generated":96,"backend":"llama.cpp",)"
                R"("runtime_kind":"llama.cpp","proof_status":"llamacpp_backend_measured","streaming":true,)"
                R"("prompt_tokens":60,"completion_tokens":96},"last_error":""})");

  // A fresh record: the zero snapshot, normalised.
  const BenchmarkLocalStatus fresh;
  // A fresh record's snapshot is normalised. It gets the llama.cpp backend and runtime kind and
  // the unavailable proof status, and it leaves out the model fields, the output hash and the
  // token counts, which are empty or zero.
  EXPECT_EQ(FormatBenchmarkStatus(true, fresh.Snapshot()),
            R"({"last_run_at":"0001-01-01T00:00:00Z","status":"","metrics":{"available":false,)"
            R"("sidecar_healthy":false,"model_loaded":false,"prompt_hash":"","output_bytes":0,"warmup_runs":0,)"
            R"("measured_runs":0,"p50_ttft_ms":0,"p95_ttft_ms":0,"p50_total_time_ms":0,"p95_total_time_ms":0,)"
            R"("p50_decode_tps":0,"p95_decode_tps":0,"p50_end_to_end_tps":0,"p95_end_to_end_tps":0,)"
            R"("tokens_generated":0,"backend":"llama.cpp","runtime_kind":"llama.cpp",)"
            R"("proof_status":"llamacpp_backend_unavailable","streaming":false},"last_error":""})");
  // A plain zero snapshot gets the same defaults in the text form.
  EXPECT_EQ(FormatBenchmarkStatus(false, {}),
            "llama.cpp benchmark status= available=false healthy=false p50_ttft_ms=0 p50_decode_tps=0.000 "
            "proof_status=llamacpp_backend_unavailable");
}

TEST(BenchmarkStatus, LocalRecordStoresNormalised) {
  BenchmarkLocalStatus* absent = nullptr;
  // With no record, Snapshot gives the plain zero snapshot, without the defaults normalisation
  // would add. The following Record call must simply return.
  EXPECT_EQ(Snapshot(absent), BenchmarkStatusSnapshot{});  // zero, not normalised
  Record(absent, BenchmarkStatusSnapshot{});

  auto rec = NewBenchmarkLocalStatus();
  BenchmarkStatusSnapshot s;
  s.LastRunAt = kRunAt;
  s.Status = "\tfailed ";
  // Record stores the cleaned form. An error quoting the prompt is redacted, an invalid hash is
  // cleared, negative rates and counts become 0, and the missing proof status is filled in.
  s.LastError = "oops " + std::string(kInternalBenchmarkPrompt);
  s.Metrics.OutputHash = "not a hash";
  s.Metrics.P50DecodeTPS = -4;
  s.Metrics.TokensGenerated = -1;
  Record(rec.get(), s);
  const auto got = Snapshot(rec.get());
  EXPECT_EQ(got.LastRunAt, kRunAt);
  EXPECT_EQ(got.Status, "failed");
  EXPECT_EQ(got.LastError, "llamacpp_benchmark_error_redacted");
  EXPECT_EQ(got.Metrics.OutputHash, "");
  EXPECT_EQ(got.Metrics.P50DecodeTPS, 0);
  EXPECT_EQ(got.Metrics.TokensGenerated, 0);
  EXPECT_EQ(got.Metrics.ProofStatus, "llamacpp_backend_unavailable");
}
