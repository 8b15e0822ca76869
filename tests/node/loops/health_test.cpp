/*
 * Tests the health report, a comma-separated token message. It is built from a native inference
 * view, an optional runtime manager, hardware capabilities and injected probes (HealthDeps). The
 * helpers behind those probes are tested too: wmic output parsing, disk detection and python
 * module checks. So is the loop that reports at once and then on each 30 s tick. Machine stands in
 * for the host: its deps() closures answer from its fields and record every call, so tests check
 * both the tokens and which probes ran. Runtime managers get fake probes, so their status tokens
 * are fixed.
 */
#include "node/loops/health.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/process.h"
#include "core/text.h"
#include "node/loop_test_util.h"
#include "support/container_fixtures.h"
#include "support/fake_hub.h"
#include "support/log_capture.h"

namespace talmyr::node {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::ScratchDir;
using testsupport::slurp;

// The image model name placed inside the image tokens; the expected tails are built around it.
const std::string M = "flux-2-klein-4b-local";
constexpr std::uint64_t GiB = 1ull << 30;

std::vector<std::string> tokensOf(const hub::HealthReport& r) { return core::text::splitN(r.Message, ",", -1); }

// Every token: a family name without blanks, ":" and a value; flag families end in ":1"/":0".
void expectGrammar(const hub::HealthReport& r) {
  // A token whose text up to its last colon is one of these names must end in :1 or :0. The cap:
  // names contain a colon themselves, which is why the family is cut at the last colon, not the
  // first.
  static const std::set<std::string> flags = {"runtime-ready",        "runtime-gpu-ready",      "runtime-warming",
                                              "cap:managed_oci_cpu",  "cap:managed_oci_gpu",    "cap:agent_hosting",
                                              "cap:work_capsule",     "spatial-ready",          "cap:native_streaming",
                                              "cap:native_report",    "public-ai-ready",        "cap:image_gen",
                                              "cap:talmyr_runtime",   "native-inference-ready", "public-inference-ready"};
  EXPECT_FALSE(r.Message.empty());
  for (const auto& t : tokensOf(r)) {
    auto colon = t.find(':');
    ASSERT_NE(colon, std::string::npos) << t;
    // The family name must be non-empty and blank-free. Values after the colon may hold blanks, as
    // GPU model names do.
    ASSERT_GT(colon, 0u) << t;
    EXPECT_EQ(t.substr(0, colon).find(' '), std::string::npos) << t;
    auto last = t.rfind(':');
    if (flags.count(t.substr(0, last))) {
      EXPECT_TRUE(t.ends_with(":1") || t.ends_with(":0")) << t;
    }
  }
}

// A runtime manager that never probes: the lane is off.
RuntimeManager laneOffManager() {
  RuntimeManagerOptions o;
  // TLM_DISABLE_OCI=1 turns the lane off; PlainMachine counts the resulting runtime tokens as
  // twenty.
  o.ambient = o.ambient.withEnv(core::mapGetenv({{"TLM_DISABLE_OCI", "1"}}));
  return RuntimeManager("v1", {}, o);
}

// A runtime manager whose wrapper reports a ready runtime, GPU-ready as given.
RuntimeManager readyManager(bool gpuReady) {
  // An empty environment map keeps host settings out. Setting the contract's Binary lets the
  // wrapper probe answer, and GPUReady is the only part that varies.
  RuntimeManagerOptions o;
  o.ambient = o.ambient.withEnv(core::mapGetenv({}));
  o.probeWrapper = [gpuReady](const core::Context&, std::string_view) {
    runtimeexec::Status s;
    s.CLIInstalled = true;
    s.Ready = true;
    s.GPUReady = gpuReady;
    s.Health = "ready";
    return std::optional<runtimeexec::Status>(s);
  };
  RuntimeContractMetadata c;
  c.Binary = "/opt/rt/talmyr-runtime";
  return RuntimeManager("v1", c, o);
}

struct Machine {
  std::set<std::string> path;  // programs on the search path
  std::set<std::string> pythonModules;
  std::int64_t diskGB = 10;
  bool publicAI = false;
  bool imageReady = false, imagePreparing = false, imageEligible = false;
  bool nativeAvailable = true;
  std::vector<std::string> chatModels;

