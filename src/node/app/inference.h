// The built-in inference manager: it supervises nothing. Start waits for its context or for
// Stop, and it never reports healthy. Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "node/jobs/inference.h"

namespace talmyr::node {

// The built-in manager for `dataDir` (empty: the per-user default folder).
std::shared_ptr<InferenceManager> newIdleInferenceManager(std::string dataDir);

}  // namespace talmyr::node
