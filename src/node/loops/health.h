// The health report: every 30 s the node tells the hub what work it is ready for.
//
// buildHealthReport probes the node (tools on the search path, free disk space, the managed
// container runtime, the native inference server, the local image model) and condenses the
// result into a hub::HealthReport: two readiness flags and a message of comma-joined status
// tokens. A token is a family name, ":" and a value ("gpu-detect:ok", "tool:git"); a family
// may itself hold ":" ("cap:native_report:1") and so may a value
// ("runtime:image:flux-2-klein-4b-local:preparing:1"); no token holds ",". Flag tokens end in
// ":1" or ":0". The runtime manager contributes its own tokens, already sanitised, from one
// snapshot per report (one probe of the container engine); the GPU model, native model and
// catalog model values are written unchanged.
//
// healthReportLoop builds and sends one report at once and then one per tick until its
// context ends, recording each in the operator runtime first. A failed send is logged; there
// is no retry and no back-off.
//
// Thread-safety: buildHealthReport keeps no state and may run on several tasks at once (the
// loop, the degraded-runtime report, operator routes); the probes it calls guard themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/ambient.h"
#include "core/context.h"
#include "core/env.h"
#include "hub/client.h"
#include "hub/types.h"
#include "hw/hw.h"
#include "imageruntime/imageruntime.h"
#include "node/loops/hooks.h"
#include "node/ociruntime/manager.h"

namespace talmyr::node {

inline constexpr core::Duration kHealthReportInterval = std::chrono::seconds(30);

// The local image-generation model of the image runtime.
using imageruntime::kLocalImageModel;
// The graphics memory that runs the image model on the GPU (13000 MiB).
inline constexpr std::uint64_t kImageModelMinVRAMBytes = std::uint64_t{13000} << 20;

// One of the image runtime's checks of the local image model, given the free disk GiB, the
// GPU flag and the capability set.
using ImageModelCheck = std::function<bool(std::int64_t diskGB, bool gpuDetected, const hw::CapSet& caps)>;

// Replaceable probes and hooks; an empty member takes the built-in one.
struct HealthDeps {
  // The report's time, the ticker, the search path and system folders of the built-in probes.
  core::Ambient ambient;
  std::function<std::int64_t()> diskGB;                   // detectAvailableDiskGB
  std::function<bool(std::string_view name)> onPath;     // a program on the search path
  std::function<bool(std::string_view module)> pythonModule;  // pythonModuleAvailable
  // The native inference runtime is available on this node (built in: always).
  std::function<bool()> nativeRuntimeAvailable;
  // The catalog's chat models that fit the graphics memory (built in: the inference
  // catalog's, with the model-hub token and gated-download switch of the ambient's
  // environment).
  std::function<std::vector<std::string>(std::uint64_t vramBytes)> supportedNativeChatModels;
  // The image runtime's view of the local image model (built in: never ready, preparing or
  // eligible).
  ImageModelCheck imageReady;
  ImageModelCheck imagePreparing;
  ImageModelCheck imageEligible;
  OperatorHooks op;  // the public-AI opt-in; where reports are recorded
  // The hub call; empty means SendHealthReport of the loop's client.
  std::function<core::Result<void>(const core::Context&, const hub::HealthReport&)> send;
};

// Fixed for the loop's life.
struct HealthInputs {
  const hub::Client* client = nullptr;
  NativeInferenceView native;                     // empty: no inference manager
  std::shared_ptr<const RuntimeManager> runtime;  // may be absent: no runtime tokens
  hw::CapSet caps;
};

// Returns when ctx ends. Runs on its own task.
void healthReportLoop(const core::Context& ctx, const HealthInputs& in, const HealthDeps& deps = {});

// Never fails: a failing probe only changes a token.
hub::HealthReport buildHealthReport(const NativeInferenceView& native, const RuntimeManager* runtime,
                                    const hw::CapSet& caps, const HealthDeps& deps = {});

// Free space of the system drive in whole GiB, 0 when it cannot be learned. Through wmic
// (drive C:) when the system has it; otherwise the file system that holds the root folder.
std::int64_t detectAvailableDiskGB(const core::Getenv& getenv = core::osGetenv);
// The first "FreeSpace=<bytes>" line of wmic's answer, in whole GiB; 0 when none parses.
std::int64_t parseWmicFreeSpaceGB(std::string_view output);

// Whether python (python3, else python, on the search path) imports the module within limit,
// run with -E (PYTHON* settings ignored) from the root folder (so no module file in the
// node's working folder is picked up), with HOME as getenv gives it: modules installed for
// the user (pip install --user) count. A name that is not a dotted module name is false
// without running.
inline constexpr core::Duration pythonModuleCheckLimit = std::chrono::seconds(4);
bool pythonModuleAvailable(std::string_view module, const core::Getenv& getenv = core::osGetenv,
                           core::Duration limit = pythonModuleCheckLimit);

// The path of a Windows system tool: the search path, then System32 of SystemRoot, then of
// WINDIR; empty when none.
std::string resolveWindowsSystemTool(std::string_view name, const core::Getenv& getenv = core::osGetenv);

}  // namespace talmyr::node
