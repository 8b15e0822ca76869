#include "node/jobs/dispatch.h"

#include <fmt/format.h>

#include <exception>

#include "core/log.h"
#include "core/text.h"
#include "hw/hw.h"
#include "node/jobs/receipts.h"

namespace talmyr::node {

namespace log = core::log;
namespace text = core::text;

uint64_t defaultFreeVRAM() { return hw::GetFreeVRAM(); }

const DispatchDeps& defaultDispatchDeps() {
  static const DispatchDeps deps;
  return deps;
}

namespace {

// Runs job code that must not take the work loop down with it: an escaping exception becomes
// the job's error.
template <class R, class F>
R guarded(F&& f, R (*onThrow)(core::Error)) {
  try {
    return f();
  } catch (const std::exception& e) {
    return onThrow(core::Error(fmt::format("unexpected failure: {}", e.what())));
  } catch (...) {
    return onThrow(core::Error("unexpected failure"));
  }
}

}  // namespace

void processWork(const core::Context& ctx, const hub::Client* client, const hub::WorkAssignment& a,
                 std::string_view gpus, const std::shared_ptr<InferenceManager>& infMgr,
                 const std::shared_ptr<RuntimeManager>& runtime, bool gpuDetected, const DispatchDeps& deps) {
  processWork(ctx, client, a, decodeJobSpec(a), gpus, infMgr, runtime, gpuDetected, deps);
}

void processWork(const core::Context& ctx, const hub::Client* client, const hub::WorkAssignment& a,
                 const JobSpecView& spec, std::string_view gpus, const std::shared_ptr<InferenceManager>& infMgr,
                 const std::shared_ptr<RuntimeManager>& runtime, bool gpuDetected, const DispatchDeps& deps) {
  auto& diag = deps.seams.diagnosticsOrProcess();
  const core::Clock& clock = deps.seams.ambient.clock();
  std::shared_ptr<JobRecorder> records = deps.operatorRuntime ? deps.operatorRuntime() : nullptr;
  if (records) records->startJob(a);

  const std::string& kind = spec.executorKind;
  auto [jobCtx, cancel] = core::withTimeout(ctx, jobTimeout(a, kind, deps.seams.ambient.env(), spec.taskBudget));
  core::CancelGuard cancelJob(cancel);

  // The v7 fast paths, in order; the first that handles the assignment ends the job.
  const FastPathArgs args{jobCtx, client, a, runtime, gpuDetected, infMgr, ctx, deps.seams, &spec};
  for (const FastPath& path : deps.fastPaths) {
    if (!path.run) continue;
    FastPathResult r = guarded<FastPathResult>([&] { return path.run(args); },
                                               [](core::Error e) { return FastPathResult{true, std::nullopt, e}; });
    if (!r.handled) continue;
    if (r.err && !r.reason.empty()) {
      log::warn(path.failureMessage, {{"job_id", a.JobID}, {"error", *r.err}, {"reason", r.reason}});
    } else if (r.err) {
      log::warn(path.failureMessage, {{"job_id", a.JobID}, {"error", *r.err}});
    } else if (r.snapshot) {
      log::info(path.completionMessage,
                {{"job_id", a.JobID}, {"hash", r.snapshot->ResultHashHex}, {"units", r.snapshot->MeteringUnits}});
    }
    if (records) records->finishJob(a, r.snapshot ? &*r.snapshot : nullptr, r.err);
    return;
  }

  const std::string specTask(text::trimSpace(spec.diagnosticsTask));
  diagnostics::EventContext eventCtx;
  if (!specTask.empty()) eventCtx.emplace("spec_task", specTask);
  diag.RecordEvent("generic_path_entered", a.JobID, a.Kind, eventCtx);

  if (kind == kindNativeStreaming) {
    const uint64_t freeBytes = deps.freeVRAM ? deps.freeVRAM() : defaultFreeVRAM();
    if (freeBytes != 0 && freeBytes < kMinFreeVRAMBytes) {
      const uint64_t freeMB = freeBytes / 1048576;
      log::warn("insufficient free VRAM, rejecting job", {{"free_vram_mb", freeMB}, {"job_id", a.JobID}});
      relayStreamingFailure(jobCtx, client, a.JobID, core::Error(fmt::format("insufficient VRAM: {} MB free", freeMB)));
      if (records) records->finishJob(a, nullptr, core::Error("insufficient VRAM"));
      return;
    }
  }

  if (!deps.engineForKind) {
    const core::Error err = core::wrap(kind, errEngineUnavailable);
    log::warn("job execution failed", {{"job_id", a.JobID}, {"executor_kind", kind}, {"error", err}});
    if (records) records->finishJob(a, nullptr, err);
    return;
  }
  const ExecutionEngine& engine = deps.engineForKind(kind);
  const std::string engineKind(engine.Kind());
  log::info("dispatching work",
            {{"job_id", a.JobID}, {"executor_kind", engineKind}, {"assurance_class", assuranceClassFor(&a)}});

  diag.RecordExecutionStart(a.JobID);
  const core::SteadyTime started = clock.monotonic();
  const ExecutionContext ec{client, std::string(gpus), infMgr, runtime, gpuDetected, ctx, deps.seams, &spec};
  ExecutionResult res = guarded<ExecutionResult>([&] { return engine.Execute(jobCtx, a, ec); },
                                                 [](core::Error e) { return ExecutionResult{std::nullopt, e}; });
  // An engine that reports nothing has not completed the job.
  if (!res.snapshot && !res.err) res.err = errEngineNoResult;
  diag.RecordExecutionEnd(clock.monotonic() - started, res.err);

  const RunnerResultSnapshot* snap = res.snapshot ? &*res.snapshot : nullptr;
  if (res.err) {
    if (engineKind == kindManagedOCI && snap && deps.managedOCIRuntimeUnavailable &&
        deps.reportManagedOCIRuntimeDegraded) {
      std::string tail;
      if (auto it = snap->Metadata.find("stderr_tail"); it != snap->Metadata.end() && it->second.isString()) {
        tail = std::string(text::trimSpace(it->second.asString()));
      }
      if (deps.managedOCIRuntimeUnavailable(*res.err, tail)) {
        deps.reportManagedOCIRuntimeDegraded(ctx, client, infMgr.get(), runtime.get());
      }
    }
    log::warn("job execution failed", {{"job_id", a.JobID}, {"executor_kind", engineKind}, {"error", *res.err}});
    if (records) records->finishJob(a, snap, res.err);
    return;
  }
  log::info("job completed", {{"job_id", a.JobID},
                              {"executor_kind", engineKind},
                              {"hash", snap->ResultHashHex},
                              {"units", snap->MeteringUnits}});
  if (records) records->finishJob(a, snap, std::nullopt);
}

}  // namespace talmyr::node
