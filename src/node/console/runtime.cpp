/*
 * Holds the operator-facing state of a running node: registration, heartbeat, claim and payout
 * outcomes, the hub's country and trust verdicts, the current and recent jobs, and shared handles
 * to the runtime, inference and llama.cpp sidecar managers. Writers read the clock and build their
 * records first, then take the unique lock only to store them. Readers copy the state out through
 * snapshot() under the shared lock. The sidecar manager, the residency keeper and the benchmark
 * records are created on first use: a check under the shared lock, then a recheck under the unique
 * lock. Machine scans and health reports go through sharedScan_ and sharedHealth_, which are
 * forgotten whenever an action changes what they report.
 */
#include "node/console/runtime.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "node/console/discovery.h"
#include "preferences/preferences.h"
#include "v7/memorybench/status.h"

namespace talmyr::node {

namespace text = core::text;

namespace {

std::string trimmed(std::string_view s) { return std::string(text::trimSpace(s)); }

// An absent error gives an empty string, which is how the stored error fields say there is no
// error; error text is trimmed.
std::string errorText(const std::optional<core::Error>& err) { return err ? trimmed(err->text()) : std::string(); }

// The job fields every record of an assignment carries.
OperatorJob jobOf(const hub::WorkAssignment& a) {
  OperatorJob j;
  j.JobID = trimmed(a.JobID);
  j.Kind = trimmed(a.Kind);
  j.Image = trimmed(a.Image);
  j.ExecutorKind = executorKindForAssignment(&a);
  j.AssuranceClass = trimmed(a.AssuranceClass);
  // A blank assurance class falls back to defaultAssuranceClass, so each record shows one.
  if (j.AssuranceClass.empty()) j.AssuranceClass = std::string(defaultAssuranceClass);
  return j;
}

}  // namespace

std::string formatOperatorTime(const std::optional<core::WallTime>& t) {
  // A missing time is written as the zero time rather than left out, so both time fields appear in
  // every job record.
  if (!t) return "0001-01-01T00:00:00Z";
  return text::formatRFC3339Nano(*t, false);
}

void OperatorJob::toJson(core::json::Writer& w) const {
  w.beginObject();
  w.field("job_id", JobID);
  w.field("kind", Kind);
  w.fieldOmitEmpty("image", Image);
  w.fieldOmitEmpty("executor_kind", ExecutorKind);
  w.fieldOmitEmpty("assurance_class", AssuranceClass);
  w.field("status", Status);
  w.field("started_at", formatOperatorTime(StartedAt));
  w.field("completed_at", formatOperatorTime(CompletedAt));
  w.fieldOmitEmpty("duration_ms", DurationMs);
  w.fieldOmitEmpty("result_hash_hex", ResultHashHex);
  w.fieldOmitEmpty("blob_url", BlobURL);
  w.fieldOmitEmpty("exit_code", ExitCode);
  w.fieldOmitEmpty("error", Error);
  w.fieldOmitEmpty("metering_units", MeteringUnits);
  w.fieldOmitEmpty("receipt_metadata", ReceiptMetadata);
  w.fieldOmitEmpty("delivery_object", DeliveryObject);
  w.endObject();
}

// ---- Operator runtime ---------------------------------------------------------------------

OperatorRuntime::OperatorRuntime(OperatorRuntimeArgs args) : caps(args.caps), args_(std::move(args)) {
  // Trimmed once here, so every snapshot carries the normalised values without trimming again.
  args_.agentVersion = trimmed(args_.agentVersion);
  args_.hubURL = trimmed(args_.hubURL);
  args_.deviceType = trimmed(args_.deviceType);
  declaredCountry_ = text::toUpper(text::trimSpace(args_.declaredCountry));
  publicAIOptIn_ = args_.publicAIOptIn;
  if (args_.hub) publicKeyHex_ = args_.hub->PublicKeyHex();
  // One slot above the limit lets finishJob insert before trimming without a reallocation.
  recent_.reserve(kRecentJobsLimit + 1);
}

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
  registerError_ = errorText(err);
}

std::shared_ptr<llamacpp::Manager> OperatorRuntime::llamaCppSidecar() const {
  std::shared_lock lk(mu_);
  return args_.sidecar.manager;
}