  std::vector<std::string> onPathCalls;
  std::vector<std::string> pythonCalls;
  std::uint64_t chatModelsVRAM = 0;
  int imageChecks = 0;

  // Each closure captures this, so the Machine must outlive the HealthDeps and every report built
  // with it. onPath and pythonModule log each name they are asked about, and chatModelsVRAM keeps
  // the VRAM handed to the model lookup.
  HealthDeps deps() {
    HealthDeps d;
    d.onPath = [this](std::string_view n) {
      onPathCalls.emplace_back(n);
      return path.count(std::string(n)) > 0;
    };
    d.pythonModule = [this](std::string_view n) {
      pythonCalls.emplace_back(n);
      return pythonModules.count(std::string(n)) > 0;
    };
    d.diskGB = [this] { return diskGB; };
    d.op.publicAIOptIn = [this] { return std::optional<bool>(publicAI); };
    // One factory, given a pointer to member, builds the three image checks. They share counting
    // and the check that the disk figure they receive is diskGB's, but answer from different
    // fields.
    auto check = [this](bool Machine::*field) {
      return [this, field](std::int64_t disk, bool, const hw::CapSet&) {
        ++imageChecks;
        EXPECT_EQ(disk, diskGB);
        return this->*field;
      };
    };
    d.imageReady = check(&Machine::imageReady);
    d.imagePreparing = check(&Machine::imagePreparing);
    d.imageEligible = check(&Machine::imageEligible);
    d.nativeRuntimeAvailable = [this] { return nativeAvailable; };
    d.supportedNativeChatModels = [this](std::uint64_t vram) {
      chatModelsVRAM = vram;
      return chatModels;
    };
    return d;
  }
};

// The first lambda answers health and the second the model name, the same order sick relies on
// below.
NativeInferenceView healthyNative(std::string model = "qwen2.5 7b") {
  return {[] { return true; }, [model] { return model; }};
}

// The tokens after the runtime manager's, which sit right after the first token.
std::vector<std::string> afterRuntime(const hub::HealthReport& r, const RuntimeManager& rt, bool gpu) {
  auto tokens = tokensOf(r);
  auto runtimeTokens = rt.StatusTokens(gpu);
  EXPECT_GE(tokens.size(), 1 + runtimeTokens.size());
  EXPECT_EQ(std::vector<std::string>(tokens.begin() + 1, tokens.begin() + 1 + runtimeTokens.size()), runtimeTokens);
  std::vector<std::string> rest = {tokens[0]};
  rest.insert(rest.end(), tokens.begin() + 1 + runtimeTokens.size(), tokens.end());
  return rest;
}

// A lane-off runtime with no GPU and default disk 10. The healthy native view turns on streaming,
// report and native readiness, while public AI off keeps the image, runtime and public inference
// flags at 0.
TEST(HealthReport, PlainMachineWithHealthyNativeRuntime) {
  Machine m;
  auto rt = laneOffManager();
  hw::CapSet caps;
  caps.CPUCores = 4;
  auto r = buildHealthReport(healthyNative(), &rt, caps, m.deps());
  expectGrammar(r);
  EXPECT_EQ(afterRuntime(r, rt, false),
            (std::vector<std::string>{"gpu-detect:missing", "disk_gb:10", "spatial-ready:0",
                                      "native-inference:supported", "cap:native_streaming:1", "cap:native_report:1",
                                      "public-ai-ready:0", "cap:image_gen:0", "cap:talmyr_runtime:0",
                                      "native-inference-ready:1", "native-model:qwen2.5 7b",
                                      "public-inference-ready:0"}));
  EXPECT_EQ(tokensOf(r).size(), 12 + 20u);  // the lane-off runtime tokens are twenty
  EXPECT_FALSE(r.GPUReady);
  EXPECT_FALSE(r.RuntimeGPU);
  // Public AI off: the image model is not even looked at.
  EXPECT_EQ(m.imageChecks, 0);
}

TEST(HealthReport, OneProbeOfTheRuntimePerReport) {
  // Through the wrapper's status report, and through the engine's own probes when there is no
  // wrapper: each report asks once, and its tokens and GPU flag agree with that one answer.
  int wrapperProbes = 0, backendProbes = 0;
  RuntimeManagerOptions viaWrapper;
  viaWrapper.ambient = viaWrapper.ambient.withEnv(core::mapGetenv({}));
  viaWrapper.probeWrapper = [&](const core::Context&, std::string_view) {
    ++wrapperProbes;
    runtimeexec::Status s;
    s.CLIInstalled = s.Ready = true;
    // Only the first probe reports GPU-ready. RuntimeGPU and the runtime-gpu-ready token both
    // being 1 shows each report used that single answer.
    s.GPUReady = wrapperProbes == 1;  // a second probe would disagree with the first
    s.Health = "ready";
    return std::optional<runtimeexec::Status>(s);
  };
  RuntimeContractMetadata wrapped;
  wrapped.Binary = "/opt/rt/talmyr-runtime";
  RuntimeManager wrapper("v1", wrapped, viaWrapper);

  RuntimeManagerOptions viaEngine;
  viaEngine.ambient = viaEngine.ambient.withEnv(core::mapGetenv({{"PATH", "/nonexistent"}}));
  // The wrapper probe returns no status, so the engine's answer has to come from detectBackend.
  viaEngine.probeWrapper = [](const core::Context&, std::string_view) { return std::optional<runtimeexec::Status>(); };
  viaEngine.detectBackend = [&](bool) {
    ++backendProbes;
    return BackendProbeResult{true, true, backendProbes == 1};
  };
  RuntimeManager engine("v1", {}, viaEngine);

  hw::CapSet caps;
  caps.GPUModel = "RTX";
  Machine m;
  for (auto* rt : {&wrapper, &engine}) {
    auto r = buildHealthReport({}, rt, caps, m.deps());
    EXPECT_TRUE(r.RuntimeGPU);
    EXPECT_NE(r.Message.find("runtime-gpu-ready:1"), std::string::npos) << r.Message;
  }
  EXPECT_EQ(wrapperProbes, 1);
  EXPECT_EQ(backendProbes, 1);
}

// Tools appear in a fixed order whatever the search path holds. playwright can also come from npx,
// claude-code from claude, gemini-cli from gemini, and open3d from a python module. spatial-ready
// needs at least 50 GB of disk and a GPU or 8 cores (6 is not enough). Without ffmpeg it is 0,
// even when pdal and open3d are both present.
TEST(HealthReport, ToolsAndSpatialReadiness) {
  struct Case {
    std::string label;
    std::set<std::string> path;
    std::set<std::string> modules;
    std::int64_t disk;
    bool gpu;
    std::uint32_t cores;
    std::vector<std::string> tools;
    std::string spatial;
  };
  const std::vector<Case> cases = {
      {"49 GiB", {"ffmpeg", "pdal"}, {}, 49, true, 4, {"tool:ffmpeg", "tool:pdal"}, "spatial-ready:0"},
      {"50 GiB with a GPU", {"ffmpeg", "pdal"}, {}, 50, true, 2, {"tool:ffmpeg", "tool:pdal"}, "spatial-ready:1"},
      {"50 GiB, 8 cores", {"ffmpeg", "pdal"}, {}, 50, false, 8, {"tool:ffmpeg", "tool:pdal"}, "spatial-ready:1"},
      {"50 GiB, 6 cores", {"ffmpeg", "pdal"}, {}, 50, false, 6, {"tool:ffmpeg", "tool:pdal"}, "spatial-ready:0"},
      {"open3d as a python module", {"ffmpeg"}, {"open3d"}, 80, true, 2, {"tool:ffmpeg", "tool:open3d"},
       "spatial-ready:1"},
      {"no ffmpeg", {"pdal", "open3d"}, {}, 80, true, 2, {"tool:pdal", "tool:open3d"}, "spatial-ready:0"},
      {"alternatives", {"npx", "claude-code", "gemini-cli"}, {}, 0, false, 2,
       {"tool:playwright", "tool:claude-code", "tool:gemini-cli"}, "spatial-ready:0"},
      {"every tool, in order",
       {"gemini", "claude", "codex", "playwright", "node", "git", "open3d", "pdal", "ffmpeg"}, {}, 100, true, 2,
       {"tool:ffmpeg", "tool:pdal", "tool:open3d", "tool:git", "tool:node", "tool:playwright", "tool:codex",
        "tool:claude-code", "tool:gemini-cli"},
       "spatial-ready:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Machine m;
    m.path = c.path;
    m.pythonModules = c.modules;
    m.diskGB = c.disk;
    hw::CapSet caps;
    caps.CPUCores = c.cores;
    if (c.gpu) caps.GPUModel = "NVIDIA GeForce RTX 4090";
    auto r = buildHealthReport(NativeInferenceView{}, nullptr, caps, m.deps());
    expectGrammar(r);
    auto t = tokensOf(r);
    // No runtime manager: no runtime tokens; the GPU model follows the detection token.
    std::vector<std::string> head = {c.gpu ? "gpu-detect:ok" : "gpu-detect:missing"};
    if (c.gpu) head.push_back("gpu_model:NVIDIA GeForce RTX 4090");
    head.push_back("disk_gb:" + std::to_string(c.disk));
    head.insert(head.end(), c.tools.begin(), c.tools.end());
    head.push_back(c.spatial);
    ASSERT_GE(t.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + head.size()), head);
    // python is asked only when open3d is not on the search path.
    EXPECT_EQ(m.pythonCalls.size(), c.path.count("open3d") ? 0u : 1u);
  }
}

// With public AI on, a ready model gives cap:image_gen:1 with the image and model tokens.
// Preparing and eligible add their :1 tokens with image_gen 0. A GPU of at least 13000 MiB gets a
// min_vram_mb token; no GPU, or one byte less, gets the CPU-preview RAM and core minimums. With
// nothing local, no image tokens are added and cap:talmyr_runtime is 0, yet a GPU-ready runtime
// still sets cap:image_gen:1.
TEST(HealthReport, ImageModelTokens) {
  struct Case {
    std::string label;
    bool gpu;
    std::uint64_t vram;
    bool ready, preparing, eligible;
    bool runtimeGPU;
    std::vector<std::string> tail;  // from "public-ai-ready" to before "native-inference-ready"
  };
  const std::string img = "runtime:image:" + M;
  const std::vector<std::string> cpuPreview = {img + ":mode:cpu-preview", img + ":min_ram_gb:16",
                                               img + ":min_cpu_cores:4"};
  auto cat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"ready on a 16 GiB GPU", true, 16 * GiB, true, false, false, false,
       {"public-ai-ready:1", "cap:image_gen:1", "cap:talmyr_runtime:1", img, "model:" + M,
        img + ":min_vram_mb:13000"}},
      {"eligible on a 16 GiB GPU", true, 16 * GiB, false, false, true, false,
       {"public-ai-ready:1", "cap:image_gen:0", "cap:talmyr_runtime:1", img + ":eligible:1",
        img + ":min_vram_mb:13000"}},
      {"eligible without a GPU", false, 0, false, false, true, false,
       cat({"public-ai-ready:1", "cap:image_gen:0", "cap:talmyr_runtime:1", img + ":eligible:1"}, cpuPreview)},
      {"ready on the processor", false, 0, true, false, false, false,
       cat({"public-ai-ready:1", "cap:image_gen:1", "cap:talmyr_runtime:1", img, "model:" + M}, cpuPreview)},
      {"ready on a GPU just under 13000 MiB", true, (13000ull << 20) - 1, true, false, false, false,
       cat({"public-ai-ready:1", "cap:image_gen:1", "cap:talmyr_runtime:1", img, "model:" + M}, cpuPreview)},
      {"preparing", true, 16 * GiB, false, true, true, false,
       {"public-ai-ready:1", "cap:image_gen:0", "cap:talmyr_runtime:1", img + ":preparing:1", img + ":eligible:1",
        img + ":min_vram_mb:13000"}},
      {"nothing local, runtime GPU-ready", true, 16 * GiB, false, false, false, true,
       {"public-ai-ready:1", "cap:image_gen:1", "cap:talmyr_runtime:0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Machine m;
    m.publicAI = true;
    m.imageReady = c.ready;
    m.imagePreparing = c.preparing;
    m.imageEligible = c.eligible;
    hw::CapSet caps;
    if (c.gpu) caps.GPUModel = "GPU";
    caps.VRAMBytes = c.vram;
    caps.RAMBytes = 64 * GiB;
    caps.CPUCores = 16;
    auto rt = readyManager(c.runtimeGPU);
    auto r = buildHealthReport(NativeInferenceView{}, &rt, caps, m.deps());
    expectGrammar(r);
    EXPECT_EQ(r.RuntimeGPU, c.runtimeGPU);
    EXPECT_EQ(r.GPUReady, c.gpu);
    auto t = tokensOf(r);
    auto from = std::find(t.begin(), t.end(), "public-ai-ready:1");
    // The empty native view makes native-inference-ready 0 in every case, which marks the end of
    // the tail.
    auto to = std::find(t.begin(), t.end(), "native-inference-ready:0");
    ASSERT_NE(from, t.end());
    ASSERT_NE(to, t.end());
    EXPECT_EQ(std::vector<std::string>(from, to), c.tail);
  }

  // Public AI off: flags ":0" however ready things are, no image tokens.
  Machine off;
  off.imageReady = off.imageEligible = off.imagePreparing = true;
  hw::CapSet caps;
  caps.GPUModel = "GPU";
  caps.VRAMBytes = 16 * GiB;
  auto rt = readyManager(true);
  auto r = buildHealthReport(healthyNative(), &rt, caps, off.deps());
  auto t = tokensOf(r);
  auto from = std::find(t.begin(), t.end(), "public-ai-ready:0");
  ASSERT_NE(from, t.end());
  EXPECT_EQ(std::vector<std::string>(from, t.end()),
            (std::vector<std::string>{"public-ai-ready:0", "cap:image_gen:0", "cap:talmyr_runtime:0",
                                      "native-inference-ready:1", "native-model:qwen2.5 7b",
                                      "public-inference-ready:0"}));
  // RuntimeGPU still follows the runtime probe while public AI is off.
  EXPECT_TRUE(r.RuntimeGPU);
}

// gpu_model and then gfx_version follow gpu-detect:ok. With public AI on and a healthy, available
// native runtime, public inference is ready and lists each model the lookup returned for the
// card's VRAM. That VRAM is caps.VRAMBytes unchanged.
TEST(HealthReport, NativeAndPublicInference) {
  Machine m;
  m.publicAI = true;
  m.chatModels = {"llama-3.2-3b", "qwen2.5-7b"};
  hw::CapSet caps;
  caps.GPUModel = "Radeon RX 7900";
  caps.GfxVersion = "gfx1100";
  caps.VRAMBytes = 24 * GiB;
  auto r = buildHealthReport(healthyNative("qwen2.5-7b"), nullptr, caps, m.deps());
  expectGrammar(r);
  auto t = tokensOf(r);
  EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + 4),
            (std::vector<std::string>{"gpu-detect:ok", "gpu_model:Radeon RX 7900", "gfx_version:gfx1100", "disk_gb:10"}));
  EXPECT_EQ(std::vector<std::string>(t.end() - 5, t.end()),
            (std::vector<std::string>{"native-inference-ready:1", "native-model:qwen2.5-7b", "public-inference-ready:1",
                                      "model:llama-3.2-3b", "model:qwen2.5-7b"}));
  EXPECT_EQ(m.chatModelsVRAM, 24 * GiB);

  // A manager that is not healthy, or a native runtime that is not available, serves nothing.
  NativeInferenceView sick{[] { return false; }, [] { return std::string("x"); }};
  // supported or unsupported tracks only the runtime's availability, not the view's health. In
  // both cases the report ends without a native-model token or model list.
  for (auto [native, available] : {std::pair{sick, true}, std::pair{healthyNative(), false}}) {
    m.nativeAvailable = available;
    auto rr = tokensOf(buildHealthReport(native, nullptr, caps, m.deps()));
    EXPECT_NE(std::find(rr.begin(), rr.end(), "cap:native_streaming:0"), rr.end());
    EXPECT_NE(std::find(rr.begin(), rr.end(),
                        available ? "native-inference:supported" : "native-inference:unsupported"),
              rr.end());
    EXPECT_EQ(std::vector<std::string>(rr.end() - 2, rr.end()),
              (std::vector<std::string>{"native-inference-ready:0", "public-inference-ready:0"}));
  }
}

