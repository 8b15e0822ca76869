#include "node/console/runtime.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "core/text.h"

namespace talmyr::node {

// ---- Operator runtime ---------------------------------------------------------------------

OperatorRuntime::OperatorRuntime(OperatorRuntimeArgs args) : caps(args.caps), args_(std::move(args)) {}

void OperatorRuntime::setRuntimeManager(std::shared_ptr<RuntimeManager> m) {
  std::unique_lock lk(mu_);
  runtime_ = std::move(m);
}

void OperatorRuntime::setInferenceManager(std::shared_ptr<InferenceManager> m) {
  std::unique_lock lk(mu_);
  inference_ = std::move(m);
}

void OperatorRuntime::setRegistered(bool registered, const std::optional<core::Error>& err) {
  std::unique_lock lk(mu_);
  registered_ = registered;
  registerError_ = err ? std::string(core::text::trimSpace(err->text())) : std::string();
}

std::shared_ptr<llamacpp::Manager> OperatorRuntime::llamaCppSidecar() const {
  std::shared_lock lk(mu_);
  return args_.sidecar.manager;
}

std::shared_ptr<llamacpp::ResidencyKeeper> OperatorRuntime::llamaCppResidencyKeeper() {
  std::unique_lock lk(mu_);
  auto& s = args_.sidecar;
  if (!s.keeper && s.manager) s.keeper = llamacpp::NewResidencyKeeperFromEnv(s.manager, s.ambient);
  return s.keeper;
}

void OperatorRuntime::startLlamaCppResidencyKeeper(const core::Context& ctx) {
  if (auto keeper = llamaCppResidencyKeeper()) keeper->Start(ctx);
}

void OperatorRuntime::stopLlamaCppSidecar(const core::Context& ctx) {
  std::shared_ptr<llamacpp::Manager> manager;
  std::shared_ptr<llamacpp::ResidencyKeeper> keeper;
  {
    std::shared_lock lk(mu_);
    manager = args_.sidecar.manager;
    keeper = args_.sidecar.keeper;
  }
  // The loop first, so that it cannot start the server again behind the stop.
  if (keeper) keeper->Stop();
  if (manager) manager->Stop(ctx);
}

template <class T>
std::shared_ptr<T> OperatorRuntime::lazyRecord(std::shared_ptr<T>& field) {
  {
    std::shared_lock lk(mu_);
    if (field) return field;
  }
  std::unique_lock lk(mu_);
  if (!field) field = std::make_shared<T>();
  return field;
}

std::shared_ptr<memorybench::LocalStatus> OperatorRuntime::memoryBenchmarkStatus() {
  return lazyRecord(v7MemoryBenchmark_);
}

std::shared_ptr<llamacpp::BackendBenchmarkLocalStatus> OperatorRuntime::backendBenchmarkStatus() {
  return lazyRecord(v7BackendBenchmark_);
}

std::shared_ptr<inferencebench::LocalStatus> OperatorRuntime::inferenceBenchmarkStatus() {
  return lazyRecord(v7InferenceBenchmark_);
}

llamacpp::BackendRuntimes OperatorRuntime::backendRuntimesStatus(const core::Context& ctx) {
  auto manager = llamaCppSidecar();
  if (!manager) return llamacpp::NormalizeBackendRuntimes({});
  return llamacpp::BuildBackendRuntimes(manager->Status(ctx));
}

void OperatorRuntime::recordV7MemoryBenchmarkSeen(std::string_view jobID, std::string_view requestID) {
  memoryBenchmarkStatus()->RecordSeen(jobID, requestID);
}
void OperatorRuntime::recordV7MemoryBenchmarkExecuted(std::string_view jobID) {
  memoryBenchmarkStatus()->RecordExecuted(jobID);
}
void OperatorRuntime::recordV7MemoryBenchmarkReceiptSubmitted(std::string_view jobID) {
  memoryBenchmarkStatus()->RecordReceiptSubmitted(jobID);
}
void OperatorRuntime::recordV7MemoryBenchmarkReceiptFailed(std::string_view jobID,
                                                           const std::optional<core::Error>& err) {
  memoryBenchmarkStatus()->RecordReceiptFailed(jobID, err);
}
void OperatorRuntime::recordV7MemoryBenchmarkRejected(std::string_view jobID, const std::optional<core::Error>& err) {
  memoryBenchmarkStatus()->RecordRejected(jobID, err);
}

bool OperatorRuntime::publicAIOptInEnabled() const {
  std::shared_lock lk(mu_);
  return args_.publicAIOptIn;
}

void OperatorRuntime::recordHeartbeat(const std::optional<core::Error>& err, const hw::Metrics& metrics,
                                      const hub::HeartbeatResponse& answer, core::WallTime now) {
  std::unique_lock lk(mu_);
  metrics_ = metrics;
  if (err) {
    heartbeatError_ = std::string(core::text::trimSpace(err->text()));
    return;
  }
  lastHeartbeat_ = now;
  heartbeatError_.clear();
  if (!answer.LatestVersion.empty()) latestVersion_ = answer.LatestVersion;
  verifiedCountry_ = core::text::toUpper(core::text::trimSpace(answer.CountryCode));
}

void OperatorRuntime::recordHealthReport(const hub::HealthReport& report) {
  std::unique_lock lk(mu_);
  lastHealth_ = report;
}

void OperatorRuntime::startJob(const hub::WorkAssignment& a, core::WallTime now) {
  std::unique_lock lk(mu_);
  current_ = JobRecord{std::string(core::text::trimSpace(a.JobID)), std::string(core::text::trimSpace(a.Kind)),
                       "running", {}, now, {}};
}

void OperatorRuntime::finishJob(const hub::WorkAssignment& a, std::optional<int> exitCode,
                                const std::optional<core::Error>& err, core::WallTime now) {
  std::unique_lock lk(mu_);
  JobRecord rec = current_ ? *current_
                           : JobRecord{std::string(core::text::trimSpace(a.JobID)),
                                       std::string(core::text::trimSpace(a.Kind)), {}, {}, now, {}};
  bool failed = err.has_value() || (exitCode && *exitCode != 0);
  rec.status = failed ? "failed" : "completed";
  if (err) rec.error = err->text();
  rec.finishedAt = now;
  recent_.insert(recent_.begin(), std::move(rec));
  if (recent_.size() > 20) recent_.resize(20);
  current_.reset();
}

OperatorRuntime::Snapshot OperatorRuntime::snapshot() const {
  std::shared_lock lk(mu_);
  Snapshot s;
  s.agentVersion = args_.agentVersion;
  s.hubURL = args_.hubURL;
  s.deviceType = args_.deviceType;
  s.declaredCountry = args_.declaredCountry;
  s.publicAIOptIn = args_.publicAIOptIn;
  s.registered = registered_;
  s.registerError = registerError_;
  s.hasRuntimeManager = runtime_ != nullptr;
  s.hasInferenceManager = inference_ != nullptr;
  s.metrics = metrics_;
  s.lastHeartbeat = lastHeartbeat_;
  s.heartbeatError = heartbeatError_;
  s.latestVersion = latestVersion_;
  s.verifiedCountry = verifiedCountry_;
  s.lastHealthReport = lastHealth_;
  s.currentJob = current_;
  s.recentJobs = recent_;
  return s;
}

std::shared_ptr<OperatorRuntime> newOperatorRuntime(OperatorRuntimeArgs args) {
  return std::make_shared<OperatorRuntime>(std::move(args));
}

namespace {
std::atomic<std::shared_ptr<OperatorRuntime>>& activeSlot() {
  static std::atomic<std::shared_ptr<OperatorRuntime>> slot;
  return slot;
}
}  // namespace

std::shared_ptr<OperatorRuntime> activeOperatorRuntime() { return activeSlot().load(); }
void setActiveOperatorRuntime(std::shared_ptr<OperatorRuntime> rt) { activeSlot().store(std::move(rt)); }

// ---- Operator settings --------------------------------------------------------------------

std::string operatorAPIPort(std::string_view flagValue, const core::Getenv& getenv) {
  auto env = core::envTrimmed(getenv, "TLM_UI_PORT");
  return core::text::firstNonBlank({env, flagValue, "45890"});
}

PreferencesReader noPreferences() {
  return [] { return core::Result<OperatorStartupPreferences>(OperatorStartupPreferences{}); };
}

core::Result<std::string> resolveInitialDeclaredCountry(std::string_view flagCountry, const core::Getenv& getenv,
                                                        const PreferencesReader& prefs) {
  auto env = core::envTrimmed(getenv, "TLM_DECLARED_COUNTRY");
  if (!env.empty()) return core::text::toUpper(env);
  auto flag = core::text::trimSpace(flagCountry);
  if (!flag.empty()) return core::text::toUpper(flag);
  auto p = prefs ? prefs() : noPreferences()();
  if (!p) return core::fail(p.error());
  return core::text::toUpper(core::text::trimSpace(p->declaredCountry));
}

core::Result<bool> resolveInitialPublicAIOptIn(const core::Getenv& getenv, const PreferencesReader& prefs) {
  auto env = core::envTrimmed(getenv, "TLM_PUBLIC_AI");
  if (!env.empty()) return core::switchOn(env);
  auto p = prefs ? prefs() : noPreferences()();
  if (!p) return core::fail(p.error());
  if (p->publicAIOptIn) return true;
  if (p->publicAIOptOut) return false;
  return true;
}

}  // namespace talmyr::node
