// The "v7_backend_inference_benchmark" task: spec rules, readiness (keep-warm check, Start,
// one Status re-read), the one completion and what is measured from it, every execution
// outcome, and the local status. The receipt is receipt_test.cpp's.
#include "v7/inferencebench/benchmark.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "support/fake_sidecar.h"
#include "v7/inferencebench/internal.h"
#include "v7/llamacpp/benchmark.h"
#include "v7/inferencebench/receipt.h"

using namespace talmyr;
using namespace talmyr::inferencebench;
using llamacpp::ClientError;
using llamacpp::CompletionRequest;
using llamacpp::CompletionResult;
using llamacpp::LlamaCppSidecarStatus;
using testsupport::completion;
using testsupport::FakeCompletionClient;
using testsupport::FakeKeepWarmChecker;
using testsupport::FakeSidecar;
using testsupport::readySidecarStatus;

namespace {

// A background context that is never cancelled; only the context-unavailable case builds its own
// cancelled one.
const core::Context kBg = core::Context::background();
// The spec must carry exactly this hash of the runner's internal prompt; any other well-formed
// hash is rejected.
constexpr std::string_view kPromptHash = testsupport::kBenchmarkPromptHash;
// Each validation problem is reported as its own line with this prefix.
const std::string kSpecError = "inferencebench: invalid benchmark spec: ";
const std::string kReceiptError = "inferencebench: invalid benchmark receipt: ";
// "1" is the only value that turns the benchmark on, as the switches table below shows.
const core::Getenv kOn = core::mapGetenv({{"TLM_NODE_V7_INFERENCE_BENCH", "1"}});

// max_tokens 32 and timeout_ms 60000 are well inside the limits of 8192 and 600000, so the cases
// below can push them one field at a time.
nlohmann::json specJson() {
  return {{"task", "v7_backend_inference_benchmark"},
          {"request_id", "req-1"},
          {"benchmark_id", "bench-1"},
          {"job_id", "job-1"},
          {"backend", "llama.cpp"},
          {"model_id", "tiny.gguf"},
          {"target_node_id", "node-1"},
          {"prompt_hash", kPromptHash},
          {"prompt_profile_id", "standard_backend_probe"},
          {"max_tokens", 32},
          {"timeout_ms", 60000},
          {"created_at_unix_ms", 1700000000000}};
}

// Calls value() on the result, so this base spec has to decode cleanly or every test using it
// throws.
BenchmarkSpec validSpec() { return DecodeBenchmarkSpec(specJson().dump()).value(); }

// The script ignores the request and the attempt index and always answers with 3 tokens, a 10 ms
// first token and 110 ms in total. The output is captured by value, so the lambda outlives the
// argument.
FakeCompletionClient::Script answering(std::string output = "one two three", int64_t tokens = 3) {
  return [=](const core::Context&, const CompletionRequest&, int) { return completion(output, tokens, 10, 110); };
}

// The fakes are held in shared_ptr by both the rig and the runner, so after a run the test can
// still count starts, status reads and completion requests.
struct Rig {
  std::shared_ptr<FakeSidecar> sidecar;
  std::shared_ptr<FakeCompletionClient> client;
  LlamaCppBenchmarkRunner runner;

  // onStart is what Start returns; onStatus is what the single Status re-read returns.
  Rig(LlamaCppSidecarStatus onStart, LlamaCppSidecarStatus onStatus, FakeCompletionClient::Script script = answering())
      : sidecar(std::make_shared<FakeSidecar>(std::move(onStart), std::move(onStatus))),
        client(std::make_shared<FakeCompletionClient>(std::move(script))) {
    runner.Sidecar = sidecar;
    runner.Client = client;
  }
  // One status serves both Start and the re-read.
  explicit Rig(LlamaCppSidecarStatus status = readySidecarStatus(), FakeCompletionClient::Script script = answering())
      : Rig(status, status, std::move(script)) {}
};

// Starts from a fully ready status and overrides the four flags. The runner reports the first of
// Enabled, Available, Running and Healthy that is false.
LlamaCppSidecarStatus withFlags(bool enabled, bool available, bool running, bool healthy) {
  auto st = readySidecarStatus();
  st.Enabled = enabled;
  st.Available = available;
  st.Running = running;
  st.Healthy = healthy;
  return st;
}

}  // namespace

