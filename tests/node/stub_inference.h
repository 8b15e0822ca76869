// An inference manager for tests of the parts of the node around it: every operation answers
// at once (not healthy, no model, switches and jobs refused); a test overrides what it
// observes.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/error.h"
#include "node/jobs/inference.h"

namespace talmyr::node::testutil {

inline const core::Error errStubInference{"stub inference manager"};

class StubInferenceManager : public InferenceManager {
 public:
  void SetHubAuth(std::string, std::function<std::string()>) override {}
  std::optional<core::Error> Start(const core::Context& ctx) override { return ctx.err(); }
  void Stop() override {}
  bool Healthy() const override { return false; }
  std::string ModelName() const override { return {}; }
  std::string ServerURL() const override { return "http://localhost:8081"; }
  core::Result<void> EnsureModel(const core::Context&, std::string_view) override {
    return core::fail(errStubInference);
  }
  core::Result<void> EnsureCustomModel(const core::Context&, std::string_view, std::string_view) override {
    return core::fail(errStubInference);
  }
  core::Result<void> RunStreamingJob(const core::Context&, const core::Context&, const hub::Client&, std::string_view,
                                     std::string_view) override {
    return core::fail(errStubInference);
  }
  core::Result<void> RunEmbeddingJob(const core::Context&, const core::Context&, const hub::Client&, std::string_view,
                                     std::string_view) override {
    return core::fail(errStubInference);
  }
};

}  // namespace talmyr::node::testutil
