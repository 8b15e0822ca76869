// The work-capsule engine (executor kind "work_capsule"): runs one certified-change job as a
// work capsule, uploads the capsule's bundle as the job's artifact and submits the signed
// receipt. An assignment without a spec gets a rejection receipt and nothing runs.
//
// The engine keeps no state between jobs; one instance serves every job from any thread.
#pragma once

#include <string>
#include <string_view>

#include "blob/blob.h"
#include "node/jobs/engine.h"
#include "runner/capsule.h"

namespace talmyr::node {

inline const core::Error errMissingWorkCapsuleSpec{"missing work capsule spec"};

class WorkCapsuleEngine final : public ExecutionEngine {
 public:
  WorkCapsuleEngine() = default;
  // Tests replace what the run reads from outside and the artifact transfer.
  explicit WorkCapsuleEngine(runner::WorkCapsuleOptions run, blob::Options upload = {})
      : run_(std::move(run)), upload_(upload) {}

  ExecutionResult Execute(const core::Context& ctx, const hub::WorkAssignment& assignment,
                          const ExecutionContext& ec) const override;
  std::string_view Kind() const override { return kindWorkCapsule; }

 private:
  runner::WorkCapsuleOptions run_;
  blob::Options upload_;
};

// The result hash of the rejection receipt: SHA-256 of "<job id>:missing_work_capsule_spec".
std::string missingWorkCapsuleSpecHash(std::string_view jobID);

}  // namespace talmyr::node
