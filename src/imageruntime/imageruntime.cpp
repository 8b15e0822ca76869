/*
 * Implements the local image runtime: it finds the helper program, builds its command line, runs
 * it with captured output, and decides from marker files and hardware capacity whether the node
 * can offer, prepare or is already preparing the local image model. Readiness rests on files under
 * imageRuntimeRoot: the ready marker, a legacy marker that is copied to the ready marker once the
 * model snapshot is on disk, and a warming marker that a scoped object holds for as long as a
 * prepare run lasts. The checks re-read the environment and the disk on every call, and the helper
 * look-up and cache check run again each time. startUserImageRuntimePrewarm passes a chain of
 * gates and then spawns runImageRuntimePrewarm, which runs one prepare under a time limit and
 * saves the tail of its output to a log. Fixture mode writes a synthetic PNG in place of a helper
 * run.
 */
#include "imageruntime/imageruntime.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "platform/platform.h"
#include "runner/shared.h"

namespace talmyr::imageruntime {

namespace fs = std::filesystem;
namespace json = core::json;
namespace log = core::log;
namespace process = core::process;
namespace text = core::text;
using core::fs::errnoText;
using core::fs::isRegularFile;
using core::fs::joinPath;
using core::fs::pathExists;

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
// Compared against VRAMBytes >> 20, so whole mebibytes rounded down: a card reporting 12.9 GiB
// (13209 MiB) passes, but one reporting 12 GiB (12288 MiB) does not.
constexpr std::uint64_t kFastGPUMinVRAMMiB = 13000;
// Compared against RAMBytes >> 30, which rounds down, so 31.9 GiB of RAM counts as 31 and fails
// the CPU path.
constexpr std::uint64_t kCPUPathMinRAMGiB = 32;
constexpr std::uint32_t kCPUPathMinCores = 8;


// Writes the file under a temporary name in its folder (mode 0600) and renames it into
// place, so a reader never sees it half written.
std::optional<core::Error> replaceFile(const std::string& path, std::string_view data) {
  // mkstemp needs a mutable, NUL-terminated buffer and replaces its trailing six X characters in
  // place, hence the copy. The temporary file sits in the target's own folder, so the rename stays
  // within one file system.
  std::string tmpl = path + ".tmp-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkstemp(buf.data());
  if (fd < 0) return core::Error(fmt::format("create temp for {}: {}", path, errnoText(errno)));
  const std::string tmp(buf.data());
  (void)::fchmod(fd, 0600);
  auto err = core::fs::writeAll(fd, data, tmp);
  // The write error is kept first. A close failure is reported only when the write succeeded, so
  // the earliest error is the one returned.
  if (::close(fd) != 0 && !err) err = core::fs::sysError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = core::fs::sysError("rename", path, errno);
  }
  // On any failure the temporary file is unlinked, so no ".tmp-" files are left behind. On success
  // it no longer exists under that name.
  if (err) ::unlink(tmp.c_str());
  return err;
}

// Every marker and the prewarm log are joined to the same root, so setting
// TALMYR_IMAGE_RUNTIME_ROOT moves all of them together.
std::string markerPath(const core::Getenv& getenv, std::string_view name) {
  return joinPath(imageRuntimeRoot(getenv), name);
}

bool isWindowsNode() { return platform::isWindows(platform::osName()); }

// The first of the names found on the search path; the first name itself when none is, so
// the start fails with the usual "not found" error.
std::string programOnPath(std::initializer_list<std::string_view> names, const core::Getenv& getenv) {
  // The order of names is the order of preference, for example python3 before python. lookPath's
  // resolved path is returned as found.
  for (auto name : names) {
    if (auto p = process::lookPath(name, getenv)) return *p;
  }
  // names must hold at least one entry; every caller passes one or two.
  return std::string(*names.begin());
}

