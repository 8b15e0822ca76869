/*
 * Runs a managed OCI work assignment. It first checks that the image and spec are present, then
 * runs the container through the runner or the test step. If the container left an output file,
 * that file is uploaded and then removed. Finally one receipt is submitted with retries under the
 * receipt context. An assignment with a blank image or spec is not run and gets the missing-spec
 * receipt with 0 units instead. The receipt metadata is built by receiptMetadataBase from the
 * runtime manager's keys and the engine's own keys, and the returned snapshot copies blob_url and
 * object_key from it.
 */
#include "node/engines/oci.h"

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
namespace text = core::text;

// Depends only on the job id, so resubmitting a job gives the same hash: job "j1" hashes the text
// "j1:missing_spec".
std::string missingSpecHash(std::string_view jobID) {
  return core::crypto::sha256Hex(std::string(jobID) + ":missing_spec");
}

ExecutionResult ManagedOCIEngine::Execute(const core::Context& ctx, const hub::WorkAssignment& a,
                                          const ExecutionContext& ec) const {
  // Without a hub client no receipt can be sent: nothing is run.
  if (ec.client == nullptr) return {std::nullopt, errHubClientMissing};
  const json::Object runtimeKeys = runtimeReceiptMetadata(ec.runtimeManager.get(), ec.gpuDetected);

  // Whitespace-only image or spec counts as missing; that receipt carries exit code 1, and the
  // container is never started.
  if (text::trimSpace(a.Image).empty() || text::trimSpace(a.SpecJSON).empty()) {
    const json::Object own{{"executor", "edge_runner"}, {"exit_code", 1}, {"error", errMissingImageOrSpec.text()}};
    auto meta = receiptMetadataBase(ec, a, {&runtimeKeys, &own});
    auto sent = submitReceiptWithRetry(ec.receiptCtx, *ec.client, a.JobID, missingSpecHash(a.JobID), 0, meta,
                                       ec.seams);
    // A failed submission is reported instead of errMissingImageOrSpec.
    if (!sent) return {std::nullopt, sent.error()};
    return {std::nullopt, errMissingImageOrSpec};
  }

  runner::RunOptions opts;
  opts.ambient = ec.seams.ambient;
  auto ran = steps_.run ? steps_.run(ctx, a.Image, a.SpecJSON, ec.gpus, opts)
                        : runner::Run(ctx, a.Image, a.SpecJSON, ec.gpus, opts);
  // Without a runner result there is nothing to report, so no receipt is sent and the runner's
  // error is returned as it is.
  if (!ran.result) return {std::nullopt, ran.error};
  const runner::Result& res = *ran.result;

  std::string hash = res.Hash;
  const auto durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(res.Duration).count();
  const json::Object own{{"executor", "oci"},
                         {"duration_ms", static_cast<int64_t>(durationMs)},
                         {"exit_code", res.ExitCode},
                         {"stderr_tail", res.Logs},
                         {"metrics", json::Value(res.Metrics)}};
  json::Object meta = receiptMetadataBase(ec, a, {&runtimeKeys, &own});

  // The artifact goes out under the receipt context: a job that ran out of time still
  // delivers what it made.
  if (!text::trimSpace(res.OutputPath).empty()) {
    auto up = steps_.upload ? steps_.upload(ec.receiptCtx, ec.client, a.JobID, res.OutputPath)
                            : blob::Upload(ec.receiptCtx, ec.client, a.JobID, res.OutputPath);
    // A failed upload leaves meta and hash as they were; the output file is removed either way,
    // and removal errors are ignored.
    if (up) recordArtifactUpload(meta, *up, hash);
    std::error_code ec2;
    std::filesystem::remove(res.OutputPath, ec2);
  }

  // An assignment with 0 units is metered as 1.
  const std::uint64_t units = a.Units == 0 ? 1 : a.Units;
  auto sent = submitReceiptWithRetry(ec.receiptCtx, *ec.client, a.JobID, hash, units, meta, ec.seams);

  RunnerResultSnapshot snap;
  snap.DurationMs = durationMs;
  snap.ResultHashHex = hash;
  snap.BlobURL = metadataString(&meta, "blob_url");
  snap.ObjectKey = metadataString(&meta, "object_key");
  snap.MeteringUnits = units;
  snap.ExitCode = res.ExitCode;
  snap.Metadata = std::move(meta);
  // A submission error takes precedence; otherwise the runner's own error, which can come along
  // with a result, is returned with the snapshot.
  if (!sent) return {std::move(snap), sent.error()};
  return {std::move(snap), ran.error};
}

}  // namespace talmyr::node
