// Model warm receipts, error codes and the task's local status record.
//
// The receipt metadata (under "v7_warm_model"): warm_id, request_id, job_id, model_id,
// backend, model_path, model_size_bytes, warm, benchmark (left out when empty), proof_status
// ("model_warmed" / "model_warm_failed"), error_code (left out when empty). A success receipt
// needs a model path and warm true; rejections carry warm false, an empty path and size 0,
// except the failure receipt of a found model that the sidecar did not serve, which carries
// that model's path and size. See v7/modeltask for the shared rules.
//
// Pure functions; LocalStatus is thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "v7/modeltask/modeltask.h"
#include "v7/modelwarm/spec.h"
#include "v7/task/task.h"

namespace talmyr::modelwarm {

// The code of an error: the code of a coded error in its chain, "model_warm_disabled",
// "model_not_found", "llamacpp_warm_failed" for the package's sentinels, "timeout" for a
// deadline, "model_warm_failed" for anything else; empty for no error.
std::string ErrorCode(const std::optional<core::Error>& err);
// An error whose text is `code` (cleaned; "model_warm_failed" when blank), wrapping cause.
core::Error MakeCodedError(std::string_view code, const core::Error& cause);

namespace detail {
inline const core::Error codedMarker{"modelwarm: coded error"};
}

inline const modeltask::Twin kWarmTwin{
    kTaskName,
    "warm_id",
    false,
    "model_warmed",
    "model_warm_failed",
    "v7-warm-model-rejected",
    &ErrInvalidWarmReceipt,
    &ErrorCode,
    "last_warm_id",
};

using WarmReceiptMetadata = modeltask::ReceiptMetadata<kWarmTwin>;
using LocalStatusSnapshot = modeltask::StatusSnapshot<kWarmTwin>;
using LocalStatusCounters = modeltask::StatusCounters;
using LocalStatus = modeltask::LocalStatus<kWarmTwin>;

// What the pipeline hands to the success receipt builder.
struct WarmResult {
  WarmSpec Spec;
  std::string ModelPath;
  int64_t ModelSizeBytes = 0;
  bool Warm = false;
  std::optional<modeltask::BenchmarkSummary> Benchmark;  // absent when no benchmark ran
};

// The success receipt (one unit); a spec or metadata problem comes back as the error.
core::Result<v7::TaskReceipt> BuildWarmReceipt(const WarmResult& result);
// The rejection receipt of a failed warm, ids and backend from the normalised spec.
v7::TaskReceipt BuildWarmRejectionReceipt(const std::optional<core::Error>& err, const WarmSpec& spec);
// The same from the peeked ids, backend "llama.cpp".
v7::TaskReceipt BuildWarmRejectionReceiptFromIdentity(std::string_view warmId, std::string_view requestId,
                                                      std::string_view jobId, std::string_view modelId,
                                                      const std::optional<core::Error>& err);
// The failure receipt of a found model the sidecar did not serve: its path and size included.
v7::TaskReceipt buildWarmFailureReceipt(const WarmSpec& spec, std::string_view modelPath, int64_t modelSizeBytes,
                                        const std::optional<core::Error>& err);
core::Result<std::string> HashWarmReceiptMetadata(std::string_view jobId, const WarmReceiptMetadata& md);

}  // namespace talmyr::modelwarm