// The view works for any type with Healthy() and ModelName(), through shared_ptr or raw pointer.
// It asks the manager on each call, so a later health change is seen, and a null pointer gives a
// view that is not present.
TEST(HealthReport, InferenceManagerView) {
  struct Manager {
    bool Healthy() const { return healthy; }
    std::string ModelName() const { return "m1"; }
    bool healthy = false;
  };
  auto m = std::make_shared<Manager>();
  auto view = nativeInferenceViewOf(m);
  EXPECT_TRUE(view.present());
  EXPECT_FALSE(view.isHealthy());
  m->healthy = true;
  EXPECT_TRUE(view.isHealthy());
  EXPECT_EQ(view.model(), "m1");
  EXPECT_FALSE(nativeInferenceViewOf(std::shared_ptr<Manager>()).present());
  EXPECT_FALSE(nativeInferenceViewOf(static_cast<Manager*>(nullptr)).present());
  EXPECT_TRUE(nativeInferenceViewOf(m.get()).isHealthy());
}

// An operator runtime's current answer wins, even false. An empty optional falls back to the
// startup resolution, and a startup error, or no hooks at all, counts as off.
TEST(HealthReport, PublicAIOptInFallsBackToTheStartupResolution) {
  OperatorHooks none;
  EXPECT_FALSE(publicAIOptInEnabled(none));
  OperatorHooks startup;
  startup.initialPublicAIOptIn = [] { return core::Result<bool>(true); };
  EXPECT_TRUE(publicAIOptInEnabled(startup));
  startup.initialPublicAIOptIn = [] { return core::Result<bool>(core::fail(core::Error("bad prefs"))); };
  EXPECT_FALSE(publicAIOptInEnabled(startup));
  // An operator runtime's current choice wins.
  OperatorHooks both;
  both.publicAIOptIn = [] { return std::optional<bool>(false); };
  both.initialPublicAIOptIn = [] { return core::Result<bool>(true); };
  EXPECT_FALSE(publicAIOptInEnabled(both));
  both.publicAIOptIn = [] { return std::optional<bool>(); };  // no operator runtime
  EXPECT_TRUE(publicAIOptInEnabled(both));
}

