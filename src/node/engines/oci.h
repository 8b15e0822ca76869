// The managed OCI engine: the execution engine of executor kind "managed_oci", the default.
//
// Execute runs one work assignment as a container job (runner::Run), uploads the artifact
// the container left through a hub upload token (blob::Upload) and submits the job's signed
// receipt with retries. The receipt's hash is, highest first: the uploaded artifact's SHA-256,
// the container's declared output hash, the SHA-256 of its captured output. Its metadata is
// the common base, then the runtime manager's "runtime_" keys, then the engine's own keys
// (executor, duration_ms, exit_code, stderr_tail, metrics) and, after an upload, the upload's
// keys. An assignment without image or spec still gets a receipt (the "missing spec" one).
//
// Thread-safety: the engine keeps no state; one instance serves every job.
#pragma once

#include <functional>
#include <string_view>

#include "blob/blob.h"
#include "node/jobs/engine.h"
#include "runner/container.h"

namespace talmyr::node {

inline const core::Error errMissingImageOrSpec{"missing container image or spec"};

// Replaceable steps (tests); empty members are the real ones.
struct ManagedOCISteps {
  std::function<runner::RunOutput(const core::Context&, std::string_view image, std::string_view spec,
                                  std::string_view gpus, const runner::RunOptions&)>
      run;
  std::function<core::Result<blob::UploadResult>(const core::Context&, const hub::Client*, std::string_view jobID,
                                                 std::string_view path)>
      upload;
};

class ManagedOCIEngine final : public ExecutionEngine {
 public:
  explicit ManagedOCIEngine(ManagedOCISteps steps = {}) : steps_(std::move(steps)) {}
  ExecutionResult Execute(const core::Context& ctx, const hub::WorkAssignment& assignment,
                          const ExecutionContext& ec) const override;
  std::string_view Kind() const override { return kindManagedOCI; }

 private:
  ManagedOCISteps steps_;
};

// The result hash of a job without image or spec: SHA-256 hex of the job id and ":missing_spec".
std::string missingSpecHash(std::string_view jobID);

}  // namespace talmyr::node
