#include "node/ociruntime/manager.h"

#include "core/process.h"
#include "core/text.h"
#include "platform/platform.h"

namespace talmyr::node {

namespace json = core::json;
namespace text = core::text;

namespace {

std::string firstNonBlank(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    if (!text::trimSpace(v).empty()) return std::string(v);
  }
  return {};
}

}  // namespace

bool ociLaneDisabled(const core::Getenv& getenv) {
  return core::switchOn(core::envTrimmed(core::orProcessEnv(getenv), "TLM_DISABLE_OCI"));
}

std::string sanitizeStatusValue(std::string_view v) {
  std::string s(text::trimSpace(v));
  for (char& c : s) {
    if (c == ',' || c == ' ') c = '_';
  }
  return s;
}

bool runtimeWarmingHeuristic(std::string_view os, bool cliInstalled, bool ready, std::string_view health,
                             std::string_view backend, std::string_view engineKind) {
  if (ready) return false;
  auto h = text::toLower(text::trimSpace(health));
  if (h == "ready" || h == "missing" || h == "degraded") return false;
  if (h == "warming") return true;
  return platform::isWindows(os) && cliInstalled && !text::trimSpace(backend).empty() &&
         text::equalFold(text::trimSpace(engineKind), "podman");
}

RuntimeManager::RuntimeManager(std::string_view version, RuntimeContractMetadata contract, RuntimeManagerOptions opts)
    : version_(text::trimSpace(version)), contract_(std::move(contract)), opts_(std::move(opts)) {
  if (!opts_.probeWrapper) {
    auto getenv = opts_.ambient.env();
    opts_.probeWrapper = [getenv](const core::Context& ctx, std::string_view wrapper) {
      return runtimeexec::ProbeStatus(ctx, platform::osName(), getenv, wrapper);
    };
  }
  if (!opts_.detectBackend) {
    auto getenv = opts_.ambient.env();
    opts_.detectBackend = [getenv](bool wantGPU) {
      return detectManagedOCIBackendWithProbes(
          wantGPU, [getenv] { return resolveOCIBackendCLI(getenv); }, testOCIBackendReady, testManagedOCIGPU);
    };
  }
}

void RuntimeManager::UpdateContract(RuntimeContractMetadata contract) { contract_ = std::move(contract); }

std::string RuntimeManager::snapshotVersion() const {
  auto v = sanitizeStatusValue(contract_.Version);
  if (v.empty()) v = sanitizeStatusValue(version_);
  if (v.empty()) v = "dev";
  return v;
}

std::string RuntimeManager::snapshotManifestHash() const {
  auto h = sanitizeStatusValue(contract_.ManifestHash);
  if (h.empty()) h = computeRuntimeManifestHash(contract_);
  return h;
}

std::optional<ManagedRuntimeSnapshot> RuntimeManager::wrapperSnapshot() const {
  std::string wrapper(text::trimSpace(contract_.Binary));
  if (wrapper.empty()) wrapper = runtimeexec::ResolveBinaryPath(platform::osName(), opts_.ambient.env());
  if (text::trimSpace(wrapper).empty()) return std::nullopt;

  auto [ctx, cancel] = core::withTimeout(core::Context::background(), opts_.wrapperProbeTimeout);
  core::CancelGuard guard(cancel);
  auto st = opts_.probeWrapper(ctx, wrapper);
  if (!st) return std::nullopt;

  ManagedRuntimeSnapshot s;
  s.CLIInstalled = st->CLIInstalled;
  s.Ready = st->Ready;
  s.GPUReady = st->GPUReady;
  s.Health = sanitizeStatusValue(st->Health);
  s.Version = snapshotVersion();
  s.ManifestHash = snapshotManifestHash();
  s.Binary = sanitizeStatusValue(st->BinaryPath);
  s.Backend = sanitizeStatusValue(firstNonBlank({st->BackendPath, contract_.Backend}));
  s.Engine = sanitizeStatusValue(firstNonBlank({st->EnginePath, contract_.Engine}));
  s.EngineKind = sanitizeStatusValue(
      firstNonBlank({st->EngineKind, runtimeexec::EngineKind(st->EnginePath), contract_.EngineKind}));
  s.Warming = runtimeWarmingHeuristic(platform::osName(), s.CLIInstalled, s.Ready, s.Health, s.Backend, s.EngineKind);
  if (s.Warming) s.Health = "warming";
  s.Channel = sanitizeStatusValue(contract_.Channel);
  s.Provider = sanitizeStatusValue(contract_.Provider);
  s.Mode = sanitizeStatusValue(contract_.Mode);
  s.Source = sanitizeStatusValue(contract_.Source);
  s.Artifact = sanitizeStatusValue(contract_.Artifact);
  return s;
}

