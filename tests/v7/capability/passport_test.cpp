// The capability passport: exact JSON (golden computed independently with python3's json
// module), defaults, hardware merging, vendor and driver inference, model formats, secret
// paths and the order of the validation messages.
#include "v7/capability/passport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/platform.h"

namespace talmyr::capability {
namespace {

class FixedClock final : public core::Clock {
 public:
  explicit FixedClock(int64_t ms) : ms_(ms) {}
  core::WallTime now() const override { return core::WallTime(std::chrono::milliseconds(ms_)); }
  core::SteadyTime monotonic() const override { return {}; }

 private:
  int64_t ms_;
};

// Sets the platform's OS and architecture names for one test.
class PlatformIdentity {
 public:
  PlatformIdentity(std::string os, std::string arch) { platform::overrideIdentityForTesting(std::move(os), std::move(arch)); }
  ~PlatformIdentity() { platform::overrideIdentityForTesting("", ""); }
};

std::string encode(const CapabilityPassport& p) {
  auto out = core::json::marshal(p);
  EXPECT_TRUE(out) << out.error().text();
  return out.value_or("");
}

// Just enough for a valid passport.
CapabilityPassportInput minimalInput() {
  CapabilityPassportInput in;
  in.AgentVersion = "v";
  in.Caps.CPUCores = 4;
  in.Caps.RAMBytes = 8;
  return in;
}

TEST(CapabilityPassport, GoldenFullPassport) {
  CapabilityPassportInput in;
  in.AgentVersion = " 1.2.3 ";
  in.NodePublicKey = std::string(32 * 2, 'a');
  for (size_t i = 1; i < in.NodePublicKey.size(); i += 2) in.NodePublicKey[i] = 'b';
  in.OS = "windows";
  in.Arch = "amd64";
  in.DeviceType = " gpu ";
  in.DeclaredCountry = " ca ";
  in.Caps.GPUModel = " NVIDIA GeForce RTX 4090 ";
  in.Caps.CPUCores = 16;
  in.Caps.RAMBytes = 68719476736ull;
  in.Caps.VRAMBytes = 25769803776ull;
  in.Caps.Sensors = "nvidia-driver:550.54.14 model:NVIDIA GeForce RTX 4090";
  in.HardwareProfile.TEESupported = true;  // the override adds what detection missed
  in.HardwareProfile.TEEType = "sev-snp";
  in.RuntimeProfile = {true, true, true, false, {" native_report ", "", "native_streaming"}};
  in.NetworkCapabilitySummary = {12.5, 20, 100.25, 150, 12, 40.5, 3.75, 0.01};
  in.ModelCapabilitySummary.ResidentModelIDs = {" llama-3 ", " "};
  in.ModelCapabilitySummary.MaxResidentModelBytes = 25769803776ull;
  in.ModelCapabilitySummary.SupportsModelLease = true;
  in.SandboxCapabilitySummary = {false, true, true, false};  // pickle refusal and OCI isolation are forced on
  in.CASCapabilitySummary = {true, "C:\\ProgramData\\Talmyr\\cas <local>", 1073741824};
  in.EvidenceCapabilitySummary = {true, true, false};
  in.CreatedAtUnixMs = 1700000000123;

  auto built = BuildCapabilityPassport(in);
  ASSERT_FALSE(built.Err) << built.Err->text();
  EXPECT_EQ(
      encode(built.Passport),
      R"({"schema_version":"v7.capability-passport.v1","agent_version":"1.2.3","node_public_key":"abababababababababababababababababababababababababababababababab","os":"windows","arch":"amd64","device_type":"gpu","declared_country":"CA","hardware_profile":{"cpu_cores":16,"ram_bytes":68719476736,"gpu_model":"NVIDIA GeForce RTX 4090","vram_bytes":25769803776,"gpu_vendor":"nvidia","driver_version":"550.54.14","tee_supported":true,"tee_type":"sev-snp"},"runtime_profile":{"native_inference_supported":true,"oci_available":true,"llama_server_available":true,"image_runtime_available":false,"supported_runner_kinds":["native_report","native_streaming"]},"network_capability_summary":{"upload_mbps_p50":12.5,"upload_mbps_p95":20,"download_mbps_p50":100.25,"download_mbps_p95":150,"rtt_ms_p50":12,"rtt_ms_p95":40.5,"jitter_ms_p95":3.75,"loss_rate_p95":0.01},"model_capability_summary":{"supported_model_formats":["gguf"],"resident_model_ids":["llama-3"],"max_resident_model_bytes":25769803776,"supports_model_lease":true},"sandbox_capability_summary":{"rejects_unsafe_pickle":true,"runner_allowlist_enabled":true,"filesystem_isolation_planned":true,"network_isolation_supported":true},"cas_capability_summary":{"enabled":true,"root_dir":"C:\\ProgramData\\Talmyr\\cas \u003clocal\u003e","max_bytes":1073741824},"evidence_capability_summary":{"supports_artifact_manifest":true,"supports_tlm3_evidence_payload":true,"supports_runtime_hash":false},"created_at_unix_ms":1700000000123})");
}

TEST(CapabilityPassport, MinimalInputTakesDefaultsAndOmitsEmptyKeys) {
  PlatformIdentity windows("windows", "amd64");
  FixedClock clock(1700000000999);
  auto built = BuildCapabilityPassport(minimalInput(), clock);
  ASSERT_FALSE(built.Err) << built.Err->text();
  EXPECT_EQ(
      encode(built.Passport),
      R"({"schema_version":"v7.capability-passport.v1","agent_version":"v","os":"windows","arch":"amd64","hardware_profile":{"cpu_cores":4,"ram_bytes":8,"tee_supported":false},"runtime_profile":{"native_inference_supported":false,"oci_available":false,"llama_server_available":false,"image_runtime_available":false},"network_capability_summary":{"upload_mbps_p50":0,"upload_mbps_p95":0,"download_mbps_p50":0,"download_mbps_p95":0,"rtt_ms_p50":0,"rtt_ms_p95":0,"jitter_ms_p95":0,"loss_rate_p95":0},"model_capability_summary":{"supports_model_lease":false},"sandbox_capability_summary":{"rejects_unsafe_pickle":true,"runner_allowlist_enabled":false,"filesystem_isolation_planned":false,"network_isolation_supported":false},"cas_capability_summary":{"enabled":false},"evidence_capability_summary":{"supports_artifact_manifest":false,"supports_tlm3_evidence_payload":false,"supports_runtime_hash":false},"created_at_unix_ms":1700000000999})");
}

TEST(CapabilityPassport, OSAndArchitectureDefaultsComeFromThePlatform) {
  {
    PlatformIdentity arm("linux", "arm64");
    auto built = BuildCapabilityPassport(minimalInput());
    EXPECT_EQ(built.Passport.OS, "linux");
    EXPECT_EQ(built.Passport.Arch, "arm64");
  }
  // Given names win, trimmed.
  auto in = minimalInput();
  in.OS = " windows ";
  in.Arch = " amd64 ";
  auto built = BuildCapabilityPassport(in);
  EXPECT_EQ(built.Passport.OS, "windows");
  EXPECT_EQ(built.Passport.Arch, "amd64");
}

TEST(CapabilityPassport, HardwareOverrideWinsOverDetection) {
  auto in = minimalInput();
  in.Caps.GPUModel = " Detected GPU ";
  in.Caps.VRAMBytes = 100;
  in.Caps.TEESupported = true;
  in.Caps.TEEType = " sgx ";
  in.HardwareProfile.CPUCores = 64;
  in.HardwareProfile.GPUModel = " Override GPU ";  // kept as given
  auto h = BuildCapabilityPassport(in).Passport.HardwareProfile;
  EXPECT_EQ(h.CPUCores, 64u);
  EXPECT_EQ(h.RAMBytes, 8u);
  EXPECT_EQ(h.GPUModel, " Override GPU ");
  EXPECT_EQ(h.VRAMBytes, 100u);
  EXPECT_TRUE(h.TEESupported);
  EXPECT_EQ(h.TEEType, "sgx");
}

TEST(CapabilityPassport, GPUVendorInference) {
  struct Case {
    std::string name, gpuModel, sensors, gfx, overrideVendor, want;
  };
  const std::vector<Case> cases = {
      {"geforce rtx", "NVIDIA GeForce RTX 4090", "", "", "", "nvidia"},
      {"tesla without the brand", "Tesla T4", "", "", "", "nvidia"},
      {"architecture version alone", "", "", "gfx1100", "", "amd"},
      {"rocm in the sensors", "", "amd-rocm model:", "", "", "amd"},
      {"apple chip", "Apple M2 Max", "", "", "", "apple"},
      {"intel by name", "Intel(R) UHD Graphics 770", "", "", "", "intel"},
      {"arc between blanks", "Graphics Arc A750", "", "", "", "intel"},
      {"arc without a blank before it", "Arc A750", "", "", "", ""},
      {"first row wins", "Radeon RX 7900", "nvidia-driver:1", "", "", "nvidia"},
      {"nothing matches", "Matrox G200", "", "", "", ""},
      {"override kept", "NVIDIA RTX", "", "", "custom", "custom"},
  };
  for (const auto& c : cases) {
    auto in = minimalInput();
    in.Caps.GPUModel = c.gpuModel;
    in.Caps.Sensors = c.sensors;
    in.Caps.GfxVersion = c.gfx;
    in.HardwareProfile.GPUVendor = c.overrideVendor;
    auto built = BuildCapabilityPassport(in);
    EXPECT_EQ(built.Passport.HardwareProfile.GPUVendor, c.want) << c.name;
    EXPECT_EQ(encode(built.Passport).find("\"gpu_vendor\"") != std::string::npos, !c.want.empty()) << c.name;
  }
}

TEST(CapabilityPassport, DriverVersionFromSensors) {
  struct Case {
    std::string name, sensors, overrideVersion, want;
  };
  const std::vector<Case> cases = {
      {"nvidia marker, ends at the blank", " nvidia-driver:550.54.14 model:NVIDIA RTX ", "", "550.54.14"},
      {"marker in capitals, ends at a tab", "NVIDIA-Driver:535.1\tmodel", "", "535.1"},
      {"plain marker ends at a comma", "vendor:amd,driver:31.0.15,foo", "", "31.0.15"},
      {"plain marker ends at a semicolon", "driver:24.1;gpu", "", "24.1"},
      {"nvidia marker preferred over an earlier plain one", "driver:9 nvidia-driver:7", "", "7"},
      {"no marker", "amd-rocm model:gfx1100", "", ""},
      {"override kept", "nvidia-driver:1", "custom", "custom"},
  };
  for (const auto& c : cases) {
    auto in = minimalInput();
    in.Caps.Sensors = c.sensors;
    in.HardwareProfile.DriverVersion = c.overrideVersion;
    auto built = BuildCapabilityPassport(in);
    EXPECT_EQ(built.Passport.HardwareProfile.DriverVersion, c.want) << c.name;
    EXPECT_EQ(encode(built.Passport).find("\"driver_version\"") != std::string::npos, !c.want.empty()) << c.name;
  }
}

TEST(CapabilityPassport, ModelFormats) {
  struct Case {
    std::string name;
    std::vector<std::string> formats;
    RuntimeProfile runtime;
    std::vector<std::string> want;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"normalised, duplicates dropped", {".GGUF", "gguf", "SAFE_TENSORS"}, {}, {"gguf", "safe-tensors"}, ""},
      {"only blanks: no defaults", {" ", ""}, {true, false, true, true, {}}, {}, ""},
      {"default for native inference", {}, {true, false, false, false, {}}, {"gguf"}, ""},
      {"default for the llama server and images", {}, {false, false, true, true, {}}, {"gguf", "safetensors"}, ""},
      {"default for images alone", {}, {false, false, false, true, {}}, {"safetensors"}, ""},
      {"no runtime, no default", {}, {}, {}, ""},
      {"pickle refused in its hyphenated form",
       {"pytorch_pickle"},
       {},
       {"pytorch-pickle"},
       "unsafe model format \"pytorch-pickle\" is not allowed by default"},
      {"each pickle format in list order",
       {"PKL", "gguf", "cloudpickle", "Pickle"},
       {},
       {"pkl", "gguf", "cloudpickle", "pickle"},
       "unsafe model format \"pkl\" is not allowed by default\n"
       "unsafe model format \"cloudpickle\" is not allowed by default\n"
       "unsafe model format \"pickle\" is not allowed by default"},
  };
  for (const auto& c : cases) {
    auto in = minimalInput();
    in.ModelCapabilitySummary.SupportedModelFormats = c.formats;
    in.RuntimeProfile = c.runtime;
    auto built = BuildCapabilityPassport(in);
    EXPECT_EQ(built.Passport.ModelCapabilitySummary.SupportedModelFormats, c.want) << c.name;
    EXPECT_EQ(core::textOf(built.Err), c.wantErr) << c.name;
    EXPECT_EQ(encode(built.Passport).find("\"supported_model_formats\"") != std::string::npos, !c.want.empty())
        << c.name;
  }
}

TEST(CapabilityPassport, SecretLikeValuesAreNamedByPath) {
  struct Case {
    std::string name;
    std::function<void(CapabilityPassportInput&)> set;
    std::string wantPaths;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"bearer in the device type, any case", [](auto& in) { in.DeviceType = "BEARER abc"; }, "passport.DeviceType"},
      {"runner kind element", [](auto& in) { in.RuntimeProfile.SupportedRunnerKinds = {"ok", "x api_key=1"}; },
       "passport.RuntimeProfile.SupportedRunnerKinds[1]"},
      {"hub token after a blank", [](auto& in) { in.ModelCapabilitySummary.ResidentModelIDs = {"org/model hf_abc"}; },
       "passport.ModelCapabilitySummary.ResidentModelIDs[0]"},
      {"hub token at the start is not after a blank",
       [](auto& in) { in.ModelCapabilitySummary.ResidentModelIDs = {"hf_abc"}; }, ""},
      {"key prefix at the start of the gpu model", [](auto& in) { in.HardwareProfile.GPUModel = " sk-abc"; },
       "passport.HardwareProfile.GPUModel"},
      {"detected tee type", [](auto& in) { in.Caps.TEEType = "Authorization: x"; }, "passport.HardwareProfile.TEEType"},
      {"content store folder", [](auto& in) { in.CASCapabilitySummary.RootDir = "/x/password=1"; },
       "passport.CASCapabilitySummary.RootDir"},
      {"pkcs8 private key", [](auto& in) { in.NodePublicKey = "-----BEGIN PRIVATE KEY-----\nMII"; },
       "passport.NodePublicKey"},
      {"rsa private key header does not match", [](auto& in) { in.NodePublicKey = "-----BEGIN RSA PRIVATE KEY-----"; },
       ""},
      {"every path, in declared order",
       [](auto& in) {
         in.DeclaredCountry = "secret=x";
         in.DeviceType = "client_secret";
         in.ModelCapabilitySummary.SupportedModelFormats = {"gguf", "x password=1"};
       },
       "passport.DeviceType, passport.DeclaredCountry, passport.ModelCapabilitySummary.SupportedModelFormats[1]"},
  };
  for (const auto& c : cases) {
    auto in = minimalInput();
    c.set(in);
    auto built = BuildCapabilityPassport(in);
    if (c.wantPaths.empty()) {
      EXPECT_FALSE(built.Err) << c.name << ": " << core::textOf(built.Err);
    } else {
      EXPECT_EQ(core::textOf(built.Err), "passport contains secret-like values at " + c.wantPaths) << c.name;
    }
  }
}