// Expected problems are listed in the order the validator reports them, not the order the fields
// are changed in. For example, the three-ids case sets ModelID first but expects request_id,
// job_id, model_id.
TEST(InferenceBenchSpec, Validation) {
  const std::string otherPromptHash = "sha256:" + std::string(64, 'e');
  struct Case {
    const char* name;
    std::function<void(BenchmarkSpec&)> change;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"valid", [](auto&) {}, {}},
      {"task with spaces", [](auto& s) { s.Task = " v7_backend_inference_benchmark\n"; }, {}},
      {"backend in capitals with a hyphen", [](auto& s) { s.Backend = "LLAMA-CPP"; }, {}},
      {"backend with a tab", [](auto& s) { s.Backend = "llama\tcpp"; }, {R"(backend must be "llama.cpp")"}},
      {"no prompt profile", [](auto& s) { s.PromptProfileID = ""; }, {}},
      {"another prompt profile", [](auto& s) { s.PromptProfileID = "long"; },
       {R"(prompt_profile_id must be "standard_backend_probe")"}},
      {"max_tokens 8192", [](auto& s) { s.MaxTokens = 8192; }, {}},
      {"max_tokens 8193", [](auto& s) { s.MaxTokens = 8193; }, {"max_tokens exceeds maximum 8192"}},
      {"max_tokens 0", [](auto& s) { s.MaxTokens = 0; }, {"max_tokens must be greater than zero"}},
      {"timeout_ms 600000", [](auto& s) { s.TimeoutMs = 600000; }, {}},
      {"timeout_ms 600001", [](auto& s) { s.TimeoutMs = 600001; }, {"timeout_ms exceeds maximum 600000"}},
      {"timeout_ms 0", [](auto& s) { s.TimeoutMs = 0; }, {"timeout_ms must be greater than zero"}},
      {"created 0", [](auto& s) { s.CreatedAtUnixMs = 0; }, {"created_at_unix_ms must be greater than zero"}},
      {"prompt hash in capitals",
       [](auto& s) { s.PromptHash = "sha256:" + core::text::toUpper(std::string(kPromptHash.substr(7))); },
       {"prompt_hash must be lowercase hex"}},
      {"prompt hash without prefix", [](auto& s) { s.PromptHash = std::string(kPromptHash.substr(7)); },
       {"prompt_hash must be sha256:<64 hex>"}},
      {"another prompt's hash", [&](auto& s) { s.PromptHash = otherPromptHash; },
       {"prompt_hash must match edge-runner internal benchmark prompt"}},
      {"no prompt hash", [](auto& s) { s.PromptHash = " "; }, {"prompt_hash required"}},
      {"three ids missing",
       [](auto& s) {
         s.ModelID = "";
         s.JobID = "\n";
         s.RequestID = "";
       },
       {"request_id required", "job_id required", "model_id required"}},
      {"every identifier",
       [](auto& s) {
         s.Task = "";
         s.BenchmarkID = "";
         s.Backend = "";
         s.TargetNodeID = "";
       },
       {"task required", "benchmark_id required", "backend required", "target_node_id required"}},
  };
  // Each case starts from a fresh valid spec, so only its own change is checked.
  for (const auto& c : cases) {
    BenchmarkSpec s = validSpec();
    c.change(s);
    auto err = ValidateBenchmarkSpec(s);
    if (c.problems.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << core::textOf(err);
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    std::string want;
    // Builds the expected text: each problem with the prefix, joined by newlines.
    for (const auto& p : c.problems) want += (want.empty() ? "" : "\n") + kSpecError + p;
    EXPECT_EQ(err->text(), want) << c.name;
    // The joined error still matches the ErrInvalidBenchmarkSpec sentinel.
    EXPECT_TRUE(core::is(*err, ErrInvalidBenchmarkSpec)) << c.name;
  }
  // Normalisation trims, lowers the case and turns an underscore (and, by the case above, a
  // hyphen) into a dot. Other whitespace becomes a single space.
  EXPECT_EQ(normalizeBackendName("llama\tcpp"), "llama cpp");
  EXPECT_EQ(normalizeBackendName(" Llama_CPP "), "llama.cpp");
}

