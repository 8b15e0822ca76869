// The image-generation runtime engine: the execution engine of executor kind
// "talmyr_runtime".
//
// It serves two tasks for the local image model "flux-2-klein-4b-local" through the image
// runtime helper (imageruntime/imageruntime.h): "prepare" (or "runtime_prepare") has the helper
// download and install the model and checks the ready marker afterwards; "image_generation"
// has the helper (or, in fixture mode without a helper, the fixture writer) make one PNG in a
// fresh temporary folder, which is uploaded as the job's artifact and removed with its folder
// on every road.
//
// Every job ends in exactly one receipt, submitted with retries: a success receipt (the
// prepare hash, or the image's SHA-256 with the assignment's units) or a failure receipt
// whose hash is SHA-256(job id ":" code ":" message), with 0 units, exit code 1 and the error
// code under "error_code". A failure returns the failure result with the task's error (its
// code set); the failure receipt's own submission outcome is not reported. A success returns
// its result with the submission's error, if any. Without a hub client nothing runs.
//
// Thread-safety: the engine keeps no state; one instance serves every job.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "blob/blob.h"
#include "core/error.h"
#include "imageruntime/imageruntime.h"
#include "node/jobs/engine.h"

namespace talmyr::node {

inline const core::Error errMissingRuntimeSpec{"missing runtime spec"};
inline const core::Error errRuntimeTaskRequired{"runtime_task required"};

// Error codes of the engine's failure receipts.
inline constexpr std::string_view codeInvalidRuntimeSpec = "invalid_runtime_spec";
inline constexpr std::string_view codeUnsupportedRuntimeTask = "unsupported_runtime_task";
inline constexpr std::string_view codeUnsupportedPrepareModel = "unsupported_prepare_model";
inline constexpr std::string_view codeRuntimeHelperMissing = "runtime_helper_missing";
inline constexpr std::string_view codeRuntimePrepareFailed = "runtime_prepare_failed";
inline constexpr std::string_view codeRuntimePrepareNotReady = "runtime_prepare_not_ready";
inline constexpr std::string_view codeUnsupportedImageModel = "unsupported_image_model";
inline constexpr std::string_view codeRuntimeWorkdirFailed = "runtime_workdir_failed";
inline constexpr std::string_view codeRuntimeTaskFailed = "runtime_task_failed";
inline constexpr std::string_view codeArtifactUploadFailed = "artifact_upload_failed";

// Blank spec: errMissingRuntimeSpec; JSON errors as the decoder gives them; texts trimmed;
// a width or height of 0 or less becomes 1024, then each must lie in 256..2048 ("invalid
// image size WxH"); a blank runtime_task: errRuntimeTaskRequired.
core::Result<imageruntime::TalmyrRuntimeSpec> parseTalmyrRuntimeSpec(std::string_view specJSON);

// SHA-256 hex of "talmyr_runtime", "runtime_prepare", the trimmed model, the ready marker's
// content (when a marker path is given and the file can be read) and the helper's output,
// joined with "\n".
std::string hashRuntimePrepareResult(std::string_view model, const std::optional<std::string>& readyMarkerPath,
                                     std::string_view helperOutput);

// Replaceable steps (tests); empty members are the real ones.
struct TalmyrRuntimeSteps {
  std::function<core::Result<blob::UploadResult>(const core::Context&, const hub::Client*, std::string_view jobID,
                                                 std::string_view path)>
      upload;
};

class TalmyrRuntimeEngine final : public ExecutionEngine {
 public:
  explicit TalmyrRuntimeEngine(TalmyrRuntimeSteps steps = {}) : steps_(std::move(steps)) {}
  ExecutionResult Execute(const core::Context& ctx, const hub::WorkAssignment& assignment,
                          const ExecutionContext& ec) const override;
  std::string_view Kind() const override { return kindTalmyrRuntime; }

 private:
  ExecutionResult runPrepare(const core::Context& ctx, const hub::WorkAssignment& a, const ExecutionContext& ec,
                             const imageruntime::TalmyrRuntimeSpec& spec) const;
  ExecutionResult runImageGeneration(const core::Context& ctx, const hub::WorkAssignment& a, const ExecutionContext& ec,
                                     const imageruntime::TalmyrRuntimeSpec& spec) const;

  TalmyrRuntimeSteps steps_;
};

// Submits the failure receipt (output tails when the trimmed output is not blank; a blank
// stage is "unknown") and returns the failure result with the task's error.
ExecutionResult submitTalmyrRuntimeFailureWithLogs(const hub::WorkAssignment& a, const ExecutionContext& ec,
                                                   std::string_view code, const std::optional<core::Error>& err,
                                                   std::string_view output, std::string_view stage);
ExecutionResult submitTalmyrRuntimeFailure(const hub::WorkAssignment& a, const ExecutionContext& ec,
                                           std::string_view code, const std::optional<core::Error>& err);

}  // namespace talmyr::node
