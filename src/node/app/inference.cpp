/*
 * Wraps one inference::Manager so that a single object serves both as the node's InferenceManager
 * and as the model benchmark's NativeInference view, and every member forwards straight to the
 * wrapped manager. newInferenceManager hands the object out as a shared pointer, which lets the
 * operator API's benchmark recover the NativeInference side with a dynamic pointer cast. The only
 * adapting work is in SetHubAuth, which turns the node's plain string token source into the
 * manager's result-returning token function.
 */
#include "node/app/inference.h"

#include <utility>

#include "v7/modelbench/runner.h"

namespace talmyr::node {

namespace {

// Also the model benchmark's view of the server supervisor, so that the benchmark runners of the
// operator API and the v7 fast paths reach the node's manager.
class NativeInferenceManager final : public InferenceManager, public modelbench::NativeInference {
 public:
  NativeInferenceManager(std::string dataDir, inference::ManagerOptions options)
      : m_(std::move(dataDir), std::move(options)) {}

  void SetHubAuth(std::string baseURL, std::function<std::string()> tokenSource) override {
    inference::NodeTokenFunc token;
    // Without a token source an empty NodeTokenFunc is passed on, so the manager gets no token
    // function at all rather than one that always fails.
    if (tokenSource) {
      // The node's token source signs for the current time; an empty answer is no token.
      token = [source = std::move(tokenSource)](std::int64_t) -> core::Result<std::string> {
        std::string t = source();
        if (t.empty()) return core::fail(core::Error("node auth token unavailable"));
        return t;
      };
    }
    m_.SetHubAuth(baseURL, std::move(token));
  }
  std::optional<core::Error> Start(const core::Context& ctx) override { return m_.Start(ctx); }
  void Stop() override { m_.Stop(); }
  bool Healthy() const override { return m_.Healthy(); }
  std::string ModelName() const override { return m_.ModelName(); }
  std::string ServerURL() const override { return m_.ServerURL(); }
  // The three getters come in const and non-const forms that both carry override, so each form
  // overrides its own base declaration; all of them forward to the same manager call.
  bool Healthy() override { return m_.Healthy(); }
  std::string ModelName() override { return m_.ModelName(); }
  std::string ServerURL() override { return m_.ServerURL(); }
  core::Result<void> EnsureModel(const core::Context& ctx, std::string_view key) override {
    return m_.EnsureModel(ctx, key);
  }
  core::Result<void> EnsureCustomModel(const core::Context& ctx, std::string_view name,
                                       std::string_view modelURL) override {
    return m_.EnsureCustomModel(ctx, name, modelURL);
  }
  core::Result<void> RunStreamingJob(const core::Context& ctx, const core::Context& receiptCtx,
                                     const hub::Client& client, std::string_view jobID,
                                     std::string_view specJSON) override {
    return m_.RunStreamingJob(ctx, receiptCtx, client, jobID, specJSON);
  }
  core::Result<void> RunEmbeddingJob(const core::Context& ctx, const core::Context& receiptCtx,
                                     const hub::Client& client, std::string_view jobID,
                                     std::string_view specJSON) override {
    return m_.RunEmbeddingJob(ctx, receiptCtx, client, jobID, specJSON);
  }

 private:
  // Held by value, so the manager lives exactly as long as this wrapper and the shared pointer
  // that owns it.
  inference::Manager m_;
};

}  // namespace

std::shared_ptr<InferenceManager> newInferenceManager(std::string dataDir, inference::ManagerOptions options) {
  return std::make_shared<NativeInferenceManager>(std::move(dataDir), std::move(options));
}

}  // namespace talmyr::node