std::shared_ptr<llamacpp::Manager> OperatorRuntime::llamaCppManager() {
  {
    std::shared_lock lk(mu_);
    if (args_.sidecar.manager) return args_.sidecar.manager;
  }
  // The recheck under the unique lock keeps two first callers from both building a manager; the
  // shared-lock read above serves the common case.
  std::unique_lock lk(mu_);
  auto& s = args_.sidecar;
  if (!s.manager) s.manager = llamacpp::NewManagerFromEnv(s.ambient);
  return s.manager;
}

std::shared_ptr<llamacpp::ResidencyKeeper> OperatorRuntime::llamaCppResidencyKeeper() {
  {
    std::shared_lock lk(mu_);
    if (args_.sidecar.keeper) return args_.sidecar.keeper;
  }
  std::unique_lock lk(mu_);
  auto& s = args_.sidecar;
  if (!s.manager) s.manager = llamacpp::NewManagerFromEnv(s.ambient);
  // The keeper is built over the manager, so the manager is created first if no one has asked for
  // it yet.
  if (!s.keeper) s.keeper = llamacpp::NewResidencyKeeperFromEnv(s.manager, s.ambient);
  return s.keeper;
}

std::shared_ptr<llamacpp::BenchmarkLocalStatus> OperatorRuntime::llamaCppBenchmarkStore() const {
  return llamaCppBenchmark_;
}

// Creates the keeper, and the manager under it, if needed before starting it.
void OperatorRuntime::startLlamaCppResidencyKeeper(const core::Context& ctx) { llamaCppResidencyKeeper()->Start(ctx); }

void OperatorRuntime::shutdownLlamaCppSidecar(const core::Context& ctx) {
  std::shared_ptr<llamacpp::Manager> manager;
  std::shared_ptr<llamacpp::ResidencyKeeper> keeper;
  {
    // The handles are copied under the lock and stopped outside it, so writers wait only for the
    // copy, not for the stop.
    std::shared_lock lk(mu_);
    manager = args_.sidecar.manager;
    keeper = args_.sidecar.keeper;
  }
  // The loop first, so that it cannot start the server again behind the stop.
  if (keeper) keeper->Stop();
  if (manager) manager->Stop(ctx);
}

llamacpp::LlamaCppSidecarStatus OperatorRuntime::llamaCppSidecarStatus(const core::Context& ctx) {
  // Creates the manager from the environment if none exists yet, so asking for status can
  // construct it.
  return llamaCppManager()->Status(ctx);
}

llamacpp::ResidencyKeeperSnapshot OperatorRuntime::llamaCppResidencyKeeperStatus() {
  return llamaCppResidencyKeeper()->Snapshot();
}

llamacpp::LlamaCppSidecarStatusView OperatorRuntime::llamaCppSidecarView(const llamacpp::LlamaCppSidecarStatus& status) {
  // Combines the keeper's snapshot with the given status, creating the keeper if needed.
  return llamacpp::BuildLlamaCppSidecarStatusView(llamaCppResidencyKeeperStatus(), status);
}

llamacpp::LlamaCppSidecarStatusView OperatorRuntime::llamaCppSidecarStatusView(const core::Context& ctx) {
  return llamaCppSidecarView(llamaCppManager()->Status(ctx));
}

// A start, stop or restart changes what the sidecar's status says: the status scan is dropped
// after it (a scan made meanwhile is not kept either).
llamacpp::LlamaCppSidecarStatusView OperatorRuntime::startLlamaCppSidecar(const core::Context& ctx) {
  auto status = llamaCppManager()->Start(ctx);
  sharedScan_.forget();
  return llamaCppSidecarView(status);
}

llamacpp::LlamaCppSidecarStatusView OperatorRuntime::stopLlamaCppSidecar(const core::Context& ctx) {
  auto status = llamaCppManager()->Stop(ctx);
  sharedScan_.forget();
  return llamaCppSidecarView(status);
}

llamacpp::LlamaCppSidecarStatusView OperatorRuntime::restartLlamaCppSidecar(const core::Context& ctx) {
  auto status = llamaCppManager()->Restart(ctx);
  sharedScan_.forget();
  return llamaCppSidecarView(status);
}

