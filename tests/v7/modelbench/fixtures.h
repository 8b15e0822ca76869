// Shared fixtures of the model benchmark tests: prompt hashes computed outside the code under
// test (SHA-256 of the domain prefix, the label and the content as the rules spell them), a
// valid spec, the three kinds of result, and a runner that answers from a script.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "v7/modelbench/runner.h"
#include "v7/modelbench/spec.h"

namespace talmyr::modelbench::testing {

inline const std::string kShortTTFTHash = "sha256:ba73b02e30981e88e43202fd13c2228412e297cec18dbf0e63feed1eb4af784b";
inline const std::string kLongDecodeHash = "sha256:652dd510ef25fb0be28c5d3b8adf0995ca041fdf3a4fd2b80c4269c1edd129b8";
inline const std::string kWarmupHash = "sha256:e2fcbb300402a274ea449107d704a3012c95fe412bb940f2863baeeb9a4edf31";
inline const std::string kCountingHash = "sha256:7c3cc4d953d2245e6c837c828228c7206210aa72ecbb2aadf0604e524bdde8f2";
inline const std::string kLegacyHash = "sha256:76db234e44ba1df9973e1a40f672b682c46f5079d1663f926e66adc98a370f2d";
// A well-formed hash of no prompt.
inline const std::string kOtherHash = "sha256:" + std::string(64, 'a');
inline const std::string kOutputHash = "sha256:" + std::string(64, 'b');

inline ModelBenchmarkSpec validSpec() {
  ModelBenchmarkSpec s;
  s.Task = "v7_model_benchmark";
  s.RequestID = "req-1";
  s.JobID = "job-1";
  s.ModelID = "talmyr-llama-3.2-3b";
  s.PromptHash = kOtherHash;
  s.MaxTokens = 16;
  s.Temperature = 0.25;
  s.TimeoutMs = 5000;
  s.CreatedAtUnixMs = 1700000000000;
  return s;
}

inline ModelBenchmarkRuntimeInfo runtimeInfo(bool ready) {
  ModelBenchmarkRuntimeInfo r;
  r.AgentVersion = "1.2.3";
  r.OS = "windows";
  r.Arch = "amd64";
  r.NativeInferenceSupported = true;
  r.NativeInferenceReady = ready;
  r.RuntimeKind = "native_local";
  r.ModelID = "talmyr-llama-3.2-3b";
  r.ModelLoaded = ready;
  return r;
}

inline ModelBenchmarkResult measuredResult() {
  ModelBenchmarkResult r;
  r.RequestID = "req-1";
  r.JobID = "job-1";
  r.ModelID = "talmyr-llama-3.2-3b";
  r.PromptHash = kOtherHash;
  r.RuntimeInfo = runtimeInfo(true);
  r.Metrics.StartedAtUnixMs = 1700000000000;
  r.Metrics.FinishedAtUnixMs = 1700000001100;
  r.Metrics.WallTimeMs = 1100;
  r.Metrics.TimeToFirstTokenMs = 300;
  r.Metrics.TokensGenerated = 17;
  r.Metrics.TokensPerSecond = 17 / 1.1;
  r.Metrics.PromptTokens = 20;
  r.Metrics.CompletionTokens = 17;
  r.Metrics.ModelLoadState = "loaded";
  r.OutputHash = kOutputHash;
  r.OutputBytes = 42;
  r.ProofStatus = "native_model_measured";
  return r;
}

inline ModelBenchmarkResult notMeasuredResult(std::string proof, std::string code) {
  ModelBenchmarkResult r = measuredResult();
  const bool failed = proof == "native_model_failed";
  r.RuntimeInfo = runtimeInfo(failed);
  r.Metrics.TimeToFirstTokenMs = 0;
  r.Metrics.TokensGenerated = 0;
  r.Metrics.TokensPerSecond = 0;
  r.Metrics.PromptTokens.reset();
  r.Metrics.CompletionTokens.reset();
  r.Metrics.ModelLoadState = failed ? "failed" : "unavailable";
  r.Metrics.ErrorCode = std::move(code);
  r.OutputHash.clear();
  r.OutputBytes = 0;
  r.ProofStatus = std::move(proof);
  return r;
}

// Answers each run from a list (the last answer repeats); records the specs it saw. An
// answer's hook runs first (to cancel a context between trials, for example).
class ScriptedRunner : public ModelBenchmarkRunner {
 public:
  struct Answer {
    ModelBenchmarkResult result;
    std::optional<core::Error> err;
    std::function<void()> hook;
  };
  explicit ScriptedRunner(std::vector<Answer> answers) : answers_(std::move(answers)) {}

  ModelBenchmarkRun RunModelBenchmark(const core::Context&, const ModelBenchmarkSpec& spec) const override {
    std::lock_guard lock(mu_);
    specs_.push_back(spec);
    const Answer& a = answers_.at(std::min(calls_++, answers_.size() - 1));
    if (a.hook) a.hook();
    return {a.result, a.err};
  }
  size_t calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<ModelBenchmarkSpec> specs() const {
    std::lock_guard lock(mu_);
    return specs_;
  }

 private:
  std::vector<Answer> answers_;
  mutable std::mutex mu_;
  mutable size_t calls_ = 0;
  mutable std::vector<ModelBenchmarkSpec> specs_;
};

// The inference manager as the runner sees it: a fixed address, a health answer, and a model
// switch that succeeds, fails, or waits for the run's end.
struct FakeNative : NativeInference {
  std::string url;
  bool healthy = true;
  std::optional<core::Error> ensureErr;
  bool ensureWaitsForTheEnd = false;
  std::vector<std::string> ensured;

  core::Result<void> EnsureModel(const core::Context& ctx, std::string_view key) override {
    ensured.emplace_back(key);
    if (ensureWaitsForTheEnd) {
      ctx.waitDone();
      return core::fail(*ctx.err());
    }
    if (ensureErr) return core::fail(*ensureErr);
    return {};
  }
  bool Healthy() override { return healthy; }
  std::string ModelName() override { return "unused"; }
  std::string ServerURL() override { return url; }
};

// Sets the platform's OS and architecture names for one test.
struct PlatformIdentity {
  PlatformIdentity(std::string os, std::string arch) { platform::overrideIdentityForTesting(os, arch); }
  ~PlatformIdentity() { platform::overrideIdentityForTesting("", ""); }
};

}  // namespace talmyr::modelbench::testing
