// The execution-engine interface and what surrounds one job: the per-job inputs an engine
// receives (executionContext), the record it reports (runnerResultSnapshot), the rules that
// turn an assignment into an executor kind, and the job time-out of each kind.
//
// Engines are records without state; one instance of each serves every job. All functions
// here are pure (the time-out reads the environment through the look-up it is given) and
// safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/ambient.h"
#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "core/json.h"
#include "diagnostics/workloop.h"
#include "hub/client.h"
#include "hub/types.h"

namespace talmyr::node {

// The always-on native inference supervisor and the managed container runtime's state; their
// interfaces live with the parts of the node that build them.
class InferenceManager;
class runtimeManager;

// Executor kinds.
inline constexpr std::string_view kindManagedOCI = "managed_oci";
inline constexpr std::string_view kindNativeStreaming = "native_streaming";
inline constexpr std::string_view kindNativeReport = "native_report";
inline constexpr std::string_view kindTalmyrRuntime = "talmyr_runtime";
inline constexpr std::string_view kindAgentHosting = "agent_hosting";
inline constexpr std::string_view kindWorkCapsule = "work_capsule";

inline constexpr std::string_view defaultAssuranceClass = "verified_gateway";

// What an engine (or a v7 fast path) reports about a finished job.
struct runnerResultSnapshot {
  int64_t DurationMs = 0;
  std::string ResultHashHex;
  std::string BlobURL;
  std::string ObjectKey;
  uint64_t MeteringUnits = 0;
  int64_t ExitCode = 0;  // 0 when the job had no process
  // The receipt metadata the engine built (without the proof block added on submission).
  core::json::Object Metadata;
};

// The replaceable pieces job code runs on: the Ambient (clock, waits, environment) and the
// diagnostics recorder (null means the process-wide one).
struct Seams {
  core::Ambient ambient;
  diagnostics::WorkLoopDiagnostics* diagnostics = nullptr;

  diagnostics::WorkLoopDiagnostics& diagnosticsOrProcess() const;
};

// The process-wide work-loop diagnostics (50 events), shown by the operator status.
diagnostics::WorkLoopDiagnostics& workLoopDiagnostics();

// The per-job inputs of an engine.
struct executionContext {
  const hub::Client* client = nullptr;  // shared, never changed; absent only in broken set-ups
  std::string gpus = "auto";            // the GPU selection (flag `gpus`)
  std::shared_ptr<InferenceManager> infMgr;
  std::shared_ptr<node::runtimeManager> runtimeManager;
  bool gpuDetected = false;
  // Receipts are submitted under this context: node shutdown ends it, the job's time-out does
  // not, so a job that runs out of time still reports.
  core::Context receiptCtx = core::Context::background();
  Seams seams;
};

// An engine's answer: a snapshot, an error, both (the job ran and then failed) or neither.
struct executionResult {
  std::optional<runnerResultSnapshot> snapshot;
  std::optional<core::Error> err;
};

class executionEngine {
 public:
  virtual ~executionEngine() = default;
  // Runs the job under ctx (which carries the job's time-out) and submits its receipt itself.
  virtual executionResult Execute(const core::Context& ctx, const hub::WorkAssignment& assignment,
                                  const executionContext& ec) const = 0;
  virtual std::string_view Kind() const = 0;
};

// ---- Executor kinds and time-outs ---------------------------------------------------------

// The executor kind of an assignment ("managed_oci" without one): an explicit kind as given,
// else work capsule, agent hosting and image-runtime rules on the kind and spec, else the
// image name, else "managed_oci".
std::string executorKindForAssignment(const hub::WorkAssignment* assignment);
// "task" exactly "work_capsule" or "work_type" exactly "certified_change".
bool isWorkCapsuleTask(std::string_view specJSON);
// "executor_kind" "talmyr_runtime" (trimmed, any case) or a non-blank "runtime_task".
bool isTalmyrRuntimeTask(std::string_view specJSON);

// The time-out of the executor kind (hosted agents 720 h, training 4 h, image runtime 2 h,
// native report 15 min, native streaming 30 min, otherwise 10 min), replaced for every kind by
// TLM_JOB_TIMEOUT when that is a duration above zero.
core::Duration jobTimeout(const hub::WorkAssignment& assignment, std::string_view executorKind,
                          const core::Getenv& getenv);
// TLM_JOB_TIMEOUT when it is a valid duration above zero; anything else is ignored.
std::optional<core::Duration> jobTimeoutOverride(const core::Getenv& getenv);

// The assignment's assurance class, trimmed, or "verified_gateway" when blank or absent.
std::string assuranceClassFor(const hub::WorkAssignment* assignment);

}  // namespace talmyr::node