// Free bytes come from a line that starts exactly with FreeSpace= and holds a trimmed non-negative
// integer. The value is divided by 1 GiB, rounding down: 536870912000 gives 500 and 1073741823
// gives 0. Empty and negative values are skipped, and CSV or empty output gives 0.
TEST(DiskSpace, WmicAnswers) {
  struct Case {
    std::string output;
    std::int64_t want;
  };
  for (const auto& c : std::vector<Case>{
           {"\r\r\n\r\r\nFreeSpace=536870912000\r\r\n\r\r\n", 500},
           {"FreeSpace=1073741823", 0},
           {"FreeSpace= 3221225472 ", 3},
           {"freespace=536870912000", 0},  // other letter case keeps its prefix and does not parse
           {"FREESPACE=536870912000\nFreeSpace=2147483648", 2},
           {"FreeSpace=\nFreeSpace=-5\nFreeSpace=4294967296", 4},
           {"Node,FreeSpace\nHOST,536870912000", 0},
           {"", 0},
       }) {
    EXPECT_EQ(parseWmicFreeSpaceGB(c.output), c.want) << c.output;
  }
}

// A stub program that records its arguments (one per line) and then runs body.
std::string stub(const ScratchDir& dir, const std::string& name, const std::string& body) {
  // Writes an executable shell script under bin/ that appends each argument, one per line, to
  // <name>.args in the scratch dir and then runs body. body's exit status becomes the script's.
  return dir.write("bin/" + name,
                   "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + dir.file(name + ".args") +
                       "'; done\n" + body + "\n",
                   0755);
}

