// The contracts of job execution: the execution-engine interface and the v7 fast-path
// interface, what surrounds one job (the per-job inputs an engine receives, ExecutionContext,
// and the record it reports, RunnerResultSnapshot), the errors engines share, the rules that
// turn an assignment into an executor kind, and the job time-out of each kind.
//
// A fast path answers whether it handled the assignment; one that handled it has submitted
// its receipt (or rejection receipt) itself and the job ends there.
//
// Engines are records without state; one instance of each serves every job. All functions
// here are pure (the time-out reads the environment through the look-up it is given) and
// safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ambient.h"
#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "core/json.h"
#include "diagnostics/workloop.h"
#include "hub/client.h"
#include "hub/types.h"
#include "node/jobs/jobspec.h"

namespace talmyr::node {

// The always-on native inference supervisor and the managed container runtime's state; their
// interfaces live with the parts of the node that build them.
class InferenceManager;
class RuntimeManager;

// Executor kinds.
inline constexpr std::string_view kindManagedOCI = "managed_oci";
inline constexpr std::string_view kindNativeStreaming = "native_streaming";
inline constexpr std::string_view kindNativeReport = "native_report";
inline constexpr std::string_view kindTalmyrRuntime = "talmyr_runtime";
inline constexpr std::string_view kindAgentHosting = "agent_hosting";
inline constexpr std::string_view kindWorkCapsule = "work_capsule";

inline constexpr std::string_view defaultAssuranceClass = "verified_gateway";

// What an engine (or a v7 fast path) reports about a finished job.
struct RunnerResultSnapshot {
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
struct ExecutionContext {
  const hub::Client* client = nullptr;  // shared, never changed; absent only in broken set-ups
  std::string gpus = "auto";            // the GPU selection (flag `gpus`)
  std::shared_ptr<InferenceManager> infMgr;
  std::shared_ptr<node::RuntimeManager> runtimeManager;
  bool gpuDetected = false;
  // Receipts are submitted under this context: node shutdown ends it, the job's time-out does
  // not, so a job that runs out of time still reports.
  core::Context receiptCtx = core::Context::background();
  Seams seams;
  // The spec as dispatch decoded it; null when the engine is run without dispatch (the
  // engine then decodes it itself where it needs it).
  const JobSpecView* spec = nullptr;
};

// An engine's answer: a snapshot, an error, both (the job ran and then failed) or neither.
struct ExecutionResult {
  std::optional<RunnerResultSnapshot> snapshot;
  std::optional<core::Error> err;
};

// A job whose engine is not part of this build: "<kind>: execution engine not available in
// this build".
inline const core::Error errEngineUnavailable{"execution engine not available in this build"};
inline const core::Error errInferenceNotHealthy{"inference manager is not healthy"};
inline const core::Error errHubClientMissing{"hub client is not configured"};

class ExecutionEngine {
 public:
  virtual ~ExecutionEngine() = default;
  // Runs the job under ctx (which carries the job's time-out) and submits its receipt itself.
  virtual ExecutionResult Execute(const core::Context& ctx, const hub::WorkAssignment& assignment,
                                  const ExecutionContext& ec) const = 0;
  virtual std::string_view Kind() const = 0;
};

// ---- Fast paths --------------------------------------------------------------------------

struct FastPathArgs {
  const core::Context& ctx;  // the job's context, with its time-out
  const hub::Client* client;
  const hub::WorkAssignment& assignment;
  std::shared_ptr<node::RuntimeManager> runtimeManager;
  bool gpuDetected = false;
  std::shared_ptr<InferenceManager> infMgr;  // the model benchmark path uses it
  // Receipts go out under this context (node shutdown ends it, the job's time-out does not).
  core::Context receiptCtx;
  Seams seams;
  const JobSpecView* spec = nullptr;  // the spec as dispatch decoded it
};

struct FastPathResult {
  bool handled = false;
  std::optional<RunnerResultSnapshot> snapshot;
  std::optional<core::Error> err;
  // Logged beside err when not empty: what err's text (a bare code) leaves out.
  std::string reason;
};

using FastPathFunc = std::function<FastPathResult(const FastPathArgs&)>;

struct FastPath {
  std::string_view name;
  std::string_view failureMessage;     // logged at warn when a handled path returns an error
  std::string_view completionMessage;  // logged at info when it returns a snapshot
  FastPathFunc run;                    // empty: not available, skipped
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

// The time kept after a task's own budget, for what it does once that has passed: the
// benchmark a prepare or warm may run afterwards (at most 60 s) and its receipt. The task's
// own deadline always comes first.
inline constexpr core::Duration kReceiptMargin = std::chrono::minutes(2);

// The time-out of the executor kind (hosted agents 720 h, training 4 h, image runtime 2 h,
// native report 15 min, native streaming 30 min, otherwise 10 min), or, for a task with a
// budget of its own (JobSpecView::taskBudget), that budget plus kReceiptMargin; replaced for
// every job by TLM_JOB_TIMEOUT when that is a duration above zero.
core::Duration jobTimeout(const hub::WorkAssignment& assignment, std::string_view executorKind,
                          const core::Getenv& getenv, std::optional<core::Duration> taskBudget = std::nullopt);
// TLM_JOB_TIMEOUT when it is a valid duration above zero; anything else is ignored.
std::optional<core::Duration> jobTimeoutOverride(const core::Getenv& getenv);

// The assignment's assurance class, trimmed, or "verified_gateway" when blank or absent.
std::string assuranceClassFor(const hub::WorkAssignment* assignment);

}  // namespace talmyr::node
