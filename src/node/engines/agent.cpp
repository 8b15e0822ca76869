#include "node/engines/agent.h"

#include "core/crypto.h"
#include "core/json.h"
#include "node/jobs/engine.h"
#include "node/jobs/receipts.h"
#include "node/ociruntime/manager.h"

namespace talmyr::node {

namespace json = core::json;

namespace {

// The spec's "deployment_id"; empty when the spec does not decode.
std::string deploymentIDOf(std::string_view specJSON) {
  auto node = json::parse(specJSON);
  if (!node) return {};
  std::string id;
  if (json::decodeObject(*node, "agentSpec", {{"deployment_id", &id}})) return {};
  return id;
}

}  // namespace

runner::AgentHealthCallback agentHealthCallback(const core::Context& ctx, const hub::WorkAssignment& assignment,
                                                const hub::Client* client) {
  return [ctx, client, id = deploymentIDOf(assignment.SpecJSON)](std::int64_t uptimeSeconds) {
    if (client == nullptr) return false;
    auto answer = client->ReportAgentHealth(ctx, id, uptimeSeconds);
    return answer && answer->ShouldStop;
  };
}

std::string agentReceiptHash(std::string_view jobID, std::uint64_t units) {
  return core::crypto::sha256Hex(std::string(jobID) + std::to_string(units));
}

ExecutionResult AgentHostingEngine::Execute(const core::Context& ctx, const hub::WorkAssignment& a,
                                            const ExecutionContext& ec) const {
  if (ec.client == nullptr) return {std::nullopt, errHubClientMissing};

  runner::AgentRunOptions opts = base_;
  opts.ambient = ambient_ ? *ambient_ : ec.seams.ambient;

  auto ran = runner::RunAgent(ctx, a.Image, a.SpecJSON, ec.gpus, agentHealthCallback(ctx, a, ec.client), opts);

  const std::uint64_t units = ran && ran->UptimeSeconds > 0 ? static_cast<std::uint64_t>(ran->UptimeSeconds) : 0;
  json::Object own{{"executor", std::string(kindAgentHosting)},
                   {"uptime_seconds", units},
                   {"exit_code", ran ? ran->ExitCode : 0}};
  if (!ran) own["error"] = ran.error().text();
  const json::Object runtimeKeys = ec.runtimeManager ? ec.runtimeManager->ReceiptMetadata(ec.gpuDetected) : json::Object{};

  RunnerResultSnapshot snap;
  snap.ResultHashHex = agentReceiptHash(a.JobID, units);
  snap.MeteringUnits = units;
  snap.Metadata = receiptMetadataBase(ec, a, {&runtimeKeys, &own});

  auto submitted =
      submitReceiptWithRetry(ec.receiptCtx, *ec.client, a.JobID, snap.ResultHashHex, units, snap.Metadata, ec.seams);
  if (!submitted) return {std::move(snap), submitted.error()};
  if (!ran) return {std::move(snap), ran.error()};
  return {std::move(snap), std::nullopt};
}

}  // namespace talmyr::node
