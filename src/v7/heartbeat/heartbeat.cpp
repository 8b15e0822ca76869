/*
 * Assembles the v7 heartbeat payload from the node's input. BuildV7HeartbeatPayload fixes the
 * creation time, checks a given network profile, takes or derives the model lease, CAS and sandbox
 * summaries, runs each subsystem record through its own package's normaliser, and finally builds
 * the capability passport from the input together with the network and model summaries it has
 * derived. The lease summary is merged into the passport's model summary, so it has to be settled
 * before the passport is built. The toJson writers emit fixed keys and leave out absent optional
 * sections and empty lists.
 */
#include "v7/heartbeat/heartbeat.h"

#include <algorithm>
#include <set>

#include "core/text.h"

namespace talmyr::heartbeat {

namespace text = core::text;
using core::json::Writer;

namespace {

// An empty list writes no key at all, not an empty array.
void writeTextList(Writer& w, std::string_view key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.key(key).beginArray();
  for (const auto& s : list) w.string(s);
  w.endArray();
}

// Entries trimmed, blank ones dropped; order and duplicates kept.
std::vector<std::string> trimmedNonBlank(const std::vector<std::string>& in) {
  // Unlike sortedUnion, this keeps the order and the duplicates of the input.
  std::vector<std::string> out;
  for (const auto& s : in) {
    const std::string_view t = text::trimSpace(s);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// The union of both lists, trimmed, blanks dropped, in ascending byte order.
std::vector<std::string> sortedUnion(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // The set removes duplicates and sorts the entries; {" b", "a"} with {"a", ""} gives {"a", "b"}.
  std::set<std::string> ids;
  for (const auto* list : {&a, &b}) {
    for (const auto& s : *list) {
      const std::string_view t = text::trimSpace(s);
      if (!t.empty()) ids.emplace(t);
    }
  }
  return {ids.begin(), ids.end()};
}

SandboxPolicySummary summarizeSandboxPolicy(const sandbox::SandboxPolicy& policy,
                                            const capability::SandboxCapabilitySummary& flags) {
  SandboxPolicySummary s;
  // RejectsUnsafePickle is always reported as true; the other flags come from the capability flags
  // or from the policy.
  s.RejectsUnsafePickle = true;
  s.RunnerAllowlistEnabled = flags.RunnerAllowlistEnabled;
  s.NetworkIsolationSupported = flags.NetworkIsolationSupported;
  s.FilesystemIsolationPlanned = flags.FilesystemIsolationPlanned;
  s.PythonSourceDecision = policy.PythonSourceDecision;
  // An absent list leaves the field empty, so writeTextList leaves its key out of the JSON.
  if (policy.NetworkAllowedRunnerKinds) s.NetworkAllowedRunnerKinds = trimmedNonBlank(*policy.NetworkAllowedRunnerKinds);
  s.FilesystemWriteAllowedRunnerKinds = trimmedNonBlank(policy.FilesystemWriteAllowedRunnerKinds);
  s.AllowsUnknownTrustedAllowlisted = policy.AllowUnknownTrustedAllowlisted;
  s.AllowsPyTorchPickleTrustedAllowlisted = policy.AllowPyTorchPickleTrustedAllowlisted;
  return s;
}

}  // namespace

void ModelLeaseSummary::toJson(Writer& w) const {
  w.beginObject();
  w.field("supports_model_lease", SupportsModelLease);
  w.field("total_leases", TotalLeases);
  w.field("resident_leases", ResidentLeases);
  w.field("loading_leases", LoadingLeases);
  w.field("draining_leases", DrainingLeases);
  w.field("failed_leases", FailedLeases);
  writeTextList(w, "resident_model_ids", ResidentModelIDs);
  w.field("vram_reserved_bytes", VRAMReservedBytes);
  w.fieldOmitEmpty("updated_at_unix_ms", UpdatedAtUnixMs);
  w.endObject();
}

void CASSummary::toJson(Writer& w) const {
  w.beginObject();
  w.field("enabled", Enabled);
  w.field("object_count", ObjectCount);
  w.field("total_bytes", TotalBytes);
  w.fieldOmitEmpty("max_bytes", MaxBytes);
  w.fieldOmitEmpty("updated_at_unix_ms", UpdatedAtUnixMs);
  w.endObject();
}

void SandboxPolicySummary::toJson(Writer& w) const {
  w.beginObject();
  w.field("rejects_unsafe_pickle", RejectsUnsafePickle);
  w.field("runner_allowlist_enabled", RunnerAllowlistEnabled);
  w.field("network_isolation_supported", NetworkIsolationSupported);
  w.field("filesystem_isolation_planned", FilesystemIsolationPlanned);
  w.fieldOmitEmpty("python_source_decision", PythonSourceDecision);
  writeTextList(w, "network_allowed_runner_kinds", NetworkAllowedRunnerKinds);
  writeTextList(w, "filesystem_write_allowed_runner_kinds", FilesystemWriteAllowedRunnerKinds);
  w.field("allows_unknown_trusted_allowlisted", AllowsUnknownTrustedAllowlisted);
  w.field("allows_pytorch_pickle_trusted_allowlisted", AllowsPyTorchPickleTrustedAllowlisted);
  w.endObject();
}

void V7HeartbeatPayload::toJson(Writer& w) const {
  w.beginObject();
  w.field("schema_version", SchemaVersion);
  w.field("capability_passport", CapabilityPassport);
  // Optional sections are written only when present; tensor access, inventory, policy, cache,
  // probes and runtimes are always written.
  if (NetworkProfile) w.field("network_profile", *NetworkProfile);
  if (ModelLeaseSummary) w.field("model_lease_summary", *ModelLeaseSummary);
  if (KVCapability) w.field("kv_capability", *KVCapability);
  w.field("tensor_access", TensorAccess);
  w.field("runtime_inventory", RuntimeInventory);
  w.field("model_policy", ModelPolicy);
  w.field("model_cache", ModelCache);
  w.field("backend_probes", BackendProbes);
  w.field("backend_runtimes", BackendRuntimes);
  if (CASSummary) w.field("cas_summary", *CASSummary);
  if (SandboxPolicySummary) w.field("sandbox_policy_summary", *SandboxPolicySummary);
  if (EvidenceCapabilitySummary) w.field("evidence_capability_summary", *EvidenceCapabilitySummary);
  w.field("created_at_unix_ms", CreatedAtUnixMs);
  w.endObject();
}

bool V7HeartbeatEnabledFromEnv(const core::Getenv& getenv) {
  // The trimmed value of kEnableVariable, looked up through core::orProcessEnv, decides through
  // core::switchOn.
  return core::switchOn(core::envTrimmed(core::orProcessEnv(getenv), kEnableVariable));
}

ModelLeaseSummary SummarizeModelLeases(const std::vector<ModelLease>& leases, bool supportsModelLease) {
  ModelLeaseSummary s;
  s.SupportsModelLease = supportsModelLease;
  std::set<std::string> resident;
  // States are compared exactly, with no trimming or case folding, and a lease in any other state
  // counts only toward the total; for example, a resident lease of 2 GiB and a failed one of 1 GiB
  // give total 2, resident 1, failed 1 and 3 GiB reserved.
  for (const auto& lease : leases) {
    ++s.TotalLeases;
    if (lease.State == "failed") {
      ++s.FailedLeases;
    } else if (lease.State == "warmup" || lease.State == "loading") {
      ++s.LoadingLeases;
    } else if (lease.State == "draining" || lease.State == "evicting") {
      ++s.DrainingLeases;
    } else if (lease.State == "resident") {
      ++s.ResidentLeases;
      const std::string_view id = text::trimSpace(lease.ModelID);
      // Only resident leases with a non-blank model id are listed; the set sorts the ids and drops
      // duplicates.
      if (!id.empty()) resident.emplace(id);
    }
    // VRAM is summed over every lease, whatever its state, and the update time is the latest over
    // all leases, or 0 when there are none.
    s.VRAMReservedBytes += lease.VRAMBytes;
    s.UpdatedAtUnixMs = std::max(s.UpdatedAtUnixMs, lease.UpdatedAtUnixMs);
  }
  s.ResidentModelIDs.assign(resident.begin(), resident.end());
  return s;
}

core::Result<V7HeartbeatPayload> BuildV7HeartbeatPayload(const V7HeartbeatInput& in, const core::Clock& clock) {
  V7HeartbeatPayload p;
  // A zero creation time in the input means the clock's current time; the passport below reuses
  // this value.
  p.CreatedAtUnixMs = in.CreatedAtUnixMs != 0 ? in.CreatedAtUnixMs : core::unixMillis(clock.now());
  p.SchemaVersion = std::string(text::trimSpace(in.SchemaVersion));
  if (p.SchemaVersion.empty()) p.SchemaVersion = std::string(kPayloadSchemaVersion);

  // A given network profile must be valid; its metrics then stand for the network summary.
  capability::NetworkCapabilitySummary network = in.NetworkCapabilitySummary;
  if (in.NetworkProfile) {
    // An invalid profile stops the whole build with its error; a valid profile's Metrics replace
    // the input's network summary.
    if (auto err = netprofile::ValidateNetworkProfile(*in.NetworkProfile)) return core::fail(*err);
    p.NetworkProfile = in.NetworkProfile;
    network = in.NetworkProfile->Metrics;
  }

  capability::ModelCapabilitySummary models = in.ModelCapabilitySummary;
  // An explicit lease summary wins over one derived from the leases; with neither, the model
  // summary is left unchanged.
  if (in.ModelLeaseSummary) {
    p.ModelLeaseSummary = in.ModelLeaseSummary;
  } else if (!in.ModelLeases.empty()) {
    p.ModelLeaseSummary = SummarizeModelLeases(in.ModelLeases, in.ModelCapabilitySummary.SupportsModelLease);
  }
  if (p.ModelLeaseSummary) {
    // The resident ids merge both sources; MaxResidentModelBytes takes the reserved VRAM only when
    // it is 0.
    models.ResidentModelIDs = sortedUnion(models.ResidentModelIDs, p.ModelLeaseSummary->ResidentModelIDs);
    if (models.MaxResidentModelBytes == 0) models.MaxResidentModelBytes = p.ModelLeaseSummary->VRAMReservedBytes;
  }

  if (in.KVCapability) p.KVCapability = kvprobe::NormalizeCapability(*in.KVCapability);
  if (in.TensorAccess) {
    p.TensorAccess = tensoraccess::NormalizeCapability(*in.TensorAccess);
  } else {
    // With no tensor access given, the capability of a no-op provider is used, so the field is
    // always filled.
    const auto noop = tensoraccess::NewNoopProvider("", "", "", false, "");
    p.TensorAccess = tensoraccess::NormalizeCapability(noop.Capability(core::Context::background()));
  }
  p.RuntimeInventory = runtimeinventory::NormalizeInventory(in.RuntimeInventory.value_or(runtimeinventory::Inventory{}));
  // The environment's policy is read only when a record needs it.
  std::optional<modelpolicy::Policy> envPolicy;
  // StatusFromEnv is called at most once, and only when the model policy or the model cache is
  // missing from the input.
  auto environmentPolicy = [&]() -> const modelpolicy::Policy& {
    if (!envPolicy) envPolicy = modelpolicy::StatusFromEnv();
    return *envPolicy;
  };
  p.ModelPolicy = in.ModelPolicy ? modelpolicy::NormalizePolicy(*in.ModelPolicy) : environmentPolicy();
  if (in.ModelCache) {
    p.ModelCache = modelcache::NormalizeStatus(*in.ModelCache);
  } else {
    modelcache::Status empty;
    // A missing cache status becomes an empty status that carries the environment policy's cache
    // directory.
    empty.CacheDir = environmentPolicy().CacheDir;
    p.ModelCache = modelcache::NormalizeStatus(std::move(empty));
  }
  p.BackendProbes = backendprobe::NormalizeProbes(in.BackendProbes.value_or(backendprobe::Probes{}));
  p.BackendRuntimes = llamacpp::NormalizeBackendRuntimes(in.BackendRuntimes.value_or(llamacpp::BackendRuntimes{}));

  if (in.CASSummary) {
    p.CASSummary = in.CASSummary;
  } else if (in.CASCapabilitySummary.Enabled) {
    // An enabled CAS capability with no summary yields an enabled summary that carries the
    // capability's MaxBytes and zero for the other fields.
    p.CASSummary = heartbeat::CASSummary{true, 0, 0, in.CASCapabilitySummary.MaxBytes, 0};
  }
  if (in.SandboxPolicySummary) {
    p.SandboxPolicySummary = in.SandboxPolicySummary;
  } else if (in.SandboxPolicy) {
    p.SandboxPolicySummary = summarizeSandboxPolicy(*in.SandboxPolicy, in.SandboxCapabilitySummary);
  }

  capability::CapabilityPassportInput passport;
  // The passport's schema version is the package constant and is never taken from the input.
  passport.SchemaVersion = std::string(capability::kPassportSchemaVersion);
  passport.AgentVersion = in.AgentVersion;
  passport.NodePublicKey = in.NodePublicKey;
  // Blank names become the platform's own in the passport builder.
  passport.OS = std::string(text::trimSpace(in.OS));
  passport.Arch = std::string(text::trimSpace(in.Arch));
  passport.DeviceType = in.DeviceType;
  passport.DeclaredCountry = in.DeclaredCountry;
  passport.Caps = in.Caps;
  passport.HardwareProfile = in.HardwareProfile;
  passport.RuntimeProfile = in.RuntimeProfile;
  passport.NetworkCapabilitySummary = network;
  passport.ModelCapabilitySummary = std::move(models);
  passport.SandboxCapabilitySummary = in.SandboxCapabilitySummary;
  passport.CASCapabilitySummary = in.CASCapabilitySummary;
  passport.EvidenceCapabilitySummary = in.EvidenceCapabilitySummary;
  // The payload and the passport share one creation time.
  passport.CreatedAtUnixMs = p.CreatedAtUnixMs;
  auto built = capability::BuildCapabilityPassport(passport, clock);
  // A passport build failure stops the payload build with that error.
  if (built.Err) return core::fail(*built.Err);
  p.CapabilityPassport = std::move(built.Passport);

  const auto& e = in.EvidenceCapabilitySummary;
  // The passport always receives the evidence summary, but the payload carries it only when at
  // least one support flag is set.
  if (e.SupportsArtifactManifest || e.SupportsTLM3EvidencePayload || e.SupportsRuntimeHash) {
    p.EvidenceCapabilitySummary = e;
  }
  return p;
}

}  // namespace talmyr::heartbeat
