// The runtime manager: the node's single view of the managed container runtime.
//
// It holds the agent version and the runtime contract and, whenever asked, probes the
// runtime's actual state: through the wrapper's own status report (10 s), or failing that
// through the OCI backend probes. From contract and state it builds a snapshot, the runtime
// status tokens of the health report and the "runtime_" keys of every receipt. When
// TLM_DISABLE_OCI is on, the manager reports a fixed "disabled" state without probing.
//
// Thread-safety: no lock. The contract is written only during start-up (UpdateContract)
// before the manager is shared; afterwards every method is read-only and may run from any
// thread, each call probing afresh.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ambient.h"
#include "core/context.h"
#include "core/env.h"
#include "core/json.h"
#include "node/ociruntime/contract.h"
#include "node/ociruntime/probes.h"
#include "runtimeexec/runtimeexec.h"

namespace talmyr::node {

struct ManagedRuntimeSnapshot {
  bool CLIInstalled = false;
  bool Ready = false;
  bool GPUReady = false;
  bool Warming = false;
  std::string Health;
  std::string Version;
  std::string Channel;
  std::string Provider;
  std::string Mode;
  std::string Source;
  std::string Artifact;
  std::string Binary;
  std::string Backend;
  std::string Engine;
  std::string EngineKind;
  std::string ManifestHash;

  friend bool operator==(const ManagedRuntimeSnapshot&, const ManagedRuntimeSnapshot&) = default;
};

// Replaceable probes; empty members take the real ones.
struct RuntimeManagerOptions {
  // Its environment gives TLM_DISABLE_OCI, the engine variables and PATH (git).
  core::Ambient ambient;
  // The wrapper's status report.
  std::function<std::optional<runtimeexec::Status>(const core::Context&, std::string_view wrapperPath)> probeWrapper;
  // The backend probes (resolver, readiness, GPU) as detectManagedOCIBackendWithProbes runs them.
  std::function<BackendProbeResult(bool wantGPU)> detectBackend;
  core::Duration wrapperProbeTimeout = std::chrono::seconds(10);
};

class RuntimeManager {
 public:
  RuntimeManager(std::string_view version, RuntimeContractMetadata contract, RuntimeManagerOptions opts = {});

  ManagedRuntimeSnapshot Snapshot(bool gpuDetected) const;
  // The nineteen runtime tokens of the health report (twenty with the lane off), from a
  // snapshot taken afresh or from one the caller already has (so that one probe serves a
  // whole report).
  std::vector<std::string> StatusTokens(bool gpuDetected) const;
  std::vector<std::string> StatusTokens(const ManagedRuntimeSnapshot& s) const;
  // The thirteen "runtime_" receipt keys.
  core::json::Object ReceiptMetadata(bool gpuDetected) const;
  // Replaces the contract; start-up only, before the manager is shared.
  void UpdateContract(RuntimeContractMetadata contract);

  const std::string& version() const { return version_; }
  const RuntimeContractMetadata& contract() const { return contract_; }

 private:
  std::optional<ManagedRuntimeSnapshot> wrapperSnapshot() const;
  std::string snapshotVersion() const;
  std::string snapshotManifestHash() const;

  std::string version_;
  RuntimeContractMetadata contract_;
  RuntimeManagerOptions opts_;
};

std::shared_ptr<RuntimeManager> newRuntimeManager(std::string_view version, RuntimeContractMetadata contract,
                                                  RuntimeManagerOptions opts = {});

// TLM_DISABLE_OCI is an on-switch; read afresh at every call.
bool ociLaneDisabled(const core::Getenv& getenv = core::osGetenv);
// Trimmed; every "," and " " becomes "_".
std::string sanitizeStatusValue(std::string_view v);
bool runtimeWarmingHeuristic(std::string_view os, bool cliInstalled, bool ready, std::string_view health,
                             std::string_view backend, std::string_view engineKind);

}  // namespace talmyr::node
