// The operator's view of the node and the start-up's operator settings:
//
//   OperatorRuntime      the operator's view of the node (registration, managers, the last
//                        heartbeat and health report, current and recent jobs); one per
//                        process in activeOperatorRuntime, created by the start-up before any
//                        task starts. Every writer elsewhere checks that it exists.
//   LlamaCppSidecar      the one shared llama.cpp sidecar manager and its residency keeper,
//                        held by the operator runtime and handed out to the operator API and
//                        the v7 tasks (the sidecar itself is off unless enabled).
//   operatorAPIPort, resolveInitialDeclaredCountry, resolveInitialPublicAIOptIn: the
//                        operator settings the start-up reads.
//
// Thread-safety: OperatorRuntime guards its fields with one reader-writer lock (never held
// across a hub call); activeOperatorRuntime is an atomic pointer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "hub/client.h"
#include "core/ambient.h"
#include "hw/hw.h"
#include "node/jobs/inference.h"
#include "v7/inferencebench/benchmark.h"
#include "v7/llamacpp/backend_benchmark.h"
#include "v7/llamacpp/manager.h"
#include "v7/llamacpp/residency_keeper.h"
#include "v7/memorybench/status.h"

namespace talmyr::node {

// The managed container runtime's state (built with the runtime contract).
class RuntimeManager;

// The shared llama.cpp sidecar: its manager, its residency keeper (made over the manager when
// missing), and the ambient whose environment a late keeper reads. An empty manager means no
// sidecar.
struct LlamaCppSidecar {
  std::shared_ptr<llamacpp::Manager> manager;
  std::shared_ptr<llamacpp::ResidencyKeeper> keeper;
  core::Ambient ambient;
};

struct OperatorRuntimeArgs {
  std::string agentVersion;
  std::string hubURL;
  std::string deviceType;
  std::string declaredCountry;
  bool publicAIOptIn = false;
  hw::CapSet caps;
  std::shared_ptr<const hub::Client> hub;
  LlamaCppSidecar sidecar;  // its manager may be null
};

class OperatorRuntime {
 public:
  explicit OperatorRuntime(OperatorRuntimeArgs args);

  void setRuntimeManager(std::shared_ptr<RuntimeManager> m);
  void setInferenceManager(std::shared_ptr<InferenceManager> m);
  // Stores the registration flag and the error's trimmed text (cleared without an error).
  void setRegistered(bool registered, const std::optional<core::Error>& err);
  // Starts the keep-warm loop under ctx (it runs only when keep-warm is on); returns at once.
  void startLlamaCppResidencyKeeper(const core::Context& ctx);
  // Ends the keep-warm loop (waiting for it) and then stops the shared sidecar's server.
  void stopLlamaCppSidecar(const core::Context& ctx);
  // The shared sidecar manager; null when there is none.
  std::shared_ptr<llamacpp::Manager> llamaCppSidecar() const;
  // Its residency keeper, made over the shared manager the first time it is found missing;
  // null without a sidecar.
  std::shared_ptr<llamacpp::ResidencyKeeper> llamaCppResidencyKeeper();
  bool publicAIOptInEnabled() const;

  // What the loops and the dispatcher record for the operator's view.
  // A heartbeat: the sample always; on success the time, the hub's answer and no error; on
  // failure only the error's trimmed text.
  void recordHeartbeat(const std::optional<core::Error>& err, const hw::Metrics& metrics,
                       const hub::HeartbeatResponse& answer, core::WallTime now);
  void recordHealthReport(const hub::HealthReport& report);
  // The assignment becomes the current job; finishing moves it to the front of the recent
  // jobs (at most 20), failed when there is an error or a non-zero exit code.
  void startJob(const hub::WorkAssignment& assignment, core::WallTime now);
  void finishJob(const hub::WorkAssignment& assignment, std::optional<int> exitCode,
                 const std::optional<core::Error>& err, core::WallTime now);

  struct JobRecord {
    std::string jobID;
    std::string kind;
    std::string status;  // "running", "completed" or "failed"
    std::string error;
    core::WallTime startedAt{};
    core::WallTime finishedAt{};
  };

