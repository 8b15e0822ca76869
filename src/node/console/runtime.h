// The operator's view of the node, one record per process:
//
//   OperatorRuntime      who the node is, whether it registered, what the hub last said about
//                        it (trust fields included), the last utilisation sample and health
//                        report, the job being run and the last 20 finished, the outcome of the
//                        last claim and payout, the operator's preferences, and the components
//                        the operator API drives. Created by the start-up before any task
//                        starts and kept in activeOperatorRuntime; every writer elsewhere
//                        checks that it exists, so the node runs without one.
//   OperatorJob          one job as the operator API shows it (16 keys).
//   OperatorStatusScan   what the status shows of the machine's files and of the sidecar.
//   LlamaCppSidecar      the one shared llama.cpp sidecar manager and its residency keeper,
//                        held by the operator runtime and handed out to the operator API and
//                        the v7 tasks (the sidecar itself is off unless enabled). A runtime
//                        made without a manager makes one from its environment when it is
//                        first asked for it. Beside them the runtime keeps the last result of
//                        the operator's llama.cpp benchmark.
//   operatorAPIPort, normalizeDeclaredCountry: the operator settings' small rules.
//
// Times of the operator's bodies are RFC 3339 with up to nine fraction digits in the local
// offset; a time never set prints "0001-01-01T00:00:00Z" (formatOperatorTime).
//
// The health report the status and diagnostics show is built at most once per 2 s and shared:
// requests that come while one is being built wait for it, and a report younger than that is
// shown again (a public-AI change drops it, as its tokens change). The health loop's and the
// heartbeat's reports are their own, built fresh each time. The status's other file and probe
// work (OperatorStatusScan: the model cache scan, the search for llama.cpp programs and GGUF
// models, the sidecar's status with its probe of the server) is shared the same way in a
// window of its own (a sidecar start, stop, restart or benchmark through the runtime drops
// it, as the sidecar's state changes).
//
// Thread-safety: OperatorRuntime guards its fields with one reader-writer lock, held only to
// copy or store fields: never across a hub call, a preferences write, a health report build or
// a component's own call; the shared health report has a lock of its own, not held while it is
// built (the status scan likewise). activeOperatorRuntime is an atomic pointer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/ambient.h"
#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "core/json.h"
#include "core/windowed.h"
#include "hub/client.h"
#include "hw/hw.h"
#include "node/jobs/engine.h"
#include "node/jobs/inference.h"
#include "v7/backendprobe/backendprobe.h"
#include "v7/dashboardinference/status.h"
#include "v7/inferencebench/benchmark.h"
#include "v7/llamacpp/backend_benchmark.h"
#include "v7/llamacpp/benchmark.h"
#include "v7/llamacpp/manager.h"
#include "v7/llamacpp/residency_keeper.h"
#include "v7/memorybench/status.h"
#include "v7/modelcache/modelcache.h"
#include "v7/modelpolicy/modelpolicy.h"
#include "v7/modelprepare/receipt.h"
#include "v7/modelwarm/receipt.h"
#include "v7/runtimeinventory/inventory.h"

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

// A time of the operator's bodies: RFC 3339 with up to nine fraction digits in the local
// offset ("Z" for UTC); "0001-01-01T00:00:00Z" when never set.
std::string formatOperatorTime(const std::optional<core::WallTime>& t);

// One job as the operator API shows it; keys in declared order, the marked ones left out when
// empty. Times are always written.
struct OperatorJob {
  std::string JobID;           // "job_id", trimmed
  std::string Kind;            // "kind", trimmed
  std::string Image;           // "image", omitted when empty
  std::string ExecutorKind;    // "executor_kind", omitted when empty
  std::string AssuranceClass;  // "assurance_class", omitted when empty; "verified_gateway" by default
  std::string Status;          // "status": "running", "completed" or "failed"
  std::optional<core::WallTime> StartedAt;    // "started_at"
  std::optional<core::WallTime> CompletedAt;  // "completed_at"; unset while running
  int64_t DurationMs = 0;              // "duration_ms", omitted when 0
  std::string ResultHashHex;           // "result_hash_hex", omitted when empty
  std::string BlobURL;                 // "blob_url", omitted when empty
  int64_t ExitCode = 0;                // "exit_code", omitted when 0
  std::string Error;                   // "error", omitted when empty
  uint64_t MeteringUnits = 0;          // "metering_units", omitted when 0
  core::json::Object ReceiptMetadata;  // "receipt_metadata", omitted when empty
  std::string DeliveryObject;          // "delivery_object", omitted when empty

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const OperatorJob&, const OperatorJob&) = default;
};

