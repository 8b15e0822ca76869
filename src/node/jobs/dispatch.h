// Job dispatch: processWork runs one work assignment to its end.
//
// It records the job with the operator's job records, decides the executor kind and the job's
// time-out, offers the assignment to the v7 fast paths in order (the first that handles it
// ends the job), refuses a native streaming job when the graphics card has less than 2 GiB
// free, and otherwise runs the selected engine under the job's context. Receipts go out
// under the node's own context, which the job's time-out does not end. The outcome reaches
// the log, the diagnostics and the job records; nothing is returned.
//
// processWork runs on the work loop's thread, one job at a time. DispatchDeps is read-only
// while a job runs; its functions may be called from that thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "hub/client.h"
#include "node/jobs/engine.h"

namespace talmyr::node {

// Recorded as the job's failure when an engine returns neither a result nor an error.
inline const core::Error errEngineNoResult{"execution engine returned no result"};

inline constexpr uint64_t kMinFreeVRAMBytes = uint64_t{2} << 30;

// Where the dispatcher reports the current and finished jobs (the operator runtime).
class JobRecorder {
 public:
  virtual ~JobRecorder() = default;
  virtual void startJob(const hub::WorkAssignment& assignment) = 0;
  // snapshot may be null.
  virtual void finishJob(const hub::WorkAssignment& assignment, const RunnerResultSnapshot* snapshot,
                         const std::optional<core::Error>& err) = 0;
};

struct DispatchDeps {
  Seams seams;
  // The fast paths in the order offered; the composition root puts the v7 table here.
  std::vector<FastPath> fastPaths;
  // The engine of an executor kind; the composition root puts the engine registry here.
  // Empty: every job that no fast path takes fails with "<kind>: execution engine not
  // available in this build".
  std::function<const ExecutionEngine&(std::string_view executorKind)> engineForKind;
  // Free graphics memory in bytes, 0 when unknown; empty means the hardware package's reading.
  std::function<uint64_t()> freeVRAM;
  // The operator's job records; empty (or null) means none.
  std::function<std::shared_ptr<JobRecorder>()> operatorRuntime;
  // Whether a managed OCI failure (its error and the container output's tail) shows that the
  // container daemon is unreachable, and the report that says so; both empty means no check.
  std::function<bool(const core::Error& err, std::string_view stderrTail)> managedOCIRuntimeUnavailable;
  std::function<void(const core::Context& ctx, const hub::Client* client, InferenceManager* infMgr,
                     RuntimeManager* runtime)>
      reportManagedOCIRuntimeDegraded;
};

const DispatchDeps& defaultDispatchDeps();

// The free graphics memory as the hardware package reads it.
uint64_t defaultFreeVRAM();

// ctx is the node's context: the job runs under a child of it with the job's time-out, and
// receipts are submitted under ctx itself.
void processWork(const core::Context& ctx, const hub::Client* client, const hub::WorkAssignment& assignment,
                 std::string_view gpus, const std::shared_ptr<InferenceManager>& infMgr,
                 const std::shared_ptr<RuntimeManager>& runtime, bool gpuDetected,
                 const DispatchDeps& deps = defaultDispatchDeps());
// The same with the spec already decoded (the work loop decodes it once as the job arrives).
void processWork(const core::Context& ctx, const hub::Client* client, const hub::WorkAssignment& assignment,
                 const JobSpecView& spec, std::string_view gpus, const std::shared_ptr<InferenceManager>& infMgr,
                 const std::shared_ptr<RuntimeManager>& runtime, bool gpuDetected, const DispatchDeps& deps);

}  // namespace talmyr::node
