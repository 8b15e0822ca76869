// The node's life between the command line and the end of the process: runNode.
//
// runNode walks the start-up in a fixed order: service recovery settings, orphaned-container
// clean-up, removal of the model downloads an earlier run left unfinished, hub address, node
// key, hub client, runtime contract and manager, managed runtime sync, image helper, hardware,
// device type, declared country, public-AI opt-in, operator runtime, operator API, residency
// keeper, registration (retried until it succeeds or the context ends), TEE attestation, key
// challenge, inference manager, image prewarm, health report and heartbeat tasks, and then the
// work loop on the calling thread until the context ends. Only a missing hub address and an
// unusable node key end it early (an error result); every other failing step logs a warning and
// the node carries on.
//
// Each step is a function in StartupSteps with a built-in default, so tests (and parts of the
// node still to come) replace single steps. Every task runNode starts belongs to its task
// group: on the way out runNode ends them (its own context is cancelled), stops the inference
// manager, then the shared llama.cpp sidecar and every other llama.cpp server the node
// launched, and joins every task before it returns.
//
// Thread-safety: runNode is meant to run once per process (the operator runtime is
// process-wide); the steps it calls from its tasks must be thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/ambient.h"
#include "core/context.h"
#include "core/crypto.h"
#include "core/env.h"
#include "core/error.h"
#include "hub/client.h"
#include "hw/hw.h"

#include "core/tasks.h"
#include "node/app/cli.h"
#include "node/app/inference.h"
#include "node/app/service.h"
#include "node/console/runtime.h"
#include "preferences/preferences.h"