llamacpp::BenchmarkStatusSnapshot OperatorRuntime::runLlamaCppBenchmark(const core::Context& ctx,
                                                                        const llamacpp::BenchmarkConfig& cfg) {
  llamacpp::BenchmarkRunner runner;
  runner.Sidecar = llamaCppManager();
  // The runner gets the manager (created if needed) and the args' ambient settings; the result is
  // recorded before the scan is dropped.
  runner.ambient = args_.ambient;
  auto snapshot = runner.Run(ctx, cfg);
  llamaCppBenchmark_->Record(snapshot);
  // The run may have started the sidecar.
  sharedScan_.forget();
  return snapshot;
}

llamacpp::BenchmarkStatusSnapshot OperatorRuntime::llamaCppBenchmarkSnapshot() const {
  return llamaCppBenchmark_->Snapshot();
}

// Same double-checked pattern as llamaCppManager. field is a member passed by reference, so once
// it is set, every caller shares the one record.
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

std::shared_ptr<dashboardinference::LocalStatus> OperatorRuntime::dashboardInferenceStatus() {
  return lazyRecord(v7DashboardInference_);
}

std::shared_ptr<modelwarm::LocalStatus> OperatorRuntime::modelWarmStatus() { return lazyRecord(v7ModelWarm_); }

std::shared_ptr<modelprepare::LocalStatus> OperatorRuntime::modelPrepareStatus() { return lazyRecord(v7ModelPrepare_); }

llamacpp::BackendRuntimes OperatorRuntime::backendRuntimesStatus(const core::Context& ctx) {
  // Uses the sidecar only if it already exists, unlike llamaCppSidecarStatus, so this never
  // creates a manager; without one it normalises an empty set.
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
  return publicAIOptIn_;
}

void OperatorRuntime::recordHeartbeat(const std::optional<core::Error>& err, const hw::Metrics& metrics,
                                      const hub::HeartbeatResponse& answer) {
  // The clock and country are read before the lock, so the locked section only stores.
  auto at = now();
  auto verified = normalizeDeclaredCountry(answer.CountryCode);
  std::unique_lock lk(mu_);
  metrics_ = metrics;
  // On failure only the metrics and the error change; the last success time, version and trust
  // fields keep their previous values.
  if (err) {
    heartbeatError_ = errorText(err);
    return;
  }
  lastHeartbeat_ = at;
  heartbeatError_.clear();
  // An empty latest version from the hub does not erase a known one, while the country and trust
  // fields are replaced even when empty.
  if (!answer.LatestVersion.empty()) latestVersion_ = answer.LatestVersion;
  verifiedCountry_ = std::move(verified);
  locationApproved_ = answer.LocationApproved;
  sovereignVerified_ = answer.SovereignVerified;
  verificationSource_ = trimmed(answer.VerificationSource);
  trustReason_ = trimmed(answer.TrustReason);
}

void OperatorRuntime::recordHealthReport(const hub::HealthReport& report) {
  std::unique_lock lk(mu_);
  lastHealth_ = report;
}

void OperatorRuntime::startJob(const hub::WorkAssignment* assignment) {
  // A null assignment leaves the current job untouched.
  if (!assignment) return;
  OperatorJob job = jobOf(*assignment);
  job.Status = "running";
  job.StartedAt = now();
  std::unique_lock lk(mu_);
  current_ = std::move(job);
}

void OperatorRuntime::finishJob(const hub::WorkAssignment* assignment, const RunnerResultSnapshot* result,
                                const std::optional<core::Error>& err) {
  if (!assignment) return;
  const auto at = now();
  // The record is built before the lock is taken; only the start of the current job is read
  // under it.
  OperatorJob job = jobOf(*assignment);
  job.Status = "completed";
  // The start defaults to the finish time, giving a zero-length record when the job was not
  // started through startJob.
  job.StartedAt = at;
  job.CompletedAt = at;
  if (err) {
    job.Status = "failed";
    job.Error = errorText(err);
  }
  if (result) {
    job.ResultHashHex = result->ResultHashHex;
    job.ExitCode = result->ExitCode;
    job.MeteringUnits = result->MeteringUnits;
    job.BlobURL = result->BlobURL;
    job.DeliveryObject = result->ObjectKey;
    if (auto cleaned = memorybench::SanitizeLocalReceiptMetadata(&result->Metadata)) {
      job.ReceiptMetadata = std::move(*cleaned);
    }
    // A non-zero exit turns a completed run into failed; an error has already done so.
    if (job.ExitCode != 0 && job.Status == "completed") job.Status = "failed";
  }

  std::unique_lock lk(mu_);
  // Start and duration come from current_ only when it holds the same job: started at 10.000 s and
  // finished at 12.500 s gives 2500 ms.
  if (current_ && current_->JobID == job.JobID && current_->StartedAt) {
    job.StartedAt = current_->StartedAt;
    job.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(at - *current_->StartedAt).count();
  }
  // A positive runner-reported duration overrides the wall-clock one.
  if (result && result->DurationMs > 0) job.DurationMs = result->DurationMs;
  // current_ is cleared even when it held a different job.
  current_.reset();
  recent_.insert(recent_.begin(), std::move(job));
  // Newest first; once the list exceeds kRecentJobsLimit, the oldest record is dropped.
  if (recent_.size() > kRecentJobsLimit) recent_.resize(kRecentJobsLimit);
}

