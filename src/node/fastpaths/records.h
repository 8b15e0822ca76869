// The local status records the v7 fast paths write when no operator runtime exists, made at
// program start and kept until the process ends. The tensor-plane and model benchmark records
// are always these (nothing shows them); the memory benchmark has none (its record lives only
// in the operator runtime); the model warm, llama.cpp backend benchmark, dashboard inference,
// backend inference benchmark and model prepare tasks use the operator runtime's record when
// there is one, else these.
//
// The records lock themselves; the struct is never changed after construction.
#pragma once

#include <memory>

#include "node/fastpaths/operator.h"
#include "v7/dashboardinference/status.h"
#include "v7/inferencebench/benchmark.h"
#include "v7/llamacpp/backend_benchmark.h"
#include "v7/modelbench/task.h"
#include "v7/modelprepare/receipt.h"
#include "v7/modelwarm/receipt.h"
#include "v7/tensorplane/benchmark_task.h"

namespace talmyr::node {

struct V7ProcessRecords {
  std::shared_ptr<tensorplane::LocalStatus> tensorPlane = std::make_shared<tensorplane::LocalStatus>();
  std::shared_ptr<modelbench::LocalStatus> modelBenchmark = std::make_shared<modelbench::LocalStatus>();
  std::shared_ptr<llamacpp::BackendBenchmarkLocalStatus> backendBenchmark =
      std::make_shared<llamacpp::BackendBenchmarkLocalStatus>();
  std::shared_ptr<inferencebench::LocalStatus> inferenceBenchmark = std::make_shared<inferencebench::LocalStatus>();
  std::shared_ptr<dashboardinference::LocalStatus> dashboardInference =
      std::make_shared<dashboardinference::LocalStatus>();
  std::shared_ptr<modelwarm::LocalStatus> modelWarm = std::make_shared<modelwarm::LocalStatus>();
  std::shared_ptr<modelprepare::LocalStatus> modelPrepare = std::make_shared<modelprepare::LocalStatus>();
};

// The process's records (the model benchmark record is the package's own process record).
V7ProcessRecords& v7ProcessRecords();

// The operator runtime's record (op may be null), else the given process record.
std::shared_ptr<llamacpp::BackendBenchmarkLocalStatus> currentV7BackendBenchmarkStatus(V7Operator* op,
                                                                                      const V7ProcessRecords& records);
std::shared_ptr<inferencebench::LocalStatus> currentV7BackendInferenceBenchmarkStatus(V7Operator* op,
                                                                                     const V7ProcessRecords& records);
std::shared_ptr<dashboardinference::LocalStatus> currentV7DashboardInferenceStatus(V7Operator* op,
                                                                                  const V7ProcessRecords& records);
std::shared_ptr<modelwarm::LocalStatus> currentV7ModelWarmStatus(V7Operator* op, const V7ProcessRecords& records);
std::shared_ptr<modelprepare::LocalStatus> currentV7ModelPrepareStatus(V7Operator* op, const V7ProcessRecords& records);

}  // namespace talmyr::node
