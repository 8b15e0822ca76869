// The capability passport: the node's self-description in the v7 protocol (who it is, its
// hardware, runtimes and runner kinds, a network summary, model formats and resident models,
// what its sandbox, content store and evidence machinery can do). The heartbeat's v7 block
// carries it and drops the whole block when it is invalid; the onboarding checks build one to
// learn whether it can be built.
//
// BuildCapabilityPassport fills defaults (schema, the platform's OS and architecture names,
// the current time), merges the detected hardware under an optional override, infers the GPU
// vendor and the driver version, normalises the model formats and validates the result.
// ValidateCapabilityPassport reports every problem in one joined error, one per line; the
// network summary's problems form one nested join at their place.
//
// Each record's toJson writes its keys in declared order with its own omit rules.
//
// Pure functions of their input (building reads the clock only when no creation time is
// given); safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "hw/hw.h"

namespace talmyr::capability {

inline constexpr std::string_view kPassportSchemaVersion = "v7.capability-passport.v1";

struct HardwareProfile {
  uint32_t CPUCores = 0;
  uint64_t RAMBytes = 0;
  std::string GPUModel;       // left out when empty
  uint64_t VRAMBytes = 0;     // left out when 0
  std::string GPUVendor;      // "nvidia", "amd", "intel", "apple" or empty (left out)
  std::string DriverVersion;  // left out when empty
  bool TEESupported = false;
  std::string TEEType;  // left out when empty

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const HardwareProfile&, const HardwareProfile&) = default;
};

struct RuntimeProfile {
  bool NativeInferenceSupported = false;
  bool OCIAvailable = false;
  bool LlamaServerAvailable = false;
  bool ImageRuntimeAvailable = false;
  std::vector<std::string> SupportedRunnerKinds;  // left out when empty

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const RuntimeProfile&, const RuntimeProfile&) = default;
};

// Bandwidths in Mbit/s, round-trip time and jitter in ms, loss as a fraction from 0 to 1;
// p50 and p95 are the 50th and 95th percentiles. All eight are always written.
struct NetworkCapabilitySummary {
  double UploadMbpsP50 = 0;
  double UploadMbpsP95 = 0;
  double DownloadMbpsP50 = 0;
  double DownloadMbpsP95 = 0;
  double RTTMsP50 = 0;
  double RTTMsP95 = 0;
  double JitterMsP95 = 0;
  double LossRateP95 = 0;

  void toJson(core::json::Writer& w) const;
  // The eight members without the braces, for records that carry them flat (the network
  // profile).
  void writeMembers(core::json::Writer& w) const;
  friend bool operator==(const NetworkCapabilitySummary&, const NetworkCapabilitySummary&) = default;
};

struct ModelCapabilitySummary {
  std::vector<std::string> SupportedModelFormats;  // left out when empty
  std::vector<std::string> ResidentModelIDs;       // left out when empty
  uint64_t MaxResidentModelBytes = 0;              // left out when 0
  bool SupportsModelLease = false;

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const ModelCapabilitySummary&, const ModelCapabilitySummary&) = default;
};

struct SandboxCapabilitySummary {
  bool RejectsUnsafePickle = false;
  bool RunnerAllowlistEnabled = false;
  bool FilesystemIsolationPlanned = false;
  bool NetworkIsolationSupported = false;

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const SandboxCapabilitySummary&, const SandboxCapabilitySummary&) = default;
};

// The node's content-addressed store.
struct CASCapabilitySummary {
  bool Enabled = false;
  std::string RootDir;   // left out when empty
  uint64_t MaxBytes = 0;  // left out when 0

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const CASCapabilitySummary&, const CASCapabilitySummary&) = default;
};

struct EvidenceCapabilitySummary {
  bool SupportsArtifactManifest = false;
  bool SupportsTLM3EvidencePayload = false;
  bool SupportsRuntimeHash = false;

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const EvidenceCapabilitySummary&, const EvidenceCapabilitySummary&) = default;
};

struct CapabilityPassport {
  std::string SchemaVersion;
  std::string AgentVersion;
  std::string NodePublicKey;  // left out when empty
  std::string OS;
  std::string Arch;
  std::string DeviceType;       // left out when empty
  std::string DeclaredCountry;  // left out when empty
  capability::HardwareProfile HardwareProfile;
  capability::RuntimeProfile RuntimeProfile;
  capability::NetworkCapabilitySummary NetworkCapabilitySummary;
  capability::ModelCapabilitySummary ModelCapabilitySummary;
  capability::SandboxCapabilitySummary SandboxCapabilitySummary;
  capability::CASCapabilitySummary CASCapabilitySummary;
  capability::EvidenceCapabilitySummary EvidenceCapabilitySummary;
  int64_t CreatedAtUnixMs = 0;  // ms since the Unix epoch

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const CapabilityPassport&, const CapabilityPassport&) = default;
};

// The passport's fields plus the detected hardware. HardwareProfile is an override: its set
// fields win over Caps. Every field may stay at its zero value.
struct CapabilityPassportInput {
  std::string SchemaVersion;
  std::string AgentVersion;
  std::string NodePublicKey;
  std::string OS;
  std::string Arch;
  std::string DeviceType;
  std::string DeclaredCountry;
  hw::CapSet Caps;
  capability::HardwareProfile HardwareProfile;
  capability::RuntimeProfile RuntimeProfile;
  capability::NetworkCapabilitySummary NetworkCapabilitySummary;
  capability::ModelCapabilitySummary ModelCapabilitySummary;
  capability::SandboxCapabilitySummary SandboxCapabilitySummary;
  capability::CASCapabilitySummary CASCapabilitySummary;
  capability::EvidenceCapabilitySummary EvidenceCapabilitySummary;
  int64_t CreatedAtUnixMs = 0;  // 0: now
};

// The passport is returned whether or not it is valid; Err is ValidateCapabilityPassport's
// answer. Use the passport only when Err is empty.
struct PassportBuild {
  CapabilityPassport Passport;
  std::optional<core::Error> Err;
};

PassportBuild BuildCapabilityPassport(const CapabilityPassportInput& in,
                                      const core::Clock& clock = core::systemClock());

// None, or one error joining every problem in check order (see the .cpp).
std::optional<core::Error> ValidateCapabilityPassport(const CapabilityPassport& p);

// The network metrics' problems, one per metric that is not finite ("%s must be finite") or
// below 0 ("%s must not be negative"), then "loss rate p95 must not exceed 1"; empty when none.
// The network profile runs the same checks.
std::vector<core::Error> networkMetricProblems(const NetworkCapabilitySummary& s);

}  // namespace talmyr::capability
