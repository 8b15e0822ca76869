/*
 * Builds the operator diagnostics body and writes it as JSON. diagnosticsSnapshot takes one
 * snapshot of the runtime and asks the runtime for a health report for that snapshot. It reads
 * runtime, GPU and spatial readiness from tokens in the report's message. From these it derives
 * the runtime and sovereign postures (posture.h), then fills the checks, issues and
 * recommendations. The toJson methods then serialize the result, leaving out optional string
 * fields that are empty.
 */
#include "node/console/diagnostics.h"

#include "core/text.h"
#include "node/console/posture.h"

namespace talmyr::node {

namespace text = core::text;

// key, label and ready are always written; detail and severity appear only when non-empty.
void OperatorDiagnosticCheck::toJson(core::json::Writer& w) const {
  w.beginObject().field("key", key).field("label", label).field("ready", ready);
  if (!detail.empty()) w.field("detail", detail);
  if (!severity.empty()) w.field("severity", severity);
  w.endObject();
}

void OperatorDiagnosticIssue::toJson(core::json::Writer& w) const {
  // updated_at may come from std::nullopt (the register issue never has a time), so its text is
  // whatever formatOperatorTime gives for no time.
  w.beginObject().field("key", key).field("message", message).field("updated_at", formatOperatorTime(updatedAt));
  w.endObject();
}

void OperatorDiagnosticsResponse::toJson(core::json::Writer& w) const {
  w.beginObject().field("version", version);
  if (!latestVersion.empty()) w.field("latest_version", latestVersion);
  w.field("local_api_url", localAPIURL);
  if (!declaredCountry.empty()) w.field("declared_country", declaredCountry);
  if (!verifiedCountry.empty()) w.field("verified_country", verifiedCountry);
  w.key("runtime_checks").beginArray();
  for (const auto& c : runtimeChecks) c.toJson(w);
  w.endArray().key("recommendations").beginArray();
  for (const auto& r : recommendations) w.string(r);
  // When there are no issues, "issues" is null rather than an empty array. runtime_checks,
  // recommendations and log_tail are always arrays, and status_tokens is left out when empty.
  w.endArray().key("issues");
  if (issues.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& i : issues) i.toJson(w);
    w.endArray();
  }
  if (!statusTokens.empty()) {
    w.key("status_tokens").beginArray();
    for (const auto& t : statusTokens) w.string(t);
    w.endArray();
  }
  w.key("log_tail").beginArray();
  for (const auto& l : logTail) w.string(l);
  w.endArray();
  w.field("last_heartbeat_at", formatOperatorTime(lastHeartbeatAt))
      .field("last_claim_at", formatOperatorTime(lastClaimAt))
      .field("last_payout_at", formatOperatorTime(lastPayoutAt))
      .endObject();
}