namespace talmyr::node {

// Detected hardware, the node's Ed25519 key pair and the signed hub client (built once and
// shared by every task).
using hw::CapSet;
using NodeKeyPair = core::crypto::KeyPair;
using HubClient = hub::Client;

// The hub client's options as the start-up reads them (raw values; the client trims).
struct HubClientOptions {
  std::string bindToken;
  std::string wallet;
  std::string adminKey;
  std::string userAgent;
};

inline const core::Error errHubURLRequired{"hub URL is required"};
inline const core::Error errNodeKey{"failed to load node key"};

inline constexpr std::string_view kMobileMarker = "/system/build.prop";

struct NodeConfig {
  GlobalFlags flags;
  // The environment the start-up reads; its sleeper waits between registration attempts.
  core::Ambient ambient;
};

// What the registration sends.
struct RegisterArgs {
  std::string deviceType;
  std::string referral;
  std::string declaredCountry;
  CapSet caps;
};

// The runtime contract resolved and the manager built from it. A contract that could not be
// read leaves `contractError` set; the manager is then built from the empty contract.
struct RuntimeSetup {
  std::shared_ptr<RuntimeManager> manager;
  std::optional<core::Error> contractError;
};

// Everything the background tasks and the work loop are given; fixed before they start.
struct NodeServices {
  std::shared_ptr<const HubClient> hub;
  std::string hubURL;
  std::string agentVersion;
  std::string deviceType;
  std::string declaredCountry;
  std::string gpus;
  CapSet caps;
  bool gpuDetected = false;
  std::shared_ptr<InferenceManager> inference;
  std::shared_ptr<RuntimeManager> runtime;
};

using Loop = std::function<void(const core::Context& ctx, const NodeServices& services)>;

struct StartupSteps {
  std::function<void()> ensureServiceRecovery;
  std::function<void(const core::Context&)> cleanupOrphanedContainers;
  // Removes the model prepare's temporary files an earlier run left in the model cache folder
  // (the model policy's, from this environment): a crash mid-download leaves one behind. Those
  // marked with the node's key (its public key in hex) are its own and go once unlocked; the
  // others also only once they have aged.
  std::function<void(const core::Getenv&, const std::string& nodePublicKeyHex)> removeStalePrepareFiles;
  std::function<core::Result<NodeKeyPair>(const std::string& keyPath, const core::Getenv& getenv)> loadOrCreateKey;
  std::function<std::shared_ptr<const HubClient>(const std::string& hubURL, const NodeKeyPair& key,
                                                 const HubClientOptions& options)>
      newHubClient;
  std::function<RuntimeSetup(std::string_view agentVersion)> buildRuntimeManager;
  std::function<std::optional<core::Error>(const core::Context&, const std::string& hubURL, RuntimeManager*)>
      syncManagedRuntime;
  std::function<std::optional<core::Error>()> ensureImageRuntimeHelper;
  std::function<CapSet()> detectCaps;
  // True when the file exists (the mobile marker).
  std::function<bool(std::string_view path)> fileExists;
  // Reads the operator preferences file for the start-up's settings.
  preferences::PreferencesLoader preferences;
  // The shared llama.cpp sidecar and its residency keeper, from the ambient's environment.
  std::function<LlamaCppSidecar(const core::Ambient&)> newSidecar;
  // Starts the loopback operator API (and its shutdown watcher) in `tasks`; never called
  // when the port is blank or "0".
  std::function<void(const core::Context&, std::shared_ptr<OperatorRuntime>, const std::string& port,
                     core::TaskGroup& tasks)>
      startOperatorAPIServer;
  // The operator runtime's fresh health reports (the health loop's builder and probes).
  HealthReportBuilder buildHealthReport;
  std::function<std::optional<core::Error>(const core::Context&, const HubClient&, const RegisterArgs&)> registerNode;
  std::function<std::optional<core::Error>(const core::Context&, const HubClient&, const CapSet&)> attest;
  std::function<std::optional<core::Error>(const core::Context&, const HubClient&)> solveChallenge;
  std::function<std::string(const HubClient&)> nodeAuthToken;
  // The inference manager for a data folder, reading its settings from the ambient.
  std::function<std::shared_ptr<InferenceManager>(const std::string& dataDir, const core::Ambient&)>
      newInferenceManager;
  std::function<int64_t()> detectAvailableDiskGB;
  // Starts the image prewarm in `tasks` when it applies.
  std::function<void(const core::Context&, int64_t diskGB, bool gpuDetected, const CapSet&, core::TaskGroup& tasks)>
      startImagePrewarm;
  Loop healthReportLoop;
  Loop heartbeatLoop;
  // Runs on runNode's own thread; returns when the context ends.
  Loop workLoop;
};

// The built-in steps.
StartupSteps defaultStartupSteps();

// Runs the node until ctx ends. Errors: errHubURLRequired, errNodeKey (wrapping the cause).
core::Result<void> runNode(const core::Context& ctx, const NodeConfig& cfg, const StartupSteps& steps);
core::Result<void> runNode(const core::Context& ctx, const NodeConfig& cfg);

// ---- Helpers of the start-up --------------------------------------------------------------

// First non-blank of TLM_HUB_URL and the flag, trimmed.
std::string resolveHubAddress(std::string_view flagHub, const core::Getenv& getenv);

// The flag (trimmed, lower case) when given; else "gpu" with a GPU model; else "mobile" when
// the marker file exists; else "cpu".
std::string resolveDeviceType(std::string_view flagType, const CapSet& caps,
                              const std::function<bool(std::string_view)>& fileExists);

// The wait after a failed registration that waited `current`: 1.5 times longer while below
// 120 s (truncated to whole nanoseconds), otherwise unchanged.
core::Duration nextRegisterWait(core::Duration current);
inline constexpr core::Duration kFirstRegisterWait = std::chrono::seconds(5);

// The bind token as the log shows it: "***" when unset, otherwise a short SHA-256
// fingerprint ("sha256:" and 8 hex digits); never the token's own bytes.
std::string bindTokenLogValue(std::string_view bindToken);

// The service manager's recovery actions for "TalmyrNode" (restart after 5, 10 and 30 s,
// reset after a day, also on a non-zero exit), through the system's service configuration
// tool when there is one; its outcome is not looked at.
void ensureServiceRecovery(const core::Ambient& ambient = core::Ambient::real());

}  // namespace talmyr::node
