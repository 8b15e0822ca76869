// Running dashboard inference against fakes: the fast path's outcome table, the sidecar
// readiness rules with and without keep-warm, the model match, the stream fallback and the
// measurements of a completion.
#include "v7/dashboardinference/runner.h"

#include <gtest/gtest.h>

#include <mutex>

#include "v7/dashboardinference/internal.h"
#include "v7/dashboardinference/status.h"

using namespace talmyr;
using namespace talmyr::dashboardinference;
using llamacpp::LlamaCppSidecarStatus;

namespace {

constexpr std::string_view kValidSpec =
    R"({"task":"v7_dashboard_inference","request_id":"req-1","run_id":"run-1","job_id":"j-1","backend":"llama.cpp",)"
    R"("model_id":"tiny.gguf","target_node_id":"node-1","max_tokens":16,"stream":true,"created_at_unix_ms":1})";

const core::Context kBg = core::Context::background();

LlamaCppSidecarStatus healthy() {
  LlamaCppSidecarStatus s;
  s.Enabled = s.Available = s.Running = s.Healthy = true;
  s.BaseURL = "http://127.0.0.1:45910";
  s.ModelPath = "/models/tiny.gguf";
  s.ModelFilename = "tiny.gguf";
  s.SupportsStreaming = true;
  return s;
}

class FakeSidecar final : public LlamaCppSidecar {
 public:
  LlamaCppSidecarStatus onStart = healthy();
  LlamaCppSidecarStatus onStatus = healthy();
  int starts = 0;
  int statuses = 0;

  LlamaCppSidecarStatus Start(const core::Context&) override {
    ++starts;
    return onStart;
  }
  LlamaCppSidecarStatus Status(const core::Context&) override {
    ++statuses;
    return onStatus;
  }
};

class FakeKeeper final : public KeepWarmChecker {
 public:
  LlamaCppSidecarStatus answer = healthy();
  int checks = 0;
  LlamaCppSidecarStatus CheckOnce(const core::Context&) override {
    ++checks;
    return answer;
  }
};

// Answers from a list in order (the last one repeats) and records every request.
class FakeClient final : public llamacpp::CompletionClient {
 public:
  std::vector<core::Result<llamacpp::CompletionResult>> answers;
  mutable std::vector<llamacpp::CompletionRequest> requests;

  core::Result<llamacpp::CompletionResult> Complete(const core::Context&,
                                                    const llamacpp::CompletionRequest& req) const override {
    requests.push_back(req);
    return answers.at(std::min(requests.size(), answers.size()) - 1);
  }
};

llamacpp::CompletionResult completion(std::string output, int64_t tokens, int64_t ttft, int64_t total) {
  llamacpp::CompletionResult c;
  c.Output = std::move(output);
  c.TokensGenerated = tokens;
  c.TTFTMs = ttft;
  c.TotalTimeMs = total;
  return c;
}

core::Error clientError(std::string code, int status = 0) { return llamacpp::ClientError{std::move(code), status, {}}.toError(); }

core::Getenv env(std::map<std::string, std::string, std::less<>> values) { return core::mapGetenv(std::move(values)); }

// A runner over fakes, keep-warm as asked.
struct Rig {
  std::shared_ptr<FakeSidecar> sidecar = std::make_shared<FakeSidecar>();
  std::shared_ptr<FakeKeeper> keeper;
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  bool keepWarm = false;

  Rig() { client->answers.push_back(completion("a b  c", 3, 20, 120)); }

