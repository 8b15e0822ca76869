// The llama.cpp sidecar and benchmark runner as the two model tasks need them.
//
// Prepare restarts the sidecar with the installed model (keep-warm, or before a benchmark);
// warm asks its status, restarts it with the cached model when it serves another one, and
// switches it on first when the manager offers SetEnabled (a capability the task tests for at
// run time). Both may run one short benchmark against the loaded model. The status, the
// benchmark configuration and its snapshot are the llama.cpp package's records; they are only
// named here, so this header stays light.
//
// Implemented by adapters over the llama.cpp sidecar manager and benchmark runner; the tasks
// call them from the work loop's task only.
#pragma once

#include <cstdint>
#include <string>

#include "core/context.h"

namespace talmyr::llamacpp {
struct LlamaCppSidecarStatus;
struct BenchmarkConfig;
struct BenchmarkStatusSnapshot;
}  // namespace talmyr::llamacpp

namespace talmyr::modeltask {

class SidecarManager {
 public:
  virtual ~SidecarManager() = default;
  // Sets the model, stops the server and starts it again; the status right after the start.
  virtual llamacpp::LlamaCppSidecarStatus RestartWithModel(const core::Context& ctx, const std::string& modelPath) = 0;
  virtual llamacpp::LlamaCppSidecarStatus Start(const core::Context& ctx) = 0;
  virtual llamacpp::LlamaCppSidecarStatus Status(const core::Context& ctx) = 0;
};

// Offered by managers that can be switched on by the warm task.
class SidecarEnabler {
 public:
  virtual ~SidecarEnabler() = default;
  virtual void SetEnabled(bool enabled) = 0;
};

class BenchmarkRunner {
 public:
  virtual ~BenchmarkRunner() = default;
  virtual llamacpp::BenchmarkStatusSnapshot Run(const core::Context& ctx, const llamacpp::BenchmarkConfig& config) = 0;
};

// The post-task benchmark's time-out: the task's own when it lies between 1 and 59999 ms,
// otherwise 60000 ms. (Its other settings: the spec's model id, 16 tokens, temperature 0,
// streaming, one measured and one warm-up run.)
inline int64_t BenchmarkTimeoutMs(int64_t taskTimeoutMs) {
  return taskTimeoutMs >= 1 && taskTimeoutMs <= 59999 ? taskTimeoutMs : 60000;
}

}  // namespace talmyr::modeltask