OperatorDiagnosticsResponse diagnosticsSnapshot(const core::Context& ctx, const OperatorRuntime& rt,
                                                std::string_view port, bool nativeAvailable,
                                                std::vector<std::string> logTail) {
  // Every field below comes from this one snapshot, and the health report is computed against that
  // same snapshot, so the checks and the issues agree with each other.
  const OperatorRuntime::Snapshot s = rt.snapshot();
  const hub::HealthReport report = rt.freshHealthReport(ctx, s);
  const std::string& m = report.Message;

  // Native readiness needs all three: the caller's nativeAvailable flag, an inference manager in
  // the snapshot, and that manager reporting Healthy.
  const bool nativeReady = nativeAvailable && s.inferenceManager && s.inferenceManager->Healthy();
  // Either token name counts as runtime ready; runtime-health: supplies the value that decides
  // whether the posture is warming.
  const bool runtimeReady = statusToken(m, "runtime-ready:1") || statusToken(m, "docker-ready:1");
  const std::string health = statusTokenValue(m, "runtime-health:");
  const RuntimePosture runtime = deriveRuntimePosture(runtimeReady, health);
  const SovereignPosture sovereign =
      deriveSovereignPosture(s.registered, s.declaredCountry, s.verifiedCountry, s.locationApproved,
                             s.sovereignVerified, s.trustReason, {runtimeReady, health, nativeReady});

  OperatorDiagnosticsResponse d;
  d.version = s.agentVersion;
  d.latestVersion = s.latestVersion;
  // The port is used exactly as passed in, so a caller must hand in an already trimmed port.
  d.localAPIURL = "http://127.0.0.1:" + std::string(port);
  d.declaredCountry = s.declaredCountry;
  d.verifiedCountry = s.verifiedCountry;

  std::string nativeDetail = "Required before public chat inference can use the native runtime on this machine.";
  if (s.inferenceManager) {
    if (const std::string model = s.inferenceManager->ModelName(); !model.empty()) {
      nativeDetail += " (model: " + model + ")";
    }
  }
  // Each entry is key, label, ready, detail and severity. While the runtime is warming,
  // managed_runtime shows the posture's own detail with severity "neutral" instead of "warn".
  // native_inference is ready only when public AI opt-in is also on.
  d.runtimeChecks = {
      {"runtime_cli", "Execution runtime", !statusTokenValue(m, "runtime-backend:").empty(),
       "Required to inspect and run managed OCI workloads.", "warn"},
      {"managed_runtime", "Managed OCI runtime", runtimeReady,
       runtime.warming ? runtime.detail
                       : "Required for video transcode, embeddings, agent hosting, and other OCI workloads.",
       runtime.warming ? "neutral" : "warn"},
      {"gpu_runtime", "GPU runtime",
       report.GPUReady || statusToken(m, "runtime-gpu-ready:1") || statusToken(m, "docker-gpu:ok"),
       "Required for GPU-backed workload classes.", "neutral"},
      {"public_ai_opt_in", "Public AI opt-in", s.publicAIOptIn,
       "Required before buyer-facing AI jobs can land on this machine.", "warn"},
      {"native_inference", "Native inference", s.publicAIOptIn && nativeReady, nativeDetail, "neutral"},
      {"sovereign_review", "Sovereign review posture", sovereign.reviewReady, sovereign.detail, "neutral"},
      {"spatial_runtime", "Spatial runtime", statusToken(m, "spatial-ready:1"),
       "Required for spatial staging workloads.", "neutral"},
  };

  // An error that is blank after trimming adds no issue; a non-blank one is stored untrimmed.
  auto issue = [&](std::string key, const std::string& err, std::optional<core::WallTime> at) {
    if (!text::trimSpace(err).empty()) d.issues.push_back({std::move(key), err, at});
  };
  issue("register", s.registerError, std::nullopt);
  issue("heartbeat", s.heartbeatError, s.lastHeartbeat);
  issue("claim", s.lastClaimError, s.lastClaimAt);
  issue("payout", s.lastPayoutError, s.lastPayoutAt);

  if (!runtimeReady) {
    d.recommendations.push_back(
        runtime.warming ? "Leave the node online while the managed runtime finishes first-run startup, then refresh "
                          "status before attempting repair again."
                        : "Repair or start the execution runtime before login so managed OCI workloads can land "
                          "immediately.");
  }
  // The opt-in advice appears only when native inference is ready but public AI opt-in is off.
  if (!nativeReady) {
    d.recommendations.push_back(
        "Load or repair the native model path if you want low-latency gateway inference without OCI startup.");
  } else if (!s.publicAIOptIn) {
    d.recommendations.push_back(
        "Enable public participation only on machines you explicitly want exposed to buyer-facing AI jobs.");
  }
  if (text::trimSpace(s.verifiedCountry).empty() && text::trimSpace(s.declaredCountry).empty()) {
    d.recommendations.push_back(
        "Wait for hub location verification or set an ISO country code on the node if you need a local sovereign "
        "posture hint immediately.");
  }
  // The warming note is added only when there are no issues, so it cannot sit beside real
  // failures.
  if (runtime.posture == "warming" && d.issues.empty()) {
    d.recommendations.push_back(
        "Managed OCI runtime is still warming in the background. Gateway-native inference can continue using the "
        "local model path while OCI startup finishes.");
  }
  // This fallback runs only when there are no issues and no other recommendation. With issues
  // present, recommendations can stay empty.
  if (d.issues.empty() && d.recommendations.empty()) {
    d.recommendations.push_back(
        "Runtime posture is clean. Keep the node service and execution runtime healthy to preserve workload "
        "eligibility.");
  }

  // The tokens are split from the same message that the readiness checks above were read from.
  d.statusTokens = splitStatusTokens(m);
  d.logTail = std::move(logTail);
  d.lastHeartbeatAt = s.lastHeartbeat;
  d.lastClaimAt = s.lastClaimAt;
  d.lastPayoutAt = s.lastPayoutAt;
  return d;
}

}  // namespace talmyr::node
