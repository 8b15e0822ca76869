#include "onboarding/onboarding.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/container_fixtures.h"

using namespace talmyr;
using namespace talmyr::onboarding;
using testsupport::ScratchDir;

namespace {

class FixedClock final : public core::Clock {
 public:
  core::WallTime now() const override { return core::WallTime(std::chrono::seconds(1765000000)); }
  core::SteadyTime monotonic() const override { return {}; }
};

hw::CapSet machine() {
  hw::CapSet c;
  c.CPUCores = 8;
  c.RAMBytes = 16ull << 30;
  return c;
}

// Options with every hook injected: an 8-core CPU machine with podman, native inference on,
// an empty environment.
struct Machine {
  FixedClock clock;
  hw::CapSet caps = machine();
  std::string seenDeviceType;
  bool native = true;
  core::Result<std::string> engine = std::string("/usr/bin/podman");

  CheckOptions options() {
    CheckOptions o;
    o.AgentVersion = "1.4.0";
    o.HubURL = "https://hub.example";
    o.OS = "linux";
    o.Arch = "amd64";
    o.ambient = core::Ambient().withClock(clock).withEnv(core::mapGetenv({}));
    o.DetectCaps = [this](std::string_view type) {
      seenDeviceType = std::string(type);
      return caps;
    };
    o.NativeRuntimeAvailable = [this] { return native; };
    o.ResolveEnginePath = [this](std::string_view, const core::Getenv&) { return engine; };
    return o;
  }
};

const OnboardingCheck& find(const OnboardingReport& r, std::string_view id) {
  for (const auto& c : r.Checks) {
    if (c.ID == id) return c;
  }
  static OnboardingCheck none;
  ADD_FAILURE() << "no check " << id;
  return none;
}

}  // namespace

TEST(Onboarding, GoldenReport) {
  Machine s;
  s.engine = core::fail(core::Error("no engine"));
  s.caps.VRAMBytes = 8ull << 30;  // a GPU known only by its memory
  auto o = s.options();
  o.HubURL = "  https://ops:pw@Hub.Example:8443/api/?token=abc#x ";
  auto r = RunBasicOnboardingChecksWithOptions(o);
  EXPECT_EQ(r.SchemaVersion, "v7.onboarding-report.v1");
  EXPECT_EQ(r.GeneratedAt, s.clock.now());
  EXPECT_EQ(r.HardErrorCount(), 0);
  EXPECT_EQ(r.WarningCount(), 1);
  EXPECT_FALSE(r.HasHardErrors());
  EXPECT_EQ(FormatOnboardingReport(r),
            "Talmyr node onboarding report\n"
            "Platform: linux/amd64\n"
            "Result: warnings (0 hard errors, 1 warnings)\n"
            "- [ok] Platform: linux/amd64 is supported\n"
            "- [ok] Data directory: default data directory will be used\n"
            "- [ok] Native inference: native llama-server path is available\n"
            "- [warning] Optional OCI runtime: Docker/Podman runtime was not detected; native onboarding can continue\n"
            "- [ok] Compute: GPU detected: GPU\n"
            "- [ok] Hub URL: hub URL parsed: https://Hub.Example:8443/api\n"
            "- [ok] V7 capability passport: capability passport is buildable\n"
            "- [ok] Sandbox policy: default sandbox policy is present");
}

TEST(Onboarding, HooksShapeTheChecks) {
  {  // An engine found, native inference off, a named GPU, the device type handed to detection.
    Machine s;
    s.native = false;
    s.caps.GPUModel = "  RTX 4090 ";
    auto o = s.options();
    o.DeviceType = " GPU ";
    o.OS = "darwin";
    o.Arch = "arm64";
    auto r = RunBasicOnboardingChecksWithOptions(o);
    EXPECT_EQ(s.seenDeviceType, " GPU ");
    EXPECT_EQ(find(r, "oci_runtime").Message, "podman runtime detected");
    EXPECT_EQ(find(r, "native_inference").Status, "warning");
    EXPECT_EQ(find(r, "native_inference").Message, "native llama-server path was not detected for darwin/arm64");
    EXPECT_EQ(find(r, "compute_fallback").Message, "GPU detected: RTX 4090");
    EXPECT_EQ(find(r, "v7_capability_passport").Status, "ok");
  }
  {  // No RAM: the passport cannot be built, a hard error.
    Machine s;
    s.caps.RAMBytes = 0;
    auto r = RunBasicOnboardingChecksWithOptions(s.options());
    const auto& c = find(r, "v7_capability_passport");
    EXPECT_EQ(c.Status, "hard_error");
    EXPECT_TRUE(c.Message.starts_with("capability passport is not buildable: ")) << c.Message;
    EXPECT_TRUE(r.HasHardErrors());
    EXPECT_EQ(find(r, "compute_fallback").Message, "no GPU detected; CPU fallback is available");
  }
  {  // Defaults from the environment: hub URL and data directory.
    Machine s;
    ScratchDir dir;
    auto o = s.options();
    o.HubURL = " ";
    o.AgentVersion = " ";
    o.ambient = o.ambient.withEnv(
        core::mapGetenv({{"TLM_HUB_URL", " http://10.0.0.5:9000/ "}, {"TLM_DATA_DIR", " " + dir.path() + " "}}));
    auto r = RunBasicOnboardingChecksWithOptions(o);
    EXPECT_EQ(find(r, "hub_url").Message, "hub URL parsed: http://10.0.0.5:9000");
    EXPECT_EQ(find(r, "data_dir").Message, "configured data directory is writable");
  }
}

