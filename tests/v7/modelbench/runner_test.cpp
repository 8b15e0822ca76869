#include "v7/modelbench/runner.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/crypto.h"
#include "fixtures.h"
#include "support/test_server.h"
#include "v7/modelbench/internal.h"

using namespace talmyr;
using namespace talmyr::modelbench;
using namespace talmyr::modelbench::testing;
using talmyr::testsupport::Reply;
using talmyr::testsupport::TestServer;

namespace {

// Wall and monotonic readings from one list of offsets: each monotonic() reading moves to the
// next offset (the last one stays), now() answers the current one.
struct StepClock : core::Clock {
  explicit StepClock(std::vector<int64_t> offsetsMs) : offsets(std::move(offsetsMs)) {}
  std::vector<int64_t> offsets;
  mutable std::atomic<size_t> at{0};
  const core::WallTime wallBase{std::chrono::milliseconds(1700000000000)};
  const core::SteadyTime monoBase{std::chrono::hours(1000)};
  std::chrono::milliseconds current() const { return std::chrono::milliseconds(offsets[std::min(at.load(), offsets.size() - 1)]); }
  core::WallTime now() const override { return wallBase + current(); }
  core::SteadyTime monotonic() const override {
    auto t = monoBase + current();
    ++at;
    return t;
  }
};

std::string chunk(std::string_view content) {
  return R"(data: {"choices":[{"index":0,"delta":{"content":)" + core::json::encode(core::json::Value(content)) +
         R"(}}],"object":"chat.completion.chunk"})" + "\n\n";
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    native = std::make_shared<FakeNative>();
    native->url = server.baseUrl();
    runner.Native = native;
    runner.AgentVersion = "1.2.3";
    runner.OS = "windows";
    runner.Arch = "amd64";
    runner.RuntimeAvailable = [] { return true; };
  }
  void TearDown() override { server.stop(); }

  void answer(int status, std::string body) {
    server.on("POST", "/v1/chat/completions", [status, body](const auto&) {
      return Reply{status, body, status == 200 ? "text/event-stream" : "application/json", {}};
    });
  }
  ModelBenchmarkRun run(ModelBenchmarkSpec spec = validSpec()) {
    return runner.RunModelBenchmark(core::Context::background(), spec);
  }

  TestServer server;
  std::shared_ptr<FakeNative> native;
  NativeInferenceModelBenchmarkRunner runner;
};

}  // namespace

