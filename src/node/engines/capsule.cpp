#include "node/engines/capsule.h"

#include <chrono>
#include <filesystem>

#include "core/crypto.h"
#include "core/log.h"
#include "core/text.h"
#include "node/jobs/engine.h"
#include "node/jobs/proof.h"
#include "node/jobs/receipts.h"
#include "node/ociruntime/manager.h"

namespace talmyr::node {

namespace json = core::json;
namespace log = core::log;
namespace text = core::text;

std::string missingWorkCapsuleSpecHash(std::string_view jobID) {
  return core::crypto::sha256Hex(std::string(jobID) + ":missing_work_capsule_spec");
}

ExecutionResult WorkCapsuleEngine::Execute(const core::Context& ctx, const hub::WorkAssignment& a,
                                           const ExecutionContext& ec) const {
  if (!ec.client) return {std::nullopt, errHubClientMissing};
  const json::Object runtimeKeys =
      ec.runtimeManager ? ec.runtimeManager->ReceiptMetadata(ec.gpuDetected) : json::Object{};

  if (text::trimSpace(a.SpecJSON).empty()) {
    const json::Object own{{"executor", kindWorkCapsule},
                           {"work_type", "certified_change"},
                           {"exit_code", 1},
                           {"error", errMissingWorkCapsuleSpec.text()},
                           {"risk_level", "high"}};
    auto meta = receiptMetadataBase(ec, a, {&runtimeKeys, &own});
    auto sub = submitReceiptWithRetry(ec.receiptCtx, *ec.client, a.JobID, missingWorkCapsuleSpecHash(a.JobID), 0,
                                      meta, ec.seams);
    if (!sub) return {std::nullopt, sub.error()};
    return {std::nullopt, errMissingWorkCapsuleSpec};
  }

  auto out = runner::RunWorkCapsule(ctx, a.SpecJSON, run_);
  if (!out.result) return {std::nullopt, out.error};
  const runner::Result& res = *out.result;

  const auto durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(res.Duration).count();
  std::string resultHash = res.Hash;
  const json::Object own{{"executor", kindWorkCapsule},
                         {"work_type", "certified_change"},
                         {"duration_ms", static_cast<std::int64_t>(durationMs)},
                         {"exit_code", static_cast<std::int64_t>(res.ExitCode)},
                         {"stderr_tail", res.Logs}};
  auto meta = receiptMetadataBase(ec, a, {&runtimeKeys, &res.Metadata, &own});

  if (!text::trimSpace(res.OutputPath).empty()) {
    // Under the receipt context: a capsule that ran out of time still delivers its bundle.
    auto up = blob::Upload(ec.receiptCtx, ec.client, a.JobID, res.OutputPath, upload_);
    if (up) {
      recordArtifactUpload(meta, *up, resultHash);
    } else {
      log::warn("work capsule bundle upload failed", {{"job_id", a.JobID}, {"error", up.error().text()}});
    }
    std::error_code ec2;
    std::filesystem::remove(res.OutputPath, ec2);
  }

  auto sub = submitReceiptWithRetry(ec.receiptCtx, *ec.client, a.JobID, resultHash, 1, meta, ec.seams);

  RunnerResultSnapshot snap;
  snap.DurationMs = durationMs;
  snap.ResultHashHex = resultHash;
  snap.ExitCode = res.ExitCode;
  snap.MeteringUnits = 1;
  snap.BlobURL = metadataString(&meta, "blob_url");
  snap.ObjectKey = metadataString(&meta, "object_key");
  snap.Metadata = std::move(meta);
  if (!sub) return {std::move(snap), sub.error()};
  return {std::move(snap), out.error};
}

}  // namespace talmyr::node