TEST(DiskSpace, RunsWmicFromTheSearchPath) {
  ScratchDir dir;
  stub(dir, "wmic", "printf 'FreeSpace=536870912000\\r\\r\\n'");
  auto env = core::mapGetenv({{"PATH", dir.file("bin")}});
  EXPECT_EQ(detectAvailableDiskGB(env), 500);
  // wmic is found through the given PATH and asked for drive C: free space in value form; the args
  // file shows the exact list.
  EXPECT_EQ(slurp(dir.file("wmic.args")), "logicaldisk\nwhere\nDeviceID='C:'\nget\nFreeSpace\n/value\n");

  // A failing wmic gives 0, whatever it printed.
  ScratchDir failing;
  stub(failing, "wmic", "echo FreeSpace=536870912000; exit 3");
  EXPECT_EQ(detectAvailableDiskGB(core::mapGetenv({{"PATH", failing.file("bin")}})), 0);

  // Without wmic, the root file system answers.
  ScratchDir empty;
  // The scratch root holds no programs, so the root file system answers. A 1 GB tolerance allows
  // free space to change between the two readings.
  auto got = detectAvailableDiskGB(core::mapGetenv({{"PATH", empty.path()}}));
  auto want = static_cast<std::int64_t>(std::filesystem::space("/").available / GiB);
  EXPECT_NEAR(static_cast<double>(got), static_cast<double>(want), 1.0);
}

