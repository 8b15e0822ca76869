// What the v7 fast paths and runner factories take from the operator runtime: the local
// status records it owns and the shared llama.cpp sidecar with its residency keeper. The
// composition root hands the fast paths a source that answers the active operator runtime (or
// nothing), so the fast paths run, and are tested, without one.
//
// Implementations are thread-safe: each getter creates its object at most once, also when
// called from several threads at once, and returns the same object afterwards.
#pragma once

#include <functional>
#include <memory>

#include "v7/dashboardinference/status.h"
#include "v7/inferencebench/benchmark.h"
#include "v7/llamacpp/backend_benchmark.h"
#include "v7/llamacpp/manager.h"
#include "v7/llamacpp/residency_keeper.h"
#include "v7/memorybench/status.h"
#include "v7/modelprepare/receipt.h"
#include "v7/modelwarm/receipt.h"

namespace talmyr::node {

class V7Operator {
 public:
  virtual ~V7Operator() = default;
  // The memory benchmark's record; it lives only in the operator runtime.
  virtual std::shared_ptr<memorybench::LocalStatus> memoryBenchmarkStatus() = 0;
  // The llama.cpp backend benchmark's and the backend inference benchmark's records.
  virtual std::shared_ptr<llamacpp::BackendBenchmarkLocalStatus> backendBenchmarkStatus() = 0;
  virtual std::shared_ptr<inferencebench::LocalStatus> inferenceBenchmarkStatus() = 0;
  // The dashboard inference's, model warm's and model prepare's records.
  virtual std::shared_ptr<dashboardinference::LocalStatus> dashboardInferenceStatus() = 0;
  virtual std::shared_ptr<modelwarm::LocalStatus> modelWarmStatus() = 0;
  virtual std::shared_ptr<modelprepare::LocalStatus> modelPrepareStatus() = 0;
  // The one shared sidecar manager (null: the runtime has none yet, so a caller builds its own).
  virtual std::shared_ptr<llamacpp::Manager> llamaCppManager() = 0;
  // The sidecar's keep-warm loop; may be null.
  virtual std::shared_ptr<llamacpp::ResidencyKeeper> llamaCppResidencyKeeper() = 0;
};

// The operator runtime of the moment; empty function or null answer: there is none.
using V7OperatorSource = std::function<std::shared_ptr<V7Operator>()>;

}  // namespace talmyr::node