TEST_F(RunnerTest, StreamsTable) {
  const std::string done = "data: [DONE]\n\n";
  struct Case {
    std::string name;
    std::string body;
    std::string proof;
    std::string code;      // the result's error code
    std::string errCode;   // the returned error's code ("" = no error)
    std::string output;    // generated text of a measured run
    int64_t tokens = 0;
    std::optional<int64_t> completion;
  };
  const Case cases[] = {
      {"two deltas", chunk("Hel") + chunk("lo") + done, "native_model_measured", "", "", "Hello", 2, std::nullopt},
      {"only done", done, "native_model_failed", "native_empty_output", "native_empty_output", "", 0, std::nullopt},
      {"lines after done are not read", chunk("a") + done + "data: {broken\n\n", "native_model_measured", "", "", "a",
       1, std::nullopt},
      {"data without its blank is skipped", R"(data:{"choices":[{"delta":{"content":"x"}}]})" "\n\n" + done,
       "native_model_failed", "native_empty_output", "native_empty_output", "", 0, std::nullopt},
      {"blank payload and other fields", "data:    \n: comment\nevent: message\nid: 7\n\n" + chunk("z") + done,
       "native_model_measured", "", "", "z", 1, std::nullopt},
      {"text-only choices", R"(data: {"choices":[{"text":"ab"},{"text":""},{"text":"c"}]})" "\n\n" + done,
       "native_model_measured", "", "", "abc", 2, std::nullopt},
      {"content wins over text", R"(data: {"choices":[{"delta":{"content":"d"},"text":"t"}]})" "\n\n" + done,
       "native_model_measured", "", "", "d", 1, std::nullopt},
      {"usage of 0 tokens", chunk("q") + R"(data: {"choices":[],"usage":{"prompt_tokens":0,"completion_tokens":0}})"
                                              "\n\n" + done,
       "native_model_measured", "", "", "q", 0, 0},
      {"usage of -1 tokens", chunk("q") + chunk("r") + R"(data: {"usage":{"completion_tokens":-1}})" "\n\n" + done,
       "native_model_measured", "", "", "qr", 2, std::nullopt},
      {"later usage wins, negative keeps",
       chunk("q") + R"(data: {"usage":{"prompt_tokens":3,"completion_tokens":5}})" "\n\n" +
           R"(data: {"usage":{"prompt_tokens":4,"completion_tokens":7}})" "\n\n" +
           R"(data: {"usage":{"prompt_tokens":-1,"completion_tokens":-9}})" "\n\n" + done,
       "native_model_measured", "", "", "q", 7, 7},
      {"no done, last line without line feed", chunk("m") + chunk("n").substr(0, chunk("n").size() - 2),
       "native_model_measured", "", "", "mn", 2, std::nullopt},
      {"not JSON", chunk("a") + "data: {nope\n\n", "native_model_failed", "native_inference_failed",
       "native_stream_decode_failed", "", 0, std::nullopt},
      {"wrong JSON type", R"(data: {"error":"boom"})" "\n\n", "native_model_failed", "native_inference_failed",
       "native_stream_decode_failed", "", 0, std::nullopt},
      {"error chunk", chunk("a") + R"(data: {"error":{"message":"model crashed","type":"server_error"}})" "\n\n",
       "native_model_failed", "native_inference_failed", "native_stream_error", "", 0, std::nullopt},
      {"error line after text",
       chunk("partial") + R"(error: {"code":500,"message":"context exceeded","type":"server_error"})" "\n\n",
       "native_model_failed", "native_inference_failed", "native_stream_error", "", 0, std::nullopt},
      {"line over 1 MiB", chunk("a") + "data: " + std::string(1024 * 1024 + 10, 'x') + "\n\n" + done,
       "native_model_failed", "native_inference_failed", "native_stream_read_failed", "", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(200, c.body);
    auto r = run();
    EXPECT_EQ(r.Result.ProofStatus, c.proof);
    EXPECT_EQ(r.Result.Metrics.ErrorCode, c.code);
    EXPECT_EQ(r.Err ? core::codeOf(*r.Err) : "", c.errCode);
    if (c.proof == "native_model_measured") {
      EXPECT_EQ(r.Result.OutputHash, core::crypto::sha256Hex(std::string("talmyr:v7:model_benchmark_output:v1\n") +
                                                             c.output)
                                         .insert(0, "sha256:"));
      EXPECT_EQ(r.Result.OutputBytes, int64_t(c.output.size()));
      EXPECT_EQ(r.Result.Metrics.TokensGenerated, c.tokens);
      EXPECT_EQ(r.Result.Metrics.CompletionTokens, c.completion);
      EXPECT_EQ(r.Result.Metrics.ModelLoadState, "loaded");
      if (c.tokens == 0) {
        EXPECT_EQ(r.Result.Metrics.TokensPerSecond, 0);
      }
    } else {
      EXPECT_EQ(r.Result.OutputHash, "");
      EXPECT_EQ(r.Result.OutputBytes, 0);
      EXPECT_EQ(r.Result.Metrics.ModelLoadState, "failed");
      EXPECT_FALSE(ValidateModelBenchmarkResult(r.Result));
    }
  }
  auto decode = (answer(200, "data: {nope\n\n"), run());
  EXPECT_EQ(decode.Err->text(), "native_stream_decode_failed: local inference stream was not valid JSON");
  auto line = (answer(200, R"(error: {"message":"x"})" "\n"), run());
  EXPECT_EQ(line.Err->text(), "native_stream_error: local inference stream reported an error");
}

TEST_F(RunnerTest, RequestAndMeasurement) {
  StepClock clock({0, 300, 1100});
  runner.ambient = core::Ambient().withClock(clock);
  native->url = server.baseUrl() + "///";
  answer(200, chunk("Hi") + chunk(" there") + R"(data: {"choices":[],"usage":{"prompt_tokens":20,"completion_tokens":17}})"
                                               "\n\n" "data: [DONE]\n\n");
  auto spec = validSpec();
  spec.ModelID = "  talmyr-llama-3.2-3b ";
  auto r = run(spec);
  ASSERT_FALSE(r.Err) << r.Err->text();
  EXPECT_EQ(native->ensured, (std::vector<std::string>{"talmyr-llama-3.2-3b"}));

  auto reqs = server.requests("/v1/chat/completions");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body,
            R"({"model":"talmyr-llama-3.2-3b","messages":[{"role":"system","content":"You are running a local native )"
            R"(model benchmark self-test. Answer concisely."},{"role":"user","content":"Generate one short readiness )"
            R"(sentence for a local Talmyr native model benchmark."}],"stream":true,"max_tokens":16,"temperature":0.25})");

  const auto& m = r.Result.Metrics;
  EXPECT_EQ(m.StartedAtUnixMs, 1700000000000);
  EXPECT_EQ(m.FinishedAtUnixMs, 1700000001100);
  EXPECT_EQ(m.WallTimeMs, 1100);
  EXPECT_EQ(m.TimeToFirstTokenMs, 300);
  EXPECT_EQ(m.TokensGenerated, 17);
  EXPECT_EQ(m.TokensPerSecond, 17 / 1.1);
  EXPECT_EQ(m.PromptTokens, 20);
  EXPECT_EQ(r.Result.OutputBytes, 8);
  EXPECT_EQ(r.Result.ProofStatus, "native_model_measured");
  EXPECT_EQ(r.Result.RequestID, "req-1");
  EXPECT_EQ(r.Result.PromptHash, kOtherHash);
  EXPECT_EQ(r.Result.NodeID, "");
  const auto& info = r.Result.RuntimeInfo;
  EXPECT_EQ(info.RuntimeKind, "native_local");
  EXPECT_EQ(info.ModelID, "talmyr-llama-3.2-3b");
  EXPECT_TRUE(info.NativeInferenceSupported && info.NativeInferenceReady && info.ModelLoaded);

  // A prompt with a label and no content sends an empty user message; a zero temperature and
  // its own prompt leave the rest as it was.
  runner.Prompt = ModelBenchmarkPrompt{"custom", ""};
  spec.Temperature = -0.0;
  server.clearRequests();
  run(spec);
  auto body = core::json::parse(server.requests("/v1/chat/completions").at(0).body).value();
  EXPECT_EQ(body.find("messages")->items[1].find("content")->text, "");
  EXPECT_EQ(body.find("temperature"), nullptr);
}

