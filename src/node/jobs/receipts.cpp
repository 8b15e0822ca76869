/*
 * Builds the metadata shared by every receipt, submits a prepared receipt to the hub with retries,
 * and relays a streaming job's failure as server-sent events. Both receiptMetadataBase overloads
 * feed metadataBase and differ only in how the executor kind is chosen. submitReceiptWithRetry
 * prepares the receipt once through prepareReceiptForSubmission and sends that same prepared
 * receipt on every attempt, so proof building runs at most once per call. relayStreamingFailure
 * gets its body from streamingFailureEvents and hands it to the client's stream call as one piece
 * followed by the end of the stream.
 */
#include "node/jobs/receipts.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "node/jobs/proof.h"
#include "node/ociruntime/manager.h"

namespace talmyr::node {

namespace json = core::json;
namespace text = core::text;
namespace log = core::log;

namespace {

json::Object metadataBase(std::string executorKind, const hub::WorkAssignment* a,
                          std::initializer_list<const json::Object*> maps) {
  // The two base keys are written before the maps so that insert_or_assign can override them; for
  // example, a map holding executor_kind "x" leaves "x" in the result.
  json::Object out{
      {"executor_kind", std::move(executorKind)},
      {"assurance_class", assuranceClassFor(a)},
  };
  for (const json::Object* m : maps) {
    // Null map pointers are skipped, so callers can pass optional maps without checking them
    // first.
    if (!m) continue;
    for (const auto& [k, v] : *m) out.insert_or_assign(k, v);
  }
  return out;
}

}  // namespace

json::Object receiptMetadataBase(const hub::WorkAssignment* a, std::initializer_list<const json::Object*> maps) {
  return metadataBase(executorKindForAssignment(a), a, maps);
}

json::Object receiptMetadataBase(const ExecutionContext& ec, const hub::WorkAssignment& a,
                                 std::initializer_list<const json::Object*> maps) {
  // A spec view on the context wins; only without one is the kind worked out again from the
  // assignment.
  return metadataBase(ec.spec ? ec.spec->executorKind : executorKindForAssignment(&a), &a, maps);
}

void recordArtifactUpload(json::Object& meta, const blob::UploadResult& up, std::string& resultHash) {
  // blob_url and object_key are set even when the upload left them blank; only the derived keys
  // below depend on non-blank values.
  meta["blob_url"] = up.URL;
  meta["object_key"] = up.Key;
  if (!text::trimSpace(up.Key).empty()) meta["manifest_key"] = up.Key + ".manifest.json";
  // With a blank hash, resultHash keeps whatever value the caller passed in.
  if (!text::trimSpace(up.Hash).empty()) {
    meta["artifact_sha256"] = up.Hash;
    resultHash = up.Hash;
  }
}

core::Result<void> submitReceiptWithRetry(const core::Context& ctx, const hub::Client& client, std::string_view jobID,
                                          std::string_view resultHashHex, uint64_t meteringUnits,
                                          const json::Object& metadata, const Seams& seams) {
  // Prepared once, outside the loop. receipt.metadata() may refer to the caller's map, which stays
  // alive for the whole call.
  const PreparedReceipt receipt = prepareReceiptForSubmission(jobID, resultHashHex, meteringUnits, metadata, seams);
  auto& diag = seams.diagnosticsOrProcess();
  const core::Clock& clock = seams.ambient.clock();
  const core::Sleeper& sleeper = seams.ambient.sleeper();
  // The start time is measured once, so each reported duration includes every attempt and every
  // wait between attempts.
  const core::SteadyTime start = clock.monotonic();

  core::Duration wait = kFirstReceiptRetryWait;
  for (int attempt = 1;; ++attempt) {
    diag.RecordReceiptSubmitStart(receipt.jobID, attempt);
    auto res = client.SubmitReceipt(ctx, receipt.jobID, receipt.resultHashHex, receipt.meteringUnits,
                                    receipt.metadata());
    if (res) {
      diag.RecordReceiptSubmitEnd(clock.monotonic() - start, std::nullopt);
      return {};
    }
    const core::Error& attemptErr = res.error();
    log::warn("receipt submission attempt failed",
              {{"job_id", receipt.jobID}, {"attempt", attempt}, {"error", attemptErr}});
    // The last attempt returns without sleeping, so four waits happen at most.
    if (attempt == kReceiptAttempts) {
      core::Error err = core::Error::wrapping(
          fmt::format("receipt submission failed after {} attempts: {}", kReceiptAttempts, attemptErr.text()),
          {attemptErr});
      diag.RecordReceiptSubmitEnd(clock.monotonic() - start, err);
      return core::fail(err);
    }
    // A true result from sleep means the context ended during the wait; the error wraps the last
    // attempt's error.
    if (sleeper.sleep(ctx, wait)) {
      core::Error err = core::wrap("context cancelled during receipt retry", attemptErr);
      diag.RecordReceiptSubmitEnd(clock.monotonic() - start, err);
      return core::fail(err);
    }
    // Doubling after each wait gives the 2, 4, 8 and 16 s sequence.
    wait *= 2;
  }
}

std::string streamingFailureEvents(const std::optional<core::Error>& jobErr) {
  std::string message(text::trimSpace(core::textOf(jobErr)));
  if (message.empty()) message = "streaming inference failed";
  // truncateBytes returns a prefix; resizing to its length keeps the cut at a whole character
  // within 512 bytes.
  message.resize(text::truncateBytes(message, kStreamingFailureMessageLimit).size());

  std::string body = "data: ";
  json::Writer w(body);
  w.beginObject();
  w.key("error").beginObject();
  w.field("message", message);
  w.field("type", "node_error");
  w.endObject();
  w.endObject();
  // Each blank line ends an event; the second event is the terminating [DONE] marker.
  body += "\n\ndata: [DONE]\n\n";
  return body;
}

void relayStreamingFailure(const core::Context& ctx, const hub::Client* client, std::string_view jobID,
                           const std::optional<core::Error>& jobErr) {
  if (!client) return;
  const std::string job(text::trimSpace(jobID));
  if (job.empty()) return;
  // Shared so that every copy of the callback sees one slot: the first call moves the text out,
  // the reset leaves the slot empty, and any later call returns nullopt, which ends the stream.
  auto events = std::make_shared<std::optional<std::string>>(streamingFailureEvents(jobErr));
  auto [relayCtx, cancel] = core::withTimeout(ctx, kRelayTimeout);
  // The guard cancels the time-out context when the function returns, whether or not the relay
  // succeeded.
  core::CancelGuard guard(cancel);
  auto res = client->StreamInference(relayCtx, job, [events](const core::Context&) {
    // The whole stream in one piece, then its end.
    std::optional<std::string> piece = std::move(*events);
    events->reset();
    return core::Result<std::optional<std::string>>(std::move(piece));
  });
  if (!res) log::warn("failed to relay streaming failure to hub", {{"job_id", job}, {"error", res.error()}});
}

core::json::Object runtimeReceiptMetadata(const RuntimeManager* manager, bool gpuDetected) {
  // With no manager there are no runtime keys, and the result is an empty object.
  if (manager == nullptr) return {};
  return manager->ReceiptMetadata(gpuDetected);
}

}  // namespace talmyr::node