TEST(PythonModule, ImportOfAModuleNameIgnoringPythonSettings) {
  ScratchDir dir;
  // This stub succeeds only for the open3d import and then records its working folder, so numpy
  // fails and the cwd check can see /.
  stub(dir, "python3", "[ \"$3\" = 'import open3d' ] && pwd > '" + dir.file("python3.cwd") + "'");
  stub(dir, "python", "exit 0");
  auto env = core::mapGetenv({{"PATH", dir.file("bin")}});
  EXPECT_TRUE(pythonModuleAvailable(" open3d ", env));
  // python3 is preferred, with PYTHON* settings ignored, run from the root folder.
  EXPECT_EQ(slurp(dir.file("python3.args")), "-E\n-c\nimport open3d\n");
  EXPECT_EQ(slurp(dir.file("python3.cwd")), "/\n");
  EXPECT_EQ(slurp(dir.file("python.args")), "");
  EXPECT_FALSE(pythonModuleAvailable("numpy", env));
  // Only module names reach python.
  for (const char* bad : {"", "os; import shutil", "a..b", "1abc", "open 3d", "x.", "-c"}) {
    EXPECT_FALSE(pythonModuleAvailable(bad, env)) << bad;
  }
  EXPECT_EQ(slurp(dir.file("python3.args")), "-E\n-c\nimport open3d\n-E\n-c\nimport numpy\n");

  // Only python on the path: it is used.
  ScratchDir only;
  // The lone python stub succeeds only when called with -E, which shows the same -E form is used.
  stub(only, "python", "[ \"$1\" = '-E' ]");
  EXPECT_TRUE(pythonModuleAvailable("a.b_c", core::mapGetenv({{"PATH", only.file("bin")}})));
  // None at all.
  EXPECT_FALSE(pythonModuleAvailable("open3d", core::mapGetenv({{"PATH", dir.path()}})));
}