// Builds a health report from the inference manager and the runtime manager (either may be
// null) and the capability set; the start-up hands in the health loop's builder. It probes
// the machine, so it is never called under the runtime's lock.
using HealthReportBuilder = std::function<hub::HealthReport(
    const std::shared_ptr<InferenceManager>&, const std::shared_ptr<RuntimeManager>&, const hw::CapSet&)>;

// How long the status and diagnostics show the same health report (and the status the same
// scan).
inline constexpr core::Duration kOperatorHealthReportWindow = std::chrono::seconds(2);

// The parts of the status body that read files or probe: the model policy of the environment
// and its cache folder's report, the backend probes, the runtime inventory's backend and GGUF
// model candidates (the preset that starts no program), and the shared sidecar's status (one
// probe of its server when it is enabled and available) with the backend runtimes block made
// of it. A scan that a caller could not wait for is the zero one.
struct OperatorStatusScan {
  modelpolicy::Policy modelPolicy;
  modelcache::Status modelCache;
  backendprobe::Probes backendProbes;
  runtimeinventory::CandidateInventory candidates;
  llamacpp::LlamaCppSidecarStatus sidecar;
  llamacpp::BackendRuntimes backendRuntimes;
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
  // The clock that stamps heartbeats, jobs, claims and payouts.
  core::Ambient ambient;
  // Empty: no fresh health report after a public-AI change.
  HealthReportBuilder buildHealthReport;
};

class OperatorRuntime {
 public:
  // Trims the version, hub address and device type, trims and upper-cases the country (no
  // further check) and takes the public key from the hub client.
  explicit OperatorRuntime(OperatorRuntimeArgs args);

  void setRuntimeManager(std::shared_ptr<RuntimeManager> m);
  void setInferenceManager(std::shared_ptr<InferenceManager> m);
  // Stores the registration flag and the error's trimmed text (cleared without an error).
  void setRegistered(bool registered, const std::optional<core::Error>& err);
  // Starts the keep-warm loop under ctx (it runs only when keep-warm is on); returns at once.
  void startLlamaCppResidencyKeeper(const core::Context& ctx);
  // The node's stop: ends the keep-warm loop (waiting for it), so that it cannot start the
  // server again, then stops the shared sidecar's server. Makes nothing that is missing.
  void shutdownLlamaCppSidecar(const core::Context& ctx);
  // The shared sidecar manager as it is now; null when none was handed in or made yet.
  std::shared_ptr<llamacpp::Manager> llamaCppSidecar() const;
  // The shared sidecar manager, made from the sidecar's environment (NewManagerFromEnv) the
  // first time it is found missing; the same one afterwards.
  std::shared_ptr<llamacpp::Manager> llamaCppManager();
  // Its residency keeper over llamaCppManager(), made the first time it is found missing.
  std::shared_ptr<llamacpp::ResidencyKeeper> llamaCppResidencyKeeper();
  // The last result of the operator's llama.cpp benchmark (made with the runtime).
  std::shared_ptr<llamacpp::BenchmarkLocalStatus> llamaCppBenchmarkStore() const;

  // ---- Sidecar operations (no lock of the runtime held; the context is the caller's) ----
  llamacpp::LlamaCppSidecarStatus llamaCppSidecarStatus(const core::Context& ctx);
  // The keeper's snapshot.
  llamacpp::ResidencyKeeperSnapshot llamaCppResidencyKeeperStatus();
  // The sidecar view of a status the caller already has, with the keeper's snapshot.
  llamacpp::LlamaCppSidecarStatusView llamaCppSidecarView(const llamacpp::LlamaCppSidecarStatus& status);
  // Status, Start, Stop or Restart of the shared manager, shown with the keeper's snapshot.
  llamacpp::LlamaCppSidecarStatusView llamaCppSidecarStatusView(const core::Context& ctx);
  llamacpp::LlamaCppSidecarStatusView startLlamaCppSidecar(const core::Context& ctx);
  llamacpp::LlamaCppSidecarStatusView stopLlamaCppSidecar(const core::Context& ctx);
  llamacpp::LlamaCppSidecarStatusView restartLlamaCppSidecar(const core::Context& ctx);
  // One benchmark run on the shared manager with a default chat-completions client; the
  // snapshot is recorded in llamaCppBenchmarkStore() and returned. The runtime's clock stamps
  // it.
  llamacpp::BenchmarkStatusSnapshot runLlamaCppBenchmark(const core::Context& ctx,
                                                         const llamacpp::BenchmarkConfig& cfg);
  llamacpp::BenchmarkStatusSnapshot llamaCppBenchmarkSnapshot() const;
  bool publicAIOptInEnabled() const;