  LlamaCppRunner runner() const {
    LlamaCppRunner r;
    r.Sidecar = sidecar;
    r.KeepWarm = keeper;
    r.Client = client;
    if (keepWarm) r.Getenv = env({{"TLM_LLAMA_CPP_KEEP_WARM", "enabled"}});
    return r;
  }
  ExecutionResult run(std::string_view specJson = kValidSpec) const {
    auto spec = DecodeSpec(specJson);
    EXPECT_TRUE(spec) << spec.error().text();
    auto r = runner().RunDashboardInference(kBg, *spec);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : ExecutionResult{};
  }
};

// A Runner that answers what it is told.
class ScriptedRunner final : public Runner {
 public:
  std::function<core::Result<ExecutionResult>(const Spec&)> fn;
  mutable int calls = 0;
  core::Result<ExecutionResult> RunDashboardInference(const core::Context&, const Spec& spec) const override {
    ++calls;
    return fn(spec);
  }
};

}  // namespace

TEST(ExecuteAssignment, OutcomeTable) {
  const auto on = env({{"TLM_NODE_V7_DASHBOARD_INFERENCE", "1"}});
  auto measuredRun = [](const Spec& s) -> core::Result<ExecutionResult> {
    return measuredExecutionResult(s, completion("ok", 1, 5, 125));
  };
  struct Case {
    const char* name;
    std::string json;
    core::Getenv getenv;
    std::function<core::Result<ExecutionResult>(const Spec&)> run;
    bool handled;
    int runs;
    std::string code;       // the receipt's error_code; empty: none (or no receipt)
    uint64_t units;
    std::string error;      // the error's text prefix; empty: none
    std::string jobId;
  };
  const std::string spec(kValidSpec);
  const std::string specPrefix = "dashboardinference: invalid spec: decode spec_json: ";
  const Case cases[] = {
      {"not JSON", "task: v7_dashboard_inference", on, measuredRun, false, 0, "", 0, "", ""},
      {"another task", R"({"task":"v7_memory_benchmark"})", on, measuredRun, false, 0, "", 0, "", ""},
      {"request_id as a number", R"({"task":"v7_dashboard_inference","request_id":1})", on, measuredRun, false, 0, "",
       0, "", ""},
      {"switch off: a valid spec", spec, nullptr, measuredRun, true, 0, "dashboard_inference_disabled", 0,
       "dashboard_inference_disabled: dashboardinference: feature disabled", "j-1"},
      {"switch off: not even decoded", R"({"task":"v7_dashboard_inference","job_id":"j-9","max_tokens":"x"})",
       env({{"TLM_NODE_V7_DASHBOARD_INFERENCE", "true"}}), measuredRun, true, 0, "dashboard_inference_disabled", 0,
       "dashboard_inference_disabled", "j-9"},
      {"max_tokens as a string", R"({"task":"v7_dashboard_inference","job_id":"j-2","max_tokens":"16"})", on,
       measuredRun, true, 0,
       specPrefix + "json: cannot unmarshal string into Go struct field Spec.max_tokens of type int64", 0, specPrefix,
       "j-2"},
      {"an invalid spec without ids", R"({"task":"v7_dashboard_inference"})", on, measuredRun, true, 0,
       "dashboardinference: invalid spec: request_id required dashboardinference: invalid spec: run_id required "
       "dashboardinference: invalid spec: job_id required dashboardinference: invalid spec: backend required "
       "dashboardinference: invalid spec: model_id required dashboardinference: invalid spec: target_node_id required "
       "dashboardinference: invalid spec: max_tokens must be greater than zero "
       "dashboardinference: invalid spec: created_at_unix_ms must be greater than zero",
       0, "dashboardinference: invalid spec: request_id required\n", "v7-dashboard-inference-rejected"},
      {"measured", spec, on, measuredRun, true, 1, "", 1, "", "j-1"},
      {"a failed run travels in the receipt", spec, on,
       [](const Spec& s) -> core::Result<ExecutionResult> {
         return failedExecutionResult("llamacpp_sidecar_unhealthy", s);
       },
       true, 1, "llamacpp_sidecar_unhealthy", 0, "", "j-1"},
      {"a runner error", spec, on,
       [](const Spec&) -> core::Result<ExecutionResult> { return core::fail(core::Error("runner broke")); }, true, 1,
       "runner broke", 0, "runner broke", "j-1"},
      {"a result the receipt refuses", spec, on,
       [](const Spec& s) -> core::Result<ExecutionResult> {
         auto r = measuredExecutionResult(s, completion("ok", 1, 5, 125));
         r.Backend = "vllm";
         return r;
       },
       true, 1, "dashboardinference: invalid receipt: receipt backend must match spec", 0,
       "dashboardinference: invalid receipt: receipt backend must match spec", "j-1"},
  };
  for (const auto& c : cases) {
    auto runner = std::make_shared<ScriptedRunner>();
    runner->fn = c.run;
    const ExecuteResult got = ExecuteAssignment(kBg, c.json, {c.getenv, runner});
    EXPECT_EQ(got.Handled, c.handled) << c.name;
    EXPECT_EQ(runner->calls, c.runs) << c.name;
    if (!c.handled) {
      EXPECT_TRUE(got.Receipt.empty()) << c.name;
      EXPECT_FALSE(got.Err) << c.name;
      continue;
    }
    EXPECT_EQ(got.Receipt.JobID, c.jobId) << c.name;
    EXPECT_EQ(got.Receipt.ResultHashHex.size(), 64u) << c.name;
    EXPECT_EQ(got.Receipt.MeteringUnits, c.units) << c.name;
    const auto& m = got.Receipt.Metadata.at("v7_dashboard_inference").asObject();
    const auto code = m.find("error_code");
    EXPECT_EQ(code != m.end() ? code->second.asString() : std::string(), c.code) << c.name;
    EXPECT_EQ(ReceiptProofStatus(got.Receipt),
              c.units == 1 ? "dashboard_inference_measured" : "dashboard_inference_rejected")
        << c.name;
    if (c.error.empty()) {
      EXPECT_FALSE(got.Err) << c.name << ": " << core::textOf(got.Err);
    } else {
      ASSERT_TRUE(got.Err) << c.name;
      EXPECT_EQ(got.Err->text().rfind(c.error, 0), 0u) << c.name << ": " << got.Err->text();
    }
  }

  // The disabled error is the coded one; a spec error wraps the spec sentinel.
  auto off = ExecuteAssignment(kBg, kValidSpec, {});
  ASSERT_TRUE(off.Err);
  EXPECT_TRUE(core::is(*off.Err, ErrFeatureDisabled));
  EXPECT_EQ(ErrorCode(off.Err), "dashboard_inference_disabled");
  auto bad = ExecuteAssignment(kBg, R"({"task":"v7_dashboard_inference"})", {on, nullptr});
  EXPECT_TRUE(core::is(*bad.Err, ErrInvalidSpec));

  // ExecuteSpec alone: no receipt on any error.
  auto spec2 = DecodeSpec(kValidSpec);
  auto disabled = ExecuteSpec(kBg, *spec2, {});
  ASSERT_FALSE(disabled);
  EXPECT_TRUE(core::is(disabled.error(), ErrFeatureDisabled));
  Spec invalid = *spec2;
  invalid.JobID = "";
  EXPECT_TRUE(core::is(ExecuteSpec(kBg, invalid, {on, nullptr}).error(), ErrInvalidSpec));
}