// Writes the warming marker (the local time, whole seconds with the zone offset) and removes
// it again when destroyed; write and removal errors are ignored.
class warmingMarker {
 public:
  // exclusive is false, so a marker left by an earlier run is overwritten and shows the latest
  // start time.
  warmingMarker(const core::Getenv& getenv, const core::Clock& clock) : path_(markerPath(getenv, kFlux2WarmingMarker)) {
    (void)core::fs::writeFile(path_, text::formatRFC3339(clock.now(), false),
                              {.mode = 0600, .exclusive = false, .noFollow = false});
  }
  // Because the marker is a local object, the unlink runs on every exit from the enclosing scope,
  // whether the helper succeeded or failed.
  ~warmingMarker() { ::unlink(path_.c_str()); }
  // A copy would unlink the same path a second time, so copying is disabled and each marker has
  // one owner.
  warmingMarker(const warmingMarker&) = delete;
  warmingMarker& operator=(const warmingMarker&) = delete;

 private:
  std::string path_;
};

HelperRun runHelper(const core::Context& ctx, std::string_view helperPath, const std::vector<std::string>& helperArgs,
                    std::vector<std::string> extraEnv, const core::Getenv& getenv) {
  // Output from standard output and standard error is captured together, up to kHelperOutputBytes.
  HelperCommand cmd = flux2HelperCommand(helperPath, helperArgs, getenv);
  process::Spec spec;
  spec.program = std::move(cmd.program);
  spec.args = std::move(cmd.args);
  spec.extraEnv = std::move(extraEnv);
  spec.combinedOutput = true;
  spec.out = process::Sink::capture(kHelperOutputBytes);
  auto r = process::run(ctx, spec);
  HelperRun out;
  // output is filled only when process::run produced a result. err is taken from errorOf on that
  // same result, whatever its outcome.
  if (r) out.output = std::move(r->output);
  out.err = process::errorOf(r);
  return out;
}

}  // namespace

// ---- Spec -------------------------------------------------------------------------------------

void TalmyrRuntimeSpec::fromJson(const json::Node& n, TalmyrRuntimeSpec& out, json::DecodeState& st) {
  // Keys missing from the JSON leave the field at its default, which is 0 for the three "int"
  // fields.
  json::decodeObject(n,
                     {{"executor_kind", &out.ExecutorKind},
                      {"runtime_task", &out.RuntimeTask},
                      {"runtime_family", &out.RuntimeFamily},
                      {"model", &out.Model},
                      {"prompt", &out.Prompt},
                      {"width", &out.Width, "int"},
                      {"height", &out.Height, "int"},
                      {"output_file", &out.OutputFile},
                      {"index", &out.Index, "int"}},
                     st);
}

// ---- Root, markers and the helper look-up ----------------------------------------------------

std::string imageRuntimeRoot(const core::Getenv& getenv) {
  // The value is trimmed, so a blank TALMYR_IMAGE_RUNTIME_ROOT counts as unset and the
  // program-data default is used.
  const core::Getenv env = core::orProcessEnv(getenv);
  auto root = core::envTrimmed(env, "TALMYR_IMAGE_RUNTIME_ROOT");
  if (!root.empty()) return root;
  return joinPath(platform::programDataDir(env), "image-runtime");
}

std::vector<std::string> defaultImageRuntimeHelperPaths(const core::Getenv& getenv) {
  const core::Getenv env = core::orProcessEnv(getenv);
  // A command script on Windows; elsewhere the helper is a program or script started itself.
  const std::string script = isWindowsNode() ? ".cmd" : "";
  std::vector<std::string> out;
  // add keeps the first occurrence of a path and drops later duplicates. For example, when script
  // and executableSuffix() are both empty, the two install-root candidates are the same path and
  // appear once.
  auto add = [&](std::string p) {
    for (const auto& have : out) {
      if (have == p) return;
    }
    out.push_back(std::move(p));
  };
  auto home = platform::homeDir(env);
  // A blank home folder skips the per-user candidates rather than producing relative paths such as
  // ".talmyr/runtime/helpers/...".
  if (!text::trimSpace(home).empty()) {
    const std::string dir = joinPath(joinPath(joinPath(home, ".talmyr"), "runtime"), "helpers");
    add(joinPath(dir, "talmyr-image-runtime" + script));
    add(joinPath(dir, "talmyr-image-runtime.ps1"));
  }
  const std::string dir = joinPath(joinPath(platform::installRootDir(env), "runtime"), "helpers");
  add(joinPath(dir, "talmyr-image-runtime" + platform::executableSuffix()));
  add(joinPath(dir, "talmyr-image-runtime" + script));
  return out;
}

