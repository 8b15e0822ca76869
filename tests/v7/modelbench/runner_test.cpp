#include "v7/modelbench/runner.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/crypto.h"
#include "fixtures.h"
#include "support/fake_llama.h"
#include "v7/modelbench/internal.h"

using namespace talmyr;
using namespace talmyr::modelbench;
using namespace talmyr::modelbench::testing;
using talmyr::testsupport::FakeLlamaAnswer;
using talmyr::testsupport::FakeLlamaScript;
using talmyr::testsupport::FakeLlamaServer;
using talmyr::testsupport::FakeLlamaStream;

namespace {

// Wall and monotonic readings from one list of offsets: each monotonic() reading moves to the
// next offset (the last one stays), now() answers the current one.
struct StepClock : core::Clock {
  explicit StepClock(std::vector<int64_t> offsetsMs) : offsets(std::move(offsetsMs)) {}
  std::vector<int64_t> offsets;
  mutable std::atomic<size_t> at{0};
  const core::WallTime wallBase{std::chrono::milliseconds(1700000000000)};
  const core::SteadyTime monoBase{std::chrono::hours(1000)};
  std::chrono::milliseconds current() const {
    return std::chrono::milliseconds(offsets[std::min(at.load(), offsets.size() - 1)]);
  }
  core::WallTime now() const override { return wallBase + current(); }
  core::SteadyTime monotonic() const override {
    auto t = monoBase + current();
    ++at;
    return t;
  }
};

std::string outputHashOf(std::string_view text) {
  return "sha256:" + core::crypto::sha256Hex(std::string("talmyr:v7:model_benchmark_output:v1\n").append(text));
}

// A fake llama-server answering the chat route with `answer`, and a runner over it.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    native = std::make_shared<FakeNative>();
    runner.Native = native;
    runner.AgentVersion = "1.2.3";
    runner.OS = "windows";
    runner.Arch = "amd64";
    runner.RuntimeAvailable = [] { return true; };
  }

  // Starts a fresh fake whose chat route gives `answer`.
  void serve(FakeLlamaAnswer answer) {
    fake.reset();
    FakeLlamaScript script;
    script.on("POST", "/v1/chat/completions", std::move(answer));
    fake = std::make_unique<FakeLlamaServer>(script);
    ASSERT_TRUE(fake->start());
    native->url = fake->baseUrl();
  }
  void serve(FakeLlamaStream stream) { serve(FakeLlamaAnswer::sse(std::move(stream))); }

  ModelBenchmarkRun run(ModelBenchmarkSpec spec = validSpec()) {
    return runner.RunModelBenchmark(core::Context::background(), spec);
  }

  std::unique_ptr<FakeLlamaServer> fake;
  std::shared_ptr<FakeNative> native;
  NativeInferenceModelBenchmarkRunner runner;
};

}  // namespace

