#include "node/jobs/engine.h"

#include "core/text.h"

namespace talmyr::node {

namespace json = core::json;
namespace text = core::text;
using namespace std::chrono_literals;

diagnostics::WorkLoopDiagnostics& workLoopDiagnostics() {
  static diagnostics::WorkLoopDiagnostics d(diagnostics::DefaultEventLimit);
  return d;
}

diagnostics::WorkLoopDiagnostics& Seams::diagnosticsOrProcess() const {
  return diagnostics ? *diagnostics : workLoopDiagnostics();
}

namespace {

// Decodes the spec as an object and binds the given string keys (exact key first, then any
// letter case). False on any decoding error: an empty spec, text that is not JSON, a value
// that is not an object (null aside) or a key of the wrong type.
bool decodeSpecStrings(std::string_view specJSON, std::initializer_list<json::Binding> fields) {
  auto node = json::parse(specJSON);
  if (!node) return false;
  json::DecodeState st;
  json::decodeObject(*node, fields, st);
  return !st.error();
}

}  // namespace

bool isWorkCapsuleTask(std::string_view specJSON) {
  std::string task, workType;
  if (!decodeSpecStrings(specJSON, {{"task", &task}, {"work_type", &workType}})) return false;
  return task == "work_capsule" || workType == "certified_change";
}

bool isTalmyrRuntimeTask(std::string_view specJSON) {
  std::string executorKind, runtimeTask;
  if (!decodeSpecStrings(specJSON, {{"executor_kind", &executorKind}, {"runtime_task", &runtimeTask}})) return false;
  return text::equalFold(text::trimSpace(executorKind), kindTalmyrRuntime) || !text::trimSpace(runtimeTask).empty();
}

std::string executorKindForAssignment(const hub::WorkAssignment* a) {
  if (!a) return std::string(kindManagedOCI);
  if (auto explicitKind = text::trimSpace(a->ExecutorKind); !explicitKind.empty()) return std::string(explicitKind);
  const std::string_view kind = text::trimSpace(a->Kind);
  if (text::equalFold(kind, kindWorkCapsule) || isWorkCapsuleTask(a->SpecJSON)) return std::string(kindWorkCapsule);
  if (text::equalFold(kind, kindAgentHosting)) return std::string(kindAgentHosting);
  std::string task;
  if (decodeSpecStrings(a->SpecJSON, {{"task", &task}}) && task == kindAgentHosting) {
    return std::string(kindAgentHosting);
  }
  if (isTalmyrRuntimeTask(a->SpecJSON)) return std::string(kindTalmyrRuntime);
  const std::string_view image = text::trimSpace(a->Image);
  if (text::equalFold(image, "streaming")) return std::string(kindNativeStreaming);
  if (text::equalFold(image, "native_report")) return std::string(kindNativeReport);
  if (text::equalFold(image, "talmyr-runtime") || text::equalFold(image, "talmyr_runtime")) {
    return std::string(kindTalmyrRuntime);
  }
  return std::string(kindManagedOCI);
}

std::optional<core::Duration> jobTimeoutOverride(const core::Getenv& getenv) {
  const std::string value = core::envTrimmed(getenv, "TLM_JOB_TIMEOUT");
  if (value.empty()) return std::nullopt;
  auto d = text::parseDuration(value);
  if (!d || *d <= core::Duration::zero()) return std::nullopt;
  return *d;
}

core::Duration jobTimeout(const hub::WorkAssignment& a, std::string_view executorKind, const core::Getenv& getenv) {
  core::Duration timeout = 10min;
  if (executorKind == kindAgentHosting) {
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
