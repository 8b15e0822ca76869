/*
 * Samples machine metrics, optionally attaches a v7 payload describing the node, sends heartbeats
 * to the hub, and runs the heartbeat loop with a circuit breaker. sendHeartbeat stores the sampled
 * GPU use in shared state, builds the v7 block only when the switch is on, and falls back to a
 * heartbeat without v7 when the v7 send fails. It then records the outcome through the operator
 * hook and stores any latest hub version. heartbeatLoop counts consecutive failures and moves the
 * ticker between the normal interval and the back-off interval.
 */
#include "node/loops/heartbeat.h"

#include "core/log.h"
#include "core/text.h"
#include "core/ticker.h"
#include "node/jobs/version.h"
#include "node/ociruntime/contract.h"
#include "platform/platform.h"

namespace talmyr::node {

namespace log = core::log;
namespace text = core::text;

namespace {

// Returned when neither a send hook nor a client is present.
inline const core::Error errNoHubClientToBeat{"hub client is not available"};

// An injected shared state replaces the process-wide one.
SharedState& sharedOf(const HeartbeatDeps& deps) { return deps.shared ? *deps.shared : sharedState(); }
bool nativeAvailableOf(const HeartbeatDeps& deps) {
  return deps.nativeRuntimeAvailable ? deps.nativeRuntimeAvailable() : true;
}

core::Result<hub::HeartbeatResponse> callHub(const core::Context& ctx, const HeartbeatInputs& in,
                                             const HeartbeatDeps& deps, std::int64_t ts, const hw::Metrics& m,
                                             bool throttled, const hub::V7Block& v7) {
  // A send hook replaces the client entirely, even when a client is present.
  if (deps.send) return deps.send(ctx, ts, m, throttled, v7);
  if (!in.client) return core::fail(errNoHubClientToBeat);
  return in.client->Heartbeat(ctx, ts, m.CPUUtil, m.MemUtil, m.GPUUtil, m.PowerWatts, throttled, v7);
}

std::string publicKeyHexOf(const HeartbeatInputs& in) { return in.client ? in.client->PublicKeyHex() : std::string(); }

}  // namespace

// The limit applies only strictly between 0 and 100: (80, 85) is throttled, while a limit of 0 or
// 100 never throttles.
bool gpuThrottled(double maxGPUUtil, double gpuUtil) { return maxGPUUtil > 0 && maxGPUUtil < 100 && gpuUtil > maxGPUUtil; }

bool v7HeartbeatEnabled(const core::Getenv& getenv) { return heartbeat::V7HeartbeatEnabledFromEnv(getenv); }

std::vector<std::string> v7SupportedRunnerKinds(bool nativeAvailable) {
  // native_report is always offered; native_streaming is added only when the native runtime is
  // available.
  std::vector<std::string> kinds = {"native_report"};
  if (nativeAvailable) kinds.emplace_back("native_streaming");
  return kinds;
}

std::string v7RuntimeManifestHash(const RuntimeManager* runtime) {
  if (!runtime) return {};
  const RuntimeContractMetadata& c = runtime->contract();
  std::string given(text::trimSpace(c.ManifestHash));
  // A manifest hash already set wins; otherwise one is computed only when at least one contract
  // field is non-blank, and all-blank fields give an empty hash.
  if (!given.empty()) return given;
  bool blank = true;
  for (const std::string* f : {&c.Channel, &c.Version, &c.Provider, &c.Mode, &c.Source, &c.Artifact, &c.Binary,
                               &c.Backend}) {
    if (!text::trimSpace(*f).empty()) blank = false;
  }
  if (blank) return {};
  return computeRuntimeManifestHash(c);
}

V7HeartbeatNodeFacts v7HeartbeatNodeFactsFor(std::string_view publicKeyHex, std::string_view deviceType,
                                             std::string_view declaredCountry, const NativeInferenceView& native,
                                             const RuntimeManager* runtime, const hw::CapSet& caps,
                                             bool nativeAvailable) {
  // Health needs both availability and a healthy native view.
  const bool healthy = nativeAvailable && native.isHealthy();
  V7HeartbeatNodeFacts f;
  f.agentVersion = std::string(agentVersion);
  f.nodePublicKeyHex = std::string(publicKeyHex);
  f.os = platform::osName();
  f.arch = platform::archName();
  f.deviceType = std::string(deviceType);
  f.declaredCountry = std::string(declaredCountry);
  f.caps = caps;
  f.nativeInferenceSupported = nativeAvailable;
  f.llamaServerAvailable = nativeAvailable;
  f.supportedRunnerKinds = v7SupportedRunnerKinds(nativeAvailable);
  // The resident model is listed only when healthy, while nativeModel is filled whenever a native
  // view is present, even an unhealthy one.
  if (healthy) f.residentModelIDs.push_back(native.model());
  f.maxResidentModelBytes = caps.VRAMBytes;
  // Model leases also need some reported VRAM.
  f.supportsModelLease = nativeAvailable && caps.VRAMBytes > 0;
  f.nativeInferenceReady = healthy;
  if (native.present()) f.nativeModel = native.model();
  f.sandboxPolicy = sandbox::DefaultSandboxPolicy();
  // The runtime hash counts as supported only when v7RuntimeManifestHash returns a non-empty
  // value.
  f.supportsRuntimeHash = !v7RuntimeManifestHash(runtime).empty();
  return f;
}

core::Result<heartbeat::V7HeartbeatPayload> buildV7HeartbeatPayloadForNodeWithBackendRuntimes(
    const core::Context& ctx, std::string_view publicKeyHex, std::string_view deviceType,
    std::string_view declaredCountry, const NativeInferenceView& native, const RuntimeManager* runtime,
    const hw::CapSet& caps, bool nativeAvailable, const V7PayloadBuilder& build) {
  auto facts =
      v7HeartbeatNodeFactsFor(publicKeyHex, deviceType, declaredCountry, native, runtime, caps, nativeAvailable);
  // The facts are built before the builder is checked; an empty builder fails with
  // errV7PayloadBuilderUnavailable.
  if (!build) return core::fail(errV7PayloadBuilderUnavailable);
  return build(ctx, facts, native);
}

std::optional<hub::V7Block> buildOptionalV7HeartbeatPayloadWithBackendRuntimes(const core::Context& ctx,
                                                                               const HeartbeatInputs& in,
                                                                               const HeartbeatDeps& deps) {
  // With the switch off, no payload is built and a plain heartbeat is sent.
  if (!v7HeartbeatEnabled(deps.ambient.env())) return std::nullopt;
  auto block = buildV7HeartbeatPayloadForNodeWithBackendRuntimes(
      ctx, publicKeyHexOf(in), in.deviceType, in.declaredCountry, in.native, in.runtime.get(), in.caps,
      nativeAvailableOf(deps), deps.buildV7);
  // A build failure is logged and the node falls back to a plain heartbeat rather than skipping
  // the beat.
  if (!block) {
    log::warn("failed to build V7 heartbeat payload; sending legacy heartbeat", {{"error", block.error()}});
    return std::nullopt;
  }
  // Shared so that every copy of the V7Block callback serialises one payload without copying it.
  auto payload = std::make_shared<const heartbeat::V7HeartbeatPayload>(std::move(*block));
  return hub::V7Block([payload](core::json::Writer& w) { payload->toJson(w); });
}

bool sendHeartbeat(const core::Context& ctx, const HeartbeatInputs& in, const HeartbeatDeps& deps) {
  const hw::Metrics m = deps.sample ? deps.sample() : hw::SampleMetrics();
  // The GPU use is stored before sending, so it is updated even when the heartbeat fails.
  sharedOf(deps).storeLastGPUUtil(m.GPUUtil);
  const bool throttled = gpuThrottled(in.maxGPUUtil, m.GPUUtil);
  // The timestamp is taken once and reused by the plain retry.
  const std::int64_t ts = core::unixMillis(deps.ambient.clock().now());

  auto v7 = buildOptionalV7HeartbeatPayloadWithBackendRuntimes(ctx, in, deps);
  auto answer = callHub(ctx, in, deps, ts, m, throttled, v7 ? *v7 : hub::V7Block{});
  // The plain retry happens only when a v7 block was sent; if the retry also fails, the original
  // v7 error is kept and reported.
  if (!answer && v7) {
    auto plain = callHub(ctx, in, deps, ts, m, throttled, hub::V7Block{});
    if (plain) {
      log::warn("heartbeat with V7 payload failed; retried without V7 payload", {{"error", answer.error()}});
      answer = std::move(plain);
    }
  }

  if (!answer) {
    // A failure is recorded with its metrics and an empty answer.
    if (deps.op.recordHeartbeat) deps.op.recordHeartbeat(HeartbeatRecord{answer.error(), m, {}});
    log::warn("heartbeat failed", {{"error", answer.error()}});
    return false;
  }
  if (deps.op.recordHeartbeat) deps.op.recordHeartbeat(HeartbeatRecord{std::nullopt, m, *answer});
  // Only a non-empty version overwrites the stored latest hub version.
  if (!answer->LatestVersion.empty()) sharedOf(deps).storeLatestHubVersion(answer->LatestVersion);
  return true;
}

void heartbeatLoop(const core::Context& ctx, const HeartbeatInputs& in, const HeartbeatDeps& deps) {
  core::Ticker ticker(kHeartbeatInterval, deps.ambient);
  // A failed first beat already counts toward the breaker.
  int failures = sendHeartbeat(ctx, in, deps) ? 0 : 1;
  while (ticker.wait(ctx)) {
    if (sendHeartbeat(ctx, in, deps)) {
      // A success after the breaker tripped restores the normal interval; before that the interval
      // was never changed.
      if (failures >= kHeartbeatBreakerFailures) {
        log::info("hub heartbeat recovered after circuit breaker", {{"prev_failures", failures}});
        ticker.reset(kHeartbeatInterval);
      }
      failures = 0;
      continue;
    }
    // With N as kHeartbeatBreakerFailures, the Nth consecutive failure switches to the back-off
    // interval; the equality check means it logs and resets only once per run of failures.
    if (failures == kHeartbeatBreakerFailures - 1) {
      log::warn("hub heartbeat circuit breaker tripped \u2014 backing off to 60s interval",
                {{"consecutive_failures", kHeartbeatBreakerFailures}});
      ticker.reset(kHeartbeatBackoffInterval);
    }
    ++failures;
  }
}

}  // namespace talmyr::node