TEST(CapabilityPassport, ModelLeaseNeedsAGPUModelOrVRAM) {
  struct Case {
    std::string name, gpuModel;
    uint64_t vram;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"gpu model without vram", "RTX 4090", 0, true},
      {"vram without a gpu model", "", 1024, true},
      {"neither", " ", 0, false},
  };
  for (const auto& c : cases) {
    auto in = minimalInput();
    in.Caps.GPUModel = c.gpuModel;
    in.Caps.VRAMBytes = c.vram;
    in.ModelCapabilitySummary.SupportsModelLease = true;
    auto built = BuildCapabilityPassport(in);
    EXPECT_EQ(core::textOf(built.Err), c.valid ? "" : "model lease support requires a gpu model or vram bytes")
        << c.name;
  }
}

TEST(CapabilityPassport, ValidationReportsEveryProblemInOrder) {
  CapabilityPassport p;  // blank texts, no hardware
  p.NetworkCapabilitySummary.UploadMbpsP50 = -1;
  p.NetworkCapabilitySummary.LossRateP95 = 2;
  p.ModelCapabilitySummary.SupportedModelFormats = {"pickle"};
  p.ModelCapabilitySummary.SupportsModelLease = true;
  p.DeviceType = "password=hunter2";
  auto err = ValidateCapabilityPassport(p);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(),
            "schema version required\n"
            "agent version required\n"
            "os required\n"
            "arch required\n"
            "cpu cores must be greater than zero\n"
            "ram bytes must be greater than zero\n"
            "upload Mbps p50 must not be negative\n"
            "loss rate p95 must not exceed 1\n"
            "unsafe model format \"pickle\" is not allowed by default\n"
            "model lease support requires a gpu model or vram bytes\n"
            "passport contains secret-like values at passport.DeviceType");
}