void OperatorRuntime::recordClaim(const std::optional<core::Error>& err) {
  auto at = now();
  std::unique_lock lk(mu_);
  // The attempt time is recorded on success and failure alike, and a success clears the stored
  // error.
  lastClaimAt_ = at;
  lastClaimError_ = errorText(err);
}

void OperatorRuntime::recordPayout(const std::optional<core::Error>& err) {
  auto at = now();
  std::unique_lock lk(mu_);
  lastPayoutAt_ = at;
  lastPayoutError_ = errorText(err);
}

core::Result<void> OperatorRuntime::updatePublicAIOptIn(bool enabled) {
  // The preference is saved first; if saving fails, nothing in memory changes.
  auto saved = preferences::mutateOperatorPreferences([enabled](preferences::OperatorPreferences& p) {
    p.PublicAIOptIn = enabled;
    // Both flags are written, so the stored opt-in and opt-out always disagree with each other.
    p.PublicAIOptOut = !enabled;
  });
  if (!saved) return core::fail(saved.error());

  std::shared_ptr<RuntimeManager> runtime;
  std::shared_ptr<InferenceManager> inference;
  std::shared_ptr<const hub::Client> client;
  {
    std::unique_lock lk(mu_);
    publicAIOptIn_ = enabled;
    runtime = runtime_;
    inference = inference_;
    client = args_.hub;
  }
  // The shared report no longer says what the tokens of the choice say.
  sharedHealth_.forget();
  // Without a runtime manager or a report builder, only the in-memory choice and the forgotten
  // report change.
  if (!runtime || !args_.buildHealthReport) return {};
  auto report = args_.buildHealthReport(inference, runtime, caps);
  recordHealthReport(report);
  if (client) {
    // The sync has its own ten-second deadline on a background context. Its failure is logged, not
    // returned, since the choice is already saved.
    auto [ctx, cancel] = core::withTimeout(core::Context::background(), std::chrono::seconds(10));
    core::CancelGuard guard(cancel);
    if (auto sent = client->SendHealthReport(ctx, report); !sent) {
      core::log::warn("public AI preference health sync failed", {{"error", sent.error()}});
    }
  }
  return {};
}

hub::HealthReport OperatorRuntime::freshHealthReport(const core::Context& ctx, const Snapshot& s) const {
  if (s.runtimeManager && args_.buildHealthReport) {
    // The shared build lets concurrent requests wait on one report under their own ctx. A missing
    // report, or one with a blank message, falls back to the last recorded one.
    auto report = sharedHealth_.get(
        ctx, [&] { return args_.buildHealthReport(s.inferenceManager, s.runtimeManager, caps); });
    if (report && !core::text::trimSpace(report->Message).empty()) return *report;
  }
  return s.lastHealthReport;
}

OperatorStatusScan OperatorRuntime::statusScan(const core::Context& ctx) {
  // The sidecar status inside the shared build uses a background context, so one requester's
  // cancellation does not cut the shared scan short.
  auto scan = sharedScan_.get(ctx, [this] {
    OperatorStatusScan s;
    s.modelPolicy = modelpolicy::StatusFromEnv();
    s.modelCache = modelcache::BuildStatus(s.modelPolicy.CacheDir);
    s.backendProbes = buildBackendProbeStatus();
    s.candidates = detectRuntimeCandidates();
    s.sidecar = llamaCppSidecarStatus(core::Context::background());
    s.backendRuntimes = llamacpp::BuildBackendRuntimes(s.sidecar);
    return s;
  });
  if (scan) return std::move(*scan);
  // When the shared build gives nothing, an empty scan is returned, with backend runtimes built
  // from an empty sidecar status, so callers still get that section.
  OperatorStatusScan none;
  none.backendRuntimes = llamacpp::BuildBackendRuntimes(none.sidecar);
  return none;
}