TEST(Onboarding, PlatformNamesCompareExactly) {
  struct Case {
    const char* os;
    const char* arch;
    const char* status;
    const char* message;
  } cases[] = {
      {"windows", "amd64", "ok", "windows/amd64 is supported"},
      {"linux", "arm64", "ok", "linux/arm64 is supported"},
      {"Linux", "amd64", "hard_error", "Linux/amd64 is not currently supported"},
      {"linux", "AMD64", "hard_error", "linux/AMD64 is not currently supported"},
      {" plan9\n os ", "386", "hard_error", "plan9 os/386 is not currently supported"},
  };
  for (const auto& c : cases) {
    Machine s;
    auto o = s.options();
    o.OS = c.os;
    o.Arch = c.arch;
    auto r = RunBasicOnboardingChecksWithOptions(o);
    EXPECT_EQ(find(r, "platform").Status, c.status) << c.os;
    EXPECT_EQ(find(r, "platform").Message, c.message) << c.os;
  }
}

TEST(Onboarding, HubURLs) {
  struct Case {
    const char* url;
    const char* message;  // empty: the fixed invalid message
  } cases[] = {
      {"https://user:secret@hub.example.com/base/?q=1&r=2", "hub URL parsed: https://hub.example.com/base"},
      {"HTTP://hub.example.com", "hub URL parsed: http://hub.example.com"},
      {"http://[::1]:45900//", "hub URL parsed: http://[::1]:45900"},
      {"ftp://hub.example.com", ""},
      {"hub.example.com", ""},
      {"hub.example.com:8080", ""},
      {"http://", ""},
      {"http://host:port", ""},
  };
  for (const auto& c : cases) {
    Machine s;
    auto o = s.options();
    o.HubURL = c.url;
    auto report = RunBasicOnboardingChecksWithOptions(o);
    const auto& check = find(report, "hub_url");
    if (*c.message) {
      EXPECT_EQ(check.Status, "ok") << c.url;
      EXPECT_EQ(check.Message, c.message) << c.url;
    } else {
      EXPECT_EQ(check.Status, "hard_error") << c.url;
      EXPECT_EQ(check.Message, "invalid hub URL; set TLM_HUB_URL to an http(s) URL") << c.url;
    }
  }
}

TEST(Onboarding, CleanTextRedactsSecrets) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"login PASSWORD=x&y", "login PASSWORD=<redacted>&y"},
      {"token=", "token=<redacted>"},
      {"a=1&token=&b=2", "a=1&token=<redacted>&b=2"},
      {"access_token=abc refresh_token=def", "access_token=<redacted> refresh_token=<redacted>"},
      {"Api_Key=k1 apikey=k2&client_secret=s passwd=p secret=q", "Api_Key=<redacted> apikey=<redacted>&client_secret=<redacted> passwd=<redacted> secret=<redacted>"},
      {"  two\r\nlines \t here  ", "two lines here"},
      {"token=a\nb", "token=<redacted> b"},  // the line break ends the value
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanText(c.in), c.want) << c.in;
}

TEST(Onboarding, DataDirectoryWriteTest) {
  ScratchDir dir;
  auto file = dir.write("plain.txt", "x");
  std::filesystem::create_directories(dir.file("ro"));
  ::chmod(dir.file("ro").c_str(), 0500);
  const bool root = ::geteuid() == 0;  // root writes anywhere
  struct Case {
    std::string path;
    const char* status;
    std::string message;
  } cases[] = {
      {dir.path(), "ok", "configured data directory is writable"},
      {dir.file("missing"), "ok", "configured data directory is writable"},
      {file, "hard_error", "configured data directory is not writable: path is not a directory"},
      {dir.file("plain.txt/sub"), "hard_error", "configured data directory is not writable: stat " + file + "/sub: not a directory"},
      {dir.file("no/such/dir"), "hard_error", "configured data directory is not writable: parent directory is unavailable"},
      {dir.file("ro/new"), root ? "ok" : "hard_error",
       root ? "configured data directory is writable" : "configured data directory is not writable: parent directory is not writable"},
  };
  for (const auto& c : cases) {
    Machine s;
    auto o = s.options();
    o.DataDir = c.path;
    auto report = RunBasicOnboardingChecksWithOptions(o);
    const auto& check = find(report, "data_dir");
    EXPECT_EQ(check.Status, c.status) << c.path;
    EXPECT_EQ(check.Message, c.message) << c.path;
  }
  // Nothing was created and no probe file is left behind.
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find(".talmyr-onboarding-"), std::string::npos) << e.path();
  }
  ::chmod(dir.file("ro").c_str(), 0700);
}
