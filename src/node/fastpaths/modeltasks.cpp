// The fast paths of the two model lifecycle tasks: model warm ("v7_warm_model") and model
// prepare ("v7_prepare_model"). Both answer not handled at once for a spec that is not theirs,
// name their status records by task id and model id, and read the model policy from the
// environment. With an operator runtime that holds the shared sidecar both run over it, and so
// do their benchmarks (warm's through the manager itself, prepare's through Start and Status);
// otherwise the packages make their own.
#include "core/text.h"
#include "node/fastpaths/course.h"
#include "node/fastpaths/handlers.h"
#include "v7/llamacpp/benchmark.h"
#include "v7/modelpolicy/modelpolicy.h"
#include "v7/modelprepare/task.h"
#include "v7/modeltask/sidecar.h"
#include "v7/modelwarm/task.h"

namespace talmyr::node {

namespace json = core::json;
namespace text = core::text;

namespace {

// The operator runtime's shared sidecar manager; null without one.
std::shared_ptr<llamacpp::Manager> sharedSidecar(const std::shared_ptr<V7Operator>& op) {
  return op ? op->llamaCppManager() : nullptr;
}

// A benchmark runner over the sidecar (its Start and Status) with a default client.
std::shared_ptr<const llamacpp::BenchmarkRunner> startingRunnerOver(std::shared_ptr<modeltask::SidecarManager> sidecar,
                                                                    const core::Ambient& ambient) {
  auto runner = std::make_shared<llamacpp::BenchmarkRunner>();
  runner->Sidecar = std::make_shared<modeltask::StartingBenchmarkSidecar>(std::move(sidecar));
  runner->ambient = ambient;
  return runner;
}

modelpolicy::Policy policyFrom(const core::Getenv& env) {
  modelpolicy::PolicyConfigSource source;
  source.Getenv = env;
  return modelpolicy::FromConfigSource(source);
}

}  // namespace

modelwarm::ExecuteOptions v7ModelWarmOptions(const std::shared_ptr<V7Operator>& op, const core::Ambient& ambient) {
  modelwarm::ExecuteOptions opts;
  opts.ambient = ambient;
  opts.Policy = policyFrom(ambient.env());
  if (auto manager = sharedSidecar(op)) {
    // The benchmark's sidecar is the shared manager itself (it offers Start and Status).
    auto runner = std::make_shared<llamacpp::BenchmarkRunner>();
    runner->Sidecar = manager;
    runner->ambient = ambient;
    opts.Runner = std::move(runner);
    opts.Manager = modeltask::ManagerSidecar(std::move(manager));
  }
  return opts;
}

bool v7ModelWarmReceiptWarmed(const v7::TaskReceipt& receipt) {
  const auto it = receipt.Metadata.find(modelwarm::kTaskName);
  if (it == receipt.Metadata.end() || !it->second.isObject()) return false;
  const json::Value* warm = it->second.find("warm");
  return warm && warm->kind() == json::Value::Kind::Bool && warm->asBool() &&
         receiptEntryText(receipt, modelwarm::kTaskName, "proof_status") == "model_warmed";
}

core::Error v7ModelWarmRejectionError(const v7::TaskReceipt& receipt) {
  std::string code = receiptEntryText(receipt, modelwarm::kTaskName, "error_code");
  return core::Error(code.empty() ? "model_warm_failed" : std::move(code));
}

FastPathResult processOptionalV7ModelWarm(const FastPathArgs& args, const V7FastPathDeps& deps) {
  const hub::WorkAssignment& a = args.assignment;
  const auto peek = modelwarm::WarmAssignmentIdentityFromJSON(a.SpecJSON);
  if (!peek.OK) return FastPathResult{};
  const core::Getenv& env = args.seams.ambient.env();
  const std::shared_ptr<V7Operator> op = deps.activeOperator();
  const auto status = currentV7ModelWarmStatus(op.get(), deps.recordsOrProcess());

  const modelwarm::ExecuteOptions opts = v7ModelWarmOptions(op, args.seams.ambient);

  V7Course c;
  c.task = std::string(modelwarm::kTaskName);
  c.failurePhrase = "v7 model warm failed";
  c.peekedJobID = peek.JobID;
  c.seenGate = true;
  c.startGate = modelwarm::WarmEnabledFromEnv(env);
  c.recordSeen = [&](const V7JobIDs&) {
    if (status) status->RecordSeen(peek.WarmID, peek.ModelID);
  };
  c.execute = [&] {
    auto r = modelwarm::ExecuteWarmAssignment(args.ctx, a.SpecJSON, opts);
    return V7Execution{std::move(r.Receipt), r.Handled, std::move(r.Err)};
  };
  c.specContext = [&] { return v7ModelWarmWorkLoopEventContextFromSpec(a.SpecJSON); };
  c.receiptContext = [&](const v7::TaskReceipt& r) { return v7ModelWarmWorkLoopEventContextFromReceipt(a.SpecJSON, r); };
  c.blankHashError = core::Error("model_warm_failed");
  c.rejection = [&](const std::optional<core::Error>& err) {
    return modelwarm::BuildWarmRejectionReceiptFromIdentity(peek.WarmID, peek.RequestID, peek.JobID, peek.ModelID, err);
  };
  c.succeeded = v7ModelWarmReceiptWarmed;
  c.failureError = v7ModelWarmRejectionError;
  c.recordExecuted = [&](const V7JobIDs&) {
    if (status) status->RecordExecuted(peek.WarmID, peek.ModelID);
  };
  c.recordRejected = [&](const V7JobIDs&, const std::optional<core::Error>& err) {
    if (status) status->RecordRejected(peek.WarmID, peek.ModelID, err);
  };
  c.recordSubmitted = [&](const V7JobIDs&) {
    if (status) status->RecordReceiptSubmitted(peek.WarmID, peek.ModelID);
  };
  c.recordFailed = [&](const V7JobIDs&, const core::Error& err) {
    if (status) status->RecordReceiptFailed(peek.WarmID, peek.ModelID, err);
  };
  return runV7Course(args, c);
}

FastPathResult processOptionalV7ModelPrepare(const FastPathArgs& args, const V7FastPathDeps& deps) {
  const hub::WorkAssignment& a = args.assignment;
  const auto peek = modelprepare::PrepareAssignmentIdentityFromJSON(a.SpecJSON);
  if (!peek.OK) return FastPathResult{};
  const std::shared_ptr<V7Operator> op = deps.activeOperator();
  const auto status = currentV7ModelPrepareStatus(op.get(), deps.recordsOrProcess());

  modelprepare::ExecuteOptions opts;
  opts.ambient = args.seams.ambient;
  opts.Policy = policyFrom(args.seams.ambient.env());
  // The download's temporary file carries the node key's mark: this node's own left files go
  // at once, other machines' only once they have aged.
  if (args.client != nullptr) opts.NodePublicKeyHex = args.client->PublicKeyHex();
  if (auto shared = modeltask::ManagerSidecar(sharedSidecar(op))) {
    opts.Runner = startingRunnerOver(shared, args.seams.ambient);
    opts.Manager = std::move(shared);
  }

  V7Course c;
  c.task = std::string(modelprepare::kTaskName);
  c.failurePhrase = "v7 model prepare failed";
  c.withRetry = true;
  c.peekedJobID = peek.JobID;
  c.seenGate = true;
  c.startGate = true;
  c.recordSeen = [&](const V7JobIDs&) {
    if (status) status->RecordSeen(peek.PrepareID, peek.ModelID);
  };
  std::string reason;  // the failure's reason for the log; the receipt carries only its code
  c.execute = [&] {
    auto r = modelprepare::ExecutePrepareAssignment(args.ctx, a.SpecJSON, opts);
    reason = modelprepare::FailureReason(r.Err);
    return V7Execution{std::move(r.Receipt), r.Handled, std::move(r.Err)};
  };
  c.blankHashError = core::Error("model_prepare_failed");
  c.rejection = [&](const std::optional<core::Error>& err) {
    return modelprepare::BuildPrepareRejectionReceiptFromIdentity(peek.PrepareID, peek.RequestID, peek.JobID,
                                                                  peek.ModelID, err);
  };
  c.recordExecuted = [&](const V7JobIDs&) {
    if (status) status->RecordExecuted(peek.PrepareID, peek.ModelID);
  };
  c.recordRejected = [&](const V7JobIDs&, const std::optional<core::Error>& err) {
    if (status) status->RecordRejected(peek.PrepareID, peek.ModelID, err);
  };
  c.recordSubmitted = [&](const V7JobIDs&) {
    if (status) status->RecordReceiptSubmitted(peek.PrepareID, peek.ModelID);
  };
  c.recordFailed = [&](const V7JobIDs&, const core::Error& err) {
    if (status) status->RecordReceiptFailed(peek.PrepareID, peek.ModelID, err);
  };
  FastPathResult result = runV7Course(args, c);
  if (result.err) result.reason = std::move(reason);
  return result;
}

}  // namespace talmyr::node