TEST(CapabilityPassport, NetworkProblemsFormOneNestedErrorAfterTheHardwareChecks) {
  auto in = minimalInput();
  in.Caps.CPUCores = 0;
  in.NetworkCapabilitySummary.UploadMbpsP50 = -0.5;
  auto built = BuildCapabilityPassport(in);
  ASSERT_TRUE(built.Err);
  EXPECT_EQ(built.Err->text(), "cpu cores must be greater than zero\nupload Mbps p50 must not be negative");
  ASSERT_EQ(built.Err->causes().size(), 2u);
  EXPECT_TRUE(built.Err->causes()[1].isJoin());
}

// A number that is not finite cannot be written as JSON, so a passport holding one is refused
// instead of failing later when the heartbeat is encoded.
TEST(CapabilityPassport, NonFiniteNetworkMetricsAreRefused) {
  auto in = minimalInput();
  in.NetworkCapabilitySummary.UploadMbpsP50 = std::nan("");
  in.NetworkCapabilitySummary.LossRateP95 = std::numeric_limits<double>::infinity();
  in.NetworkCapabilitySummary.RTTMsP95 = -std::numeric_limits<double>::infinity();
  auto built = BuildCapabilityPassport(in);
  EXPECT_EQ(core::textOf(built.Err),
            "upload Mbps p50 must be finite\n"
            "RTT ms p95 must be finite\n"
            "loss rate p95 must be finite\n"
            "loss rate p95 must not exceed 1");
}

}  // namespace
}  // namespace talmyr::capability
