// What engines and v7 fast paths share around a receipt: the common metadata keys, the
// submission with retry, and the relay of a streaming job's failure to the hub's inference
// stream.
//
// Receipts go out under the context an engine was given for them (ExecutionContext's
// receiptCtx): node shutdown ends it, a job's time-out does not. All functions run on the
// caller's thread and keep no state; their waits end as soon as the context does.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "blob/blob.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "hub/client.h"
#include "node/jobs/engine.h"

namespace talmyr::node {

inline constexpr int kReceiptAttempts = 5;
// The wait after failed attempt n (1 to 4) is kFirstReceiptRetryWait * 2^(n-1).
inline constexpr core::Duration kFirstReceiptRetryWait = std::chrono::seconds(2);
inline constexpr std::size_t kStreamingFailureMessageLimit = 512;
inline constexpr core::Duration kRelayTimeout = std::chrono::seconds(10);

// A new map with "executor_kind" (by the executor-kind rules) and "assurance_class" (trimmed,
// "verified_gateway" when blank), then every entry of each given map in order; a later map
// replaces earlier values, the two base keys included. Absent maps add nothing.
core::json::Object receiptMetadataBase(const hub::WorkAssignment* assignment,
                                       std::initializer_list<const core::json::Object*> maps = {});
// The same for a job an engine runs: "executor_kind" is the kind dispatch decided (the
// context's spec view), decided from the assignment only when there is no view.
core::json::Object receiptMetadataBase(const ExecutionContext& ec, const hub::WorkAssignment& assignment,
                                       std::initializer_list<const core::json::Object*> maps = {});

// The runtime manager's receipt keys (those beginning "runtime_"); none without a manager.
core::json::Object runtimeReceiptMetadata(const RuntimeManager* manager, bool gpuDetected);

// Records a finished artifact upload in the receipt metadata: "blob_url", "object_key", and
// "manifest_key" (<key>.manifest.json) when the key is not blank; a hash that is not blank
// becomes "artifact_sha256" and the result hash.
void recordArtifactUpload(core::json::Object& meta, const blob::UploadResult& up, std::string& resultHash);

// Prepares the receipt (the proof block when switched on) and submits it with up to five
// attempts, waiting 2, 4, 8 and 16 s after failures 1 to 4. Errors:
//   "context cancelled during receipt retry: <error of the last attempt>"
//   "receipt submission failed after 5 attempts: <error of the fifth attempt>"
// The diagnostics see one submit start per attempt and one submit end per call.
core::Result<void> submitReceiptWithRetry(const core::Context& ctx, const hub::Client& client,
                                          std::string_view jobID, std::string_view resultHashHex,
                                          uint64_t meteringUnits, const core::json::Object& metadata,
                                          const Seams& seams = {});

// The server-sent-event text that tells the hub a streaming job failed: the error object
// {"error":{"message":...,"type":"node_error"}} (message at most 512 bytes, cut on a whole
// UTF-8 character; "streaming inference failed" when blank), then the terminating event.
std::string streamingFailureEvents(const std::optional<core::Error>& jobErr);

// Sends streamingFailureEvents to the job's inference stream under a 10 s time-out. Nothing
// happens without a client or with a blank job id; a failure is logged, never returned.
void relayStreamingFailure(const core::Context& ctx, const hub::Client* client, std::string_view jobID,
                           const std::optional<core::Error>& jobErr);

}  // namespace talmyr::node
