// The heartbeat: every 30 s the node tells the hub that it is alive and how busy it is.
//
// heartbeatLoop sends one heartbeat at once and then one per tick until its context ends.
// Each heartbeat takes a utilisation sample, publishes the GPU value (lastGPUUtil) and a
// GPU-throttled flag, optionally attaches the "v7" capability block (TLM_NODE_V7_CAPS, read
// on every heartbeat) and sends the signed request. A successful answer may announce a newer
// agent version (latestHubVersion, read by the work loop) and carries location and trust
// facts that the operator runtime keeps. When the hub rejects a heartbeat that carried the
// v7 block, the same heartbeat goes again without it.
//
// A circuit breaker stretches the interval from 30 s to 60 s on the 30th consecutive failure
// (the immediate first heartbeat counts) and restores 30 s on the next success.
//
// The v7 block is assembled from the facts this node decides (runner kinds, resident models,
// sandbox policy, evidence support, ...) plus what other parts report (tensor access, runtime
// inventory, model policy and cache, backend probes and runtimes); that assembly is a function
// value (V7PayloadBuilder) handed in by the start-up, which answers the typed block.
//
// Thread-safety: one heartbeat task; the facts builder and the payload builder may also run on
// other tasks (the preview subcommand and route) and share no mutable state with the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ambient.h"
#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "hub/client.h"
#include "hw/hw.h"
#include "node/loops/hooks.h"
#include "node/loops/shared_state.h"
#include "node/ociruntime/manager.h"
#include "v7/heartbeat/heartbeat.h"
#include "v7/sandbox/sandbox.h"

namespace talmyr::node {

inline constexpr core::Duration kHeartbeatInterval = std::chrono::seconds(30);
inline constexpr core::Duration kHeartbeatBackoffInterval = std::chrono::seconds(60);
// The consecutive failure that trips the breaker.
inline constexpr int kHeartbeatBreakerFailures = 30;

inline const core::Error errV7PayloadBuilderUnavailable{"v7 heartbeat payload builder is not available"};

// What this node decides about itself for the v7 capability block; the payload builder adds
// the rest and leaves to its own defaults everything not named here.
struct V7HeartbeatNodeFacts {
  std::string agentVersion;
  std::string nodePublicKeyHex;
  std::string os;    // the platform's names ("linux"/"windows", "amd64"/"arm64")
  std::string arch;
  std::string deviceType;
  std::string declaredCountry;
  hw::CapSet caps;
  bool nativeInferenceSupported = false;
  bool llamaServerAvailable = false;
  bool ociAvailable = false;
  bool imageRuntimeAvailable = false;
  std::vector<std::string> supportedRunnerKinds;
  // The native model, only while the native runtime is healthy.
  std::vector<std::string> residentModelIDs;
  std::uint64_t maxResidentModelBytes = 0;
  bool supportsModelLease = false;
  // The runtime inventory's view of the native runtime.
  bool nativeInferenceReady = false;
  std::string nativeModel;  // the manager's model when a manager exists
  // Sandbox.
  bool rejectsUnsafePickle = true;
  bool runnerAllowlistEnabled = true;
  bool filesystemIsolationPlanned = true;
  bool networkIsolationSupported = false;
  sandbox::SandboxPolicy sandboxPolicy;
  // Evidence.
  bool supportsArtifactManifest = true;
  bool supportsTLM3EvidencePayload = true;
  bool supportsRuntimeHash = false;
};

// Builds the v7 block from the node's facts (reading the backend runtimes, tensor access,
// inventory, model policy and cache through ctx and the native inference view), or the
// builder's error; no partial block.
using V7PayloadBuilder = std::function<core::Result<heartbeat::V7HeartbeatPayload>(
    const core::Context& ctx, const V7HeartbeatNodeFacts& facts, const NativeInferenceView& native)>;

// One hub call: timestamp, sample, throttle flag and the v7 block (empty: none).
using HeartbeatSender = std::function<core::Result<hub::HeartbeatResponse>(
    const core::Context& ctx, std::int64_t timestampMs, const hw::Metrics& m, bool gpuThrottled,
    const hub::V7Block& v7)>;

// Fixed for the loop's life.
struct HeartbeatInputs {
  const hub::Client* client = nullptr;
  std::string deviceType;
  std::string declaredCountry;
  NativeInferenceView native;                // empty: no inference manager
  std::shared_ptr<const RuntimeManager> runtime;  // may be absent
  hw::CapSet caps;
  // The operator's GPU utilisation cap in percent (only a value strictly between 0 and 100
  // throttles).
  double maxGPUUtil = 0;
};

// Replaceable pieces; an empty member takes the real one.
struct HeartbeatDeps {
  std::function<hw::Metrics()> sample;  // hw::SampleMetrics
  core::Ambient ambient;                // timestamps, the ticker, TLM_NODE_V7_CAPS
  // Empty: every enabled build fails with errV7PayloadBuilderUnavailable.
  V7PayloadBuilder buildV7;
  // Whether the native inference runtime is available on this node (always, here).
  std::function<bool()> nativeRuntimeAvailable;
  OperatorHooks op;
  SharedState* shared = nullptr;        // the process's values
  HeartbeatSender send;                 // Client::Heartbeat of inputs.client
};

// Returns when ctx ends. Runs on its own task.
void heartbeatLoop(const core::Context& ctx, const HeartbeatInputs& in, const HeartbeatDeps& deps = {});

// One heartbeat; true when the hub accepted one.
bool sendHeartbeat(const core::Context& ctx, const HeartbeatInputs& in, const HeartbeatDeps& deps = {});

// True when the cap is above 0 and below 100 and the GPU value is above it.
bool gpuThrottled(double maxGPUUtil, double gpuUtil);

// TLM_NODE_V7_CAPS is an on-switch.
bool v7HeartbeatEnabled(const core::Getenv& getenv);

// "native_report", then "native_streaming" when the native runtime is available.
std::vector<std::string> v7SupportedRunnerKinds(bool nativeAvailable);

// Empty without a runtime manager; the contract's manifest hash when set; empty when the
// contract's first eight fields are all blank; otherwise the hash computed from the contract.
std::string v7RuntimeManifestHash(const RuntimeManager* runtime);

// The facts of the v7 block (the heartbeat-preview subcommand and route use it too).
V7HeartbeatNodeFacts v7HeartbeatNodeFactsFor(std::string_view publicKeyHex, std::string_view deviceType,
                                             std::string_view declaredCountry, const NativeInferenceView& native,
                                             const RuntimeManager* runtime, const hw::CapSet& caps,
                                             bool nativeAvailable);

// The facts, then the builder: the block or the builder's error.
core::Result<heartbeat::V7HeartbeatPayload> buildV7HeartbeatPayloadForNodeWithBackendRuntimes(
    const core::Context& ctx, std::string_view publicKeyHex, std::string_view deviceType,
    std::string_view declaredCountry, const NativeInferenceView& native, const RuntimeManager* runtime,
    const hw::CapSet& caps, bool nativeAvailable, const V7PayloadBuilder& build);

// The block as the heartbeat's "v7" writer. Nothing when TLM_NODE_V7_CAPS is off; a failing
// build is logged and gives nothing.
std::optional<hub::V7Block> buildOptionalV7HeartbeatPayloadWithBackendRuntimes(const core::Context& ctx,
                                                                               const HeartbeatInputs& in,
                                                                               const HeartbeatDeps& deps);

}  // namespace talmyr::node
