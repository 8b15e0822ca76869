// The operator API's bodies that need more of the node than the console folder may use: the
// diagnostics (with the native runtime's availability), the v7 heartbeat preview and the model
// benchmark run. The start-up serves the API with them.
//
// Thread-safety: the bodies keep no state of their own; each request may run one at once.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/context.h"
#include "node/console/api.h"
#include "node/console/runtime.h"
#include "v7/modelbench/runner.h"

namespace talmyr::node {

// One model benchmark self-test on this node's inference manager: a negative max tokens or
// time-out fails first ("max_tokens must be non-negative", "timeout_ms must be
// non-negative") with an empty result; otherwise the runner is made from the runtime's
// version, capabilities and manager (the platform's OS and architecture names) and the run's
// result and error come back as they are.
modelbench::ModelBenchmarkRun runV7ModelBenchmark(const core::Context& ctx, OperatorRuntime& rt,
                                                  std::string_view modelID, int64_t maxTokens, int64_t timeoutMs);

// The answer of the model benchmark route: the result without an error; with one, still the
// result when it carries a proof status and passes validation; otherwise the error.
core::Result<void> writeV7ModelBenchmark(const modelbench::ModelBenchmarkRun& run, core::json::Writer& w);

// The operator API's options with the bodies this node fills.
OperatorAPIOptions nodeOperatorAPIOptions();

}  // namespace talmyr::node