// Recognition trims the task but matches its case exactly, and text that is not an object is not
// recognised.
TEST(InferenceBenchSpec, RecognitionSwitchIdentityAndDecode) {
  auto spaced = specJson();
  spaced["task"] = " v7_backend_inference_benchmark ";
  auto upper = specJson();
  upper["task"] = "V7_BACKEND_INFERENCE_BENCHMARK";
  EXPECT_TRUE(IsBenchmarkSpecJSON(spaced.dump()));
  EXPECT_FALSE(IsBenchmarkSpecJSON(upper.dump()));
  EXPECT_FALSE(IsBenchmarkSpecJSON("[1]"));

  // With no lookup at all, the benchmark is off.
  EXPECT_FALSE(BenchmarkEnabledFromEnv(nullptr));
  const std::pair<const char*, bool> switches[] = {{" 1 ", true}, {"true", false}, {"yes", false}, {"on", false}};
  for (const auto& [value, on] : switches) {
    EXPECT_EQ(BenchmarkEnabledFromEnv(core::mapGetenv({{"TLM_NODE_V7_INFERENCE_BENCH", value}})), on) << value;
  }

  // The identity is read leniently: the spaced task is accepted, and the job id's inner whitespace
  // collapses, so "job \t 1" becomes "job 1". An upper-case task gives Ok false.
  auto messy = spaced;
  messy["job_id"] = "job \t 1";
  const auto id = BenchmarkAssignmentIdentityFromJSON(messy.dump());
  EXPECT_TRUE(id.Ok);
  EXPECT_EQ(id.JobID, "job 1");
  EXPECT_EQ(id.RequestID, "req-1");
  EXPECT_FALSE(BenchmarkAssignmentIdentityFromJSON(upper.dump()).Ok);

  auto wrongType = specJson();
  wrongType["timeout_ms"] = true;
  auto otherTask = specJson();
  otherTask["task"] = "v7_model_benchmark";
  // Text that is only blanks is reported as missing. Bad JSON and a wrong field type share the
  // "decode spec_json: " prefix, followed by the parser's detail.
  EXPECT_EQ(DecodeBenchmarkSpec("  ").error().text(), kSpecError + "spec_json required");
  EXPECT_TRUE(DecodeBenchmarkSpec("{").error().text().starts_with(kSpecError + "decode spec_json: "));
  EXPECT_TRUE(DecodeBenchmarkSpec(wrongType.dump()).error().text().starts_with(kSpecError + "decode spec_json: "));
  EXPECT_EQ(DecodeBenchmarkSpec(otherTask.dump()).error().text(),
            kSpecError + R"(task must be "v7_backend_inference_benchmark")");
  // Cleaning: texts collapse and are cut at 256 characters (not bytes).
  auto longId = specJson();
  // 300 ASCII characters are cut to 256.
  longId["model_id"] = std::string(300, 'm');
  std::string accents;
  // Each "é" takes two bytes in UTF-8, so cutting by characters keeps 256 runes (512 bytes).
  // Cutting by bytes would give fewer characters or split one.
  for (int i = 0; i < 300; ++i) accents += "é";
  longId["benchmark_id"] = accents;
  const auto decoded = DecodeBenchmarkSpec(longId.dump());
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->ModelID, std::string(256, 'm'));
  EXPECT_EQ(core::text::runeCount(decoded->BenchmarkID), 256u);
}

