// The `modelbench-selftest` subcommand: one native model benchmark, measured by the running
// node through its loopback operator API when it answers, else in this process (where, with
// no inference manager, the result reports native inference as unavailable).
//
// Usage: talmyr-node modelbench-selftest [-model ID] [-tokens 16] [-timeout 60000ms] [-json]
// Exit codes: 0 a result was printed (eleven "key: value" lines, or JSON indented by two
// blanks), 1 the benchmark failed or the node's answer did not validate, 2 a bad option or a
// help request (the parser prints nothing; its message and a line feed go to err).
// Positional words are ignored. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "v7/modelbench/runner.h"

namespace talmyr::node {

inline constexpr std::string_view kModelBenchmarkRunPath = "/api/v1/operator/v7/model-benchmark/run";

struct ModelBenchSelfTestFlags {
  std::string modelID = "talmyr-llama-3.2-3b";
  int64_t tokens = 16;
  int64_t timeoutMs = 60000;
  bool json = false;
};

// The options; the time-out follows parseLlamaCppBenchTimeoutMs (llamacpp_bench.h).
core::Result<ModelBenchSelfTestFlags> parseModelBenchSelfTestFlags(const std::vector<std::string>& args);

// Whether native inference is possible on this machine (the local run's runner asks it;
// empty: always).
using NativeRuntimeProbe = std::function<bool()>;

// POSTs {"model_id","max_tokens","timeout_ms"} to http://127.0.0.1:<port> + kModelBenchmarkRunPath,
// bounded only by ctx. A 2xx answer is decoded (a decode failure is the error, with an empty
// result) and validated (the result comes back with the validation error). A request that
// cannot be built (a port that is not a number), a failed exchange or a status outside
// 200-299 (its body read up to 4096 bytes and dropped) runs the self-test here instead, with
// a runner that has no inference manager.
modelbench::ModelBenchmarkRun runModelBenchSelfTestViaOperatorAPI(const core::Context& ctx, const std::string& modelID,
                                                                  int64_t tokens, int64_t timeoutMs,
                                                                  std::string_view port,
                                                                  const NativeRuntimeProbe& runtimeAvailable);

// The operator API's port is TLM_UI_PORT when set, else 45890.
int runModelBenchSelfTest(const std::vector<std::string>& args, const core::Getenv& getenv, std::ostream& out,
                          std::ostream& err, const NativeRuntimeProbe& runtimeAvailable);

}  // namespace talmyr::node