TEST(Runner, SidecarReadiness) {
  LlamaCppSidecarStatus starting = healthy();
  starting.Healthy = false;
  LlamaCppSidecarStatus stillLoading = starting;  // running, not healthy yet

  struct Case {
    const char* name;
    bool keepWarm;
    bool withKeeper;
    LlamaCppSidecarStatus keeperAnswer;
    LlamaCppSidecarStatus start;
    LlamaCppSidecarStatus status;
    int starts, statuses, checks;
    std::string code;  // empty: measured
  };
  LlamaCppSidecarStatus disabled;
  LlamaCppSidecarStatus unavailable;
  unavailable.Enabled = true;
  LlamaCppSidecarStatus stopped = unavailable;
  stopped.Available = true;
  const Case cases[] = {
      {"keep-warm off, healthy at once", false, true, healthy(), healthy(), healthy(), 1, 0, 0, ""},
      {"keep-warm off, loading: Status once, still unhealthy", false, false, {}, starting, stillLoading, 1, 1, 0,
       "llamacpp_sidecar_unhealthy"},
      {"keep-warm off, loading: Status once, healthy by then", false, false, {}, starting, healthy(), 1, 1, 0, ""},
      {"keep-warm off, disabled: no Status", false, false, {}, disabled, healthy(), 1, 0, 0,
       "llamacpp_sidecar_disabled"},
      {"keep-warm off, unavailable", false, false, {}, unavailable, healthy(), 1, 0, 0,
       "llamacpp_sidecar_unavailable"},
      {"keep-warm off, stopped: Status says not running", false, false, {}, stopped, stopped, 1, 1, 0,
       "llamacpp_sidecar_not_running"},
      {"keep-warm on, no keeper: Start only", true, false, {}, starting, healthy(), 1, 0, 0,
       "llamacpp_sidecar_unhealthy"},
      {"keep-warm on, healthy keeper: no Start", true, true, healthy(), disabled, disabled, 0, 0, 1, ""},
      {"keep-warm on, unhealthy keeper: Start", true, true, starting, healthy(), disabled, 1, 0, 1, ""},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.keepWarm = c.keepWarm;
    if (c.withKeeper) {
      rig.keeper = std::make_shared<FakeKeeper>();
      rig.keeper->answer = c.keeperAnswer;
    }
    rig.sidecar->onStart = c.start;
    rig.sidecar->onStatus = c.status;
    const ExecutionResult r = rig.run();
    EXPECT_EQ(rig.sidecar->starts, c.starts) << c.name;
    EXPECT_EQ(rig.sidecar->statuses, c.statuses) << c.name;
    EXPECT_EQ(rig.keeper ? rig.keeper->checks : 0, c.checks) << c.name;
    EXPECT_EQ(r.ErrorCode, c.code) << c.name;
    EXPECT_EQ(r.ProofStatus, c.code.empty() ? "dashboard_inference_measured" : "dashboard_inference_rejected")
        << c.name;
    EXPECT_EQ(rig.client->requests.size(), c.code.empty() ? 1u : 0u) << c.name;
    if (!c.code.empty()) {
      EXPECT_EQ(r.OutputHash, HashOutput("j-1", "")) << c.name;
      EXPECT_EQ(r.TokensGenerated, 0) << c.name;
    }
  }
}

