// The llama.cpp sidecar and benchmark runner as the two model tasks need them, and the steps
// both tasks take with them.
//
// Prepare restarts the sidecar with the installed model (keep-warm, or before a benchmark);
// warm asks its status, restarts it with the cached model when it serves another one, and
// switches it on first when the manager offers SetEnabled (a capability the task tests for at
// run time with a dynamic cast). Both may then run one short benchmark against the loaded model.
//
// "Serving the model" is never read from the sidecar's status alone: its model path is only
// what it was configured with, and a server found on the port may hold another model. Before
// either task reports the model warm, it asks the server which model it serves
// (ServesModel). A restart with a model launches a server of the sidecar's own or fails
// (never attaching to one found on the port).
//
// A restart returns as soon as the server is launched, and llama-server answers 503 while it
// loads the model, so after RestartWithModel both tasks wait for the model (WaitForModel):
// Status is asked about every 500 ms (through the injected sleeper) while the sidecar is
// enabled, available and running but not yet serving the model, until it serves it or the
// task's context ends.
//
// Adapters: ManagerSidecar wraps the llama.cpp Manager (the operator runtime's shared one or
// one a task builds itself) as SidecarManager and SidecarEnabler; StartingBenchmarkSidecar and
// StatusOnlyBenchmarkSidecar let a benchmark runner use a SidecarManager (prepare's runner may
// start the server, warm's only asks its status).
//
// The tasks call everything here from the work loop's task; the adapters are as thread-safe as
// the manager they wrap (the llama.cpp Manager is).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "v7/llamacpp/benchmark.h"
#include "v7/llamacpp/manager.h"
#include "v7/modeltask/modeltask.h"

namespace talmyr::modeltask {

// What the tasks call on the sidecar.
class SidecarManager {
 public:
  virtual ~SidecarManager() = default;
  // Sets the model, stops the server and starts it again; the status right after the start.
  virtual llamacpp::LlamaCppSidecarStatus RestartWithModel(const core::Context& ctx, const std::string& modelPath) = 0;
  virtual llamacpp::LlamaCppSidecarStatus Start(const core::Context& ctx) = 0;
  virtual llamacpp::LlamaCppSidecarStatus Status(const core::Context& ctx) = 0;
  // The model ids the server on the sidecar's port says it serves ("/v1/models").
  virtual core::Result<std::vector<std::string>> ServedModels(const core::Context& ctx) = 0;
};

// Offered by managers that can be switched on by the warm task.
class SidecarEnabler {
 public:
  virtual ~SidecarEnabler() = default;
  virtual llamacpp::LlamaCppSidecarConfig SetEnabled(bool enabled) = 0;
};

// The benchmark runner of both tasks (llamacpp::BenchmarkRunner implements it).
using BenchmarkRunner = llamacpp::BackendBenchmarkRunner;

// The llama.cpp Manager as a SidecarManager and SidecarEnabler. A null manager gives null.
std::shared_ptr<SidecarManager> ManagerSidecar(std::shared_ptr<llamacpp::Manager> manager);

// The benchmark's sidecar: Start and Status of the manager.
class StartingBenchmarkSidecar final : public llamacpp::BenchmarkSidecar {
 public:
  explicit StartingBenchmarkSidecar(std::shared_ptr<SidecarManager> m) : m_(std::move(m)) {}
  llamacpp::LlamaCppSidecarStatus Start(const core::Context& ctx) override { return m_->Start(ctx); }
  llamacpp::LlamaCppSidecarStatus Status(const core::Context& ctx) override { return m_->Status(ctx); }

 private:
  std::shared_ptr<SidecarManager> m_;
};

// The benchmark's sidecar that never starts or restarts the server: Start and Status both ask
// the manager's Status.
class StatusOnlyBenchmarkSidecar final : public llamacpp::BenchmarkSidecar {
 public:
  explicit StatusOnlyBenchmarkSidecar(std::shared_ptr<SidecarManager> m) : m_(std::move(m)) {}
  llamacpp::LlamaCppSidecarStatus Start(const core::Context& ctx) override { return m_->Status(ctx); }
  llamacpp::LlamaCppSidecarStatus Status(const core::Context& ctx) override { return m_->Status(ctx); }

 private:
  std::shared_ptr<SidecarManager> m_;
};

// Two model paths name the same file: both non-blank once trimmed, and equal as they stand or
// once cleaned lexically.
bool SameModelPath(std::string_view a, std::string_view b);

// The server on the sidecar's port says it serves the model at modelPath: one of the ids it
// lists is that path (SameModelPath; llama-server lists the path it was launched with). A
// server that does not answer the question does not serve it.
bool ServesModel(const core::Context& ctx, SidecarManager& manager, std::string_view modelPath);

inline constexpr std::chrono::milliseconds kLoadPollInterval{500};

// Polls Status after a restart: while `serving` is false for the last answer and that answer
// says enabled, available and running, sleeps kLoadPollInterval and asks again, until the
// context ends. Returns the last answer.
llamacpp::LlamaCppSidecarStatus WaitForModel(const core::Context& ctx, SidecarManager& manager,
                                             llamacpp::LlamaCppSidecarStatus status,
                                             const std::function<bool(const llamacpp::LlamaCppSidecarStatus&)>& serving,
                                             const core::Sleeper& sleeper);

// The post-task benchmark's time-out: the task's own when it lies between 1 and 59999 ms,
// otherwise 60000 ms.
inline int64_t BenchmarkTimeoutMs(int64_t taskTimeoutMs) {
  return taskTimeoutMs >= 1 && taskTimeoutMs <= 59999 ? taskTimeoutMs : 60000;
}

// The post-task benchmark: the model id, 16 tokens, temperature 0, the time-out above,
// streaming, one measured and one warm-up run.
llamacpp::BenchmarkConfig PostTaskBenchmarkConfig(std::string_view modelId, int64_t taskTimeoutMs);

// The eleven values a receipt carries of a benchmark snapshot.
BenchmarkSummary SummarizeBenchmark(const llamacpp::BenchmarkStatusSnapshot& snapshot);

}  // namespace talmyr::modeltask
