// The operator log ring: the last 400 lines the node's logger wrote (each trimmed, blank lines
// dropped), for the operator's diagnostics and logs route. It is made before main runs, so
// lines logged before the operator API starts are in it too, and lives as long as the process.
//
// Thread-safe: the ring keeps its own lock, independent of the operator runtime's.
#pragma once

#include <cstddef>

#include "core/log.h"

namespace talmyr::node {

inline constexpr std::size_t kOperatorLogLines = 400;

extern core::log::LineRing operatorLogRing;

}  // namespace talmyr::node