// Every sidecar flag is false, so a Start would reject the run. A measured result therefore proves
// the ready keep-warm check was used in place of Start.
TEST(InferenceBenchRunner, KeepWarmOnUsesAReadyCheckWithoutStarting) {
  Rig rig(withFlags(false, false, false, false));  // Start would fail the run
  auto checked = readySidecarStatus("http://127.0.0.1:1111");
  checked.SupportsStreaming = false;
  auto checker = std::make_shared<FakeKeepWarmChecker>(checked);
  rig.runner.KeepWarm = checker;
  // The keep-warm value is trimmed and read without regard to case.
  rig.runner.Getenv = core::mapGetenv({{"TLM_LLAMA_CPP_KEEP_WARM", " Enabled "}});

  auto result = rig.runner.RunBackendInferenceBenchmark(kBg, validSpec());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->ProofStatus, "backend_inference_measured");
  EXPECT_EQ(checker->checks(), 1);
  EXPECT_EQ(rig.sidecar->starts(), 0);
  const auto reqs = rig.client->requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The completion goes to the URL from the keep-warm check, not the one in the sidecar's status.
  EXPECT_EQ(reqs[0].BaseURL, "http://127.0.0.1:1111");
  EXPECT_EQ(reqs[0].Prompt, llamacpp::kInternalBenchmarkPrompt);
  EXPECT_EQ(reqs[0].ModelID, "tiny.gguf");
  EXPECT_EQ(reqs[0].MaxTokens, 32);
  // The temperature is always zero for the benchmark completion.
  EXPECT_EQ(reqs[0].Temperature, 0);
  EXPECT_FALSE(reqs[0].Stream);  // as the status supports it

  // A check that is not fully ready, or no checker at all: the sidecar is started.
  for (bool withChecker : {true, false}) {
    Rig again(readySidecarStatus("http://127.0.0.1:2222"));
    auto notRunning = std::make_shared<FakeKeepWarmChecker>(withFlags(true, true, false, true));
    if (withChecker) again.runner.KeepWarm = notRunning;
    again.runner.Getenv = rig.runner.Getenv;
    ASSERT_TRUE(again.runner.RunBackendInferenceBenchmark(kBg, validSpec()));
    EXPECT_EQ(again.sidecar->starts(), 1);
    EXPECT_EQ(again.sidecar->statuses(), 0);
    EXPECT_EQ(again.client->requests().at(0).BaseURL, "http://127.0.0.1:2222");
    EXPECT_TRUE(again.client->requests().at(0).Stream);
  }
}

// No keep-warm variable is set here, so keep-warm is off and the checker must never be consulted.
TEST(InferenceBenchRunner, KeepWarmOffStartsAndReReadsOnce) {
  // Started but not healthy yet: one Status re-read, which finds it healthy.
  Rig rig(withFlags(true, true, true, false), readySidecarStatus());
  auto checker = std::make_shared<FakeKeepWarmChecker>(readySidecarStatus());
  rig.runner.KeepWarm = checker;  // never asked with keep-warm off
  auto result = rig.runner.RunBackendInferenceBenchmark(kBg, validSpec());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->ProofStatus, "backend_inference_measured");
  EXPECT_EQ(rig.sidecar->starts(), 1);
  EXPECT_EQ(rig.sidecar->statuses(), 1);
  EXPECT_EQ(checker->checks(), 0);
  EXPECT_EQ(rig.client->requests().size(), 1u);

  // Not ready: the first false flag names the failure; no completion is sent.
  struct Case {
    const char* name;
    LlamaCppSidecarStatus onStart, onStatus;
    const char* code;
    int statuses;
  };
  // Only a start that is merely unhealthy triggers the re-read. The re-read's own first false flag
  // is then reported, so a re-read that finds the sidecar stopped gives not_running rather than
  // unhealthy.
  const Case cases[] = {
      {"disabled", withFlags(false, true, true, true), readySidecarStatus(), "llamacpp_sidecar_disabled", 0},
      {"unavailable", withFlags(true, false, true, true), readySidecarStatus(), "llamacpp_sidecar_unavailable", 0},
      {"not running", withFlags(true, true, false, true), readySidecarStatus(), "llamacpp_sidecar_not_running", 0},
      {"still unhealthy after the re-read", withFlags(true, true, true, false), withFlags(true, true, true, false),
       "llamacpp_sidecar_unhealthy", 1},
      {"the re-read finds it stopped", withFlags(true, true, true, false), withFlags(true, true, false, false),
       "llamacpp_sidecar_not_running", 1},
  };
  for (const auto& c : cases) {
    Rig r(c.onStart, c.onStatus);
    auto res = r.runner.RunBackendInferenceBenchmark(kBg, validSpec());
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->ProofStatus, "rejected") << c.name;
    EXPECT_EQ(res->ErrorCode, c.code) << c.name;
    // A rejected result carries no output hash.
    EXPECT_EQ(res->OutputHash, "") << c.name;
    EXPECT_EQ(r.sidecar->statuses(), c.statuses) << c.name;
    EXPECT_TRUE(r.client->requests().empty()) << c.name;
  }
}