ManagedRuntimeSnapshot RuntimeManager::Snapshot(bool gpuDetected) const {
  if (ociLaneDisabled(opts_.ambient.env())) {
    ManagedRuntimeSnapshot s;
    s.Health = "disabled";
    s.Mode = "native_only";
    s.Source = "operator_opt_out";
    s.Version = snapshotVersion();
    s.Channel = sanitizeStatusValue(contract_.Channel);
    s.Provider = sanitizeStatusValue(contract_.Provider);
    s.ManifestHash = sanitizeStatusValue(contract_.ManifestHash);
    return s;
  }
  if (auto s = wrapperSnapshot()) return *s;

  auto probe = opts_.detectBackend(gpuDetected);
  ManagedRuntimeSnapshot s;
  s.CLIInstalled = probe.found;
  s.Ready = probe.ready;
  s.GPUReady = probe.gpuReady;
  s.Health = s.Ready ? "ready" : (s.CLIInstalled ? "degraded" : "missing");
  s.Warming = false;
  std::string engine = contract_.Engine;
  if (text::trimSpace(engine).empty()) {
    auto found = runtimeexec::ResolveEnginePath(platform::osName(), opts_.ambient.env());
    engine = found ? *found : std::string();
  }
  s.Engine = sanitizeStatusValue(engine);
  s.EngineKind = sanitizeStatusValue(firstNonBlank({contract_.EngineKind, runtimeexec::EngineKind(s.Engine)}));
  s.Version = snapshotVersion();
  s.ManifestHash = snapshotManifestHash();
  s.Channel = sanitizeStatusValue(contract_.Channel);
  s.Provider = sanitizeStatusValue(contract_.Provider);
  s.Mode = sanitizeStatusValue(contract_.Mode);
  s.Source = sanitizeStatusValue(contract_.Source);
  s.Artifact = sanitizeStatusValue(contract_.Artifact);
  s.Binary = sanitizeStatusValue(contract_.Binary);
  s.Backend = sanitizeStatusValue(contract_.Backend);
  return s;
}

std::vector<std::string> RuntimeManager::StatusTokens(bool gpuDetected) const {
  return StatusTokens(Snapshot(gpuDetected));
}

std::vector<std::string> RuntimeManager::StatusTokens(const ManagedRuntimeSnapshot& s) const {
  auto flag = [](std::string_view name, bool v) { return std::string(name) + (v ? ":1" : ":0"); };
  auto value = [](std::string_view prefix, std::string_view v) { return std::string(prefix) + sanitizeStatusValue(v); };
  bool gitFound = s.Ready && core::process::lookPath("git", opts_.ambient.env()).has_value();
  std::vector<std::string> tokens = {
      flag("runtime-ready", s.Ready),
      flag("runtime-gpu-ready", s.GPUReady),
      flag("runtime-warming", s.Warming),
      value("runtime-health:", s.Health),
      value("runtime-version:", s.Version),
      value("runtime-manifest-hash:", s.ManifestHash),
      value("runtime-channel:", s.Channel),
      value("runtime-provider:", s.Provider),
      value("runtime-mode:", s.Mode),
      value("runtime-source:", s.Source),
      value("runtime-artifact:", s.Artifact),
      value("runtime-binary:", s.Binary),
      value("runtime-backend:", s.Backend),
      value("runtime-engine:", s.Engine),
      value("runtime-engine-kind:", s.EngineKind),
      flag("cap:managed_oci_cpu", s.Ready),
      flag("cap:managed_oci_gpu", s.GPUReady),
      flag("cap:agent_hosting", s.Ready),
      flag("cap:work_capsule", s.Ready && gitFound),
  };
  if (ociLaneDisabled(opts_.ambient.env())) tokens.emplace_back("oci-lane:disabled");
  return tokens;
}

json::Object RuntimeManager::ReceiptMetadata(bool gpuDetected) const {
  auto s = Snapshot(gpuDetected);
  return json::Object{
      {"runtime_version", s.Version},       {"runtime_manifest_hash", s.ManifestHash},
      {"runtime_health", s.Health},         {"runtime_warming", s.Warming},
      {"runtime_channel", s.Channel},       {"runtime_provider", s.Provider},
      {"runtime_mode", s.Mode},             {"runtime_source", s.Source},
      {"runtime_artifact", s.Artifact},     {"runtime_binary", s.Binary},
      {"runtime_backend", s.Backend},       {"runtime_engine", s.Engine},
      {"runtime_engine_kind", s.EngineKind},
  };
}

std::shared_ptr<RuntimeManager> newRuntimeManager(std::string_view version, RuntimeContractMetadata contract,
                                                  RuntimeManagerOptions opts) {
  return std::make_shared<RuntimeManager>(version, std::move(contract), std::move(opts));
}

}  // namespace talmyr::node
