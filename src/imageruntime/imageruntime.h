// The local image runtime: the helper program that downloads the image model
// "flux-2-klein-4b-local" and turns a prompt into a PNG, the marker files that say whether the
// model cache is ready or being prepared, the checks that tell the health report whether the
// node can offer local image generation, the fixture image written instead of a helper run,
// and the background prewarm that prepares the model once per start.
//
// Everything lives under the image runtime root: TALMYR_IMAGE_RUNTIME_ROOT, else the folder
// "image-runtime" in the node's program-data folder (platform::programDataDir). The root is
// created with mode 0700 and the node's files in it with mode 0600.
//
// The helper is found through TLM_FLUX2_HELPER, then "talmyr-flux2-klein" and
// "talmyr-image-runtime" on the search path, then fixed places under the user's home and the
// install root. A helper whose name ends in ".ps1" runs through PowerShell ("pwsh" where the
// system is not Windows), one ending in ".py" through python (python3 first) in isolated
// mode, anything else is started itself. Helper output (standard output and standard error
// together) is kept up to kHelperOutputBytes, the newest bytes last.
//
// Thread-safety: nothing here keeps state in memory; functions may run on any task at once.
// The prewarm, prepare jobs and the health checks share the files under the root without a
// lock (the first prepare run to finish removes the warming marker; the readiness check may
// write the ready marker by promotion).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ambient.h"
#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "core/json.h"
#include "core/tasks.h"
#include "hub/client.h"
#include "hw/hw.h"

namespace talmyr::imageruntime {

// The one local image model.
inline constexpr std::string_view kLocalImageModel = "flux-2-klein-4b-local";

// Files under the image runtime root.
inline constexpr std::string_view kFlux2ReadyMarker = ".model-flux2-klein-ready-v2";
inline constexpr std::string_view kFlux2LegacyReadyMarker = ".model-flux2-klein-ready-v1";
inline constexpr std::string_view kFlux2WarmingMarker = ".model-flux2-klein-warming";
inline constexpr std::string_view kPrewarmLogName = "prewarm.log";
inline constexpr std::string_view kFlux2CacheDir = "hf-cache";
inline constexpr std::string_view kFlux2SnapshotRepo = "models--black-forest-labs--FLUX.2-klein-4B";

inline constexpr std::size_t kPrewarmLogBytes = 65536;
inline constexpr std::size_t kHelperOutputBytes = std::size_t{8} << 20;
inline constexpr std::int64_t kImageModelMinDiskGB = 40;
inline constexpr core::Duration kPrewarmLimit = std::chrono::hours(3);
inline constexpr std::string_view kFixtureOutputText = "runtime fixture image generated; not a production FLUX output";

// The spec of an image-runtime job (JSON keys in the comments). Texts are trimmed by the
// parser; sizes are checked there.
struct TalmyrRuntimeSpec {
  std::string ExecutorKind;   // "executor_kind"
  std::string RuntimeTask;    // "runtime_task"
  std::string RuntimeFamily;  // "runtime_family"
  std::string Model;          // "model"
  std::string Prompt;         // "prompt"
  std::int64_t Width = 0;     // "width"
  std::int64_t Height = 0;    // "height"
  std::string OutputFile;     // "output_file"
  std::int64_t Index = 0;     // "index"