TEST(InferenceBenchRunner, FailuresBecomeRejectedResults) {
  // A context already ended: nothing is asked of the sidecar.
  {
    Rig rig;
    // The context is cancelled before the run, so the runner must check it before touching the
    // sidecar.
    auto [ctx, cancel] = core::withCancel(kBg);
    cancel();
    auto res = rig.runner.RunBackendInferenceBenchmark(ctx, validSpec());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->ErrorCode, "benchmark_context_unavailable");
    EXPECT_EQ(rig.sidecar->starts(), 0);
  }
  struct Case {
    const char* name;
    std::function<core::Error()> error;
    const char* code;
  };
  // How error codes are derived. A secret-like marker is matched in any case and replaces the
  // whole text. A client error with a status gets ": http 500" appended. Line breaks collapse to
  // spaces, and a message of only blanks becomes a generic code.
  const Case cases[] = {
      {"a marker in any case", [] { return core::Error("upstream sent the Auth_Token back"); }, "backend_inference_error_redacted"},
      {"a client error with a status",
       [] { return ClientError{"llamacpp_response_status_failed", 500, ""}.toError(); },
       "llamacpp_response_status_failed: http 500"},
      {"a message over lines", [] { return core::Error("first\nsecond"); }, "first second"},
      {"an empty message", [] { return core::Error(" "); }, "backend_inference_failed"},
  };
  for (const auto& c : cases) {
    // The lambda captures c by reference; it is used only within this loop iteration.
    Rig rig(readySidecarStatus(), [&](const core::Context&, const CompletionRequest&, int) -> core::Result<CompletionResult> {
      return core::fail(c.error());
    });
    auto res = rig.runner.RunBackendInferenceBenchmark(kBg, validSpec());
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->ProofStatus, "rejected") << c.name;
    EXPECT_EQ(res->ErrorCode, c.code) << c.name;
    // One request per case: a failed completion is never retried.
    EXPECT_EQ(rig.client->requests().size(), 1u) << c.name;  // no retry
  }

  // An invalid spec is the only error.
  Rig rig;
  auto spec = validSpec();
  spec.MaxTokens = 0;
  EXPECT_TRUE(core::is(rig.runner.RunBackendInferenceBenchmark(kBg, spec).error(), ErrInvalidBenchmarkSpec));
  EXPECT_EQ(rig.sidecar->starts(), 0);
}

