/*
 * Provides the helpers that surround one job: the process-wide diagnostics recorder, the
 * executor-kind and spec-task checks, the job time-out and the assurance class. The kind and task
 * checks each run a full decodeJobSpec on the assignment or text they are given.
 */
#include "node/jobs/engine.h"

#include "core/text.h"
#include "node/jobs/jobspec.h"

namespace talmyr::node {

namespace json = core::json;
namespace text = core::text;
using namespace std::chrono_literals;

diagnostics::WorkLoopDiagnostics& workLoopDiagnostics() {
  // A function-local static is built on the first call, with thread-safe start-up, and is then
  // shared by every Seams whose diagnostics pointer is null.
  static diagnostics::WorkLoopDiagnostics d(diagnostics::DefaultEventLimit);
  return d;
}

diagnostics::WorkLoopDiagnostics& Seams::diagnosticsOrProcess() const {
  return diagnostics ? *diagnostics : workLoopDiagnostics();
}

std::string executorKindForAssignment(const hub::WorkAssignment* a) {
  // A null assignment gets managed_oci without any decoding.
  if (!a) return std::string(kindManagedOCI);
  return decodeJobSpec(*a).executorKind;
}

bool isWorkCapsuleTask(std::string_view specJSON) {
  // The text is wrapped in a throwaway assignment so the spec decoder can run on it; this check
  // reads only the spec.
  hub::WorkAssignment a;
  a.SpecJSON = std::string(specJSON);
  return decodeJobSpec(a).workCapsuleTask;
}

bool isTalmyrRuntimeTask(std::string_view specJSON) {
  hub::WorkAssignment a;
  a.SpecJSON = std::string(specJSON);
  return decodeJobSpec(a).talmyrRuntimeTask;
}

std::optional<core::Duration> jobTimeoutOverride(const core::Getenv& getenv) {
  const std::string value = core::envTrimmed(getenv, "TLM_JOB_TIMEOUT");
  if (value.empty()) return std::nullopt;
  auto d = text::parseDuration(value);
  // Text that does not parse, and durations of zero or less, yield nullopt, so the kind's own
  // time-out stands.
  if (!d || *d <= core::Duration::zero()) return std::nullopt;
  return *d;
}

core::Duration jobTimeout(const hub::WorkAssignment& a, std::string_view executorKind, const core::Getenv& getenv,
                          std::optional<core::Duration> taskBudget) {
  core::Duration timeout = 10min;
  if (taskBudget) {
    // Saturates instead of overflowing. Example: a 5 min budget gives 7 min; a budget within 2 min
    // of Duration::max gives Duration::max.
    timeout = *taskBudget > core::Duration::max() - kReceiptMargin ? core::Duration::max() : *taskBudget + kReceiptMargin;
  } else if (executorKind == kindAgentHosting) {
    timeout = 720h;
  } else if (a.Kind == "training") {
    timeout = 4h;
  } else if (executorKind == kindTalmyrRuntime) {
    timeout = 2h;
  } else if (executorKind == kindNativeReport) {
    timeout = 15min;
  } else if (executorKind == kindNativeStreaming) {
    timeout = 30min;
  }
  // The override is applied last, so it replaces task budgets too.
  if (auto o = jobTimeoutOverride(getenv)) timeout = *o;
  return timeout;
}

std::string assuranceClassFor(const hub::WorkAssignment* a) {
  if (a) {
    if (auto c = text::trimSpace(a->AssuranceClass); !c.empty()) return std::string(c);
  }
  return std::string(defaultAssuranceClass);
}

}  // namespace talmyr::node