  static constexpr std::string_view kTypeName = "main.talmyrRuntimeSpec";
  static void fromJson(const core::json::Node& n, TalmyrRuntimeSpec& out, core::json::DecodeState& st);
};

// ---- Root, markers and the helper look-up ----------------------------------------------------

std::string imageRuntimeRoot(const core::Getenv& getenv = core::osGetenv);

// The fixed places tried after the search path, in order (home folder first, when known).
std::vector<std::string> defaultImageRuntimeHelperPaths(const core::Getenv& getenv = core::osGetenv);
// A regular file at path; on Windows a path whose last element has no "." also counts when
// the path with ".exe", ".cmd", ".bat" or ".ps1" is one. No permission bit is examined.
bool executableExists(std::string_view path);
// The helper's path, or nullopt when there is none.
std::optional<std::string> resolveFlux2LocalHelper(const core::Getenv& getenv = core::osGetenv);

// The ready marker when it is a regular file, else the legacy marker when it is one.
std::optional<std::string> localFlux2KleinReadyMarkerPath(const core::Getenv& getenv = core::osGetenv);
// The ready marker is a regular file, or a legacy marker was promoted to one.
bool localFlux2KleinModelCacheReady(const core::Getenv& getenv = core::osGetenv);
// A "model_index.json" regular file in some revision folder of the model's "snapshots".
bool localFlux2KleinModelCacheSnapshotReady(std::string_view cacheDir);
// Copies the legacy marker's bytes to the ready marker when the snapshot is on disk; true
// when the ready marker is (now) a regular file.
bool promoteFlux2KleinLegacyReadyMarker(const core::Getenv& getenv = core::osGetenv);

// ---- Hardware and offer checks ---------------------------------------------------------------

// A GPU with at least 13000 MiB, or at least 32 GiB of RAM and 8 processor cores.
bool localFlux2KleinHardwareEligible(bool gpuDetected, const hw::CapSet& caps);
// A GPU with at least 13000 MiB.
bool localFlux2KleinFastGPUEligible(bool gpuDetected, const hw::CapSet& caps);

// Each needs at least 40 GiB free. Ready: fixture mode and eligible hardware, or a helper,
// eligible hardware and a ready cache. Prepare-eligible: eligible hardware, a helper and no
// ready cache. Preparing: prepare-eligible and the warming marker exists.
bool localFlux2KleinReady(std::int64_t diskGB, bool gpuDetected, const hw::CapSet& caps,
                          const core::Getenv& getenv = core::osGetenv);
bool localFlux2KleinPrepareEligible(std::int64_t diskGB, bool gpuDetected, const hw::CapSet& caps,
                                    const core::Getenv& getenv = core::osGetenv);
bool localFlux2KleinPreparing(std::int64_t diskGB, bool gpuDetected, const hw::CapSet& caps,
                              const core::Getenv& getenv = core::osGetenv);

// ---- Running the helper ------------------------------------------------------------------------

// What a helper run left: its combined output and the run's error (start failure, non-zero
// exit status, or stopped because the context ended).
struct HelperRun {
  std::string output;
  std::optional<core::Error> err;
};

// The program and arguments that start the helper with helperArgs (a bare file name is
// started from the working folder, where the look-up found it).
struct HelperCommand {
  std::string program;
  std::vector<std::string> args;
};
HelperCommand flux2HelperCommand(std::string_view helperPath, const std::vector<std::string>& helperArgs,
                                 const core::Getenv& getenv = core::osGetenv);

// The entries laid over the node's environment for a job's helper run: the hub's model
// snapshot address (TALMYR_FLUX2_SNAPSHOT_URL) and a fresh node auth token
// (TALMYR_NODE_TOKEN); none without a client or a snapshot address.
std::vector<std::string> flux2RuntimeHelperEnv(const hub::Client* client);

// "--prepare --model <model>", with the warming marker written (the clock's local time) for
// the run's length.
HelperRun runFlux2LocalPrepareHelper(const core::Context& ctx, std::string_view helperPath, std::string_view model,
                                     const hub::Client* client, const core::Getenv& getenv = core::osGetenv,
                                     const core::Clock& clock = core::systemClock());
// "--model flux-2-klein-4b-local --prompt <p> --output <path> --width <w> --height <h>".
HelperRun runFlux2LocalHelper(const core::Context& ctx, std::string_view helperPath, std::string_view outputPath,
                              const hub::Client* client, const TalmyrRuntimeSpec& spec,
                              const core::Getenv& getenv = core::osGetenv);

// ---- Fixture mode --------------------------------------------------------------------------

// TLM_ENABLE_RUNTIME_FIXTURES is an on-switch.
bool runtimeFixturesEnabled(const core::Getenv& getenv = core::osGetenv);
// A synthetic RGBA PNG of the spec's size whose pixels derive from SHA-256(prompt + model);
// answers kFixtureOutputText.
core::Result<std::string> writeFixturePNG(const std::string& outputPath, const TalmyrRuntimeSpec& spec);

// ---- Start-up hooks --------------------------------------------------------------------------

// Installs nothing: with TLM_FLUX2_HELPER set it looks the helper up once. Never fails.
std::optional<core::Error> ensureUserImageRuntimeHelper(const core::Getenv& getenv = core::osGetenv);

// What the prewarm works with.
struct PrewarmDeps {
  core::Ambient ambient;                // the environment; the warming marker's time, the durations logged
  std::function<bool()> publicAIOptIn;  // the operator's public-AI opt-in; empty: not opted in
  core::Duration limit = kPrewarmLimit;
};

// Starts the prewarm task in `tasks` when, in this order: public AI is opted in, HF_TOKEN or
// HUGGINGFACE_TOKEN is set, at least 40 GiB are free, the GPU is fast enough, the cache is
// not ready and a helper is found. Answers whether it started.
bool startUserImageRuntimePrewarm(const core::Context& ctx, std::int64_t diskGB, bool gpuDetected,
                                  const hw::CapSet& caps, core::TaskGroup& tasks, const PrewarmDeps& deps = {});
// The prewarm task: one prepare run of the helper for the image model under the deps' limit,
// its output kept in "prewarm.log".
void runImageRuntimePrewarm(const core::Context& ctx, const std::string& helperPath, const PrewarmDeps& deps = {});

}  // namespace talmyr::imageruntime
