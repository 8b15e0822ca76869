#include "node/app/wiring.h"

#include "imageruntime/imageruntime.h"
#include "node/engines/registry.h"
#include "node/fastpaths/table.h"
#include "node/loops/oci_health.h"
#include "preferences/preferences.h"

namespace talmyr::node {

void useImageModelChecks(HealthDeps& deps, core::Getenv getenv) {
  deps.imageReady = [getenv](std::int64_t disk, bool gpu, const hw::CapSet& caps) {
    return imageruntime::localFlux2KleinReady(disk, gpu, caps, getenv);
  };
  deps.imagePreparing = [getenv](std::int64_t disk, bool gpu, const hw::CapSet& caps) {
    return imageruntime::localFlux2KleinPreparing(disk, gpu, caps, getenv);
  };
  deps.imageEligible = [getenv](std::int64_t disk, bool gpu, const hw::CapSet& caps) {
    return imageruntime::localFlux2KleinPrepareEligible(disk, gpu, caps, getenv);
  };
}

HealthDeps nodeHealthDeps() {
  HealthDeps deps;
  deps.op = activeOperatorHooks();
  useImageModelChecks(deps);
  return deps;
}

HealthReportBuilder operatorHealthReportBuilder() {
  return [](const std::shared_ptr<InferenceManager>& inference, const std::shared_ptr<RuntimeManager>& runtime,
            const hw::CapSet& caps) {
    return buildHealthReport(nativeInferenceViewOf(inference), runtime.get(), caps, nodeHealthDeps());
  };
}

OperatorHooks activeOperatorHooks() {
  OperatorHooks h;
  h.recordHeartbeat = [](const HeartbeatRecord& r) {
    if (auto rt = activeOperatorRuntime()) rt->recordHeartbeat(r.err, r.metrics, r.answer);
  };
  h.recordHealthReport = [](const hub::HealthReport& report) {
    if (auto rt = activeOperatorRuntime()) rt->recordHealthReport(report);
  };
  h.publicAIOptIn = []() -> std::optional<bool> {
    if (auto rt = activeOperatorRuntime()) return rt->publicAIOptInEnabled();
    return std::nullopt;
  };
  h.caps = []() -> std::optional<hw::CapSet> {
    if (auto rt = activeOperatorRuntime()) return rt->caps;
    return std::nullopt;
  };
  h.initialPublicAIOptIn = [] { return preferences::resolveInitialPublicAIOptIn(); };
  return h;
}

namespace {

// The operator runtime as the dispatcher's job recorder: the whole result reaches the record.
class OperatorJobRecorder final : public JobRecorder {
 public:
  explicit OperatorJobRecorder(std::shared_ptr<OperatorRuntime> rt) : rt_(std::move(rt)) {}
  void startJob(const hub::WorkAssignment& a) override { rt_->startJob(&a); }
  void finishJob(const hub::WorkAssignment& a, const RunnerResultSnapshot* snap,
                 const std::optional<core::Error>& err) override {
    rt_->finishJob(&a, snap, err);
  }

 private:
  std::shared_ptr<OperatorRuntime> rt_;
};

// The operator runtime as the v7 fast paths see it.
class OperatorV7Components final : public V7Operator {
 public:
  explicit OperatorV7Components(std::shared_ptr<OperatorRuntime> rt) : rt_(std::move(rt)) {}
  std::shared_ptr<memorybench::LocalStatus> memoryBenchmarkStatus() override { return rt_->memoryBenchmarkStatus(); }
  std::shared_ptr<llamacpp::BackendBenchmarkLocalStatus> backendBenchmarkStatus() override {
    return rt_->backendBenchmarkStatus();
  }
  std::shared_ptr<inferencebench::LocalStatus> inferenceBenchmarkStatus() override {
    return rt_->inferenceBenchmarkStatus();
  }
  std::shared_ptr<dashboardinference::LocalStatus> dashboardInferenceStatus() override {
    return rt_->dashboardInferenceStatus();
  }
  std::shared_ptr<modelwarm::LocalStatus> modelWarmStatus() override { return rt_->modelWarmStatus(); }
  std::shared_ptr<modelprepare::LocalStatus> modelPrepareStatus() override { return rt_->modelPrepareStatus(); }
  std::shared_ptr<llamacpp::Manager> llamaCppManager() override { return rt_->llamaCppManager(); }
  std::shared_ptr<llamacpp::ResidencyKeeper> llamaCppResidencyKeeper() override {
    return rt_->llamaCppResidencyKeeper();
  }

 private:
  std::shared_ptr<OperatorRuntime> rt_;
};

}  // namespace

std::shared_ptr<V7Operator> activeV7Operator() {
  auto rt = activeOperatorRuntime();
  if (!rt) return nullptr;
  return std::make_shared<OperatorV7Components>(std::move(rt));
}

DispatchDeps nodeDispatchDeps() {
  DispatchDeps deps;
  auto v7 = std::make_shared<V7FastPathDeps>();
  v7->operatorRuntime = activeV7Operator;
  deps.fastPaths = v7FastPaths(std::move(v7));
  deps.engineForKind = executionEngineForKind;
  deps.operatorRuntime = []() -> std::shared_ptr<JobRecorder> {
    auto rt = activeOperatorRuntime();
    if (!rt) return nullptr;
    return std::make_shared<OperatorJobRecorder>(std::move(rt));
  };
  deps.managedOCIRuntimeUnavailable = [](const core::Error& err, std::string_view tail) {
    return managedOCIRuntimeUnavailableError(err, tail);
  };
  deps.reportManagedOCIRuntimeDegraded = [](const core::Context&, const hub::Client* client, InferenceManager* infMgr,
                                            RuntimeManager* runtime) {
    reportManagedOCIRuntimeDegraded(client, nativeInferenceViewOf(infMgr), runtime, nodeHealthDeps());
  };
  return deps;
}

}  // namespace talmyr::node