TEST(Runner, ModelMatch) {
  LlamaCppSidecarStatus s;
  s.ModelPath = "C:\\llm\\model-q4.gguf";
  struct Case {
    const char* modelId;
    bool match;
  };
  const Case cases[] = {{"Model-Q4.GGUF", true}, {"D:\\other\\model-q4.gguf", true}, {"/srv/models/model-q4.gguf/", true},
                        {"model-q4", false},     {"", false},                     {".", false},
                        {"\\", false},           {"C:", false}};
  for (const auto& c : cases) EXPECT_EQ(sidecarModelMatches(c.modelId, s), c.match) << c.modelId;
  // The file name the sidecar reports counts too.
  LlamaCppSidecarStatus byName;
  byName.ModelFilename = "tiny.gguf";
  EXPECT_TRUE(sidecarModelMatches("TINY.gguf", byName));
  EXPECT_FALSE(sidecarModelMatches("tiny.gguf", LlamaCppSidecarStatus{}));

  Rig rig;
  rig.sidecar->onStart.ModelPath = "/models/tiny2.gguf";
  rig.sidecar->onStart.ModelFilename = "tiny2.gguf";
  EXPECT_EQ(rig.run().ErrorCode, "llamacpp_model_mismatch");
  EXPECT_TRUE(rig.client->requests.empty());
}

