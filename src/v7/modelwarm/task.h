// What the model warm pipeline takes from its caller: the llama.cpp sidecar (switched on first
// when it offers SetEnabled), the benchmark runner, and the options record.
//
// The pipeline itself (switch, spec, policy, cache report, FindWarmModel, status or restart
// with the cached path, the load wait, optional benchmark, receipt) builds on spec.h and
// receipt.h; the sidecar interfaces are v7/modeltask's.
#pragma once

#include <optional>

#include "core/ambient.h"
#include "v7/modelcache/modelcache.h"
#include "v7/modelpolicy/modelpolicy.h"
#include "v7/modeltask/sidecar.h"

namespace talmyr::modelwarm {

// The task asks Status and calls RestartWithModel.
using LlamaCppManager = modeltask::SidecarManager;
// Not required of a manager: the task asks at run time whether the manager offers it.
using LlamaCppEnabler = modeltask::SidecarEnabler;
using BenchmarkRunner = modeltask::BenchmarkRunner;

struct ExecuteOptions {
  // The environment look-up (the switch) and the sleeper (the load wait); real unless replaced.
  core::Ambient ambient;
  // Counts as set only when its cache folder is not blank; otherwise the environment's policy.
  modelpolicy::Policy Policy;
  // When absent the task scans the policy's cache folder itself.
  std::optional<modelcache::Status> CacheStatus;
  // Null: a sidecar manager from the environment's configuration, switched on.
  LlamaCppManager* Manager = nullptr;
  // Null: a runner over the manager (status only, never a restart) with a default client.
  BenchmarkRunner* Runner = nullptr;
};

}  // namespace talmyr::modelwarm