  // ---- Recorders -------------------------------------------------------------------------

  // A heartbeat: the sample always. On failure only the error's trimmed text; on success the
  // time, no error, the announced version (when not empty), the verified country
  // (normalizeDeclaredCountry of the answer's: an answer without one clears it) and the trust
  // flags and texts.
  void recordHeartbeat(const std::optional<core::Error>& err, const hw::Metrics& metrics,
                       const hub::HeartbeatResponse& answer);
  void recordHealthReport(const hub::HealthReport& report);
  // The assignment (none: nothing happens) becomes the current job, "running" from now.
  void startJob(const hub::WorkAssignment* assignment);
  // The finished job goes to the front of the recent jobs (at most 20) and the current job is
  // cleared, whatever its id. Its start is the current job's when the ids match, else now;
  // "failed" with an error (its trimmed text) or a non-zero exit code, else "completed"; the
  // result's fields are copied and its receipt metadata cleaned for display.
  void finishJob(const hub::WorkAssignment* assignment, const RunnerResultSnapshot* result,
                 const std::optional<core::Error>& err);
  // The time of the attempt and its error's trimmed text (empty without an error).
  void recordClaim(const std::optional<core::Error>& err);
  void recordPayout(const std::optional<core::Error>& err);

  // ---- Preferences -------------------------------------------------------------------------

  // Stores the choice in the preferences file (opt-out the negation), then in the runtime;
  // with a runtime manager a fresh health report is built, recorded and sent (10 s; a send
  // failure is only logged). Only the file's error is returned; the runtime then stays as it
  // was.
  core::Result<void> updatePublicAIOptIn(bool enabled);
  // normalizeDeclaredCountry of the value (an invalid one clears), stored in the file (empty
  // removes the key) and then in the runtime. Only the file's error is returned.
  core::Result<void> updateDeclaredCountry(std::string_view country);

  // ---- Readers -------------------------------------------------------------------------------

  struct Snapshot {
    std::string agentVersion;
    std::string hubURL;
    std::string deviceType;
    std::string publicKeyHex;
    std::string declaredCountry;
    std::string verifiedCountry;
    bool locationApproved = false;
    bool sovereignVerified = false;
    std::string verificationSource;
    std::string trustReason;
    bool publicAIOptIn = false;
    bool registered = false;
    std::string registerError;
    bool hasRuntimeManager = false;
    bool hasInferenceManager = false;
    std::shared_ptr<RuntimeManager> runtimeManager;
    std::shared_ptr<InferenceManager> inferenceManager;
    std::shared_ptr<const hub::Client> client;
    hw::Metrics metrics;
    std::optional<core::WallTime> lastHeartbeat;
    std::string heartbeatError;
    std::string latestVersion;
    hub::HealthReport lastHealthReport;
    std::optional<core::WallTime> lastClaimAt;
    std::string lastClaimError;
    std::optional<core::WallTime> lastPayoutAt;
    std::string lastPayoutError;
    std::optional<OperatorJob> currentJob;
    std::vector<OperatorJob> recentJobs;
  };
  // Every field copied under the read lock.
  Snapshot snapshot() const;
  // The agent version (trimmed), fixed when the runtime is made; read without the lock.
  const std::string& agentVersion() const { return args_.agentVersion; }
  // The health report the status and diagnostics read: with a runtime manager, the health
  // builder's when its trimmed message is not empty; otherwise the stored one. The builder's
  // report is shared (see the top of this file): one built less than 2 s ago, else the one
  // being built, else a new one from s. A caller whose context ends while it waits for
  // another's build gets the stored one. Never called under the lock (the builder probes the
  // machine).
  hub::HealthReport freshHealthReport(const core::Context& ctx, const Snapshot& s) const;
  // The status's scan, shared as the health report is (see the top of this file): one made
  // less than 2 s ago, else the one being made, else a new one on this thread. Its probe of
  // the sidecar runs under a context of its own (bounded by the probe's time-out), so a
  // caller that leaves does not spoil it for the others; a caller whose context ends while
  // it waits for another's scan gets the zero scan. Never called under the lock.
  OperatorStatusScan statusScan(const core::Context& ctx);

