// Model prepare receipts, error codes and the task's local status record.
//
// The receipt metadata (under "v7_prepare_model"): prepare_id, request_id, job_id, model_id,
// backend, downloaded, hash_verified, installed, model_path, model_size_bytes, warm,
// benchmark (left out when empty), proof_status ("model_prepared" / "model_prepare_failed"),
// error_code (left out when empty). A success receipt needs an installed file with a path;
// rejections carry flags false, an empty path, size 0 and the error's code, and cannot be
// hashed (blank hash) without a code. See v7/modeltask for the shared rules.
//
// Coded errors: MakeCodedError(code, cause) is an error whose text is the code alone and that
// wraps cause (sentinel tests see through it); ErrorCode finds the code again, or maps the
// package's sentinels to theirs; FailureReason gives the wrapped error's text for the log
// (receipts carry only the code).
//
// Pure functions; LocalStatus is thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "v7/modelprepare/spec.h"
#include "v7/modeltask/modeltask.h"
#include "v7/task/task.h"

namespace talmyr::modelprepare {

// The code of an error: the code of a coded error in its chain, else the code of the
// package's sentinel it wraps, "timeout" for a deadline, "model_prepare_failed" for anything
// else; empty for no error.
std::string ErrorCode(const std::optional<core::Error>& err);
// An error whose text is `code` (cleaned; "model_prepare_failed" when blank), wrapping cause.
core::Error MakeCodedError(std::string_view code, const core::Error& cause);
// Why a prepare failed, beyond its code: the text of the error a coded error wraps (the
// address rules' refusal, a TLS failure, an unreachable host, ...), for the node's log. Empty
// for no error and for an error without a code, whose own text already says it.
std::string FailureReason(const std::optional<core::Error>& err);

namespace detail {
inline const core::Error codedMarker{"modelprepare: coded error"};
}

inline const modeltask::Twin kPrepareTwin{
    kTaskName,
    "prepare_id",
    true,
    "model_prepared",
    "model_prepare_failed",
    "v7-prepare-model-rejected",
    &ErrInvalidPrepareReceipt,
    &ErrorCode,
    "last_prepare_id",
};

using PrepareReceiptMetadata = modeltask::ReceiptMetadata<kPrepareTwin>;
using LocalStatusSnapshot = modeltask::StatusSnapshot<kPrepareTwin>;
using LocalStatusCounters = modeltask::StatusCounters;
using LocalStatus = modeltask::LocalStatus<kPrepareTwin>;

// What the pipeline hands to the success receipt builder.
struct PrepareResult {
  PrepareSpec Spec;
  bool Downloaded = false;    // fetched in this run
  bool HashVerified = false;  // the spec carried a digest and the file matched it
  bool Installed = false;
  std::string ModelPath;
  int64_t ModelSizeBytes = 0;
  bool Warm = false;  // the sidecar reports this model loaded and healthy
  std::optional<modeltask::BenchmarkSummary> Benchmark;  // absent when no benchmark ran
};

// The success receipt (one unit); a spec or metadata problem comes back as the error.
core::Result<v7::TaskReceipt> BuildPrepareReceipt(const PrepareResult& result);
// The rejection receipt of a failed prepare, ids and backend from the normalised spec.
v7::TaskReceipt BuildPrepareRejectionReceipt(const std::optional<core::Error>& err, const PrepareSpec& spec);
// The same from the peeked ids, backend "llama.cpp".
v7::TaskReceipt BuildPrepareRejectionReceiptFromIdentity(std::string_view prepareId, std::string_view requestId,
                                                         std::string_view jobId, std::string_view modelId,
                                                         const std::optional<core::Error>& err);
core::Result<std::string> HashPrepareReceiptMetadata(std::string_view jobId, const PrepareReceiptMetadata& md);

}  // namespace talmyr::modelprepare
