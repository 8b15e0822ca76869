#include "node/fastpaths/table.h"

namespace talmyr::node {

namespace {

using Handler = FastPathResult (*)(const FastPathArgs&, const V7FastPathDeps&);

FastPathFunc bindHandler(Handler h, const std::shared_ptr<const V7FastPathDeps>& deps) {
  if (!h) return {};
  return [h, deps](const FastPathArgs& args) { return h(args, *deps); };
}

}  // namespace

std::vector<FastPath> v7FastPaths(std::shared_ptr<const V7FastPathDeps> deps) {
  if (!deps) deps = std::make_shared<const V7FastPathDeps>();
  return {
      {"memory_benchmark", "V7 memory benchmark execution failed", "V7 memory benchmark completed",
       bindHandler(processOptionalV7MemoryBenchmark, deps)},
      {"tensorplane_benchmark", "V7 TensorPlane benchmark execution failed", "V7 TensorPlane benchmark completed",
       bindHandler(processOptionalV7TensorPlaneBenchmark, deps)},
      {"model_warm", "V7 model warm execution failed", "V7 model warm completed",
       bindHandler(processOptionalV7ModelWarm, deps)},
      {"llamacpp_backend_benchmark", "V7 llama.cpp backend benchmark execution failed",
       "V7 llama.cpp backend benchmark completed", bindHandler(processOptionalV7LlamaCppBackendBenchmark, deps)},
      {"dashboard_inference", "V7 dashboard inference execution failed", "V7 dashboard inference completed",
       bindHandler(processOptionalV7DashboardInference, deps)},
      {"backend_inference_benchmark", "V7 backend inference benchmark execution failed",
       "V7 backend inference benchmark completed", bindHandler(processOptionalV7BackendInferenceBenchmark, deps)},
      {"model_benchmark", "V7 model benchmark execution failed", "V7 model benchmark completed",
       bindHandler(processOptionalV7ModelBenchmark, deps)},
      {"model_prepare", "V7 model prepare execution failed", "V7 model prepare completed",
       bindHandler(processOptionalV7ModelPrepare, deps)},
  };
}

const std::vector<FastPath>& v7FastPaths() {
  static const std::vector<FastPath> paths = v7FastPaths(nullptr);
  return paths;
}

}  // namespace talmyr::node