TEST_F(RunnerTest, ClockGoingBackwardsFailsValidationButKeepsTheResult) {
  StepClock clock({1000, 0});
  runner.ambient = core::Ambient().withClock(clock);
  answer(200, chunk("x") + "data: [DONE]\n\n");
  auto r = run();
  EXPECT_EQ(r.Result.ProofStatus, "native_model_measured");
  EXPECT_EQ(r.Result.Metrics.WallTimeMs, 0);
  EXPECT_LT(r.Result.Metrics.FinishedAtUnixMs, r.Result.Metrics.StartedAtUnixMs);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->text(),
            "modelbench: invalid model benchmark result: metrics.finished_at_unix_ms must be greater than or equal "
            "to started_at_unix_ms");
}

TEST_F(RunnerTest, GPUModelWithoutGPUGivesResultAndError) {
  runner.GPUModel = " RTX 4090 ";
  answer(200, chunk("x") + "data: [DONE]\n\n");
  auto r = run();
  EXPECT_EQ(r.Result.ProofStatus, "native_model_measured");
  EXPECT_EQ(r.Result.RuntimeInfo.GPUModel, "RTX 4090");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->text(), "modelbench: invalid model benchmark result: runtime_info.gpu_model requires gpu_detected");
  // Only measured results are validated here.
  answer(503, R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})");
  EXPECT_EQ(run().Err->text(), "native_response_status_failed: local inference returned HTTP 503");
}

TEST_F(RunnerTest, StatusAndTransportFailures) {
  answer(503, R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})");
  auto r = run();
  EXPECT_EQ(r.Result.ProofStatus, "native_model_failed");
  EXPECT_EQ(r.Result.Metrics.ErrorCode, "native_response_status_failed");
  EXPECT_EQ(r.Err->text(), "native_response_status_failed: local inference returned HTTP 503");
  EXPECT_TRUE(r.Result.RuntimeInfo.NativeInferenceReady);

  // A long rejected answer is drained only in part.
  answer(500, std::string(1 << 20, 'e'));
  EXPECT_EQ(run().Err->text(), "native_response_status_failed: local inference returned HTTP 500");

  struct Case {
    std::string url;
    std::string code;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1", "native_request_failed"},
      {"http://127.0.0.1:1/bad path", "native_request_build_failed"},
      {"127.0.0.1:8081", "native_request_build_failed"},
  };
  for (const auto& c : cases) {
    native->url = c.url;
    auto f = run();
    EXPECT_EQ(f.Result.ProofStatus, "native_model_failed") << c.url;
    EXPECT_EQ(f.Result.Metrics.ErrorCode, c.code) << c.url;
    EXPECT_EQ(core::codeOf(*f.Err), c.code) << c.url;
  }
}

