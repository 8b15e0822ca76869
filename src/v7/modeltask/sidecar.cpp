/*
 * Implements the sidecar helpers both model tasks share: an adapter that forwards each call to a
 * shared llama.cpp Manager, model-path comparison, the check that the server really serves a
 * model, the polling loop after a restart, and the fixed post-task benchmark with its summary.
 * ServesModel matches each id from ServedModels with SameModelPath. WaitForModel replaces the
 * caller's status with fresh Status answers until the caller's predicate holds, the sidecar stops
 * running, or the context ends.
 */
#include "v7/modeltask/sidecar.h"

#include "core/text.h"
#include "platform/platform.h"

namespace talmyr::modeltask {

namespace text = core::text;

namespace {

// Holds the manager through a shared pointer, so the Manager lives as long as any task holds this
// adapter.
class managerSidecar final : public SidecarManager, public SidecarEnabler {
 public:
  explicit managerSidecar(std::shared_ptr<llamacpp::Manager> m) : m_(std::move(m)) {}
  llamacpp::LlamaCppSidecarStatus RestartWithModel(const core::Context& ctx, const std::string& modelPath) override {
    return m_->RestartWithModel(ctx, modelPath);
  }
  llamacpp::LlamaCppSidecarStatus Start(const core::Context& ctx) override { return m_->Start(ctx); }
  llamacpp::LlamaCppSidecarStatus Status(const core::Context& ctx) override { return m_->Status(ctx); }
  core::Result<std::vector<std::string>> ServedModels(const core::Context& ctx) override {
    return m_->ServedModels(ctx);
  }
  llamacpp::LlamaCppSidecarConfig SetEnabled(bool enabled) override { return m_->SetEnabled(enabled); }

 private:
  std::shared_ptr<llamacpp::Manager> m_;
};

}  // namespace

std::shared_ptr<SidecarManager> ManagerSidecar(std::shared_ptr<llamacpp::Manager> manager) {
  if (!manager) return nullptr;
  return std::make_shared<managerSidecar>(std::move(manager));
}

bool SameModelPath(std::string_view a, std::string_view b) {
  // A blank path on either side never matches, so two empty paths do not count as one model. The
  // raw comparison runs first; cleaning is lexical, so "/m/x/../a.gguf" matches "/m/a.gguf".
  auto x = text::trimSpace(a), y = text::trimSpace(b);
  if (x.empty() || y.empty()) return false;
  return x == y || platform::cleanPath(x) == platform::cleanPath(y);
}

bool ServesModel(const core::Context& ctx, SidecarManager& manager, std::string_view modelPath) {
  auto ids = manager.ServedModels(ctx);
  // An error from ServedModels becomes false here, and its cause is dropped.
  if (!ids) return false;
  for (const auto& id : *ids) {
    if (SameModelPath(id, modelPath)) return true;
  }
  return false;
}

llamacpp::LlamaCppSidecarStatus WaitForModel(const core::Context& ctx, SidecarManager& manager,
                                             llamacpp::LlamaCppSidecarStatus status,
                                             const std::function<bool(const llamacpp::LlamaCppSidecarStatus&)>& serving,
                                             const core::Sleeper& sleeper) {
  // A disabled, unavailable or stopped sidecar ends the wait at once, since it will not start
  // serving while in that state.
  while (!serving(status) && status.Enabled && status.Available && status.Running && !ctx.done()) {
    // A true result from the sleeper ends the loop without asking again, so the returned status is
    // the one read before that sleep.
    if (sleeper.sleep(ctx, kLoadPollInterval)) break;
    status = manager.Status(ctx);
  }
  return status;
}

llamacpp::BenchmarkConfig PostTaskBenchmarkConfig(std::string_view modelId, int64_t taskTimeoutMs) {
  llamacpp::BenchmarkConfig cfg;
  cfg.ModelID = std::string(modelId);
  cfg.MaxTokens = 16;
  cfg.Temperature = 0;
  // A task time-out of 30000 gives 30000; 0, a negative value or 120000 gives 60000.
  cfg.TimeoutMs = BenchmarkTimeoutMs(taskTimeoutMs);
  cfg.Streaming = true;
  cfg.MeasuredRuns = 1;
  cfg.WarmupRuns = 1;
  return cfg;
}

// Copies the values unchanged; only BenchmarkSummary::Map cleans the two status texts.
BenchmarkSummary SummarizeBenchmark(const llamacpp::BenchmarkStatusSnapshot& snapshot) {
  const auto& m = snapshot.Metrics;
  BenchmarkSummary s;
  s.Status = snapshot.Status;
  s.ProofStatus = m.ProofStatus;
  s.SidecarHealthy = m.SidecarHealthy;
  s.ModelLoaded = m.ModelLoaded;
  s.WarmupRuns = m.WarmupRuns;
  s.MeasuredRuns = m.MeasuredRuns;
  s.P50TTFTMs = m.P50TTFTMs;
  s.P95TTFTMs = m.P95TTFTMs;
  s.P50DecodeTPS = m.P50DecodeTPS;
  s.P50EndToEndTPS = m.P50EndToEndTPS;
  s.TokensGenerated = m.TokensGenerated;
  return s;
}

}  // namespace talmyr::modeltask