bool executableExists(std::string_view path) {
  const std::string p(path);
  if (p.empty()) return false;
  // On Windows, "C:\tools\helper" also matches "helper.exe" and the other listed extensions. A
  // last element that already contains a dot, such as "helper.v2", is tested only as given.
  if (isWindowsNode()) {
    auto slash = p.find_last_of("/\\");
    // Both '/' and '\\' are treated as separators, because Windows paths may use either.
    std::string_view last = slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1);
    if (last.find('.') == std::string_view::npos) {
      for (const char* ext : {".exe", ".cmd", ".bat", ".ps1"}) {
        if (isRegularFile(p + ext)) return true;
      }
    }
  }
  return isRegularFile(p);
}

std::optional<std::string> resolveFlux2LocalHelper(const core::Getenv& getenv) {
  const core::Getenv env = core::orProcessEnv(getenv);
  auto configured = core::envTrimmed(env, "TLM_FLUX2_HELPER");
  // A configured helper is tried first as a path, then as a name on the search path. If neither
  // resolves, the search continues with the default names instead of failing.
  if (!configured.empty()) {
    if (executableExists(configured)) return configured;
    if (auto p = process::lookPath(configured, env)) return *p;
  }
  for (std::string_view name : {"talmyr-flux2-klein", "talmyr-image-runtime"}) {
    if (auto p = process::lookPath(name, env)) return *p;
  }
  // Only existence is checked here; the candidate paths come in home-then-install-root order.
  for (auto& candidate : defaultImageRuntimeHelperPaths(env)) {
    if (executableExists(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> localFlux2KleinReadyMarkerPath(const core::Getenv& getenv) {
  const core::Getenv env = core::orProcessEnv(getenv);
  // The v2 marker wins. The legacy path is returned as it is, without being promoted.
  for (auto name : {kFlux2ReadyMarker, kFlux2LegacyReadyMarker}) {
    auto p = markerPath(env, name);
    if (isRegularFile(p)) return p;
  }
  return std::nullopt;
}

bool localFlux2KleinModelCacheSnapshotReady(std::string_view cacheDir) {
  // Expected layout: cacheDir/<repo>/snapshots/<revision>/model_index.json. Any one revision
  // folder that holds the file is enough.
  const fs::path snapshots = fs::path(std::string(cacheDir)) / std::string(kFlux2SnapshotRepo) / "snapshots";
  std::error_code ec;
  fs::directory_iterator it(snapshots, ec);
  // A missing snapshots folder, or an error partway through the listing, counts as not ready.
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    if (isRegularFile((it->path() / "model_index.json").string())) return true;
  }
  return false;
}

bool promoteFlux2KleinLegacyReadyMarker(const core::Getenv& getenv) {
  const core::Getenv env = core::orProcessEnv(getenv);
  const std::string ready = markerPath(env, kFlux2ReadyMarker);
  if (isRegularFile(ready)) return true;
  // The legacy marker must be readable, because its bytes are copied rather than only its presence
  // being noted.
  auto legacy = core::fs::readWhole(markerPath(env, kFlux2LegacyReadyMarker));
  if (!legacy) return false;
  // A legacy marker on its own is not enough; the snapshot must also be present in hf-cache under
  // the root.
  if (!localFlux2KleinModelCacheSnapshotReady(joinPath(imageRuntimeRoot(env), kFlux2CacheDir))) return false;
  // replaceFile answers nullopt on success, so the negation is true exactly when the ready marker
  // was written.
  return !replaceFile(ready, *legacy);
}

bool localFlux2KleinModelCacheReady(const core::Getenv& getenv) {
  const core::Getenv env = core::orProcessEnv(getenv);
  // An existing v2 marker avoids the snapshot scan. Otherwise every call may attempt a promotion,
  // so a readiness check can write a file.
  if (isRegularFile(markerPath(env, kFlux2ReadyMarker))) return true;
  return promoteFlux2KleinLegacyReadyMarker(env);
}

// ---- Hardware and offer checks ---------------------------------------------------------------

bool localFlux2KleinFastGPUEligible(bool gpuDetected, const hw::CapSet& caps) {
  return gpuDetected && (caps.VRAMBytes >> 20) >= kFastGPUMinVRAMMiB;
}

bool localFlux2KleinHardwareEligible(bool gpuDetected, const hw::CapSet& caps) {
  if (localFlux2KleinFastGPUEligible(gpuDetected, caps)) return true;
  return (caps.RAMBytes >> 30) >= kCPUPathMinRAMGiB && caps.CPUCores >= kCPUPathMinCores;
}

bool localFlux2KleinReady(std::int64_t diskGB, bool gpuDetected, const hw::CapSet& caps, const core::Getenv& getenv) {
  const core::Getenv env = core::orProcessEnv(getenv);
  // Disk space is checked first, so too little disk answers false without touching the helper
  // look-up or any files.
  if (diskGB < kImageModelMinDiskGB) return false;
  const bool eligible = localFlux2KleinHardwareEligible(gpuDetected, caps);
  // In fixture mode neither the helper nor the model cache is required.
  if (runtimeFixturesEnabled(env) && eligible) return true;
  // && short-circuits: the cache check, and with it any promotion, runs only once a helper is
  // found and the hardware is eligible.
  return resolveFlux2LocalHelper(env).has_value() && eligible && localFlux2KleinModelCacheReady(env);
}

bool localFlux2KleinPrepareEligible(std::int64_t diskGB, bool gpuDetected, const hw::CapSet& caps,
                                    const core::Getenv& getenv) {
  const core::Getenv env = core::orProcessEnv(getenv);
  // The negated readiness check can itself promote a legacy marker, so calling this can turn a
  // node from prepare-eligible into ready.
  return diskGB >= kImageModelMinDiskGB && localFlux2KleinHardwareEligible(gpuDetected, caps) &&
         resolveFlux2LocalHelper(env).has_value() && !localFlux2KleinModelCacheReady(env);
}

bool localFlux2KleinPreparing(std::int64_t diskGB, bool gpuDetected, const hw::CapSet& caps,
                              const core::Getenv& getenv) {
  const core::Getenv env = core::orProcessEnv(getenv);
  // Only the warming marker's existence counts here; its time contents are not read.
  return localFlux2KleinPrepareEligible(diskGB, gpuDetected, caps, env) &&
         pathExists(markerPath(env, kFlux2WarmingMarker));
}

// ---- Running the helper ------------------------------------------------------------------------

HelperCommand flux2HelperCommand(std::string_view helperPath, const std::vector<std::string>& helperArgs,
                                 const core::Getenv& getenv) {
  const core::Getenv env = core::orProcessEnv(getenv);
  const std::string path(helperPath);
  // The suffix test is case-insensitive, so "Helper.PS1" also runs through PowerShell.
  const std::string lower = text::toLower(path);
  HelperCommand cmd;
  if (lower.ends_with(".ps1")) {
    // Windows PowerShell on Windows and pwsh elsewhere. When neither is found, the bare name is
    // used and starting the process fails.
    cmd.program = isWindowsNode() ? programOnPath({"powershell"}, env) : programOnPath({"pwsh"}, env);
    // "-ExecutionPolicy Bypass" applies only to this process, letting the script run without any
    // change to the machine's policy.
    cmd.args = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", path};
  } else if (lower.ends_with(".py")) {
    // Isolated: neither the working folder nor user site packages nor PYTHON* settings.
    cmd.program = programOnPath({"python3", "python"}, env);
    cmd.args = {"-I", path};
  } else {
    // A bare name is the file the look-up found in the working folder, not one on the
    // search path.
    cmd.program = path.find('/') == std::string::npos ? "./" + path : path;
  }
  // The helper's own arguments follow the interpreter's, so for scripts they come after the script
  // path.
  cmd.args.insert(cmd.args.end(), helperArgs.begin(), helperArgs.end());
  return cmd;
}

std::vector<std::string> flux2RuntimeHelperEnv(const hub::Client* client) {
  // With no client, or a blank snapshot address, the list is empty and the helper inherits the
  // node's environment unchanged.
  if (client == nullptr) return {};
  auto url = client->NodeModelSnapshotURL(kLocalImageModel);
  if (text::trimSpace(url).empty()) return {};
  std::vector<std::string> out{"TALMYR_FLUX2_SNAPSHOT_URL=" + url};
  auto token = client->NodeAuthToken(0);
  // When no token is available, TALMYR_NODE_TOKEN is still set, but to an empty value.
  out.push_back("TALMYR_NODE_TOKEN=" + (token ? *token : std::string()));
  return out;
}

HelperRun runFlux2LocalPrepareHelper(const core::Context& ctx, std::string_view helperPath, std::string_view model,
                                     const hub::Client* client, const core::Getenv& getenv, const core::Clock& clock) {
  const core::Getenv env = core::orProcessEnv(getenv);
  (void)core::fs::mkdirAll(imageRuntimeRoot(env), 0700);
  // The marker lives until the function returns, so it covers the whole helper run.
  warmingMarker warming(env, clock);
  return runHelper(ctx, helperPath, {"--prepare", "--model", std::string(model)}, flux2RuntimeHelperEnv(client), env);
}

HelperRun runFlux2LocalHelper(const core::Context& ctx, std::string_view helperPath, std::string_view outputPath,
                              const hub::Client* client, const TalmyrRuntimeSpec& spec, const core::Getenv& getenv) {
  // The model argument is always kLocalImageModel, whatever spec.Model holds. Width and height are
  // passed as decimal text.
  std::vector<std::string> args = {"--model",  std::string(kLocalImageModel), "--prompt", spec.Prompt,
                                   "--output", std::string(outputPath),       "--width",  std::to_string(spec.Width),
                                   "--height", std::to_string(spec.Height)};
  return runHelper(ctx, helperPath, args, flux2RuntimeHelperEnv(client), core::orProcessEnv(getenv));
}

// ---- Fixture mode --------------------------------------------------------------------------

bool runtimeFixturesEnabled(const core::Getenv& getenv) {
  return core::switchOn(core::envTrimmed(core::orProcessEnv(getenv), "TLM_ENABLE_RUNTIME_FIXTURES"));
}

core::Result<std::string> writeFixturePNG(const std::string& outputPath, const TalmyrRuntimeSpec& spec) {
  // Zero and negative sizes are rejected before the size_t casts, which would otherwise turn a
  // width of -1 into a huge value.
  if (spec.Width <= 0 || spec.Height <= 0) {
    return core::fail(core::Error(fmt::format("invalid image size {}x{}", spec.Width, spec.Height)));
  }
  const auto w = static_cast<std::size_t>(spec.Width);
  const auto h = static_cast<std::size_t>(spec.Height);
  // The prompt and then the model are hashed as one stream, so the same pair always gives the same
  // pixels.
  core::crypto::Sha256 hasher;
  hasher.update(spec.Prompt);
  hasher.update(spec.Model);
  const auto digest = hasher.finish();

  // Four bytes per pixel (RGBA): a 512x512 image needs 1,048,576 bytes.
  std::vector<png_byte> pixels(w * h * 4);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      png_byte* p = &pixels[(y * w + x) * 4];
      // Red is a diagonal ramp, green follows x and blue follows y, each wrapping every 256 pixels
      // and XORed with one digest byte. If digest[0] were 0x10, the pixel at x=3, y=2 would get
      // red 0x10 ^ 5 = 0x15.
      p[0] = static_cast<png_byte>(digest[0] ^ static_cast<std::uint8_t>((x + y) % 256));
      p[1] = static_cast<png_byte>(digest[7] ^ static_cast<std::uint8_t>(x % 256));
      p[2] = static_cast<png_byte>(digest[15] ^ static_cast<std::uint8_t>(y % 256));
      p[3] = 255;
    }
  }

  png_image image;
  // libpng's simplified API needs the structure zeroed and its version set before any call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  image.format = PNG_FORMAT_RGBA;
  const int ok =
      png_image_write_to_file(&image, outputPath.c_str(), 0, pixels.data(), static_cast<png_int_32>(w * 4), nullptr);
  if (!ok) {
    // The message is copied out before png_image_free releases the image.
    std::string msg = image.message[0] != '\0' ? image.message : "unknown error";
    png_image_free(&image);
    return core::fail(core::Error(fmt::format("encode png {}: {}", outputPath, msg)));
  }
  png_image_free(&image);
  // Success answers a fixed note, not the output path.
  return std::string(kFixtureOutputText);
}

// ---- Start-up hooks --------------------------------------------------------------------------

std::optional<core::Error> ensureUserImageRuntimeHelper(const core::Getenv& getenv) {
  const core::Getenv env = core::orProcessEnv(getenv);
  // The look-up result is discarded, so nothing is installed or cached.
  if (!core::envTrimmed(env, "TLM_FLUX2_HELPER").empty()) (void)resolveFlux2LocalHelper(env);
  return std::nullopt;
}

bool startUserImageRuntimePrewarm(const core::Context& ctx, std::int64_t diskGB, bool gpuDetected,
                                  const hw::CapSet& caps, core::TaskGroup& tasks, const PrewarmDeps& deps) {
  const core::Getenv& env = deps.ambient.env();
  // An empty std::function counts as not opted in; the test also avoids calling it.
  const bool optedIn = deps.publicAIOptIn && deps.publicAIOptIn();
  if (!optedIn) return false;
  // Either variable passes as long as it is non-blank after trimming.
  if (core::envTrimmed(env, "HF_TOKEN").empty() && core::envTrimmed(env, "HUGGINGFACE_TOKEN").empty()) return false;
  if (diskGB < kImageModelMinDiskGB) return false;
  // Only the fast GPU path starts a prewarm. A node that is eligible through RAM and cores alone
  // does not.
  if (!localFlux2KleinFastGPUEligible(gpuDetected, caps)) return false;
  if (localFlux2KleinModelCacheReady(env)) return false;
  auto helper = resolveFlux2LocalHelper(env);
  if (!helper) return false;
  // The lambda copies ctx, the helper path and deps, so the task does not depend on this call's
  // arguments once it returns.
  tasks.spawn("image runtime prewarm panic", [ctx, path = *helper, deps] { runImageRuntimePrewarm(ctx, path, deps); });
  return true;
}

void runImageRuntimePrewarm(const core::Context& ctx, const std::string& helperPath, const PrewarmDeps& deps) {
  const core::Getenv& env = deps.ambient.env();
  const core::Clock& clock = deps.ambient.clock();
  const std::string root = imageRuntimeRoot(env);
  // Unlike the job-driven prepare run, a prewarm stops here when the root cannot be created.
  if (auto err = core::fs::mkdirAll(root, 0700)) {
    log::warn("image runtime prewarm skipped; failed to create runtime root", {{"error", *err}});
    return;
  }
  warmingMarker warming(env, clock);
  // The run's context ends at deps.limit (three hours by default) or when ctx ends. CancelGuard
  // releases cancel on every return path.
  auto [runCtx, cancel] = core::withTimeout(ctx, deps.limit);
  core::CancelGuard release(cancel);

  log::info("image runtime prewarm started", {{"model", kLocalImageModel}});
  const auto started = clock.monotonic();
  // The node's environment as it is: the prewarm fetches with the model hub's token.
  HelperRun run = runHelper(runCtx, helperPath, {"--prepare", "--model", std::string(kLocalImageModel)}, {}, env);
  (void)replaceFile(joinPath(root, kPrewarmLogName), runner::tailBytes(text::trimSpace(run.output), kPrewarmLogBytes));
  // The monotonic clock keeps changes to the wall clock out of the logged duration.
  const core::Duration took = clock.monotonic() - started;
  if (run.err) {
    log::warn("image runtime prewarm failed", {{"model", kLocalImageModel}, {"duration", took}, {"error", *run.err}});
  } else {
    log::info("image runtime prewarm completed", {{"model", kLocalImageModel}, {"duration", took}});
  }
}

}  // namespace talmyr::imageruntime
