// Helpers the runner's job kinds share inside the package: a scope guard for clean-up steps,
// the process spec of a container engine command that is not the job's run itself, and the
// pieces of a run's arguments that jobs and agents have in common (limits, GPUs).
// Not part of the package's interface.
//
// Thread-safety: a ScopeExit belongs to the scope (and thread) that made it; the functions
// keep no state.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/env.h"
#include "core/process.h"
#include "runtimeexec/runtimeexec.h"

namespace talmyr::runner {

// Runs a function when the scope ends.
class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (fn_) fn_();
  }

 private:
  std::function<void()> fn_;
};

// An engine command other than the run: output captured together into out, a time limit of
// its own when positive.
inline core::process::Spec engineSpec(const runtimeexec::Executor& exec, std::vector<std::string> args,
                                      core::Duration limit = core::Duration::zero(),
                                      core::process::Sink out = core::process::Sink::discard()) {
  core::process::Spec spec;
  spec.program = exec.program;
  spec.args = exec.argv(std::move(args));
  spec.combinedOutput = true;
  spec.out = std::move(out);
  spec.timeLimit = limit;
  return spec;
}

// The container's limits: TLM_CONTAINER_MEMORY (default "8g") and TLM_CONTAINER_CPUS
// (default "4"), trimmed.
struct containerLimits {
  std::string memory;
  std::string cpus;
};
containerLimits containerLimitsFromEnv(const core::Getenv& env);

// Appends the arguments that hand the host's GPUs to a container: "--gpus <gpuFlag>" when a
// flag was resolved, else the AMD devices and the video group when the selection is "auto"
// and the AMD compute device exists.
void appendGPUArgs(std::vector<std::string>& args, const std::string& gpuFlag, std::string_view gpuSelection,
                   bool kfdPresent);

}  // namespace talmyr::runner
