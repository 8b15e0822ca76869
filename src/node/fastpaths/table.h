// The v7 fast-path table: the eight v7 task paths in the order the dispatcher offers an
// assignment to them, each with its failure and completion log messages. A path whose package
// is not part of this build has no function and is skipped.
//
// The table is immutable after construction; it may be read from any thread.
#pragma once

#include <memory>
#include <vector>

#include "node/fastpaths/handlers.h"
#include "node/jobs/engine.h"

namespace talmyr::node {

// The eight paths in dispatch order: memory benchmark, tensor-plane benchmark, model warm,
// llama.cpp backend benchmark, dashboard inference, backend inference benchmark, model
// benchmark, model prepare; each runs its handler with deps.
std::vector<FastPath> v7FastPaths(std::shared_ptr<const V7FastPathDeps> deps);
// The same with the default dependencies and no operator runtime.
const std::vector<FastPath>& v7FastPaths();

}  // namespace talmyr::node