TEST(Runner, TheCompletionRequestAndStreamFallback) {
  // The request: the sidecar's address, the spec's model and budget, the fixed prompt.
  {
    Rig rig;
    rig.run();
    ASSERT_EQ(rig.client->requests.size(), 1u);
    const auto& req = rig.client->requests[0];
    EXPECT_EQ(req.BaseURL, "http://127.0.0.1:45910");
    EXPECT_EQ(req.ModelID, "tiny.gguf");
    EXPECT_EQ(req.Prompt, kDashboardPrompt);
    EXPECT_EQ(req.Prompt.size(), 89u);
    EXPECT_EQ(req.MaxTokens, 16);
    EXPECT_EQ(req.Temperature, 0);
    EXPECT_TRUE(req.Stream);
  }
  struct Case {
    const char* name;
    bool sidecarStreams;
    std::vector<core::Result<llamacpp::CompletionResult>> answers;
    std::vector<bool> wantStreams;  // Stream of each request sent
    std::string code;
  };
  const auto ok = completion("ok", 1, 5, 125);
  const Case cases[] = {
      {"no streaming sidecar: one plain request", false, {ok}, {false}, ""},
      {"stream refused: one plain retry", true, {core::fail(clientError("llamacpp_stream_unavailable", 415)), ok},
       {true, false}, ""},
      {"the retry's failure is final", true,
       {core::fail(clientError("llamacpp_stream_unavailable", 415)), core::fail(clientError("llamacpp_request_failed"))},
       {true, false}, "llamacpp_request_failed"},
      {"a plain request refused is not retried", false,
       {core::fail(clientError("llamacpp_stream_unavailable", 415)), ok}, {false},
       "llamacpp_stream_unavailable: http 415"},
      {"another failure is not retried", true, {core::fail(clientError("llamacpp_response_status_failed", 500)), ok},
       {true}, "llamacpp_response_status_failed: http 500"},
      {"Completion in an error is redacted", true, {core::fail(core::Error("upstream Completion aborted")), ok}, {true},
       "dashboard_inference_error_redacted"},
      {"an error without text", true, {core::fail(core::Error(" ")), ok}, {true}, "dashboard_inference_failed"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.sidecar->onStart.SupportsStreaming = c.sidecarStreams;
    rig.client->answers = c.answers;
    const ExecutionResult r = rig.run();
    std::vector<bool> streams;
    for (const auto& req : rig.client->requests) streams.push_back(req.Stream);
    EXPECT_EQ(streams, c.wantStreams) << c.name;
    EXPECT_EQ(r.ErrorCode, c.code) << c.name;
  }
}

TEST(Runner, Measurements) {
  struct Case {
    const char* name;
    llamacpp::CompletionResult completion;
    int64_t tokens, bytes, ttft, total;
    double decode, endToEnd;
  };
  llamacpp::CompletionResult withBytes = completion("abc", 6, 20, 1020);
  withBytes.OutputBytes = 99;
  const Case cases[] = {
      {"0 tokens counts the words", completion("a b  c", 0, 20, 1020), 3, 6, 20, 1020, 3.0 / 1.0, 3.0 / 1.02},
      {"reported tokens and bytes", withBytes, 6, 99, 20, 1020, 6.0, 5.882},
      {"TTFT above the total is cut; the window is the total", completion("x y", 2, 900, 500), 2, 3, 500, 500, 4, 4},
      {"a total of 0 gives no rates", completion("x y", 2, 0, 0), 2, 3, 0, 0, 0, 0},
      {"negative times read as 0", completion("x", 1, -5, -1), 1, 1, 0, 0, 0, 0},
      {"a window below 1 ms falls back to the total", completion("x", 1, 10, 10), 1, 1, 10, 10, 100, 100},
  };
  const Spec spec = *DecodeSpec(kValidSpec);
  for (const auto& c : cases) {
    const ExecutionResult r = measuredExecutionResult(spec, c.completion);
    EXPECT_EQ(r.TokensGenerated, c.tokens) << c.name;
    EXPECT_EQ(r.OutputBytes, c.bytes) << c.name;
    EXPECT_EQ(r.TTFTMs, c.ttft) << c.name;
    EXPECT_EQ(r.TotalTimeMs, c.total) << c.name;
    EXPECT_EQ(r.DecodeTPS, roundTPS(c.decode)) << c.name;
    EXPECT_EQ(r.EndToEndTPS, roundTPS(c.endToEnd)) << c.name;
    EXPECT_EQ(r.OutputHash, HashOutput("j-1", c.completion.Output)) << c.name;
    EXPECT_EQ(r.ErrorCode, "") << c.name;
  }
  EXPECT_EQ(approximateGeneratedTokens("a b  c"), 3);
  EXPECT_EQ(approximateGeneratedTokens(" \n\t"), 0);
}

TEST(Runner, EndedContextAndInvalidSpec) {
  Rig rig;
  auto [ctx, cancel] = core::withCancel(kBg);
  cancel();
  const auto r = rig.runner().RunDashboardInference(ctx, *DecodeSpec(kValidSpec));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ErrorCode, "dashboard_inference_context_unavailable");
  EXPECT_EQ(rig.sidecar->starts, 0);

  Spec invalid = *DecodeSpec(kValidSpec);
  invalid.MaxTokens = 9000;
  auto err = rig.runner().RunDashboardInference(kBg, invalid);
  ASSERT_FALSE(err);
  EXPECT_TRUE(core::is(err.error(), ErrInvalidSpec));
}

