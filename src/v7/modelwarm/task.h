// The model warm task ("v7_warm_model"): loads a model already in the local model cache into
// the llama.cpp sidecar and, when the spec asks for it, measures it with one short benchmark.
//
// Entry points for the work loop's fast path: ExecuteWarmAssignment (answers Handled false for
// any other spec), ErrorCode, and LocalStatus (receipt.h) for the operator status. The fast
// path passes the process environment, the policy of modelpolicy::FromEnv, no cache status,
// and with an operator runtime its shared sidecar (ManagerSidecar of its llama.cpp Manager)
// with a runner over it.
//
// The pipeline: the switch, the spec, the policy (the options' when its cache folder is set,
// else the environment's), the cache report (the options' or a scan), FindWarmModel, the
// manager (switched on first when it offers SetEnabled; nothing switches it off again), its
// Status, RestartWithModel with the cached path when it does not serve the model, the wait for
// the model (sidecar.h), then the optional benchmark, whose failure does not fail the warm.
// Serving means the status says so (modelStatusWarm) and the server on the port lists the
// cached file among its models (modeltask::ServesModel): a server found on the port that holds
// another model is never reported warm, and the restart then fails rather than attach to it.
// The spec's timeout_ms bounds every sidecar call, the wait and the benchmark. The task
// downloads nothing.
//
// Runs on the caller's thread; starts no thread of its own (a manager or runner may).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "core/ambient.h"
#include "core/context.h"
#include "v7/modelcache/modelcache.h"
#include "v7/modelpolicy/modelpolicy.h"
#include "v7/modeltask/sidecar.h"
#include "v7/modelwarm/receipt.h"
#include "v7/modelwarm/spec.h"
#include "v7/task/task.h"

namespace talmyr::modelwarm {

// The task asks Status and calls RestartWithModel.
using LlamaCppManager = modeltask::SidecarManager;
// Not required of a manager: the task asks at run time whether the manager offers it.
using LlamaCppEnabler = modeltask::SidecarEnabler;
using BenchmarkRunner = modeltask::BenchmarkRunner;

struct ExecuteOptions {
  // The environment look-up (the switch, the policy and a manager built from the
  // environment) and the sleeper (the load wait); real unless replaced.
  core::Ambient ambient;
  // Counts as set only when its cache folder is not blank; otherwise the environment's policy.
  modelpolicy::Policy Policy;
  // When absent the task scans the policy's cache folder itself.
  std::optional<modelcache::Status> CacheStatus;
  // Null: a sidecar manager from the environment's configuration, switched on (dropped after
  // the run; its server stays in the process-wide set).
  std::shared_ptr<LlamaCppManager> Manager;
  // Null: a runner over the manager (status only, never a restart) with a default client.
  std::shared_ptr<const BenchmarkRunner> Runner;
};

// Not a warm spec: Handled false and nothing else. Otherwise Handled, the receipt (success or
// rejection) and, on every failure, the error.
v7::ExecuteResult ExecuteWarmAssignment(const core::Context& ctx, std::string_view specJson,
                                        const ExecuteOptions& opts);
// The pipeline of a decoded spec (Handled is always true). A failure may come with an empty
// receipt; ExecuteWarmAssignment then builds the rejection.
v7::ExecuteResult ExecuteWarmSpec(const core::Context& ctx, const WarmSpec& spec, const ExecuteOptions& opts);

// The sidecar serves the model: enabled, available, running and healthy, with the same model
// path (sameWarmPath).
bool modelStatusWarm(const llamacpp::LlamaCppSidecarStatus& status, std::string_view modelPath);

// A new, empty status record.
inline std::shared_ptr<LocalStatus> NewLocalStatus() { return std::make_shared<LocalStatus>(); }

}  // namespace talmyr::modelwarm