// With a real python3, a user site under the given HOME is still importable. A module in the
// working folder, or one reachable only through PYTHONPATH, is not.
TEST(PythonModule, RealPythonFindsUserInstallsButNothingPlanted) {
  auto python = core::process::lookPath("python3");
  if (!python) {
    if (testsupport::runningUnderCI()) FAIL() << "python3 is required under CI";
    GTEST_SKIP() << "python3 not found";
  }
  // A module installed for the user (pip install --user puts it into the user site folder
  // under HOME), one planted in the folder the node runs from and one reachable only through
  // PYTHONPATH.
  ScratchDir dir;
  auto site = core::process::run(
      core::Context::background(),
      core::process::Spec{.program = *python,
                          .args = {"-c", "import site; print(site.getusersitepackages())"},
                          .extraEnv = {"HOME=" + dir.file("home")}});
  ASSERT_TRUE(site && site->ok());
  const std::string userSite(core::text::trimSpace(site->output));
  ASSERT_TRUE(userSite.starts_with(dir.file("home"))) << userSite;
  // ScratchDir::write takes a path relative to the scratch root, so the root prefix and its slash
  // are cut from the user site path.
  dir.write(userSite.substr(dir.path().size() + 1) + "/talmyr_user_mod.py", "x = 1\n");
  dir.write("pythonpath/talmyr_path_mod.py", "x = 1\n");
  dir.write("cwd/talmyr_planted_mod.py", "x = 1\n");
  // The node's own working folder and environment, for this test only.
  struct Restore {
    std::filesystem::path cwd = std::filesystem::current_path();
    ~Restore() {
      std::filesystem::current_path(cwd);
      ::unsetenv("PYTHONPATH");
    }
  } restore;
  std::filesystem::current_path(dir.file("cwd"));
  ::setenv("PYTHONPATH", dir.file("pythonpath").c_str(), 1);

  // The host PATH, or a common default, so the real python3 is found.
  const std::string path = std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  auto env = core::mapGetenv({{"PATH", path}, {"HOME", dir.file("home")}});
  // A loaded machine may take seconds to start python: the limit is not what is tested here.
  const core::Duration limit = std::chrono::minutes(2);
  EXPECT_TRUE(pythonModuleAvailable("talmyr_user_mod", env, limit));
  EXPECT_TRUE(pythonModuleAvailable("json", env, limit));
  EXPECT_FALSE(pythonModuleAvailable("talmyr_planted_mod", env, limit));
  EXPECT_FALSE(pythonModuleAvailable("talmyr_path_mod", env, limit));
}

