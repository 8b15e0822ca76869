// The local status records the v7 fast paths write when no operator runtime exists, made at
// program start and kept until the process ends. The tensor-plane and model benchmark records
// are always these (nothing shows them); the memory benchmark has none (its record lives only
// in the operator runtime).
//
// The records lock themselves; the struct is never changed after construction.
#pragma once

#include <memory>

#include "v7/modelbench/task.h"
#include "v7/tensorplane/benchmark_task.h"

namespace talmyr::node {

struct V7ProcessRecords {
  std::shared_ptr<tensorplane::LocalStatus> tensorPlane = std::make_shared<tensorplane::LocalStatus>();
  std::shared_ptr<modelbench::LocalStatus> modelBenchmark = std::make_shared<modelbench::LocalStatus>();
};

// The process's records (the model benchmark record is the package's own process record).
V7ProcessRecords& v7ProcessRecords();

}  // namespace talmyr::node
