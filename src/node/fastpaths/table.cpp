#include "node/fastpaths/table.h"

namespace talmyr::node {

const std::vector<FastPath>& v7FastPaths() {
  static const std::vector<FastPath> paths = {
      {"memory_benchmark", "V7 memory benchmark execution failed", "V7 memory benchmark completed", {}},
      {"tensorplane_benchmark", "V7 TensorPlane benchmark execution failed", "V7 TensorPlane benchmark completed",
       {}},
      {"model_warm", "V7 model warm execution failed", "V7 model warm completed", {}},
      {"llamacpp_backend_benchmark", "V7 llama.cpp backend benchmark execution failed",
       "V7 llama.cpp backend benchmark completed", {}},
      {"dashboard_inference", "V7 dashboard inference execution failed", "V7 dashboard inference completed", {}},
      {"backend_inference_benchmark", "V7 backend inference benchmark execution failed",
       "V7 backend inference benchmark completed", {}},
      {"model_benchmark", "V7 model benchmark execution failed", "V7 model benchmark completed", {}},
      {"model_prepare", "V7 model prepare execution failed", "V7 model prepare completed", {}},
  };
  return paths;
}

}  // namespace talmyr::node
