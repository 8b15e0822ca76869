/*
 * Builds the operator's status body as one JSON object. It copies the runtime's snapshot and then
 * asks for the shared health report, passing that snapshot in. Its message is split into tokens,
 * which set the readiness, posture and runtime_* keys. The v7 records, the work loop, the shared
 * status scan and the benchmark are read before the writer opens the object. Only then is the body
 * written, in a fixed key order.
 */
#include "node/console/status.h"

#include <utility>

#include "node/console/discovery.h"
#include "node/console/posture.h"

namespace talmyr::node {

namespace json = core::json;

// Drops the "weighted_value_len" key from each recent event's SafeContext before the work loop is
// shown. It takes the snapshot by value, so the caller's copy keeps the key.
diagnostics::WorkLoopSnapshot sanitizeOperatorWorkLoopSnapshot(diagnostics::WorkLoopSnapshot snapshot) {
  for (auto& event : snapshot.RecentEvents) event.SafeContext.erase("weighted_value_len");
  return snapshot;
}

void writeOperatorRuntimeStatus(const core::Context& ctx, OperatorRuntime& rt, std::string_view port, json::Writer& w,
                                const diagnostics::WorkLoopDiagnostics& workLoop) {
  // Every runtime field below is read from this one copy, so they come from one moment under a
  // single read lock. The runtime's lock is not held during the probes that follow.
  const OperatorRuntime::Snapshot s = rt.snapshot();

  // The runtime's readiness from the current health report's tokens.
  const hub::HealthReport report = rt.freshHealthReport(ctx, s);
  const std::string& m = report.Message;
  const StatusTokens tokens(m);

  // The local records, taken outside the runtime's lock.
  const auto memoryBenchmark = rt.memoryBenchmarkStatus()->Snapshot();
  const auto backendBenchmark = rt.backendBenchmarkStatus()->Snapshot();
  const auto inferenceBenchmark = rt.inferenceBenchmarkStatus()->Snapshot();
  const auto dashboardInference = rt.dashboardInferenceStatus()->Snapshot();
  const auto modelPrepare = rt.modelPrepareStatus()->Snapshot();
  const auto modelWarm = rt.modelWarmStatus()->Snapshot();
  const auto workLoopSnapshot = sanitizeOperatorWorkLoopSnapshot(workLoop.Snapshot());

  const bool nativeSupported = nativeRuntimeAvailable();
  // Native readiness needs three things: the platform's support, an inference manager, and that
  // manager reporting Healthy. Without a manager it is false, and so is public_inference_ready.
  const bool nativeReady = nativeSupported && s.inferenceManager && s.inferenceManager->Healthy();
  // Either spelling of a token counts. A message carrying "docker-ready:1" but no
  // "runtime-ready:1" still gives runtime_ready true, and likewise "docker-gpu:ok" for the GPU.
  const bool runtimeReady = tokens.has("runtime-ready:1") || tokens.has("docker-ready:1");
  const bool runtimeGPUReady = tokens.has("runtime-gpu-ready:1") || tokens.has("docker-gpu:ok");
  const std::string health = tokens.value("runtime-health:");
  const RuntimePosture posture = deriveRuntimePosture(runtimeReady, health);
  const SovereignPosture sovereign =
      deriveSovereignPosture(s.registered, s.declaredCountry, s.verifiedCountry, s.locationApproved,
                             s.sovereignVerified, s.trustReason, {runtimeReady, health, nativeReady});
  const std::string nativeModel = s.inferenceManager ? s.inferenceManager->ModelName() : std::string();
  const auto tensorAccess = buildRuntimeTensorAccessStatus(s.inferenceManager.get());
  const std::string backend = tokens.value("runtime-backend:");

  // What reads files or probes comes from the shared scan; its sidecar status is shown with the
  // keeper's live snapshot.
  OperatorStatusScan scan = rt.statusScan(ctx);
  const auto view = rt.llamaCppSidecarView(scan.sidecar);
  const auto llamaCppBenchmark = rt.llamaCppBenchmarkSnapshot();

  w.beginObject();
  w.field("version", s.agentVersion);
  w.field("hub_url", s.hubURL);
  w.field("public_key_hex", s.publicKeyHex);
  w.field("device_type", s.deviceType);
  w.fieldOmitEmpty("declared_country", s.declaredCountry);
  w.fieldOmitEmpty("verified_country", s.verifiedCountry);
  w.field("registered", s.registered);
  w.fieldOmitEmpty("register_error", s.registerError);
  w.fieldOmitEmpty("latest_version", s.latestVersion);
  w.field("last_heartbeat_at", formatOperatorTime(s.lastHeartbeat));
  w.fieldOmitEmpty("last_heartbeat_error", s.heartbeatError);
  w.key("machine").beginObject();
  w.field("cpu_cores", static_cast<uint64_t>(rt.caps.CPUCores));
  w.field("ram_bytes", rt.caps.RAMBytes);
  w.fieldOmitEmpty("gpu_model", rt.caps.GPUModel);
  w.fieldOmitEmpty("vram_bytes", rt.caps.VRAMBytes);
  w.endObject();

  w.key("runtime").beginObject();
  w.field("local_api_url", "http://127.0.0.1:" + std::string(port));
  w.fieldOmitEmpty("status_message", m);
  w.field("runtime_ready", runtimeReady);
  w.field("runtime_gpu_ready", runtimeGPUReady);
  w.field("runtime_warming", posture.warming);
  w.fieldOmitEmpty("runtime_health", health);
  w.fieldOmitEmpty("runtime_posture", posture.posture);
  w.fieldOmitEmpty("runtime_detail", posture.detail);
  // Each name maps a token to a key. For example, "channel" writes "runtime_channel" from the
  // value of the token "runtime-channel:", and the key is left out when that value is empty.
  for (const char* name : {"version", "channel", "provider", "mode", "source", "artifact", "binary"}) {
    w.fieldOmitEmpty(std::string("runtime_") + name, tokens.value(std::string("runtime-") + name + ":"));
  }
  w.fieldOmitEmpty("runtime_backend", backend);
  w.fieldOmitEmpty("runtime_engine", tokens.value("runtime-engine:"));
  w.fieldOmitEmpty("runtime_engine_kind", tokens.value("runtime-engine-kind:"));
  w.field("runtime_backend_present", !backend.empty());
  w.fieldOmitEmpty("runtime_manifest_hash", tokens.value("runtime-manifest-hash:"));
  w.field("tensor_access", tensorAccess);
  // Carries the same value as runtime_gpu_ready.
  w.field("managed_oci_gpu_ready", runtimeGPUReady);
  w.field("gpu_ready", report.GPUReady);
  w.field("spatial_ready", tokens.has("spatial-ready:1"));
  w.field("public_ai_opt_in", s.publicAIOptIn);
  // Reflects only the operator's opt-in. public_inference_ready below also needs native inference
  // to be ready.
  w.field("public_ai_ready", s.publicAIOptIn);
  w.field("native_inference_supported", nativeSupported);
  w.field("native_inference_ready", nativeReady);
  w.field("public_inference_ready", s.publicAIOptIn && nativeReady);
  w.field("sovereign_review_ready", sovereign.reviewReady);
  w.fieldOmitEmpty("sovereign_status", sovereign.status);
  w.fieldOmitEmpty("sovereign_detail", sovereign.detail);
  // verified_country is written a second time here, inside the runtime object, besides the
  // top-level key.
  w.fieldOmitEmpty("verified_country", s.verifiedCountry);
  w.field("location_approved", s.locationApproved);
  w.field("sovereign_verified", s.sovereignVerified);
  w.fieldOmitEmpty("verification_source", s.verificationSource);
  w.fieldOmitEmpty("trust_reason", s.trustReason);
  w.fieldOmitEmpty("native_model", nativeModel);
  w.fieldOmitEmpty("disk_gb", tokens.number("disk_gb:"));
  w.endObject();

  // tensor_access also appears at the top level, with the same value as inside the runtime object.
  w.field("tensor_access", tensorAccess);
  // scan.candidates is moved here and is not read again.
  w.field("runtime_inventory", buildRuntimeInventoryStatus(s.inferenceManager.get(), nativeReady, nativeModel,
                                                          tensorAccess, std::move(scan.candidates)));
  w.field("model_policy", scan.modelPolicy);
  w.field("model_cache", scan.modelCache);
  w.field("backend_probes", scan.backendProbes);
  w.field("backend_runtimes", scan.backendRuntimes);
  w.field("llama_cpp_sidecar", view);
  w.field("llama_cpp_benchmark", llamaCppBenchmark);
  w.key("metrics").beginObject();
  w.fieldOmitEmpty("cpu_util", s.metrics.CPUUtil);
  w.fieldOmitEmpty("mem_util", s.metrics.MemUtil);
  w.fieldOmitEmpty("gpu_util", s.metrics.GPUUtil);
  w.fieldOmitEmpty("power_watts", s.metrics.PowerWatts);
  w.endObject();
  // current_job is left out when no job is running. recent_jobs is always written, as an empty
  // array when nothing has finished.
  if (s.currentJob) w.field("current_job", *s.currentJob);
  w.key("recent_jobs").beginArray();
  for (const auto& j : s.recentJobs) j.toJson(w);
  w.endArray();
  // Both times are always written, even when no claim or payout was ever tried.
  w.field("last_claim_at", formatOperatorTime(s.lastClaimAt));
  w.fieldOmitEmpty("last_claim_error", s.lastClaimError);
  w.field("last_payout_at", formatOperatorTime(s.lastPayoutAt));
  w.fieldOmitEmpty("last_payout_error", s.lastPayoutError);
  // These records were snapshotted at the start, before the health report build and the status
  // scan. A record may have changed while those ran.
  w.field("v7_memory_benchmark", memoryBenchmark);
  w.field("v7_backend_benchmark", backendBenchmark);
  w.field("v7_inference_benchmark", inferenceBenchmark);
  w.field("v7_dashboard_inference", dashboardInference);
  w.field("v7_model_prepare", modelPrepare);
  w.field("v7_model_warm", modelWarm);
  w.field("work_loop", workLoopSnapshot);
  w.endObject();
}

}  // namespace talmyr::node
