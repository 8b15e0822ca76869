// The services of the native-inference and operator-console parts of the node that the
// start-up calls, each behind a small interface with the least behaviour the start-up needs:
//
//   InferenceManager     the always-on local inference supervisor: given hub credentials,
//                        started in a task of its own, stopped on the way out. The built-in
//                        one (newIdleInferenceManager) supervises nothing: Start waits for
//                        its context or for Stop, and it never reports healthy.
//   SidecarControl       the llama.cpp sidecar and its residency keeper, held by the operator
//                        runtime; absent unless a real one is given (the sidecar is off by
//                        default).
//   operatorRuntime      the operator's view of the node (registration, managers); one per
//                        process in activeOperatorRuntime, created by the start-up before any
//                        task starts. Every writer elsewhere checks that it exists.
//   operatorAPIPort, resolveInitialDeclaredCountry, resolveInitialPublicAIOptIn: the
//                        operator settings the start-up reads.
//
// Thread-safety: operatorRuntime guards its fields with one reader-writer lock (never held
// across a hub call); the idle inference manager is thread-safe; activeOperatorRuntime is an
// atomic pointer.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/crypto.h"
#include "core/env.h"
#include "core/error.h"
#include "hub/client.h"
#include "hw/hw.h"

namespace talmyr::node {

// Detected hardware, the node's Ed25519 key pair and the signed hub client (built once and
// shared by every task).
using hw::CapSet;
using NodeKeyPair = core::crypto::KeyPair;
using HubClient = hub::Client;

// The hub client's options as the start-up reads them (raw values; the client trims).
struct HubClientOptions {
  std::string bindToken;
  std::string wallet;
  std::string adminKey;
  std::string userAgent;
};

// ---- Types of packages that are not part of the build yet ---------------------------------

// The managed container runtime's state (built with the runtime contract).
class runtimeManager;

// ---- Native inference --------------------------------------------------------------------

class InferenceManager {
 public:
  virtual ~InferenceManager() = default;
  // Stores the hub's base address and a source of fresh node auth tokens for downloads of
  // the hub's own model files.
  virtual void SetHubAuth(std::string baseURL, std::function<std::string()> tokenSource) = 0;
  // Prepares and then supervises the local inference server until ctx ends; returns the
  // preparation's error, or the context's error once it has ended.
  virtual std::optional<core::Error> Start(const core::Context& ctx) = 0;
  // Ends the supervision and marks the manager unhealthy; safe when Start never ran.
  virtual void Stop() = 0;
  virtual bool Healthy() const = 0;
  virtual std::string ModelName() const = 0;
};

// The built-in manager for `dataDir` (empty: the per-user default folder).
std::shared_ptr<InferenceManager> newIdleInferenceManager(std::string dataDir);

// ---- Operator console --------------------------------------------------------------------

class SidecarControl {
 public:
  virtual ~SidecarControl() = default;
  // Starts the keep-warm loop under ctx and returns at once. The implementation owns the
  // loop's thread and joins it when ctx has ended and stop or its destructor runs.
  virtual void startResidencyKeeper(const core::Context& ctx) = 0;
  // Stops the sidecar server.
  virtual void stop(const core::Context& ctx) = 0;
};

struct OperatorRuntimeArgs {
  std::string agentVersion;
  std::string hubURL;
  std::string deviceType;
  std::string declaredCountry;
  bool publicAIOptIn = false;
  CapSet caps;
  std::shared_ptr<const HubClient> hub;
  std::shared_ptr<SidecarControl> sidecar;  // may be null
};

class operatorRuntime {
 public:
  explicit operatorRuntime(OperatorRuntimeArgs args);

  void setRuntimeManager(std::shared_ptr<runtimeManager> m);
  void setInferenceManager(std::shared_ptr<InferenceManager> m);
  // Stores the registration flag and the error's trimmed text (cleared without an error).
  void setRegistered(bool registered, const std::optional<core::Error>& err);
  void startLlamaCppResidencyKeeper(const core::Context& ctx);
  void stopLlamaCppSidecar(const core::Context& ctx);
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

  const CapSet caps;

 private:
  mutable std::shared_mutex mu_;
  OperatorRuntimeArgs args_;
  bool registered_ = false;
  std::string registerError_;
  std::shared_ptr<runtimeManager> runtime_;
  std::shared_ptr<InferenceManager> inference_;
  hw::Metrics metrics_;
  core::WallTime lastHeartbeat_{};
  std::string heartbeatError_;
  std::string latestVersion_;
  std::string verifiedCountry_;
  std::optional<hub::HealthReport> lastHealth_;
  std::optional<JobRecord> current_;
  std::vector<JobRecord> recent_;
};

std::shared_ptr<operatorRuntime> newOperatorRuntime(OperatorRuntimeArgs args);

// The process's operator runtime: absent until the start-up sets it.
std::shared_ptr<operatorRuntime> activeOperatorRuntime();
void setActiveOperatorRuntime(std::shared_ptr<operatorRuntime> rt);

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