TEST(LocalStatus, CountersAndLastError) {
  LocalStatus status;
  status.RecordSeen(" run\n1 ", "j-1");
  status.RecordExecuted("run-1", "j-1");
  status.RecordRejected("run-2", "j-2", codedError("llamacpp_sidecar_unhealthy", std::nullopt));
  EXPECT_EQ(status.Snapshot().LastError, "llamacpp_sidecar_unhealthy");
  status.RecordReceiptSubmitted("run-2", "j-2");  // clears the error again
  EXPECT_EQ(status.Snapshot().LastError, "");
  status.RecordReceiptFailed("run-3", "j-3", core::Error("POST /receipt: 500 secret"));
  status.RecordError("run-4", std::string(300, 'j'), core::Error(""));

  const LocalStatusSnapshot s = status.Snapshot();
  EXPECT_EQ(s.LastRunID, "run-4");
  EXPECT_EQ(s.LastJobID, std::string(256, 'j'));
  EXPECT_EQ(s.LastError, "dashboard_inference_error");
  EXPECT_EQ(s.Counters, (LocalStatusCounters{1, 1, 1, 1, 1}));
  EXPECT_EQ(*core::json::marshal(s),
            R"({"last_run_id":"run-4","last_job_id":")" + std::string(256, 'j') +
                R"(","last_error":"dashboard_inference_error","counters":{"seen":1,"executed":1,"receipt_submitted":1,)"
                R"("receipt_failed":1,"rejected":1}})");
  status.RecordReceiptFailed("run-5", "j-5", core::Error("POST /receipt: 500 secret"));
  EXPECT_EQ(status.Snapshot().LastError, "dashboard_inference_error_redacted");
  status.RecordSeen("run-6", "j-6");
  EXPECT_EQ(status.Snapshot().LastError, "");
  EXPECT_EQ(status.Snapshot().Counters.Seen, 2u);

  // An absent record accepts everything and shows nothing.
  LocalStatus* none = nullptr;
  RecordSeen(none, "r", "j");
  RecordRejected(none, "r", "j", core::Error("x"));
  RecordReceiptFailed(none, "r", "j", core::Error("x"));
  EXPECT_EQ(Snapshot(none), LocalStatusSnapshot{});
  RecordSeen(&status, "run-7", "j-7");
  EXPECT_EQ(Snapshot(&status).LastRunID, "run-7");
}