// One report goes out at once and one after each 30 s sleep. The sleeper cancels on its third
// sleep, so there are three reports. recordHealthReport runs before each send (the hub holds 0, 1,
// 2 at record time), and what was recorded is exactly what was sent. Timestamps come from the fake
// clock, so the first two differ by the 30 s wait.
TEST(HealthReportLoop, ReportsAtOnceThenPerTickRecordingBeforeSending) {
  testsupport::FakeHub hub;
  ASSERT_TRUE(hub.start());
  auto client = looptest::fakeHubClient(hub.baseUrl());
  looptest::FakeClock clock;
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  looptest::SteppingSleeper sleeper(clock, cancel, 2);

  Machine m;
  HealthDeps deps = m.deps();
  deps.ambient = deps.ambient.withClock(clock);
  deps.ambient = deps.ambient.withSleeper(sleeper);
  std::vector<hub::HealthReport> recorded;
  std::vector<size_t> sentBeforeRecord;
  deps.op.recordHealthReport = [&](const hub::HealthReport& r) {
    recorded.push_back(r);
    sentBeforeRecord.push_back(hub.requests("/api/v1/node/health").size());
  };
  HealthInputs in;
  in.client = &client;
  in.caps.GPUModel = "RTX A6000";
  // Only the first report is refused; the loop logs it once and continues without retrying.
  hub.failNext("/api/v1/node/health", 503, "busy");

  LogCapture logs;
  healthReportLoop(ctx, in, deps);

  EXPECT_EQ(sleeper.waits(), (std::vector<core::Duration>{30s, 30s}));
  auto reqs = hub.requests("/api/v1/node/health");
  ASSERT_EQ(reqs.size(), 3u);
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(sentBeforeRecord, (std::vector<size_t>{0, 1, 2}));
  EXPECT_TRUE(hub.allSignaturesValid());
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].json["message"], recorded[i].Message);
    EXPECT_EQ(reqs[i].json["timestamp_ms"], recorded[i].TimestampMs);
    EXPECT_EQ(reqs[i].json["gpu_ready"], true);
  }
  EXPECT_EQ(recorded[1].TimestampMs - recorded[0].TimestampMs, 30000);
  // The refused first report is logged; no retry.
  auto failed = logs.withMessage("health report failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].attr("error").find("503"), std::string::npos);
  hub.stop();
}

}  // namespace
}  // namespace talmyr::node