TEST_F(RunnerTest, StreamsTable) {
  using S = FakeLlamaStream;
  struct Case {
    std::string name;
    FakeLlamaStream stream;
    std::string proof;
    std::string code;     // the result's error code
    std::string errCode;  // the returned error's code ("" = no error)
    std::string output;   // generated text of a measured run
    int64_t tokens = 0;
    std::optional<int64_t> completion;
  };
  const std::string choicesOnlyText = R"({"choices":[{"text":"ab"},{"text":""},{"text":"c"}]})";
  const Case cases[] = {
      {"deltas, finish and usage", S().delta("Hel").delta("lo").finish("length", 20, 2).done(), "native_model_measured",
       "", "", "Hello", 2, 2},
      {"only done", S().done(), "native_model_failed", "native_empty_output", "native_empty_output", "", 0,
       std::nullopt},
      {"lines after done are not read", S().delta("a").done().data("{broken"), "native_model_measured", "", "", "a", 1,
       std::nullopt},
      {"data without its blank is skipped", S().dataWithoutBlank(R"({"choices":[{"delta":{"content":"x"}}]})").done(),
       "native_model_failed", "native_empty_output", "native_empty_output", "", 0, std::nullopt},
      {"blank payload and other fields", S().write("data:    \n: comment\nevent: message\nid: 7\n\n").delta("z").done(),
       "native_model_measured", "", "", "z", 1, std::nullopt},
      {"text-only choices", S().data(choicesOnlyText).done(), "native_model_measured", "", "", "abc", 2, std::nullopt},
      {"content wins over text", S().data(R"({"choices":[{"delta":{"content":"d"},"text":"t"}]})").done(),
       "native_model_measured", "", "", "d", 1, std::nullopt},
      {"usage of 0 tokens", S().delta("q").usage(0, 0).done(), "native_model_measured", "", "", "q", 0, 0},
      {"usage of -1 tokens", S().delta("q").delta("r").data(R"({"usage":{"completion_tokens":-1}})").done(),
       "native_model_measured", "", "", "qr", 2, std::nullopt},
      {"later usage wins, negative keeps",
       S().delta("q").usage(3, 5).usage(4, 7).data(R"({"usage":{"prompt_tokens":-1,"completion_tokens":-9}})").done(),
       "native_model_measured", "", "", "q", 7, 7},
      {"no done, last line without line feed",
       S().delta("m").write(S::deltaText("n").substr(0, S::deltaText("n").size() - 2)), "native_model_measured", "", "",
       "mn", 2, std::nullopt},
      {"events in one burst", S().burst(S().delta("b").delta("u").delta("rst").done()), "native_model_measured", "", "",
       "burst", 3, std::nullopt},
      {"not JSON", S().delta("a").data("{nope"), "native_model_failed", "native_inference_failed",
       "native_stream_decode_failed", "", 0, std::nullopt},
      {"wrong JSON type", S().data(R"({"error":"boom"})"), "native_model_failed", "native_inference_failed",
       "native_stream_decode_failed", "", 0, std::nullopt},
      {"error event", S().delta("a").errorEvent("model crashed"), "native_model_failed", "native_inference_failed",
       "native_stream_error", "", 0, std::nullopt},
      {"error line after text", S().delta("partial").errorLine("context size exceeded"), "native_model_failed",
       "native_inference_failed", "native_stream_error", "", 0, std::nullopt},
      {"line of 1 MiB and more", S().delta("a").write(S::deltaTextOfLineLength(1024 * 1024 + 1) + "\n\n").done(),
       "native_model_failed", "native_inference_failed", "native_stream_read_failed", "", 0, std::nullopt},
      {"connection cut mid-stream", S().delta("a").close(), "native_model_failed", "native_inference_failed",
       "native_stream_read_failed", "", 0, std::nullopt},
  };
  // One fake answers the cases in order, then the three streams after the loop.
  FakeLlamaScript script;
  for (const auto& c : cases) script.on("POST", "/v1/chat/completions", FakeLlamaAnswer::sse(c.stream));
  script.on("POST", "/v1/chat/completions",
            FakeLlamaAnswer::sse(S().write(S::deltaTextOfLineLength(1024 * 1024 - 1) + "\n\n").done()));
  script.on("POST", "/v1/chat/completions", FakeLlamaAnswer::sse(S().data("{nope")));
  script.on("POST", "/v1/chat/completions", FakeLlamaAnswer::sse(S().errorLine("x")));
  FakeLlamaServer server(script);
  ASSERT_TRUE(server.start());
  native->url = server.baseUrl();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run();
    EXPECT_EQ(r.Result.ProofStatus, c.proof);
    EXPECT_EQ(r.Result.Metrics.ErrorCode, c.code);
    EXPECT_EQ(r.Err ? core::codeOf(*r.Err) : "", c.errCode);
    if (c.proof == "native_model_measured") {
      EXPECT_EQ(r.Result.OutputHash, outputHashOf(c.output));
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
  // A line just under the limit is read.
  EXPECT_EQ(run().Result.ProofStatus, "native_model_measured");
  EXPECT_EQ(run().Err->text(), "native_stream_decode_failed: local inference stream was not valid JSON");
  EXPECT_EQ(run().Err->text(), "native_stream_error: local inference stream reported an error");
}

TEST_F(RunnerTest, RequestAndMeasurement) {
  StepClock clock({0, 300, 1100});
  runner.ambient = core::Ambient().withClock(clock);
  serve(FakeLlamaStream().delta("Hi").delta(" there").finish("length", 20, 17).done());
  native->url += "///";
  auto spec = validSpec();
  spec.ModelID = "  talmyr-llama-3.2-3b ";
  auto r = run(spec);
  ASSERT_FALSE(r.Err) << r.Err->text();
  EXPECT_EQ(native->ensured, (std::vector<std::string>{"talmyr-llama-3.2-3b"}));

  auto reqs = fake->requests("/v1/chat/completions");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(
      reqs[0].body,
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
  EXPECT_EQ(r.Result.OutputHash, outputHashOf("Hi there"));
  EXPECT_EQ(r.Result.OutputBytes, 8);
  EXPECT_EQ(r.Result.ProofStatus, "native_model_measured");
  EXPECT_EQ(r.Result.RequestID, "req-1");
  EXPECT_EQ(r.Result.PromptHash, kOtherHash);
  EXPECT_EQ(r.Result.NodeID, "");
  const auto& info = r.Result.RuntimeInfo;
  EXPECT_EQ(info.RuntimeKind, "native_local");
  EXPECT_EQ(info.ModelID, "talmyr-llama-3.2-3b");
  EXPECT_TRUE(info.NativeInferenceSupported && info.NativeInferenceReady && info.ModelLoaded);

  // A prompt with a label and no content sends an empty user message; a zero temperature is
  // left out.
  runner.Prompt = ModelBenchmarkPrompt{"custom", ""};
  spec.Temperature = -0.0;
  run(spec);
  auto body = fake->requests("/v1/chat/completions").at(1).json();
  EXPECT_EQ(body["messages"][1]["content"], "");
  EXPECT_FALSE(body.contains("temperature"));
}

TEST_F(RunnerTest, ClockGoingBackwardsFailsValidationButKeepsTheResult) {
  StepClock clock({1000, 0});
  runner.ambient = core::Ambient().withClock(clock);
  serve(FakeLlamaStream().delta("x").done());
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
  serve(FakeLlamaStream().delta("x").done());
  auto r = run();
  EXPECT_EQ(r.Result.ProofStatus, "native_model_measured");
  EXPECT_EQ(r.Result.RuntimeInfo.GPUModel, "RTX 4090");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->text(), "modelbench: invalid model benchmark result: runtime_info.gpu_model requires gpu_detected");
  // Only measured results are validated here.
  serve(FakeLlamaAnswer::error(503, "Loading model", "unavailable_error"));
  EXPECT_EQ(run().Err->text(), "native_response_status_failed: local inference returned HTTP 503");
}

TEST_F(RunnerTest, StatusAndTransportFailures) {
  serve(FakeLlamaAnswer::error(503, "Loading model", "unavailable_error"));
  auto r = run();
  EXPECT_EQ(r.Result.ProofStatus, "native_model_failed");
  EXPECT_EQ(r.Result.Metrics.ErrorCode, "native_response_status_failed");
  EXPECT_EQ(r.Err->text(), "native_response_status_failed: local inference returned HTTP 503");
  EXPECT_TRUE(r.Result.RuntimeInfo.NativeInferenceReady);

  // A long rejected answer is drained only in part; a 2xx other than 200 is no answer either.
  serve(FakeLlamaAnswer::text(500, std::string(1 << 20, 'e'), "text/plain"));
  EXPECT_EQ(run().Err->text(), "native_response_status_failed: local inference returned HTTP 500");
  serve(FakeLlamaAnswer::text(204, "", "text/event-stream"));
  EXPECT_EQ(run().Err->text(), "native_response_status_failed: local inference returned HTTP 204");
  serve(FakeLlamaAnswer::closing());
  EXPECT_EQ(core::codeOf(*run().Err), "native_request_failed");

  struct Case {
    std::string url;
    std::string code;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1", "native_request_failed"},
      {"http://127.0.0.1:port", "native_request_build_failed"},
      {"http://[::1", "native_request_build_failed"},
      {"http://127.0.0.1:1\x7f", "native_request_build_failed"},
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

TEST_F(RunnerTest, DeadlinesBeforeAndDuringTheAnswer) {
  struct Case {
    std::string name;
    FakeLlamaAnswer answer;
    int64_t timeoutMs;
    std::vector<std::string> codes;  // the returned error's code, one of these
  };
  const Case cases[] = {
      {"1 ms against a server that never answers",
       FakeLlamaAnswer::hanging(),
       1,
       {"native_request_failed", "native_stream_read_failed"}},
      {"deadline while streaming",
       FakeLlamaAnswer::sse(FakeLlamaStream().delta("a").hang()),
       1000,  // room for the answer's head on a loaded machine; the stream then hangs
       {"native_stream_read_failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.answer);
    auto spec = validSpec();
    spec.TimeoutMs = c.timeoutMs;
    auto r = run(spec);
    EXPECT_EQ(r.Result.ProofStatus, "native_model_failed");
    ASSERT_TRUE(r.Err);
    const std::string code = core::codeOf(*r.Err);
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), code), c.codes.end()) << code;
    EXPECT_EQ(r.Result.Metrics.ErrorCode,
              code == "native_request_failed" ? "native_request_failed" : "native_inference_failed");
  }
}

TEST_F(RunnerTest, UnavailableOutcomesSendNothing) {
  serve(FakeLlamaStream().delta("x").done());
  struct Case {
    std::string name;
    std::function<void(NativeInferenceModelBenchmarkRunner&, FakeNative&)> setup;
    std::string code;
    bool supported;
    int64_t timeoutMs = 5000;
  };
  const Case cases[] = {
      {"no manager, no probe",
       [](auto& r, auto&) {
         r.Native.reset();
         r.RuntimeAvailable = nullptr;
       },
       "native_runtime_unavailable", false},
      {"probe says no", [](auto& r, auto&) { r.RuntimeAvailable = [] { return false; }; }, "native_runtime_unavailable",
       false},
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
  EXPECT_TRUE(fake->requests().empty());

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
