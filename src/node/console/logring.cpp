/*
 * Defines the process-wide log ring, holding kOperatorLogLines lines.
 */
#include "node/console/logring.h"

namespace talmyr::node {

core::log::LineRing operatorLogRing{kOperatorLogLines};

}  // namespace talmyr::node