// Worked numbers. Ten tokens with a 1000 ms first token and 3000 ms in total give 10 / 2 s = 5 for
// decode and 10 / 3 s = 3.333 end to end, rounded to three places. A first token later than the
// total is clamped to the total; decode time is then zero, and decode uses the whole 500 ms: 10 /
// 0.5 = 20. With no token count, words are counted ("two  words\n" gives 2) and bytes come from
// the output's length (11). 1 / 0.081 s = 12.3457, which rounds to 12.346.
TEST(InferenceBenchRunner, MeasuredFromOneCompletion) {
  struct Case {
    const char* name;
    CompletionResult in;
    int64_t ttft, total, tokens, bytes;
    double decode, endToEnd;
  };
  auto noCount = [](std::string out, int64_t ttft, int64_t total) {
    auto r = completion(std::move(out), 0, ttft, total);
    r.OutputBytes = 0;
    return r;
  };
  const Case cases[] = {
      {"ten tokens", completion("x", 10, 1000, 3000), 1000, 3000, 10, 1, 5, 3.333},
      {"first token after the total", completion("x", 10, 900, 500), 500, 500, 10, 1, 20, 20},
      {"word count", noCount("two  words\n", 0, 100), 0, 100, 2, 11, 20, 20},
      {"12.3456 per second", completion("x", 1, 0, 81), 0, 81, 1, 1, 12.346, 12.346},
  };
  for (const auto& c : cases) {
    const auto r = measuredExecutionResult(validSpec(), c.in);
    EXPECT_EQ(r.TTFTMs, c.ttft) << c.name;
    // With a single completion, the p95 first-token time equals the one measured value.
    EXPECT_EQ(r.P95TTFTMs, c.ttft) << c.name;
    EXPECT_EQ(r.TotalTimeMs, c.total) << c.name;
    EXPECT_EQ(r.TokensGenerated, c.tokens) << c.name;
    EXPECT_EQ(r.OutputBytes, c.bytes) << c.name;
    EXPECT_EQ(r.DecodeTPS, c.decode) << c.name;
    EXPECT_EQ(r.EndToEndTPS, c.endToEnd) << c.name;
    // The output hash depends on the spec as well as on the output text.
    EXPECT_EQ(r.OutputHash, hashBenchmarkOutput(c.in.Output, validSpec())) << c.name;
    EXPECT_EQ(r.ProofStatus, "backend_inference_measured") << c.name;
    EXPECT_EQ(r.Backend, "llama.cpp") << c.name;
    EXPECT_EQ(r.PromptHash, kPromptHash) << c.name;
  }
}

