#include "runner/internal.h"

namespace talmyr::runner {

containerLimits containerLimitsFromEnv(const core::Getenv& env) {
  containerLimits l{core::envTrimmed(env, "TLM_CONTAINER_MEMORY"), core::envTrimmed(env, "TLM_CONTAINER_CPUS")};
  if (l.memory.empty()) l.memory.assign("8g");
  if (l.cpus.empty()) l.cpus.assign(1, '4');
  return l;
}

void appendGPUArgs(std::vector<std::string>& args, const std::string& gpuFlag, std::string_view gpuSelection,
                   bool kfdPresent) {
  if (!gpuFlag.empty()) {
    args.push_back("--gpus");
    args.push_back(gpuFlag);
  } else if (gpuSelection == "auto" && kfdPresent) {
    args.push_back("--device=/dev/kfd");
    args.push_back("--device=/dev/dri");
    args.push_back("--group-add=video");
  }
}

}  // namespace talmyr::runner
