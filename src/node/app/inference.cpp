#include "node/app/inference.h"

#include <mutex>
#include <utility>

namespace talmyr::node {

namespace {

class IdleInferenceManager final : public InferenceManager {
 public:
  explicit IdleInferenceManager(std::string dataDir) : dataDir_(std::move(dataDir)) {}

  void SetHubAuth(std::string baseURL, std::function<std::string()> tokenSource) override {
    std::lock_guard lk(mu_);
    baseURL_ = std::move(baseURL);
    tokenSource_ = std::move(tokenSource);
  }

  std::optional<core::Error> Start(const core::Context& ctx) override {
    core::Context run = core::Context::background();
    {
      std::lock_guard lk(mu_);
      auto [c, cancel] = core::withCancel(ctx);
      run = c;
      cancel_ = cancel;
      if (stopped_) cancel();
    }
    run.waitDone();
    if (auto e = ctx.err()) return e;
    return core::errCanceled;
  }

  void Stop() override {
    std::lock_guard lk(mu_);
    stopped_ = true;
    cancel_();
  }

  bool Healthy() const override { return false; }
  std::string ModelName() const override { return {}; }

 private:
  std::mutex mu_;
  std::string dataDir_;
  std::string baseURL_;
  std::function<std::string()> tokenSource_;
  core::Cancel cancel_;
  bool stopped_ = false;
};

}  // namespace

std::shared_ptr<InferenceManager> newIdleInferenceManager(std::string dataDir) {
  return std::make_shared<IdleInferenceManager>(std::move(dataDir));
}

}  // namespace talmyr::node