core::Result<void> OperatorRuntime::updateDeclaredCountry(std::string_view country) {
  auto normalized = normalizeDeclaredCountry(country);
  // Saved to preferences before memory, so a failed save leaves the old country in use; an invalid
  // code is stored as empty.
  auto saved = preferences::mutateOperatorPreferences(
      [&normalized](preferences::OperatorPreferences& p) { p.DeclaredCountry = normalized; });
  if (!saved) return core::fail(saved.error());
  std::unique_lock lk(mu_);
  declaredCountry_ = std::move(normalized);
  return {};
}

OperatorRuntime::Snapshot OperatorRuntime::snapshot() const {
  std::shared_lock lk(mu_);
  Snapshot s;
  s.agentVersion = args_.agentVersion;
  s.hubURL = args_.hubURL;
  s.deviceType = args_.deviceType;
  s.publicKeyHex = publicKeyHex_;
  s.declaredCountry = declaredCountry_;
  s.verifiedCountry = verifiedCountry_;
  s.locationApproved = locationApproved_;
  s.sovereignVerified = sovereignVerified_;
  s.verificationSource = verificationSource_;
  s.trustReason = trustReason_;
  s.publicAIOptIn = publicAIOptIn_;
  s.registered = registered_;
  s.registerError = registerError_;
  // The has-flags are derived under the same lock as the handles, so they agree with them.
  s.hasRuntimeManager = runtime_ != nullptr;
  s.hasInferenceManager = inference_ != nullptr;
  s.runtimeManager = runtime_;
  s.inferenceManager = inference_;
  s.client = args_.hub;
  s.metrics = metrics_;
  s.lastHeartbeat = lastHeartbeat_;
  s.heartbeatError = heartbeatError_;
  s.latestVersion = latestVersion_;
  s.lastHealthReport = lastHealth_;
  s.lastClaimAt = lastClaimAt_;
  s.lastClaimError = lastClaimError_;
  s.lastPayoutAt = lastPayoutAt_;
  s.lastPayoutError = lastPayoutError_;
  s.currentJob = current_;
  s.recentJobs = recent_;
  return s;
}

OperatorRuntime::JobsSnapshot OperatorRuntime::recentJobsSnapshot() const {
  std::shared_lock lk(mu_);
  return JobsSnapshot{recent_, current_};
}

std::shared_ptr<OperatorRuntime> newOperatorRuntime(OperatorRuntimeArgs args) {
  return std::make_shared<OperatorRuntime>(std::move(args));
}

namespace {
std::atomic<std::shared_ptr<OperatorRuntime>>& activeSlot() {
  // The function-local static is built on first use; the atomic shared_ptr lets any thread load or
  // swap the active runtime without the runtime's lock.
  static std::atomic<std::shared_ptr<OperatorRuntime>> slot;
  return slot;
}
}  // namespace

std::shared_ptr<OperatorRuntime> activeOperatorRuntime() { return activeSlot().load(); }
void setActiveOperatorRuntime(std::shared_ptr<OperatorRuntime> rt) { activeSlot().store(std::move(rt)); }

// ---- Operator settings --------------------------------------------------------------------

std::string operatorAPIPort(std::string_view flagValue, const core::Getenv& getenv) {
  // The environment variable wins over the flag, and the flag over the default "45890"; blank
  // values are skipped.
  auto env = core::envTrimmed(getenv, "TLM_UI_PORT");
  return text::firstNonBlank({env, flagValue, "45890"});
}

std::string normalizeDeclaredCountry(std::string_view country) {
  // Only exactly two ASCII letters survive trimming and upper-casing: " ca " becomes "CA", while
  // "CAN" or "C1" give empty.
  auto c = text::toUpper(text::trimSpace(country));
  if (c.size() != 2) return {};
  for (char ch : c) {
    if (ch < 'A' || ch > 'Z') return {};
  }
  return c;
}

}  // namespace talmyr::node
