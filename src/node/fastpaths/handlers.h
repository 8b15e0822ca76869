// The eight v7 handlers, one per task family, in the order the dispatcher offers them an
// assignment: memory benchmark, tensor-plane benchmark, model warm, llama.cpp backend
// benchmark, dashboard inference, backend inference benchmark, model benchmark (single, then
// series), model prepare. Each asks its package whether the assignment is its task; one that
// takes it runs the common course (course.h) and answers handled with the job result, and the
// dispatcher ends the job there.
//
// The handlers keep no state between assignments; they run on the work loop's thread.
#pragma once

#include "node/fastpaths/factories.h"
#include "node/fastpaths/operator.h"
#include "node/fastpaths/records.h"
#include "node/jobs/engine.h"
#include "v7/modelwarm/task.h"

namespace talmyr::node {

// What the handlers take besides an assignment's arguments.
struct V7FastPathDeps {
  // The active operator runtime (empty: none).
  V7OperatorSource operatorRuntime;
  V7RunnerFactories factories = defaultV7RunnerFactories();
  // The records written without an operator runtime; null means the process's.
  V7ProcessRecords* records = nullptr;

  V7ProcessRecords& recordsOrProcess() const { return records ? *records : v7ProcessRecords(); }
  std::shared_ptr<V7Operator> activeOperator() const { return operatorRuntime ? operatorRuntime() : nullptr; }
};

FastPathResult processOptionalV7MemoryBenchmark(const FastPathArgs& args, const V7FastPathDeps& deps);
FastPathResult processOptionalV7TensorPlaneBenchmark(const FastPathArgs& args, const V7FastPathDeps& deps);
FastPathResult processOptionalV7LlamaCppBackendBenchmark(const FastPathArgs& args, const V7FastPathDeps& deps);
FastPathResult processOptionalV7BackendInferenceBenchmark(const FastPathArgs& args, const V7FastPathDeps& deps);
FastPathResult processOptionalV7ModelBenchmark(const FastPathArgs& args, const V7FastPathDeps& deps);
FastPathResult processOptionalV7ModelWarm(const FastPathArgs& args, const V7FastPathDeps& deps);
FastPathResult processOptionalV7DashboardInference(const FastPathArgs& args, const V7FastPathDeps& deps);
FastPathResult processOptionalV7ModelPrepare(const FastPathArgs& args, const V7FastPathDeps& deps);

// The model warm's execute options: the environment's model policy and, when the operator
// runtime holds the shared sidecar, that manager, with a benchmark runner whose sidecar is the
// manager itself (default client); otherwise neither, and the package makes its own.
modelwarm::ExecuteOptions v7ModelWarmOptions(const std::shared_ptr<V7Operator>& op, const core::Ambient& ambient);

// The warm receipt's "v7_warm_model" entry is a map whose "warm" is true and whose
// "proof_status", trimmed, is "model_warmed".
bool v7ModelWarmReceiptWarmed(const v7::TaskReceipt& receipt);
// The error of a job that did not warm, or was not measured, without an execution error: the
// entry's "error_code" trimmed when it is non-blank text, else "model_warm_failed" or
// "dashboard_inference_rejected".
core::Error v7ModelWarmRejectionError(const v7::TaskReceipt& receipt);
core::Error v7DashboardInferenceRejectionError(const v7::TaskReceipt& receipt);

}  // namespace talmyr::node
