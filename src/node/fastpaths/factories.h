// The runners of the v7 tasks that need one, each made by a replaceable factory, and the
// runtime part of every v7 receipt's metadata.
//
// V7RunnerFactories holds one function value per runner; defaultV7RunnerFactories() gives the
// builders the node uses, and a test hands in its own through the fast paths' dependencies.
// Every call builds a new runner; runners over the llama.cpp sidecar share the operator
// runtime's manager (and keeper) when there is one, and otherwise own a manager of their own.
//
// The runtime receipt keys are read from the runtime manager's stored contract and its own
// version: nothing is probed and no command is run.
//
// Pure functions apart from the factories' reading of the operator runtime; thread-safe.
#pragma once

#include <functional>
#include <memory>

#include "core/env.h"
#include "core/json.h"
#include "node/fastpaths/operator.h"
#include "node/jobs/inference.h"
#include "node/ociruntime/manager.h"
#include "v7/dashboardinference/runner.h"
#include "v7/inferencebench/benchmark.h"
#include "v7/llamacpp/benchmark.h"
#include "v7/modelbench/runner.h"

namespace talmyr::node {

// The model benchmark runner over the node's inference manager (may be null) for a job whose
// execution context detected a GPU or not.
using ModelBenchmarkRunnerFactory = std::function<std::shared_ptr<const modelbench::ModelBenchmarkRunner>(
    std::shared_ptr<InferenceManager> infMgr, bool gpuDetected)>;

// The llama.cpp backend benchmark runner over the operator runtime's sidecar (op may be null).
using LlamaCppBackendBenchmarkRunnerFactory =
    std::function<std::shared_ptr<const llamacpp::BackendBenchmarkRunner>(V7Operator* op)>;
// The backend inference benchmark runner over the operator runtime's sidecar and keeper (op may
// be null), reading the given environment.
using BackendInferenceBenchmarkRunnerFactory =
    std::function<std::shared_ptr<const inferencebench::BenchmarkRunner>(V7Operator* op, const core::Getenv& getenv)>;

// The dashboard inference runner over the operator runtime's sidecar and keeper (op may be
// null), reading the given environment.
using DashboardInferenceRunnerFactory =
    std::function<std::shared_ptr<const dashboardinference::Runner>(V7Operator* op, const core::Getenv& getenv)>;

struct V7RunnerFactories {
  ModelBenchmarkRunnerFactory newV7ModelBenchmarkRunner;
  LlamaCppBackendBenchmarkRunnerFactory newV7LlamaCppBackendBenchmarkRunner;
  BackendInferenceBenchmarkRunnerFactory newV7BackendInferenceBenchmarkRunner;
  DashboardInferenceRunnerFactory newV7DashboardInferenceRunner;
};

// A NativeInferenceModelBenchmarkRunner: the manager as its native inference (when the manager
// offers model switching; otherwise none), this build's agent version, the platform's OS and
// architecture names, the GPU flag, native inference always available; everything else the
// runner's defaults.
std::shared_ptr<const modelbench::ModelBenchmarkRunner> newDefaultModelBenchmarkRunner(
    std::shared_ptr<InferenceManager> infMgr, bool gpuDetected);

// A BenchmarkRunner over v7SidecarManager(op) with a default chat-completions client.
std::shared_ptr<const llamacpp::BackendBenchmarkRunner> newDefaultLlamaCppBackendBenchmarkRunner(V7Operator* op);
// A LlamaCppBenchmarkRunner over v7SidecarManager(op), the operator runtime's residency keeper
// as its keep-warm check (none without one), a default client and getenv.
std::shared_ptr<const inferencebench::BenchmarkRunner> newDefaultBackendInferenceBenchmarkRunner(
    V7Operator* op, const core::Getenv& getenv);

// A LlamaCppRunner with the same four fields as the backend inference benchmark's runner.
std::shared_ptr<const dashboardinference::Runner> newDefaultDashboardInferenceRunner(V7Operator* op,
                                                                                    const core::Getenv& getenv);

const V7RunnerFactories& defaultV7RunnerFactories();

// The operator runtime's shared sidecar manager, or a new one from the environment.
std::shared_ptr<llamacpp::Manager> v7SidecarManager(V7Operator* op);

// The thirteen "runtime_" keys from the stored contract (see the .cpp for the table); an empty
// map without a manager. getenv gives TLM_DISABLE_OCI (empty: the process environment).
core::json::Object nonProbingRuntimeReceiptMetadata(const RuntimeManager* manager, const core::Getenv& getenv = {});
// What the fast paths call: the keys above, or a new empty map without a manager.
core::json::Object v7BenchmarkFastPathRuntimeMetadata(const RuntimeManager* manager, const core::Getenv& getenv = {});

}  // namespace talmyr::node