  // ---- The v7 tasks' local status records ----
  // Each record is made on the first call (also when two threads make that call at once) and
  // the same one is returned afterwards; the records lock themselves.
  std::shared_ptr<memorybench::LocalStatus> memoryBenchmarkStatus();
  std::shared_ptr<llamacpp::BackendBenchmarkLocalStatus> backendBenchmarkStatus();
  std::shared_ptr<inferencebench::LocalStatus> inferenceBenchmarkStatus();
  std::shared_ptr<dashboardinference::LocalStatus> dashboardInferenceStatus();
  std::shared_ptr<modelwarm::LocalStatus> modelWarmStatus();
  std::shared_ptr<modelprepare::LocalStatus> modelPrepareStatus();
  // The llama.cpp backend runtimes of the shared sidecar's current status; a normalised empty
  // block without a sidecar. Calls the sidecar (a health probe), never under the lock.
  llamacpp::BackendRuntimes backendRuntimesStatus(const core::Context& ctx);
  // The memory benchmark fast path's recorders: forwarded to memoryBenchmarkStatus().
  void recordV7MemoryBenchmarkSeen(std::string_view jobID, std::string_view requestID);
  void recordV7MemoryBenchmarkExecuted(std::string_view jobID);
  void recordV7MemoryBenchmarkReceiptSubmitted(std::string_view jobID);
  void recordV7MemoryBenchmarkReceiptFailed(std::string_view jobID, const std::optional<core::Error>& err);
  void recordV7MemoryBenchmarkRejected(std::string_view jobID, const std::optional<core::Error>& err);

  struct JobsSnapshot {
    std::vector<OperatorJob> recent;  // newest first
    std::optional<OperatorJob> current;
  };
  JobsSnapshot recentJobsSnapshot() const;

  const hw::CapSet caps;

 private:
  core::WallTime now() const { return args_.ambient.clock().now(); }

  mutable std::shared_mutex mu_;
  OperatorRuntimeArgs args_;
  std::string publicKeyHex_;
  std::string declaredCountry_;
  std::string verifiedCountry_;
  bool locationApproved_ = false;
  bool sovereignVerified_ = false;
  std::string verificationSource_;
  std::string trustReason_;
  bool publicAIOptIn_ = false;
  bool registered_ = false;
  std::string registerError_;
  std::shared_ptr<RuntimeManager> runtime_;
  std::shared_ptr<InferenceManager> inference_;
  hw::Metrics metrics_;
  std::optional<core::WallTime> lastHeartbeat_;
  std::string heartbeatError_;
  std::string latestVersion_;
  hub::HealthReport lastHealth_;
  std::optional<core::WallTime> lastClaimAt_;
  std::string lastClaimError_;
  std::optional<core::WallTime> lastPayoutAt_;
  std::string lastPayoutError_;
  std::optional<OperatorJob> current_;
  std::vector<OperatorJob> recent_;

  // Read under the shared lock; made under the exclusive lock after a second look.
  template <class T>
  std::shared_ptr<T> lazyRecord(std::shared_ptr<T>& field);
  std::shared_ptr<memorybench::LocalStatus> v7MemoryBenchmark_;
  std::shared_ptr<llamacpp::BackendBenchmarkLocalStatus> v7BackendBenchmark_;
  std::shared_ptr<inferencebench::LocalStatus> v7InferenceBenchmark_;
  std::shared_ptr<dashboardinference::LocalStatus> v7DashboardInference_;
  std::shared_ptr<modelwarm::LocalStatus> v7ModelWarm_;
  std::shared_ptr<modelprepare::LocalStatus> v7ModelPrepare_;
  const std::shared_ptr<llamacpp::BenchmarkLocalStatus> llamaCppBenchmark_ =
      std::make_shared<llamacpp::BenchmarkLocalStatus>();
  // The builder's report as the status and diagnostics share it.
  mutable core::WindowedValue<hub::HealthReport> sharedHealth_{kOperatorHealthReportWindow, args_.ambient.clock()};
  // The status's scan as status requests share it.
  core::WindowedValue<OperatorStatusScan> sharedScan_{kOperatorHealthReportWindow, args_.ambient.clock()};
};

inline constexpr std::size_t kRecentJobsLimit = 20;

std::shared_ptr<OperatorRuntime> newOperatorRuntime(OperatorRuntimeArgs args);

// The process's operator runtime: absent until the start-up sets it (and in subcommands).
std::shared_ptr<OperatorRuntime> activeOperatorRuntime();
void setActiveOperatorRuntime(std::shared_ptr<OperatorRuntime> rt);

// First non-blank of TLM_UI_PORT, the flag value and "45890", each trimmed.
std::string operatorAPIPort(std::string_view flagValue, const core::Getenv& getenv);

// Trimmed and upper-cased when that is exactly two ASCII letters A to Z; otherwise empty.
std::string normalizeDeclaredCountry(std::string_view country);

}  // namespace talmyr::node
