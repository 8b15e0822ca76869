#include "onboarding/onboarding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

#include "core/env.h"
#include "core/fs.h"
#include "core/text.h"
#include "core/url.h"
#include "hub/client.h"
#include "platform/platform.h"
#include "runtimeexec/runtimeexec.h"
#include "v7/capability/passport.h"
#include "v7/sandbox/sandbox.h"

namespace talmyr::onboarding {

namespace text = core::text;

namespace {

std::string trimmed(std::string_view s) { return std::string(text::trimSpace(s)); }

bool asciiEqualFold(char a, char b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(a) == lower(b);
}

// The first occurrence of `marker` at or after `from`, ignoring the case of ASCII letters.
std::size_t findFold(std::string_view s, std::string_view marker, std::size_t from) {
  if (marker.size() > s.size()) return std::string_view::npos;
  for (std::size_t i = from; i + marker.size() <= s.size(); ++i) {
    bool match = true;
    for (std::size_t k = 0; k < marker.size() && match; ++k) match = asciiEqualFold(s[i + k], marker[k]);
    if (match) return i;
  }
  return std::string_view::npos;
}

constexpr std::array<std::string_view, 9> kSecretMarkers = {
    "token=",  "secret=",       "password=",      "passwd=",       "api_key=",
    "apikey=", "access_token=", "refresh_token=", "client_secret=",
};
constexpr std::string_view kRedacted = "<redacted>";

std::string redact(std::string s) {
  for (auto marker : kSecretMarkers) {
    std::size_t pos = 0;
    while ((pos = findFold(s, marker, pos)) != std::string::npos) {
      std::size_t start = pos + marker.size();
      std::size_t end = s.find_first_of("& ", start);
      if (end == std::string::npos) end = s.size();
      s.replace(start, end - start, kRedacted);
      pos = start + kRedacted.size();
    }
  }
  return s;
}

std::string orUnknown(std::string_view s) {
  auto c = cleanText(s);
  return c.empty() ? std::string("unknown") : c;
}

OnboardingCheck check(std::string_view id, std::string_view title, std::string_view status, std::string_view message) {
  return OnboardingCheck{std::string(id), cleanText(title), std::string(status), cleanText(message)};
}

// ---- Data directory -----------------------------------------------------------------------

// Creates a new probe file in dir, closes and removes it. The first error of creating,
// closing and removing; removal is tried even when closing failed.
std::optional<core::Error> writeProbe(const std::string& dir) {
  std::string tmpl = core::fs::joinPath(dir, ".talmyr-onboarding-XXXXXX");
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return core::fs::sysError("open", tmpl, errno);
  std::optional<core::Error> err;
  if (::close(fd) != 0) err = core::fs::sysError("close", tmpl, errno);
  if (::unlink(tmpl.c_str()) != 0 && !err) err = core::fs::sysError("remove", tmpl, errno);
  return err;
}

std::string parentOf(const std::string& path) {
  auto clean = core::fs::cleanPath(path);
  auto slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

// Empty when the directory can take the node's files; else the reason.
std::optional<std::string> dataDirProblem(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return "path is not a directory";
    if (auto err = writeProbe(dir)) return err->text();
    return std::nullopt;
  }
  if (errno != ENOENT) return core::fs::sysError("stat", dir, errno).text();
  auto parent = parentOf(dir);
  if (::stat(parent.c_str(), &st) != 0) return "parent directory is unavailable";
  if (!S_ISDIR(st.st_mode)) return "parent path is not a directory";
  if (writeProbe(parent)) return "parent directory is not writable";
  return std::nullopt;
}

// ---- Hub URL ------------------------------------------------------------------------------

// The report form of a usable hub URL; absent when empty, unparsable, not http(s) or hostless.
std::optional<std::string> hubURLReport(std::string_view raw) {
  auto t = text::trimSpace(raw);
  if (t.empty()) return std::nullopt;
  auto u = core::url::parse(t);
  if (!u) return std::nullopt;
  if (!text::equalFold(u->scheme, "http") && !text::equalFold(u->scheme, "https")) return std::nullopt;
  if (text::trimSpace(u->hostname).empty()) return std::nullopt;
  return core::url::reportForm(*u);
}

// ---- Checks -------------------------------------------------------------------------------

bool supportedPlatform(std::string_view os, std::string_view arch) {
  bool osOK = os == "linux" || os == "darwin" || os == "windows";
  bool archOK = arch == "amd64" || arch == "arm64";
  return osOK && archOK;
}

struct Facts {
  hw::CapSet caps;
  bool gpu = false;
  bool native = false;
  std::string enginePath;  // empty: no engine
};

OnboardingCheck passportCheck(const CheckOptions& o, const Facts& f) {
  capability::CapabilityPassportInput in;
  in.AgentVersion = o.AgentVersion;
  in.OS = o.OS;
  in.Arch = o.Arch;
  in.DeviceType = text::toLower(text::trimSpace(o.DeviceType));
  if (in.DeviceType.empty()) in.DeviceType = f.gpu ? "gpu" : "cpu";
  in.Caps = f.caps;
  const bool engine = !f.enginePath.empty();
  in.RuntimeProfile.NativeInferenceSupported = f.native;
  in.RuntimeProfile.LlamaServerAvailable = f.native;
  in.RuntimeProfile.OCIAvailable = engine;
  in.RuntimeProfile.ImageRuntimeAvailable = false;
  in.RuntimeProfile.SupportedRunnerKinds = {"native_report"};
  if (f.native) in.RuntimeProfile.SupportedRunnerKinds.push_back("native_streaming");
  if (engine) {
    in.RuntimeProfile.SupportedRunnerKinds.push_back("managed_oci");
    in.RuntimeProfile.SupportedRunnerKinds.push_back("agent_hosting");
  }
  in.ModelCapabilitySummary.MaxResidentModelBytes = f.caps.VRAMBytes;
  in.ModelCapabilitySummary.SupportsModelLease = f.gpu && f.native;
  in.SandboxCapabilitySummary.RejectsUnsafePickle = true;
  in.SandboxCapabilitySummary.RunnerAllowlistEnabled = true;
  in.SandboxCapabilitySummary.FilesystemIsolationPlanned = true;
  in.SandboxCapabilitySummary.NetworkIsolationSupported = engine;
  in.EvidenceCapabilitySummary.SupportsArtifactManifest = true;
  in.EvidenceCapabilitySummary.SupportsTLM3EvidencePayload = true;
  in.EvidenceCapabilitySummary.SupportsRuntimeHash = false;
  auto built = capability::BuildCapabilityPassport(in, o.ambient.clock());
  if (built.Err) {
    return check("v7_capability_passport", "V7 capability passport", StatusHardError,
                 "capability passport is not buildable: " + built.Err->text());
  }
  return check("v7_capability_passport", "V7 capability passport", StatusOK, "capability passport is buildable");
}

OnboardingCheck sandboxCheck() {
  sandbox::SandboxRequest req;
  req.ModelRef = "model.pkl";
  req.RunnerKind = "native_llama";
  req.RunnerAllowlisted = true;
  req.Trusted = true;
  auto verdict = sandbox::EvaluateSandbox(sandbox::DefaultSandboxPolicy(), req);
  if (verdict.Decision == sandbox::DecisionReject) {
    return check("sandbox_policy", "Sandbox policy", StatusOK, "default sandbox policy is present");
  }
  return check("sandbox_policy", "Sandbox policy", StatusHardError, "unsafe pickle model was not rejected");
}

void fillDefaults(CheckOptions& o) {
  const auto& env = o.ambient.env();
  o.AgentVersion = trimmed(o.AgentVersion);
  if (o.AgentVersion.empty()) o.AgentVersion = "dev";
  o.HubURL = text::firstNonBlank({o.HubURL, core::envTrimmed(env, "TLM_HUB_URL"), hub::DefaultBaseURL});
  o.DataDir = text::firstNonBlank({o.DataDir, core::envTrimmed(env, "TLM_DATA_DIR")});
  o.OS = trimmed(o.OS);
  if (o.OS.empty()) o.OS = platform::osName();
  o.Arch = trimmed(o.Arch);
  if (o.Arch.empty()) o.Arch = platform::archName();
  if (!o.DetectCaps) o.DetectCaps = [](std::string_view) { return hw::DetectCaps(); };
  // The node's native inference needs no installation of its own: a llama-server path is
  // always there to be set up.
  if (!o.NativeRuntimeAvailable) o.NativeRuntimeAvailable = [] { return true; };
  if (!o.ResolveEnginePath) {
    o.ResolveEnginePath = [](std::string_view os, const core::Getenv& getenv) {
      return runtimeexec::ResolveEnginePath(os, getenv);
    };
  }
}

}  // namespace

std::string cleanText(std::string_view s) {
  std::string joined;
  for (const auto& f : text::fields(s)) {
    if (!joined.empty()) joined.push_back(' ');
    joined += f;
  }
  return redact(std::move(joined));
}

int OnboardingReport::HardErrorCount() const {
  return static_cast<int>(std::count_if(Checks.begin(), Checks.end(),
                                        [](const OnboardingCheck& c) { return c.Status == StatusHardError; }));
}

int OnboardingReport::WarningCount() const {
  return static_cast<int>(std::count_if(Checks.begin(), Checks.end(),
                                        [](const OnboardingCheck& c) { return c.Status == StatusWarning; }));
}

OnboardingReport RunBasicOnboardingChecksWithOptions(CheckOptions o) {
  fillDefaults(o);
  Facts f;
  f.caps = o.DetectCaps(o.DeviceType);
  f.gpu = !text::trimSpace(f.caps.GPUModel).empty() || f.caps.VRAMBytes > 0;
  f.native = o.NativeRuntimeAvailable();
  if (auto path = o.ResolveEnginePath(o.OS, o.ambient.env())) f.enginePath = trimmed(*path);

  const std::string platformName = orUnknown(o.OS) + "/" + orUnknown(o.Arch);
  OnboardingReport r;
  r.SchemaVersion = std::string(kReportSchemaVersion);
  r.OS = o.OS;
  r.Arch = o.Arch;

  if (supportedPlatform(o.OS, o.Arch)) {
    r.Checks.push_back(check("platform", "Platform", StatusOK, o.OS + "/" + o.Arch + " is supported"));
  } else {
    r.Checks.push_back(check("platform", "Platform", StatusHardError, platformName + " is not currently supported"));
  }

  if (o.DataDir.empty()) {
    r.Checks.push_back(check("data_dir", "Data directory", StatusOK, "default data directory will be used"));
  } else if (auto problem = dataDirProblem(o.DataDir)) {
    r.Checks.push_back(
        check("data_dir", "Data directory", StatusHardError, "configured data directory is not writable: " + *problem));
  } else {
    r.Checks.push_back(check("data_dir", "Data directory", StatusOK, "configured data directory is writable"));
  }

  if (f.native) {
    r.Checks.push_back(check("native_inference", "Native inference", StatusOK, "native llama-server path is available"));
  } else {
    r.Checks.push_back(check("native_inference", "Native inference", StatusWarning,
                             "native llama-server path was not detected for " + platformName));
  }

  if (!f.enginePath.empty()) {
    auto kind = runtimeexec::EngineKind(f.enginePath);
    if (kind.empty()) kind = "oci";
    r.Checks.push_back(check("oci_runtime", "Optional OCI runtime", StatusOK, kind + " runtime detected"));
  } else {
    r.Checks.push_back(check("oci_runtime", "Optional OCI runtime", StatusWarning,
                             "Docker/Podman runtime was not detected; native onboarding can continue"));
  }

  if (f.gpu) {
    auto model = trimmed(f.caps.GPUModel);
    r.Checks.push_back(check("compute_fallback", "Compute", StatusOK, "GPU detected: " + (model.empty() ? "GPU" : model)));
  } else {
    r.Checks.push_back(check("compute_fallback", "Compute", StatusOK, "no GPU detected; CPU fallback is available"));
  }

  if (auto report = hubURLReport(o.HubURL)) {
    r.Checks.push_back(check("hub_url", "Hub URL", StatusOK, "hub URL parsed: " + *report));
  } else {
    r.Checks.push_back(
        check("hub_url", "Hub URL", StatusHardError, "invalid hub URL; set TLM_HUB_URL to an http(s) URL"));
  }

  r.Checks.push_back(passportCheck(o, f));
  r.Checks.push_back(sandboxCheck());

  r.GeneratedAt = o.ambient.clock().now();
  return r;
}

std::string FormatOnboardingReport(const OnboardingReport& report) {
  const int hard = report.HardErrorCount();
  const int warnings = report.WarningCount();
  const char* result = hard > 0 ? "hard_error" : (warnings > 0 ? "warnings" : "ok");
  std::string out = "Talmyr node onboarding report\n";
  out += "Platform: " + orUnknown(report.OS) + "/" + orUnknown(report.Arch) + "\n";
  out += "Result: " + std::string(result) + " (" + std::to_string(hard) + " hard errors, " + std::to_string(warnings) +
         " warnings)";
  for (const auto& c : report.Checks) {
    out += "\n- [" + c.Status + "] " + cleanText(c.Title) + ": " + cleanText(c.Message);
  }
  return out;
}

}  // namespace talmyr::onboarding
