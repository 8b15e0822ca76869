// The v7 fast-path table: the eight v7 task paths in the order the dispatcher offers an
// assignment to them, each with its failure and completion log messages. A path's function
// is empty until the v7 layer supplies it (an empty path is skipped).
//
// The table is immutable after construction; it may be read from any thread.
#pragma once

#include <vector>

#include "node/jobs/engine.h"

namespace talmyr::node {

// The eight paths in dispatch order: memory benchmark, tensor-plane benchmark, model warm,
// llama.cpp backend benchmark, dashboard inference, backend inference benchmark, model
// benchmark, model prepare.
const std::vector<FastPath>& v7FastPaths();

}  // namespace talmyr::node
