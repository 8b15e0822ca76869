/*
 * Builds the node's capability passport from its input and the detected hardware, validates it,
 * and writes each record as JSON. BuildCapabilityPassport trims and defaults the top-level texts,
 * merges hardware through mergeHardware and normalises model formats through buildModelSummary. It
 * then passes the finished passport to ValidateCapabilityPassport, whose joined error is returned
 * beside the passport in PassportBuild. The kNetworkMetrics table is shared by the JSON writer and
 * the network checks, so both walk the same eight members in the same order. Validation ends with
 * a forEachText pass through looksLikeSecret, which collects the path of every matching text into
 * one message.
 */
#include "v7/capability/passport.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/text.h"
#include "platform/platform.h"
#include "v7/capability/secrets.h"

namespace talmyr::capability {

namespace text = core::text;
using core::Error;
using core::json::Writer;

namespace {

// The eight network metrics: JSON key, the label of their messages, the member.
struct NetworkMetric {
  // Written as the JSON key, in kNetworkMetrics order.
  std::string_view key;
  // Prefix of each problem message, e.g. "RTT ms p95 must not be negative".
  std::string_view label;
  // Pointer to member, read as this->*member when writing and as s.*member when checking.
  double NetworkCapabilitySummary::*member;
};
// To add a metric, add a row here and raise the array size; writeMembers and networkMetricProblems
// pick it up with no other change.
constexpr std::array<NetworkMetric, 8> kNetworkMetrics = {{
    {"upload_mbps_p50", "upload Mbps p50", &NetworkCapabilitySummary::UploadMbpsP50},
    {"upload_mbps_p95", "upload Mbps p95", &NetworkCapabilitySummary::UploadMbpsP95},
    {"download_mbps_p50", "download Mbps p50", &NetworkCapabilitySummary::DownloadMbpsP50},
    {"download_mbps_p95", "download Mbps p95", &NetworkCapabilitySummary::DownloadMbpsP95},
    {"rtt_ms_p50", "RTT ms p50", &NetworkCapabilitySummary::RTTMsP50},
    {"rtt_ms_p95", "RTT ms p95", &NetworkCapabilitySummary::RTTMsP95},
    {"jitter_ms_p95", "jitter ms p95", &NetworkCapabilitySummary::JitterMsP95},
    {"loss_rate_p95", "loss rate p95", &NetworkCapabilitySummary::LossRateP95},
}};

// An empty list writes nothing, so the key is left out rather than written as an empty array;
// entries go out in list order.
void writeTextList(Writer& w, std::string_view key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.key(key).beginArray();
  for (const auto& s : list) w.string(s);
  w.endArray();
}

// Owning copy of the trimmed text, for assigning into the passport's string fields.
std::string trimmed(std::string_view s) { return std::string(text::trimSpace(s)); }

// Blank means empty after trimming white space, so "  " counts as missing.
bool blank(std::string_view s) { return text::trimSpace(s).empty(); }

// Entries trimmed, blank ones dropped; order and duplicates kept.
std::vector<std::string> trimmedNonBlank(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  // Each input gives at most one output, so one reservation covers the worst case.
  out.reserve(in.size());
  for (const auto& s : in) {
    auto t = text::trimSpace(s);
    // The trimmed view is copied into the output, e.g. [" a ", "", "a"] gives ["a", "a"].
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// The vendor table: the first row with a word anywhere in the text decides.
struct VendorRow {
  std::string_view vendor;
  std::array<std::string_view, 5> words;  // unused slots empty
};
// Rows are tried in order and each word is a plain substring search, so the first row wins: "tesla
// rtx radeon" gives "nvidia" before any later row is looked at. The Intel word " arc " only
// matches with a blank on both sides.
constexpr std::array<VendorRow, 4> kVendors = {{
    {"nvidia", {"nvidia", "rtx", "gtx", "quadro", "tesla"}},
    {"amd", {"amd", "rocm", "radeon", "instinct", "gfx"}},
    {"intel", {"intel", " arc ", "", "", ""}},
    {"apple", {"apple", "m1", "m2", "m3", "m4"}},
}};

// Expects text that is already lower-cased, because the words are lower case and find is
// case-sensitive; when no word occurs the result is empty.
std::string inferGPUVendor(std::string_view joinedLower) {
  for (const auto& row : kVendors) {
    for (auto word : row.words) {
      if (!word.empty() && joinedLower.find(word) != std::string_view::npos) return std::string(row.vendor);
    }
  }
  return {};
}

// Takes the text after the first marker found and cuts it at the first blank, tab, comma or
// semicolon: "Driver:550.54,fan 30%" lower-cases to "driver:550.54,fan 30%" and yields "550.54".
// When no marker occurs the result is empty.
std::string driverVersionFromSensors(std::string_view sensors) {
  const std::string lower = text::toLower(text::trimSpace(sensors));
  size_t start = std::string::npos;
  for (std::string_view marker : {std::string_view("nvidia-driver:"), std::string_view("driver:")}) {
    if (auto at = lower.find(marker); at != std::string::npos) {
      start = at + marker.size();
      break;
    }
  }
  if (start == std::string::npos) return {};
  std::string_view rest = std::string_view(lower).substr(start);
  rest = rest.substr(0, rest.find_first_of(" \t,;"));
  return trimmed(rest);
}

// Lower-cases, trims, removes one leading dot and turns underscores into hyphens: ".Safe_Tensors"
// becomes "safe-tensors".
std::string normalizeModelFormat(std::string_view format) {
  std::string s = text::toLower(text::trimSpace(format));
  if (s.starts_with('.')) s.erase(0, 1);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// True for the exact name "pkl" or for any name containing "pickle" after normalising, so ".PKL"
// and "Torch_Pickle" both count.
bool isPickleFormat(std::string_view format) {
  const std::string n = normalizeModelFormat(format);
  return n == "pkl" || n == "pickle" || n.find("pickle") != std::string::npos;
}

// A numeric override wins only when it is non-zero, and a text override only when it is not blank.
// Otherwise the detected value is used, trimmed. An override text that wins is kept as given,
// untrimmed.
HardwareProfile mergeHardware(const HardwareProfile& override, const hw::CapSet& caps) {
  HardwareProfile h;
  h.CPUCores = override.CPUCores ? override.CPUCores : caps.CPUCores;
  h.RAMBytes = override.RAMBytes ? override.RAMBytes : caps.RAMBytes;
  h.VRAMBytes = override.VRAMBytes ? override.VRAMBytes : caps.VRAMBytes;
  h.GPUModel = blank(override.GPUModel) ? trimmed(caps.GPUModel) : override.GPUModel;
  if (!blank(override.GPUVendor)) {
    h.GPUVendor = override.GPUVendor;
  } else {
    // The vendor is inferred from the merged model, the sensor text and the gfx version, joined
    // with blanks and lower-cased, so an overridden model still feeds the inference.
    std::string joined = h.GPUModel;
    joined.append(" ").append(caps.Sensors).append(" ").append(caps.GfxVersion);
    h.GPUVendor = inferGPUVendor(text::toLower(joined));
  }
  // With no override, the driver version comes from the sensor text and may be empty.
  h.DriverVersion = blank(override.DriverVersion) ? driverVersionFromSensors(caps.Sensors) : override.DriverVersion;
  // TEE support is true when either side reports it, so an override cannot switch detected support
  // off.
  h.TEESupported = override.TEESupported || caps.TEESupported;
  h.TEEType = blank(override.TEEType) ? trimmed(caps.TEEType) : override.TEEType;
  return h;
}

// Defaults depend on the input runtime flags: "gguf" for native inference or a llama server, then
// "safetensors" for an image runtime.
ModelCapabilitySummary buildModelSummary(const ModelCapabilitySummary& in, const RuntimeProfile& runtime) {
  ModelCapabilitySummary m;
  if (in.SupportedModelFormats.empty()) {
    // Only an empty list takes the defaults; a list of blanks normalises to nothing.
    if (runtime.NativeInferenceSupported || runtime.LlamaServerAvailable) m.SupportedModelFormats.emplace_back("gguf");
    if (runtime.ImageRuntimeAvailable) m.SupportedModelFormats.emplace_back("safetensors");
  } else {
    // Given formats are normalised, blanks are dropped and repeats are removed, keeping the first:
    // [".GGUF", "gguf", " ", "Safe_Tensors"] gives ["gguf", "safe-tensors"].
    for (const auto& f : in.SupportedModelFormats) {
      std::string n = normalizeModelFormat(f);
      if (n.empty()) continue;
      if (std::find(m.SupportedModelFormats.begin(), m.SupportedModelFormats.end(), n) != m.SupportedModelFormats.end()) {
        continue;
      }
      m.SupportedModelFormats.push_back(std::move(n));
    }
  }
  // Resident IDs are only trimmed and blank-dropped; duplicates are kept.
  m.ResidentModelIDs = trimmedNonBlank(in.ResidentModelIDs);
  m.MaxResidentModelBytes = in.MaxResidentModelBytes;
  m.SupportsModelLease = in.SupportsModelLease;
  return m;
}

// Every text of the passport with its path, in declared order.
template <class F>
void forEachText(const CapabilityPassport& p, F&& visit) {
  visit("passport.SchemaVersion", p.SchemaVersion);
  visit("passport.AgentVersion", p.AgentVersion);
  visit("passport.NodePublicKey", p.NodePublicKey);
  visit("passport.OS", p.OS);
  visit("passport.Arch", p.Arch);
  visit("passport.DeviceType", p.DeviceType);
  visit("passport.DeclaredCountry", p.DeclaredCountry);
  visit("passport.HardwareProfile.GPUModel", p.HardwareProfile.GPUModel);
  visit("passport.HardwareProfile.GPUVendor", p.HardwareProfile.GPUVendor);
  visit("passport.HardwareProfile.DriverVersion", p.HardwareProfile.DriverVersion);
  visit("passport.HardwareProfile.TEEType", p.HardwareProfile.TEEType);
  auto list = [&](std::string_view path, const std::vector<std::string>& values) {
    for (size_t i = 0; i < values.size(); ++i) {
      // Each list entry gets its index in the path, e.g.
      // "passport.ModelCapabilitySummary.ResidentModelIDs[2]", so a message names the exact entry.
      visit(std::string(path) + "[" + std::to_string(i) + "]", values[i]);
    }
  };
  list("passport.RuntimeProfile.SupportedRunnerKinds", p.RuntimeProfile.SupportedRunnerKinds);
  list("passport.ModelCapabilitySummary.SupportedModelFormats", p.ModelCapabilitySummary.SupportedModelFormats);
  list("passport.ModelCapabilitySummary.ResidentModelIDs", p.ModelCapabilitySummary.ResidentModelIDs);
  visit("passport.CASCapabilitySummary.RootDir", p.CASCapabilitySummary.RootDir);
}

}  // namespace

// ---- JSON ------------------------------------------------------------------------------------

void HardwareProfile::toJson(Writer& w) const {
  w.beginObject();
  // CPU cores and RAM are always written, even when zero; validation is what rejects zero.
  w.key("cpu_cores").uinteger(CPUCores);
  w.key("ram_bytes").uinteger(RAMBytes);
  w.fieldOmitEmpty("gpu_model", GPUModel);
  w.fieldOmitEmpty("vram_bytes", VRAMBytes);
  w.fieldOmitEmpty("gpu_vendor", GPUVendor);
  w.fieldOmitEmpty("driver_version", DriverVersion);
  // The TEE flag is always written, false included.
  w.key("tee_supported").boolean(TEESupported);
  w.fieldOmitEmpty("tee_type", TEEType);
  w.endObject();
}

void RuntimeProfile::toJson(Writer& w) const {
  w.beginObject();
  // All four runtime flags are always written.
  w.key("native_inference_supported").boolean(NativeInferenceSupported);
  w.key("oci_available").boolean(OCIAvailable);
  w.key("llama_server_available").boolean(LlamaServerAvailable);
  w.key("image_runtime_available").boolean(ImageRuntimeAvailable);
  writeTextList(w, "supported_runner_kinds", SupportedRunnerKinds);
  w.endObject();
}

void NetworkCapabilitySummary::writeMembers(Writer& w) const {
  // Key order and count come from kNetworkMetrics, and no value is ever left out, zero included.
  for (const auto& m : kNetworkMetrics) w.key(m.key).number(this->*m.member);
}

void NetworkCapabilitySummary::toJson(Writer& w) const {
  w.beginObject();
  writeMembers(w);
  w.endObject();
}

void ModelCapabilitySummary::toJson(Writer& w) const {
  w.beginObject();
  writeTextList(w, "supported_model_formats", SupportedModelFormats);
  writeTextList(w, "resident_model_ids", ResidentModelIDs);
  // Omitted when 0, as the header states.
  w.fieldOmitEmpty("max_resident_model_bytes", MaxResidentModelBytes);
  w.key("supports_model_lease").boolean(SupportsModelLease);
  w.endObject();
}

void SandboxCapabilitySummary::toJson(Writer& w) const {
  w.beginObject();
  w.key("rejects_unsafe_pickle").boolean(RejectsUnsafePickle);
  w.key("runner_allowlist_enabled").boolean(RunnerAllowlistEnabled);
  w.key("filesystem_isolation_planned").boolean(FilesystemIsolationPlanned);
  w.key("network_isolation_supported").boolean(NetworkIsolationSupported);
  w.endObject();
}

void CASCapabilitySummary::toJson(Writer& w) const {
  w.beginObject();
  w.key("enabled").boolean(Enabled);
  w.fieldOmitEmpty("root_dir", RootDir);
  w.fieldOmitEmpty("max_bytes", MaxBytes);
  w.endObject();
}

void EvidenceCapabilitySummary::toJson(Writer& w) const {
  w.beginObject();
  w.key("supports_artifact_manifest").boolean(SupportsArtifactManifest);
  w.key("supports_tlm3_evidence_payload").boolean(SupportsTLM3EvidencePayload);
  w.key("supports_runtime_hash").boolean(SupportsRuntimeHash);
  w.endObject();
}

void CapabilityPassport::toJson(Writer& w) const {
  w.beginObject();
  // Schema, agent version, OS and arch are always written, even when empty; only validation
  // catches a blank one.
  w.key("schema_version").string(SchemaVersion);
  w.key("agent_version").string(AgentVersion);
  w.fieldOmitEmpty("node_public_key", NodePublicKey);
  w.key("os").string(OS);
  w.key("arch").string(Arch);
  w.fieldOmitEmpty("device_type", DeviceType);
  w.fieldOmitEmpty("declared_country", DeclaredCountry);
  w.field("hardware_profile", HardwareProfile);
  w.field("runtime_profile", RuntimeProfile);
  w.field("network_capability_summary", NetworkCapabilitySummary);
  w.field("model_capability_summary", ModelCapabilitySummary);
  w.field("sandbox_capability_summary", SandboxCapabilitySummary);
  w.field("cas_capability_summary", CASCapabilitySummary);
  w.field("evidence_capability_summary", EvidenceCapabilitySummary);
  // The creation time is always written.
  w.key("created_at_unix_ms").integer(CreatedAtUnixMs);
  w.endObject();
}

// ---- Building ------------------------------------------------------------------------------

PassportBuild BuildCapabilityPassport(const CapabilityPassportInput& in, const core::Clock& clock) {
  CapabilityPassport p;
  p.SchemaVersion = trimmed(in.SchemaVersion);
  // A blank schema takes kPassportSchemaVersion; the agent version has no default, so a blank one
  // fails validation.
  if (p.SchemaVersion.empty()) p.SchemaVersion = std::string(kPassportSchemaVersion);
  p.AgentVersion = trimmed(in.AgentVersion);
  p.NodePublicKey = trimmed(in.NodePublicKey);
  p.OS = trimmed(in.OS);
  // A blank OS or architecture falls back to the platform's own name.
  if (p.OS.empty()) p.OS = platform::osName();
  p.Arch = trimmed(in.Arch);
  if (p.Arch.empty()) p.Arch = platform::archName();
  p.DeviceType = trimmed(in.DeviceType);
  // The country is trimmed and upper-cased, e.g. " de " becomes "DE".
  p.DeclaredCountry = text::toUpper(text::trimSpace(in.DeclaredCountry));
  // Any non-zero creation time is kept, negative values included; only zero reads the clock.
  p.CreatedAtUnixMs = in.CreatedAtUnixMs != 0 ? in.CreatedAtUnixMs : core::unixMillis(clock.now());

  p.HardwareProfile = mergeHardware(in.HardwareProfile, in.Caps);

  p.RuntimeProfile = in.RuntimeProfile;
  // Runtime flags are copied as given; only the runner kinds are cleaned.
  p.RuntimeProfile.SupportedRunnerKinds = trimmedNonBlank(in.RuntimeProfile.SupportedRunnerKinds);

  p.NetworkCapabilitySummary = in.NetworkCapabilitySummary;
  // Format defaults read the input's runtime flags, which match the copied ones.
  p.ModelCapabilitySummary = buildModelSummary(in.ModelCapabilitySummary, in.RuntimeProfile);

  // Set to true whatever the input says; validation supports the claim by refusing pickle formats.
  p.SandboxCapabilitySummary.RejectsUnsafePickle = true;
  p.SandboxCapabilitySummary.RunnerAllowlistEnabled = in.SandboxCapabilitySummary.RunnerAllowlistEnabled;
  p.SandboxCapabilitySummary.FilesystemIsolationPlanned = in.SandboxCapabilitySummary.FilesystemIsolationPlanned;
  // An available OCI runtime is enough on its own to report network isolation.
  p.SandboxCapabilitySummary.NetworkIsolationSupported =
      in.SandboxCapabilitySummary.NetworkIsolationSupported || in.RuntimeProfile.OCIAvailable;

  p.CASCapabilitySummary = in.CASCapabilitySummary;
  p.EvidenceCapabilitySummary = in.EvidenceCapabilitySummary;

  PassportBuild out;
  // Validation runs before the move so it sees the finished passport; the passport is returned
  // whether or not it is valid.
  out.Err = ValidateCapabilityPassport(p);
  out.Passport = std::move(p);
  return out;
}

// ---- Validation ----------------------------------------------------------------------------

std::vector<Error> networkMetricProblems(const NetworkCapabilitySummary& s) {
  std::vector<Error> problems;
  for (const auto& m : kNetworkMetrics) {
    const double v = s.*m.member;
    // A NaN or infinite value gets only the finiteness message; a finite negative value gets the
    // negative message.
    if (!std::isfinite(v)) {
      problems.emplace_back(std::string(m.label) + " must be finite");
    } else if (v < 0) {
      problems.emplace_back(std::string(m.label) + " must not be negative");
    }
  }
  // The loss rate is checked against 1 outside the loop. A value of 1.5 gives only this message,
  // +infinity gives both "must be finite" and this one, and NaN gives only the first because NaN >
  // 1 is false.
  if (s.LossRateP95 > 1) problems.emplace_back("loss rate p95 must not exceed 1");
  return problems;
}

// Every check runs and none stops early, so the joined error lists all problems in this order.
std::optional<Error> ValidateCapabilityPassport(const CapabilityPassport& p) {
  std::vector<Error> problems;
  if (blank(p.SchemaVersion)) problems.emplace_back("schema version required");
  if (blank(p.AgentVersion)) problems.emplace_back("agent version required");
  if (blank(p.OS)) problems.emplace_back("os required");
  if (blank(p.Arch)) problems.emplace_back("arch required");
  if (p.HardwareProfile.CPUCores == 0) problems.emplace_back("cpu cores must be greater than zero");
  if (p.HardwareProfile.RAMBytes == 0) problems.emplace_back("ram bytes must be greater than zero");
  // The network problems are joined into one error and added as a single entry; an empty list
  // joins to nothing and adds none.
  if (auto network = core::join(networkMetricProblems(p.NetworkCapabilitySummary))) problems.push_back(*network);
  for (const auto& f : p.ModelCapabilitySummary.SupportedModelFormats) {
    // Formats are checked as stored, so a pickle format from the input is caught here after
    // normalising.
    if (isPickleFormat(f)) problems.emplace_back("unsafe model format " + text::quote(f) + " is not allowed by default");
  }
  // A lease claim needs either a non-blank GPU model or a non-zero VRAM size.
  if (p.ModelCapabilitySummary.SupportsModelLease && blank(p.HardwareProfile.GPUModel) &&
      p.HardwareProfile.VRAMBytes == 0) {
    problems.emplace_back("model lease support requires a gpu model or vram bytes");
  }
  std::string secretPaths;
  // Uses the hub-token rule and collects the path of each secret-looking text, comma-separated,
  // into one message.
  forEachText(p, [&](std::string_view path, const std::string& value) {
    if (!looksLikeSecret(value, SecretRules::MarkersAndHubTokenAfterBlank)) return;
    if (!secretPaths.empty()) secretPaths += ", ";
    secretPaths += path;
  });
  if (!secretPaths.empty()) problems.emplace_back("passport contains secret-like values at " + secretPaths);
  return core::join(problems);
}

}  // namespace talmyr::capability