// None of these is handled: a different task, the switch set to "on" (only "1" counts), no lookup,
// and text that cannot be recognised as a spec. None of them produces an error or starts the
// sidecar.
TEST(InferenceBenchTask, ExecuteOutcomes) {
  // Not handled: another task, the switch off, no lookup, an undecodable text.
  for (const auto& [json, env] : std::vector<std::pair<std::string, core::Getenv>>{
           {R"({"task":"v7_llamacpp_backend_benchmark"})", kOn},
           {specJson().dump(), core::mapGetenv({{"TLM_NODE_V7_INFERENCE_BENCH", "on"}})},
           {specJson().dump(), nullptr},
           {"{", kOn}}) {
    Rig rig;
    auto out = ExecuteBenchmarkAssignment(kBg, json, env, &rig.runner);
    EXPECT_FALSE(out.Handled);
    EXPECT_FALSE(out.Err);
    EXPECT_TRUE(out.Receipt.empty());
    EXPECT_EQ(rig.sidecar->starts(), 0);
  }

  // The spec fails: handled, the error, no receipt.
  {
    auto bad = specJson();
    // The task is recognised, but the string max_tokens fails decoding, so the assignment is
    // handled and returns the spec error with no receipt.
    bad["max_tokens"] = "32";
    Rig rig;
    auto out = ExecuteBenchmarkAssignment(kBg, bad.dump(), kOn, &rig.runner);
    EXPECT_TRUE(out.Handled);
    ASSERT_TRUE(out.Err);
    EXPECT_TRUE(core::is(*out.Err, ErrInvalidBenchmarkSpec));
    EXPECT_TRUE(out.Receipt.empty());
  }

  // A disabled sidecar: a rejected receipt, 0 units, no error.
  {
    // A rejected run still yields a receipt, with zero metering units and no error. error and
    // error_code both hold the rejection code.
    Rig rig(withFlags(false, false, false, false));
    auto out = ExecuteBenchmarkAssignment(kBg, specJson().dump(), kOn, &rig.runner);
    EXPECT_TRUE(out.Handled);
    ASSERT_FALSE(out.Err) << out.Err->text();
    EXPECT_EQ(out.Receipt.MeteringUnits, 0u);
    EXPECT_EQ(out.Receipt.JobID, "job-1");
    const auto& m = out.Receipt.Metadata.at("v7_backend_inference_benchmark").asObject();
    EXPECT_EQ(m.at("proof_status").asString(), "rejected");
    EXPECT_EQ(m.at("error_code").asString(), "llamacpp_sidecar_disabled");
    EXPECT_EQ(m.at("error").asString(), "llamacpp_sidecar_disabled");
    EXPECT_EQ(m.size(), 8u);  // job, backend, prompt hash, status, request, model, error, error code
  }

  // Measured: 1 unit, the twelve keys.
  {
    Rig rig;
    auto out = ExecuteBenchmarkAssignment(kBg, specJson().dump(), kOn, &rig.runner);
    ASSERT_FALSE(out.Err) << out.Err->text();
    EXPECT_EQ(out.Receipt.MeteringUnits, 1u);
    EXPECT_EQ(out.Receipt.Metadata.at("v7_backend_inference_benchmark").asObject().size(), 12u);
  }

  // A completion with no output, no tokens and no time is an execution error, not a receipt.
  {
    // An empty completion passes through the runner, but receipt validation rejects it. The three
    // missing fields are reported as three prefixed lines, and no receipt is returned.
    Rig rig(readySidecarStatus(), [](const core::Context&, const CompletionRequest&, int) { return completion("", 0, 0, 0); });
    auto out = ExecuteBenchmarkAssignment(kBg, specJson().dump(), kOn, &rig.runner);
    EXPECT_TRUE(out.Handled);
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(out.Err->text(), kReceiptError + "measured receipt requires output_bytes\n" + kReceiptError +
                                   "measured receipt requires tokens_generated\n" + kReceiptError +
                                   "measured receipt requires total_time_ms");
    EXPECT_TRUE(out.Receipt.empty());
  }
}

// The free functions accept a null status, do nothing and snapshot as empty.
TEST(InferenceBenchStatus, Recordings) {
  LocalStatus* absent = nullptr;
  RecordSeen(absent, "job");
  RecordError(absent, "job", core::Error("x"));
  EXPECT_EQ(Snapshot(absent), LocalStatusSnapshot{});

  auto st = NewLocalStatus();
  EXPECT_EQ(st->Snapshot(), LocalStatusSnapshot{});
  st->RecordSeen("job-1");
  // Recorded errors are redacted, so a secret-like marker replaces the whole message.
  st->RecordError("job-1", core::Error("bind_token leaked"));
  auto s = st->Snapshot();
  EXPECT_EQ(s.Counters.Seen, 1u);
  EXPECT_EQ(s.LastError, "backend_inference_error_redacted");
  // An empty job id overwrites the last one, and an empty error is stored as the generic benchmark
  // code.
  st->RecordReceiptFailed("", core::Error(""));
  s = st->Snapshot();
  EXPECT_EQ(s.LastJobID, "");
  EXPECT_EQ(s.LastError, "backend_inference_benchmark_error");
  st->RecordExecuted("job-2");
  st->RecordReceiptSubmitted("job-2");
  // After the later successes LastError is empty. The counters are seen, executed,
  // receipt_submitted and receipt_failed, so the RecordError call above adds to none of them.
  s = st->Snapshot();
  EXPECT_EQ(s.LastError, "");
  EXPECT_EQ(s.Counters, (LocalStatusCounters{1, 1, 1, 1}));
  EXPECT_EQ(core::json::marshal(s).value(),
            R"({"last_job_id":"job-2","last_error":"","counters":{"seen":1,"executed":1,"receipt_submitted":1,"receipt_failed":1}})");
}
