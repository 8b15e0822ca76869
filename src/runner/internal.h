// Helpers the runner's job kinds share inside the package: a scope guard for clean-up steps
// and the process spec of a container engine command that is not the job's run itself.
// Not part of the package's interface.
//
// Thread-safety: a ScopeExit belongs to the scope (and thread) that made it; engineSpec is a
// pure function.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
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

}  // namespace talmyr::runner
