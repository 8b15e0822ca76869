/*
 * Turns an assignment's spec into a JobSpecView with one JSON parse. Three separate bindings run
 * over that parse, the diagnostics task is read, and the executor kind is decided last from the
 * assignment's fields and the checks. A process-wide counter records each decode for the tests.
 */
#include "node/jobs/jobspec.h"

#include <atomic>
#include <initializer_list>

#include "core/json.h"
#include "core/text.h"
#include "diagnostics/workloop.h"
#include "node/jobs/engine.h"
#include "node/jobs/internal.h"
#include "v7/modelprepare/spec.h"
#include "v7/modelwarm/spec.h"

namespace talmyr::node {

namespace json = core::json;
namespace text = core::text;

namespace {

// Relaxed order is enough because the value is a bare count that orders no other data.
std::atomic<std::uint64_t> decodes{0};

// Binds the given string keys on the parsed spec; false on any decoding error.
bool bindStrings(const core::Result<json::Node>& spec, std::initializer_list<json::Binding> fields) {
  // A failed parse fails every binding, so each check keeps its false or absent default.
  if (!spec) return false;
  json::DecodeState st;
  json::decodeObject(*spec, fields, st);
  return !st.error();
}

// The rules are tried in order. A trimmed ExecutorKind wins as given, without lower-casing.
// Example: Kind "Work_Capsule" gives work_capsule, and Image " Streaming " gives native_streaming.
std::string decideExecutorKind(const hub::WorkAssignment& a, const JobSpecView& v) {
  if (auto explicitKind = text::trimSpace(a.ExecutorKind); !explicitKind.empty()) return std::string(explicitKind);
  const std::string_view kind = text::trimSpace(a.Kind);
  if (text::equalFold(kind, kindWorkCapsule) || v.workCapsuleTask) return std::string(kindWorkCapsule);
  if (text::equalFold(kind, kindAgentHosting) || v.agentHostingTask) return std::string(kindAgentHosting);
  if (v.talmyrRuntimeTask) return std::string(kindTalmyrRuntime);
  const std::string_view image = text::trimSpace(a.Image);
  if (text::equalFold(image, "streaming")) return std::string(kindNativeStreaming);
  if (text::equalFold(image, "native_report")) return std::string(kindNativeReport);
  if (text::equalFold(image, "talmyr-runtime") || text::equalFold(image, "talmyr_runtime")) {
    return std::string(kindTalmyrRuntime);
  }
  return std::string(kindManagedOCI);
}

// The budget of a task that carries one of its own (see JobSpecView::taskBudget).
std::optional<core::Duration> taskBudgetOf(const core::Result<json::Node>& spec, std::string_view task) {
  struct Budget {
    int64_t defaultMs, maxMs;
  };
  std::optional<Budget> b;
  // The names are compared exactly; the caller passes the task already trimmed.
  if (task == modelprepare::kTaskName) b = Budget{modelprepare::kDefaultTimeoutMs, modelprepare::kMaxTimeoutMs};
  if (task == modelwarm::kTaskName) b = Budget{modelwarm::kDefaultTimeoutMs, modelwarm::kMaxTimeoutMs};
  if (!b) return std::nullopt;
  int64_t ms = 0;
  json::DecodeState st;
  // The caller calls this only after a binding succeeded, so spec holds a parsed value here.
  json::decodeObject(*spec, {{"timeout_ms", &ms}}, st);
  // Example: a timeout_ms of 0, above the task's maximum, or of a non-numeric type takes the
  // task's default.
  if (st.error() || ms <= 0 || ms > b->maxMs) ms = b->defaultMs;
  return core::millisSaturated(ms);
}

}  // namespace

JobSpecView decodeJobSpec(const hub::WorkAssignment& a) {
  decodes.fetch_add(1, std::memory_order_relaxed);
  JobSpecView v;
  const auto spec = json::parse(a.SpecJSON);

  std::string task, workType;
  // The checks bind separately, so a wrong-typed key fails only its own check. Example:
  // "runtime_task": 5 clears talmyrRuntimeTask but leaves the task checks intact.
  if (bindStrings(spec, {{"task", &task}, {"work_type", &workType}})) {
    v.workCapsuleTask = task == "work_capsule" || workType == "certified_change";
  }
  std::string taskAlone;
  if (bindStrings(spec, {{"task", &taskAlone}})) {
    v.agentHostingTask = taskAlone == kindAgentHosting;
    // The budget looks at the trimmed task, while agentHostingTask compares the task untrimmed.
    v.taskBudget = taskBudgetOf(spec, text::trimSpace(taskAlone));
  }
  std::string executorKind, runtimeTask;
  if (bindStrings(spec, {{"executor_kind", &executorKind}, {"runtime_task", &runtimeTask}})) {
    v.talmyrRuntimeTask = text::equalFold(text::trimSpace(executorKind), kindTalmyrRuntime) ||
                          !text::trimSpace(runtimeTask).empty();
  }

  // The diagnostics read the spec without its surrounding white space.
  const std::string_view trimmed = text::trimSpace(a.SpecJSON);
  if (spec) {
    v.diagnosticsTask = diagnostics::WorkSpecTaskFromNode(*spec);
  } else if (!trimmed.empty() && trimmed.size() != a.SpecJSON.size()) {
    v.diagnosticsTask = diagnostics::WorkSpecTaskFromJSON(trimmed);
  }

  // Runs last because decideExecutorKind reads the three check flags set above.
  v.executorKind = decideExecutorKind(a, v);
  return v;
}

namespace internal {

std::uint64_t jobSpecDecodes() { return decodes.load(std::memory_order_relaxed); }

}  // namespace internal

}  // namespace talmyr::node
