// The v7 block of the heartbeat: the capability passport together with the node's current v7
// status records (tensor access, runtime inventory, model policy, model cache, backend probes,
// llama.cpp backend runtimes) and optional records of its KV capability, network profile, model
// leases, content-addressed store, sandbox policy and evidence abilities. The heartbeat sends it under "v7" (outside the signed fields); the
// heartbeat previews show the same block.
//
// BuildV7HeartbeatPayload fills every record the input leaves out with a default or a freshly
// normalised empty record, so the block always has the same shape; the optional summaries
// appear only when there is something to summarise. An invalid network profile or passport
// ends the build with its error and no block.
//
// The builder reads no files and keeps no state (the clock is read only when no creation time
// is given, the environment only when no model policy or cache report is given); it may run on
// several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "core/json.h"
#include "hw/hw.h"
#include "v7/backendprobe/backendprobe.h"
#include "v7/capability/passport.h"
#include "v7/kvprobe/kvprobe.h"
#include "v7/llamacpp/manager.h"
#include "v7/modelcache/modelcache.h"
#include "v7/modelpolicy/modelpolicy.h"
#include "v7/netprofile/netprofile.h"
#include "v7/runtimeinventory/inventory.h"
#include "v7/sandbox/sandbox.h"
#include "v7/tensoraccess/tensoraccess.h"

namespace talmyr::heartbeat {

inline constexpr std::string_view kPayloadSchemaVersion = "v7.heartbeat-payload.v1";
inline constexpr std::string_view kEnableVariable = "TLM_NODE_V7_CAPS";

struct ModelLeaseSummary {
  bool SupportsModelLease = false;
  int64_t TotalLeases = 0;
  int64_t ResidentLeases = 0;
  int64_t LoadingLeases = 0;
  int64_t DrainingLeases = 0;
  int64_t FailedLeases = 0;
  std::vector<std::string> ResidentModelIDs;  // left out when empty
  uint64_t VRAMReservedBytes = 0;
  int64_t UpdatedAtUnixMs = 0;  // left out when 0

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const ModelLeaseSummary&, const ModelLeaseSummary&) = default;
};

// The content-addressed store's fill level.
struct CASSummary {
  bool Enabled = false;
  int64_t ObjectCount = 0;
  uint64_t TotalBytes = 0;
  uint64_t MaxBytes = 0;        // left out when 0
  int64_t UpdatedAtUnixMs = 0;  // left out when 0

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const CASSummary&, const CASSummary&) = default;
};

// The sandbox policy in force (its field order differs from the passport's sandbox summary).
struct SandboxPolicySummary {
  bool RejectsUnsafePickle = false;
  bool RunnerAllowlistEnabled = false;
  bool NetworkIsolationSupported = false;
  bool FilesystemIsolationPlanned = false;
  std::string PythonSourceDecision;                            // left out when empty
  std::vector<std::string> NetworkAllowedRunnerKinds;          // left out when empty
  std::vector<std::string> FilesystemWriteAllowedRunnerKinds;  // left out when empty
  bool AllowsUnknownTrustedAllowlisted = false;
  bool AllowsPyTorchPickleTrustedAllowlisted = false;

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const SandboxPolicySummary&, const SandboxPolicySummary&) = default;
};

// One model lease as the builder reads it; it has no JSON form of its own.
struct ModelLease {
  std::string ModelID;
  std::string State;  // "resident", "loading", "warmup", "draining", "evicting", "failed", ...
  uint64_t VRAMBytes = 0;
  int64_t UpdatedAtUnixMs = 0;
};

struct V7HeartbeatPayload {
  std::string SchemaVersion;
  capability::CapabilityPassport CapabilityPassport;
  std::optional<netprofile::NetworkProfile> NetworkProfile;
  std::optional<heartbeat::ModelLeaseSummary> ModelLeaseSummary;
  std::optional<kvprobe::Capability> KVCapability;
  tensoraccess::TensorAccessCapability TensorAccess;
  runtimeinventory::Inventory RuntimeInventory;
  modelpolicy::Policy ModelPolicy;
  modelcache::Status ModelCache;
  backendprobe::Probes BackendProbes;
  llamacpp::BackendRuntimes BackendRuntimes;
  std::optional<heartbeat::CASSummary> CASSummary;
  std::optional<heartbeat::SandboxPolicySummary> SandboxPolicySummary;
  std::optional<capability::EvidenceCapabilitySummary> EvidenceCapabilitySummary;
  int64_t CreatedAtUnixMs = 0;

  // Declared order; absent optional records are left out.
  void toJson(core::json::Writer& w) const;
};

// What the heartbeat hands the builder. Optional records may be absent.
struct V7HeartbeatInput {
  std::string SchemaVersion;  // empty: the default
  std::string AgentVersion;
  std::string NodePublicKey;
  std::string OS;    // blank: the platform's name
  std::string Arch;  // blank: the platform's name
  std::string DeviceType;
  std::string DeclaredCountry;
  hw::CapSet Caps;
  capability::HardwareProfile HardwareProfile;  // overrides Caps in the passport
  capability::RuntimeProfile RuntimeProfile;
  capability::NetworkCapabilitySummary NetworkCapabilitySummary;  // replaced by a profile's metrics
  std::optional<netprofile::NetworkProfile> NetworkProfile;
  capability::ModelCapabilitySummary ModelCapabilitySummary;  // completed from the lease summary
  std::vector<ModelLease> ModelLeases;                       // summarised when no summary is given
  std::optional<heartbeat::ModelLeaseSummary> ModelLeaseSummary;
  std::optional<kvprobe::Capability> KVCapability;
  std::optional<tensoraccess::TensorAccessCapability> TensorAccess;
  std::optional<runtimeinventory::Inventory> RuntimeInventory;
  // Absent: the environment's policy (modelpolicy::StatusFromEnv).
  std::optional<modelpolicy::Policy> ModelPolicy;
  // Absent: an empty report on the environment policy's cache folder (nothing is scanned).
  std::optional<modelcache::Status> ModelCache;
  std::optional<backendprobe::Probes> BackendProbes;
  std::optional<llamacpp::BackendRuntimes> BackendRuntimes;
  capability::CASCapabilitySummary CASCapabilitySummary;
  std::optional<heartbeat::CASSummary> CASSummary;
  capability::SandboxCapabilitySummary SandboxCapabilitySummary;
  std::optional<sandbox::SandboxPolicy> SandboxPolicy;
  std::optional<heartbeat::SandboxPolicySummary> SandboxPolicySummary;
  capability::EvidenceCapabilitySummary EvidenceCapabilitySummary;
  int64_t CreatedAtUnixMs = 0;  // 0: now
};

// TLM_NODE_V7_CAPS, trimmed and in any case, is "1", "on", "yes" or "true" (empty getenv: the
// process environment).
bool V7HeartbeatEnabledFromEnv(const core::Getenv& getenv = {});

core::Result<V7HeartbeatPayload> BuildV7HeartbeatPayload(const V7HeartbeatInput& in,
                                                         const core::Clock& clock = core::systemClock());

// The leases counted by state (compared exactly), their VRAM summed, the latest update time and
// the resident models' ids (trimmed, blanks dropped, sorted, without duplicates).
ModelLeaseSummary SummarizeModelLeases(const std::vector<ModelLease>& leases, bool supportsModelLease);

}  // namespace talmyr::heartbeat
