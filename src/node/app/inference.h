// The node's inference manager: the inference package's Manager (the supervised local
// llama.cpp server, its models and the native jobs) behind the node's InferenceManager.
// Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "inference/manager.h"
#include "node/jobs/inference.h"

namespace talmyr::node {

// The manager for `dataDir` (empty: ".talmyr" in the user's home), reading its settings
// from the options' environment.
std::shared_ptr<InferenceManager> newInferenceManager(std::string dataDir, inference::ManagerOptions options = {});

}  // namespace talmyr::node
