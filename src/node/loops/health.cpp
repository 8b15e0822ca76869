/*
 * Probes the node and condenses the results into the hub health report, then runs the loop that
 * sends that report. The built-in probes are detectAvailableDiskGB (wmic output or file-system
 * space), pythonModuleAvailable (a python import run from the root folder) and process::lookPath;
 * each one can be replaced through a HealthDeps member. buildHealthReport collects every probe
 * result first, then appends tokens in a fixed order and joins them with commas. healthReportLoop
 * builds a report at once and then again on each tick; it records each report before sending it.
 */
#include "node/loops/health.h"

#include <filesystem>
#include <system_error>

#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "core/ticker.h"
#include "inference/catalog.h"
#include "platform/platform.h"

namespace talmyr::node {

namespace log = core::log;
namespace process = core::process;
namespace text = core::text;

namespace {

// Returned when neither a send hook nor a hub client is present.
inline const core::Error errNoHubClient{"hub client is not available"};

// Bytes per GiB; integer division rounds down, so 53687091199 bytes counts as 49.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr core::Duration kWmicLimit = std::chrono::seconds(5);


// Puts a comma between tokens with no comma at the end; an empty list gives "".
std::string joinTokens(const std::vector<std::string>& tokens) {
  std::string out;
  for (const auto& t : tokens) {
    if (!out.empty()) out += ',';
    out += t;
  }
  return out;
}

// flag("spatial-ready", true) gives "spatial-ready:1".
std::string flag(std::string_view name, bool on) { return std::string(name) + (on ? ":1" : ":0"); }

// imageToken(":preparing:1") gives "runtime:image:<model>:preparing:1"; an empty suffix gives the
// bare model token.
std::string imageToken(std::string_view suffix) {
  return "runtime:image:" + std::string(kLocalImageModel) + std::string(suffix);
}

// A dotted module name: identifiers of letters, digits and "_" (not starting with a digit).
bool isModuleName(std::string_view name) {
  if (name.empty()) return false;
  bool atStart = true;
  for (char c : name) {
    // A dot at the start or right after another dot is rejected; otherwise it starts a new
    // segment, so the next character again may not be a digit.
    if (c == '.') {
      if (atStart) return false;
      atStart = true;
      continue;
    }
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    // A digit is accepted only after a segment's first character: "open3d" passes, while "3d" and
    // "a.3b" fail.
    if (!letter && !(digit && !atStart)) return false;
    atStart = false;
  }
  // A trailing dot leaves atStart set, so "a." is rejected here.
  return !atStart;
}

}  // namespace

std::string resolveWindowsSystemTool(std::string_view name, const core::Getenv& getenv) {
  return platform::findSystemTool(name, core::orProcessEnv(getenv));
}

std::int64_t parseWmicFreeSpaceGB(std::string_view output) {
  // Each line is trimmed, so a trailing carriage return from Windows line endings does not block
  // the prefix match.
  for (const auto& raw : text::splitN(output, "\n", -1)) {
    std::string_view line = text::trimSpace(raw);
    if (!text::toLower(line).starts_with("freespace=")) continue;
    auto bytes = text::parseUint(text::trimSpace(text::trimPrefix(line, "FreeSpace=")));
    // The first line that parses wins; "FreeSpace=107374182400" gives 100.
    if (bytes) return static_cast<std::int64_t>(*bytes / kGiB);
  }
  return 0;
}

std::int64_t detectAvailableDiskGB(const core::Getenv& getenv) {
  const core::Getenv env = core::orProcessEnv(getenv);
  const std::string wmic = resolveWindowsSystemTool("wmic", env);
  // resolveWindowsSystemTool returning empty is what selects the file-system branch.
  if (wmic.empty()) {
    // No wmic (every system but Windows): the free space of the root file system.
    std::error_code ec;
    auto space = std::filesystem::space("/", ec);
    // An error from space() gives 0, the same as a failed wmic run.
    if (ec) return 0;
    return static_cast<std::int64_t>(space.available / kGiB);
  }
  process::Spec spec;
  spec.program = wmic;
  spec.args = {"logicaldisk", "where", "DeviceID='C:'", "get", "FreeSpace", "/value"};
  spec.combinedOutput = true;
  // Output is captured up to 64 KiB with stderr merged in; the parser only looks for the FreeSpace
  // line.
  spec.out = process::Sink::capture(64 * 1024);
  spec.timeLimit = kWmicLimit;
  // The background context means only the 5 s time limit, not the caller, can stop the run.
  auto r = process::run(core::Context::background(), spec);
  if (process::errorOf(r)) return 0;
  return parseWmicFreeSpaceGB(r->output);
}

// Where the module check runs: a folder no job or user writes modules into.
constexpr std::string_view kPythonWorkDir = "/";

bool pythonModuleAvailable(std::string_view module, const core::Getenv& getenv, core::Duration limit) {
  const std::string name(text::trimSpace(module));
  // The name is checked before it is put into "import <name>", so only dotted identifiers ever
  // reach python's -c code.
  if (!isModuleName(name)) return false;
  const core::Getenv env = core::orProcessEnv(getenv);
  std::string python;
  // python3 is preferred; plain python is tried only when python3 is not on the search path.
  for (const char* candidate : {"python3", "python"}) {
    if (auto p = process::lookPath(candidate, env)) {
      python = *p;
      break;
    }
  }
  if (python.empty()) return false;
  process::Spec spec;
  spec.program = python;
  // -E: PYTHONPATH and the other PYTHON* variables are ignored, and the fixed working
  // directory keeps a module file lying where the node was started from out of the import;
  // the user's own site-packages (pip install --user) still count.
  spec.args = {"-E", "-c", "import " + name};
  spec.dir = std::string(kPythonWorkDir);
  // HOME comes from the given getenv, so a lookup hook also decides which user's site-packages
  // count.
  if (auto home = env("HOME")) {
    std::string entry = "HOME=";
    entry += *home;
    spec.extraEnv.push_back(std::move(entry));
  }
  spec.out = process::Sink::discard();
  spec.err = process::Sink::discard();
  spec.timeLimit = limit;
  auto r = process::run(core::Context::background(), spec);
  // Both output streams are discarded; the answer rests only on process::errorOf reporting no
  // error within the limit.
  return !process::errorOf(r);
}

hub::HealthReport buildHealthReport(const NativeInferenceView& native, const RuntimeManager* runtime,
                                    const hw::CapSet& caps, const HealthDeps& deps) {
  const core::Getenv& env = deps.ambient.env();
  auto onPath = [&](std::string_view name) {
    if (deps.onPath) return deps.onPath(name);
    return process::lookPath(name, env).has_value();
  };

  // Gather.
  const bool gpu = !text::trimSpace(caps.GPUModel).empty();
  // Without a hook, native inference counts as available.
  const bool nativeAvailable = deps.nativeRuntimeAvailable ? deps.nativeRuntimeAvailable() : true;
  const bool nativeHealthy = nativeAvailable && native.isHealthy();
  const bool publicAI = publicAIOptInEnabled(deps.op);
  const std::int64_t diskGB = deps.diskGB ? deps.diskGB() : detectAvailableDiskGB(env);

  const bool ffmpeg = onPath("ffmpeg");
  const bool pdal = onPath("pdal");
  // open3d counts when found either as a program or as a python module; the module check runs only
  // when the program is not on the path.
  const bool open3d =
      onPath("open3d") || (deps.pythonModule ? deps.pythonModule("open3d") : pythonModuleAvailable("open3d", env));
  const bool git = onPath("git");
  const bool node = onPath("node");
  // npx on the path counts as playwright.
  const bool playwright = onPath("playwright") || onPath("npx");
  const bool codex = onPath("codex");
  const bool claude = onPath("claude") || onPath("claude-code");
  const bool gemini = onPath("gemini") || onPath("gemini-cli");

  std::vector<std::string> runtimeTokens;
  bool runtimeGPUReady = false;
  if (runtime) {
    // One probe of the runtime serves its tokens and the GPU flag.
    const ManagedRuntimeSnapshot snapshot = runtime->Snapshot(gpu);
    runtimeTokens = runtime->StatusTokens(snapshot);
    runtimeGPUReady = snapshot.GPUReady;
  }

  bool imageReady = false;
  bool imagePreparing = false;
  bool imageEligible = false;
  // Without the public-AI opt-in all three image flags stay false; an empty check hook also gives
  // false because of the &&.
  if (publicAI) {
    imageReady = deps.imageReady && deps.imageReady(diskGB, gpu, caps);
    imagePreparing = deps.imagePreparing && deps.imagePreparing(diskGB, gpu, caps);
    imageEligible = deps.imageEligible && deps.imageEligible(diskGB, gpu, caps);
  }
  // bigGPU needs at least 13000 MiB of VRAM; fastGPU also needs the image model to be ready.
  const bool bigGPU = gpu && caps.VRAMBytes >= kImageModelMinVRAMBytes;
  const bool fastGPU = imageReady && bigGPU;

  // Tokens, in the hub's order.
  std::vector<std::string> t;
  t.emplace_back(gpu ? "gpu-detect:ok" : "gpu-detect:missing");
  t.insert(t.end(), runtimeTokens.begin(), runtimeTokens.end());
  if (gpu) t.push_back("gpu_model:" + caps.GPUModel);
  if (!caps.GfxVersion.empty()) t.push_back("gfx_version:" + caps.GfxVersion);
  t.push_back("disk_gb:" + std::to_string(diskGB));
  const std::pair<bool, const char*> tools[] = {
      {ffmpeg, "tool:ffmpeg"}, {pdal, "tool:pdal"},           {open3d, "tool:open3d"},
      {git, "tool:git"},       {node, "tool:node"},           {playwright, "tool:playwright"},
      {codex, "tool:codex"},   {claude, "tool:claude-code"}, {gemini, "tool:gemini-cli"},
  };
  for (const auto& [found, token] : tools) {
    if (found) t.emplace_back(token);
  }
  // For example, ffmpeg plus open3d, 60 GiB free, no GPU and 8 cores gives spatial-ready:1; with
  // 49 GiB free it gives 0.
  t.push_back(flag("spatial-ready", ffmpeg && (pdal || open3d) && diskGB >= 50 && (gpu || caps.CPUCores >= 8)));
  t.emplace_back(nativeAvailable ? "native-inference:supported" : "native-inference:unsupported");
  t.push_back(flag("cap:native_streaming", nativeHealthy));
  t.emplace_back("cap:native_report:1");
  t.push_back(flag("public-ai-ready", publicAI));
  // Image generation counts either through the local image model or through a runtime that reports
  // a ready GPU.
  t.push_back(flag("cap:image_gen", publicAI && (imageReady || runtimeGPUReady)));
  t.push_back(flag("cap:talmyr_runtime", publicAI && (imageReady || imagePreparing || imageEligible)));
  if (imagePreparing) t.push_back(imageToken(":preparing:1"));

  const std::string model(kLocalImageModel);
  const std::string minVRAM = imageToken(":min_vram_mb:13000");
  const std::string cpuPreview[] = {imageToken(":mode:cpu-preview"), imageToken(":min_ram_gb:16"),
                                    imageToken(":min_cpu_cores:4")};
  // The branches are tried in order, so fastGPU hides eligibility. For example, a ready model on
  // an 8 GiB GPU that is not eligible gets the bare token, the model token and the three
  // cpu-preview tokens.
  if (fastGPU) {
    t.insert(t.end(), {imageToken(""), "model:" + model, minVRAM});
  } else if (imageEligible) {
    t.push_back(imageToken(":eligible:1"));
    if (bigGPU) {
      t.push_back(minVRAM);
    } else {
      t.insert(t.end(), std::begin(cpuPreview), std::end(cpuPreview));
    }
  } else if (imageReady) {
    t.insert(t.end(), {imageToken(""), "model:" + model});
    t.insert(t.end(), std::begin(cpuPreview), std::end(cpuPreview));
  }

  // The native model is named only when it is healthy; otherwise only the flag is sent.
  if (nativeHealthy) {
    t.emplace_back("native-inference-ready:1");
    t.push_back("native-model:" + native.model());
  } else {
    t.emplace_back("native-inference-ready:0");
  }
  if (nativeHealthy && publicAI) {
    t.emplace_back("public-inference-ready:1");
    // The catalog models are listed only when native inference is healthy and public AI is opted
    // in.
    const auto models = deps.supportedNativeChatModels ? deps.supportedNativeChatModels(caps.VRAMBytes)
                                                        : inference::SupportedNativeChatModels(caps.VRAMBytes, env);
    for (const auto& name : models) t.push_back("model:" + name);
  } else {
    t.emplace_back("public-inference-ready:0");
  }

  hub::HealthReport report;
  report.Message = joinTokens(t);
  report.TimestampMs = core::unixMillis(deps.ambient.clock().now());
  report.GPUReady = gpu;
  report.RuntimeGPU = runtimeGPUReady;
  return report;
}

void healthReportLoop(const core::Context& ctx, const HealthInputs& in, const HealthDeps& deps) {
  auto reportOnce = [&] {
    hub::HealthReport report = buildHealthReport(in.native, in.runtime.get(), in.caps, deps);
    // The report is recorded before sending, so it is recorded even when the send fails.
    if (deps.op.recordHealthReport) deps.op.recordHealthReport(report);
    // The send hook comes first, then the client; with neither, the send fails with errNoHubClient
    // and that failure is logged.
    core::Result<void> sent = deps.send     ? deps.send(ctx, report)
                              : in.client ? in.client->SendHealthReport(ctx, report)
                                          : core::Result<void>(core::fail(errNoHubClient));
    if (!sent) log::warn("health report failed", {{"error", sent.error()}});
  };
  core::Ticker ticker(kHealthReportInterval, deps.ambient);
  // The first report goes out before the first tick, so it does not wait 30 s.
  reportOnce();
  while (ticker.wait(ctx)) reportOnce();
}

}  // namespace talmyr::node
