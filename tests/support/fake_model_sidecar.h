// Scripted stand-ins for what the model tasks use of the llama.cpp sidecar and benchmark
// runner.
//
//   FakeModelSidecar sidecar;                      // answers `current`
//   sidecar.afterRestart = {loading, loading};     // Status answers these first after a restart
//   ... the task ...
//   EXPECT_EQ(sidecar.restarts(), std::vector<std::string>{path});
//
// RestartWithModel sets current's model path and answers `onRestart` (with that path) when
// set, else current. ServedModels answers `served` when set, else current's model path (the
// server holds what the sidecar was configured with). FakeEnablingSidecar also offers
// SetEnabled and records its calls. Each fake counts and records under its own lock.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_sidecar.h"
#include "v7/llamacpp/benchmark.h"
#include "v7/modeltask/sidecar.h"

namespace talmyr::testsupport {

class FakeModelSidecar : public modeltask::SidecarManager {
 public:
  explicit FakeModelSidecar(llamacpp::LlamaCppSidecarStatus initial = readySidecarStatus()) : current(std::move(initial)) {}

  llamacpp::LlamaCppSidecarStatus RestartWithModel(const core::Context&, const std::string& modelPath) override {
    std::lock_guard l(mu_);
    restarts_.push_back(modelPath);
    current.ModelPath = modelPath;
    pending_.assign(afterRestart.begin(), afterRestart.end());
    for (auto& s : pending_) s.ModelPath = modelPath;
    if (!onRestart) return current;
    auto answer = *onRestart;
    answer.ModelPath = modelPath;
    return answer;
  }
  llamacpp::LlamaCppSidecarStatus Start(const core::Context& ctx) override {
    {
      std::lock_guard l(mu_);
      ++starts_;
    }
    return Status(ctx);
  }
  llamacpp::LlamaCppSidecarStatus Status(const core::Context&) override {
    std::lock_guard l(mu_);
    ++statuses_;
    if (pending_.empty()) return current;
    auto s = pending_.front();
    pending_.pop_front();
    return s;
  }
  core::Result<std::vector<std::string>> ServedModels(const core::Context&) override {
    std::lock_guard l(mu_);
    ++servedQueries_;
    if (served) return *served;
    return std::vector<std::string>{current.ModelPath};
  }

  std::vector<std::string> restarts() const {
    std::lock_guard l(mu_);
    return restarts_;
  }
  int statuses() const {
    std::lock_guard l(mu_);
    return statuses_;
  }
  int starts() const {
    std::lock_guard l(mu_);
    return starts_;
  }
  int servedQueries() const {
    std::lock_guard l(mu_);
    return servedQueries_;
  }

  // Set before the task runs.
  llamacpp::LlamaCppSidecarStatus current;                  // what Status answers in the end
  std::optional<llamacpp::LlamaCppSidecarStatus> onRestart;  // the restart's answer
  std::vector<llamacpp::LlamaCppSidecarStatus> afterRestart; // Status answers these first
  std::optional<std::vector<std::string>> served;            // what ServedModels answers

 protected:
  mutable std::mutex mu_;

 private:
  std::vector<std::string> restarts_;
  std::deque<llamacpp::LlamaCppSidecarStatus> pending_;
  int statuses_ = 0, starts_ = 0, servedQueries_ = 0;
};

class FakeEnablingSidecar final : public FakeModelSidecar, public modeltask::SidecarEnabler {
 public:
  using FakeModelSidecar::FakeModelSidecar;
  llamacpp::LlamaCppSidecarConfig SetEnabled(bool enabled) override {
    std::lock_guard l(mu_);
    enabled_.push_back(enabled);
    current.Enabled = enabled;
    return {};
  }
  std::vector<bool> enabledCalls() const {
    std::lock_guard l(mu_);
    return enabled_;
  }

 private:
  std::vector<bool> enabled_;
};

// Answers `snapshot` and records every configuration it was run with.
class FakeBenchmarkRunner final : public llamacpp::BackendBenchmarkRunner {
 public:
  explicit FakeBenchmarkRunner(llamacpp::BenchmarkStatusSnapshot s) : snapshot_(std::move(s)) {}
  llamacpp::BenchmarkStatusSnapshot Run(const core::Context&, const llamacpp::BenchmarkConfig& cfg) const override {
    std::lock_guard l(mu_);
    configs_.push_back(cfg);
    return snapshot_;
  }
  std::vector<llamacpp::BenchmarkConfig> configs() const {
    std::lock_guard l(mu_);
    return configs_;
  }

 private:
  mutable std::mutex mu_;
  llamacpp::BenchmarkStatusSnapshot snapshot_;
  mutable std::vector<llamacpp::BenchmarkConfig> configs_;
};

// A failed benchmark as the runner reports an unhealthy sidecar.
inline llamacpp::BenchmarkStatusSnapshot failedBenchmark() {
  llamacpp::BenchmarkStatusSnapshot s;
  s.Status = "failed";
  s.LastError = "llamacpp_sidecar_unhealthy";
  s.Metrics.ProofStatus = "llamacpp_backend_unavailable";
  return s;
}

}  // namespace talmyr::testsupport
