// Scripted stand-ins for what the llama.cpp benchmarks use: a sidecar (Start, Status), a
// keep-warm checker (CheckOnce), a chat-completions client and a clock that stands still.
//
//   FakeSidecar sidecar(readySidecarStatus());       // Start and Status answer this status
//   FakeCompletionClient client([](auto&, auto& req, int call) { ... return result; });
//   ... the code under test ...
//   EXPECT_EQ(sidecar.starts(), 1);  EXPECT_EQ(client.requests().at(0).Stream, true);
//
// Every fake counts and records under its own lock, so it may be shared across threads.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "v7/llamacpp/client.h"
#include "v7/llamacpp/manager.h"
#include "v7/llamacpp/residency_keeper.h"

namespace talmyr::testsupport {

// The hash of the internal benchmark prompt, computed outside the code under test (SHA-256 of
// "talmyr:v7:llamacpp_benchmark_prompt:v1\n" and the prompt).
inline constexpr std::string_view kBenchmarkPromptHash =
    "sha256:9a1ea9a1933964c1856c4daefd56ae09fdd6ec958431f1781bd0181d157278fc";

// Enabled, available, running, healthy, on a loopback URL, with a model.
inline llamacpp::LlamaCppSidecarStatus readySidecarStatus(std::string baseUrl = "http://127.0.0.1:45910") {
  llamacpp::LlamaCppSidecarStatus st;
  st.Enabled = st.Available = st.Running = st.Healthy = true;
  st.BaseURL = std::move(baseUrl);
  st.ModelPath = "/models/tiny.gguf";
  st.ModelFilename = "tiny.gguf";
  st.Backend = "llama.cpp";
  st.OpenAICompatible = st.SupportsTextGeneration = st.SupportsStreaming = true;
  return st;
}

class FakeSidecar final : public llamacpp::BenchmarkSidecar {
 public:
  explicit FakeSidecar(llamacpp::LlamaCppSidecarStatus onStart = readySidecarStatus())
      : onStart_(onStart), onStatus_(std::move(onStart)) {}
  FakeSidecar(llamacpp::LlamaCppSidecarStatus onStart, llamacpp::LlamaCppSidecarStatus onStatus)
      : onStart_(std::move(onStart)), onStatus_(std::move(onStatus)) {}

  llamacpp::LlamaCppSidecarStatus Start(const core::Context&) override {
    std::lock_guard l(mu_);
    ++starts_;
    return onStart_;
  }
  llamacpp::LlamaCppSidecarStatus Status(const core::Context&) override {
    std::lock_guard l(mu_);
    ++statuses_;
    return onStatus_;
  }
  int starts() const {
    std::lock_guard l(mu_);
    return starts_;
  }
  int statuses() const {
    std::lock_guard l(mu_);
    return statuses_;
  }

 private:
  mutable std::mutex mu_;
  llamacpp::LlamaCppSidecarStatus onStart_, onStatus_;
  int starts_ = 0, statuses_ = 0;
};

class FakeKeepWarmChecker final : public llamacpp::KeepWarmChecker {
 public:
  explicit FakeKeepWarmChecker(llamacpp::LlamaCppSidecarStatus status) : status_(std::move(status)) {}
  llamacpp::LlamaCppSidecarStatus CheckOnce(const core::Context&) override {
    std::lock_guard l(mu_);
    ++checks_;
    return status_;
  }
  int checks() const {
    std::lock_guard l(mu_);
    return checks_;
  }

 private:
  mutable std::mutex mu_;
  llamacpp::LlamaCppSidecarStatus status_;
  int checks_ = 0;
};

// Answers each request with what the script returns for it (call counts from 0).
class FakeCompletionClient final : public llamacpp::CompletionClient {
 public:
  using Script = std::function<core::Result<llamacpp::CompletionResult>(const core::Context&,
                                                                        const llamacpp::CompletionRequest&, int call)>;
  explicit FakeCompletionClient(Script script) : script_(std::move(script)) {}

  core::Result<llamacpp::CompletionResult> Complete(const core::Context& ctx,
                                                    const llamacpp::CompletionRequest& req) const override {
    int call = 0;
    {
      std::lock_guard l(mu_);
      call = static_cast<int>(requests_.size());
      requests_.push_back(req);
    }
    return script_(ctx, req, call);
  }
  std::vector<llamacpp::CompletionRequest> requests() const {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  Script script_;
  mutable std::mutex mu_;
  mutable std::vector<llamacpp::CompletionRequest> requests_;
};

// A completion as llama-server reports one.
inline llamacpp::CompletionResult completion(std::string output, int64_t tokens, int64_t ttftMs, int64_t totalMs) {
  llamacpp::CompletionResult r;
  r.OutputBytes = static_cast<int64_t>(output.size());
  r.Output = std::move(output);
  r.TokensGenerated = tokens;
  r.CompletionTokens = tokens;
  r.TTFTMs = ttftMs;
  r.TotalTimeMs = totalMs;
  return r;
}

// A clock that always answers the same time.
class FixedClock final : public core::Clock {
 public:
  explicit FixedClock(core::WallTime t = {}) : t_(t) {}
  core::WallTime now() const override { return t_; }
  core::SteadyTime monotonic() const override { return {}; }

 private:
  core::WallTime t_;
};

}  // namespace talmyr::testsupport