  struct Snapshot {
    std::string agentVersion;
    std::string hubURL;
    std::string deviceType;
    std::string declaredCountry;
    bool publicAIOptIn = false;
    bool registered = false;
    std::string registerError;
    bool hasRuntimeManager = false;
    bool hasInferenceManager = false;
    hw::Metrics metrics;
    core::WallTime lastHeartbeat{};
    std::string heartbeatError;
    std::string latestVersion;
    std::string verifiedCountry;
    std::optional<hub::HealthReport> lastHealthReport;
    std::optional<JobRecord> currentJob;
    std::vector<JobRecord> recentJobs;
  };
  Snapshot snapshot() const;

  // ---- The v7 tasks' local status records ----
  // Each record is made on the first call (also when two threads make that call at once) and
  // the same one is returned afterwards; the records lock themselves.
  std::shared_ptr<memorybench::LocalStatus> memoryBenchmarkStatus();
  std::shared_ptr<llamacpp::BackendBenchmarkLocalStatus> backendBenchmarkStatus();
  std::shared_ptr<inferencebench::LocalStatus> inferenceBenchmarkStatus();
  // The llama.cpp backend runtimes of the shared sidecar's current status; a normalised empty
  // block without a sidecar. Calls the sidecar (a health probe), never under the lock.
  llamacpp::BackendRuntimes backendRuntimesStatus(const core::Context& ctx);
  // The memory benchmark fast path's recorders: forwarded to memoryBenchmarkStatus().
  void recordV7MemoryBenchmarkSeen(std::string_view jobID, std::string_view requestID);
  void recordV7MemoryBenchmarkExecuted(std::string_view jobID);
  void recordV7MemoryBenchmarkReceiptSubmitted(std::string_view jobID);
  void recordV7MemoryBenchmarkReceiptFailed(std::string_view jobID, const std::optional<core::Error>& err);
  void recordV7MemoryBenchmarkRejected(std::string_view jobID, const std::optional<core::Error>& err);

  const hw::CapSet caps;

 private:
  mutable std::shared_mutex mu_;
  OperatorRuntimeArgs args_;
  bool registered_ = false;
  std::string registerError_;
  std::shared_ptr<RuntimeManager> runtime_;
  std::shared_ptr<InferenceManager> inference_;
  hw::Metrics metrics_;
  core::WallTime lastHeartbeat_{};
  std::string heartbeatError_;
  std::string latestVersion_;
  std::string verifiedCountry_;
  std::optional<hub::HealthReport> lastHealth_;
  std::optional<JobRecord> current_;
  std::vector<JobRecord> recent_;

  // Read under the shared lock; made under the exclusive lock after a second look.
  template <class T>
  std::shared_ptr<T> lazyRecord(std::shared_ptr<T>& field);
  std::shared_ptr<memorybench::LocalStatus> v7MemoryBenchmark_;
  std::shared_ptr<llamacpp::BackendBenchmarkLocalStatus> v7BackendBenchmark_;
  std::shared_ptr<inferencebench::LocalStatus> v7InferenceBenchmark_;
};

std::shared_ptr<OperatorRuntime> newOperatorRuntime(OperatorRuntimeArgs args);

// The process's operator runtime: absent until the start-up sets it.
std::shared_ptr<OperatorRuntime> activeOperatorRuntime();
void setActiveOperatorRuntime(std::shared_ptr<OperatorRuntime> rt);

// First non-blank of TLM_UI_PORT, the flag value and "45890", each trimmed.
std::string operatorAPIPort(std::string_view flagValue, const core::Getenv& getenv);

// What the operator preferences file says about the start-up's settings.
struct OperatorStartupPreferences {
  std::string declaredCountry;
  bool publicAIOptIn = false;   // "public_ai_opt_in" true
  bool publicAIOptOut = false;  // "public_ai_opt_out" true
};
// Reads the preferences; a missing file is no error. The built-in reader finds no file.
using PreferencesReader = std::function<core::Result<OperatorStartupPreferences>()>;
PreferencesReader noPreferences();

// TLM_DECLARED_COUNTRY, else the flag, else the preferences (each trimmed and upper-cased);
// an error (and no country) only when the preferences had to be read and that failed.
core::Result<std::string> resolveInitialDeclaredCountry(std::string_view flagCountry, const core::Getenv& getenv,
                                                        const PreferencesReader& prefs);
// TLM_PUBLIC_AI when set (an on-switch), else on unless the preferences opt out without
// opting in; off and the error when the preferences cannot be read.
core::Result<bool> resolveInitialPublicAIOptIn(const core::Getenv& getenv, const PreferencesReader& prefs);

}  // namespace talmyr::node