TEST_F(RunnerTest, OneMillisecondTimeOut) {
  server.on("POST", "/v1/chat/completions", [this](const auto&) {
    server.stopping().waitFor(std::chrono::seconds(5));
    return Reply{200, chunk("late") + "data: [DONE]\n\n", "text/event-stream", {}};
  });
  auto spec = validSpec();
  spec.TimeoutMs = 1;
  auto r = run(spec);
  EXPECT_EQ(r.Result.ProofStatus, "native_model_failed");
  EXPECT_TRUE(r.Result.Metrics.ErrorCode == "native_request_failed" ||
              r.Result.Metrics.ErrorCode == "native_inference_failed")
      << r.Result.Metrics.ErrorCode;
  ASSERT_TRUE(r.Err);
  const std::string code = core::codeOf(*r.Err);
  EXPECT_TRUE(code == "native_request_failed" || code == "native_stream_read_failed") << code;
}

TEST_F(RunnerTest, UnavailableOutcomesSendNothing) {
  struct Case {
    std::string name;
    std::function<void(NativeInferenceModelBenchmarkRunner&, FakeNative&)> setup;
    std::string code;
    bool supported;
    int64_t timeoutMs = 5000;
  };
  const Case cases[] = {
      {"no manager, no probe", [](auto& r, auto&) { r.Native.reset(); r.RuntimeAvailable = nullptr; },
       "native_runtime_unavailable", false},
      {"probe says no", [](auto& r, auto&) { r.RuntimeAvailable = [] { return false; }; },
       "native_runtime_unavailable", false},
      {"probe says yes, no manager", [](auto& r, auto&) { r.Native.reset(); }, "native_inference_manager_unavailable",
       true},
      {"model switch fails", [](auto&, auto& n) { n.ensureErr = core::Error("download failed"); },
       "native_model_unavailable", true},
      {"deadline during the model switch", [](auto&, auto& n) { n.ensureWaitsForTheEnd = true; },
       "native_model_unavailable", true, 1},
      {"not healthy", [](auto&, auto& n) { n.healthy = false; }, "native_inference_not_ready", true},
      {"blank address", [](auto&, auto& n) { n.url = " / "; }, "native_server_url_unavailable", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NativeInferenceModelBenchmarkRunner r = runner;
    auto n = std::make_shared<FakeNative>(*native);
    r.Native = n;
    c.setup(r, *n);
    auto spec = validSpec();
    spec.TimeoutMs = c.timeoutMs;
    auto out = r.RunModelBenchmark(core::Context::background(), spec);
    EXPECT_FALSE(out.Err);
    EXPECT_EQ(out.Result.ProofStatus, "native_model_unavailable");
    EXPECT_EQ(out.Result.Metrics.ErrorCode, c.code);
    EXPECT_EQ(out.Result.Metrics.ModelLoadState, "unavailable");
    EXPECT_EQ(out.Result.RuntimeInfo.NativeInferenceSupported, c.supported);
    EXPECT_FALSE(out.Result.RuntimeInfo.NativeInferenceReady);
    EXPECT_FALSE(ValidateModelBenchmarkResult(out.Result));
  }
  EXPECT_EQ(server.requestCount(), 0u);

  // An invalid spec: zero result, the joined error, nothing else.
  auto spec = validSpec();
  spec.MaxTokens = 0;
  auto invalid = run(spec);
  EXPECT_EQ(invalid.Result.ProofStatus, "");
  EXPECT_EQ(invalid.Err->text(), "modelbench: invalid model benchmark spec: max_tokens must be greater than zero");
  EXPECT_TRUE(native->ensured.empty());
}

TEST_F(RunnerTest, DefaultsComeFromThePlatform) {
  runner.AgentVersion = " ";
  runner.OS = "";
  runner.Arch = "\t";
  runner.Native.reset();
  auto here = run();
  EXPECT_EQ(here.Result.RuntimeInfo.AgentVersion, "dev");
  EXPECT_EQ(here.Result.RuntimeInfo.OS, platform::osName());
  EXPECT_EQ(here.Result.RuntimeInfo.Arch, platform::archName());
  PlatformIdentity windows("windows", "amd64");
  auto there = run();
  EXPECT_EQ(there.Result.RuntimeInfo.OS, "windows");
  EXPECT_EQ(there.Result.RuntimeInfo.Arch, "amd64");
}
