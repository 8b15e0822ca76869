// What the heartbeat and health-report loops read from, and hand to, the parts of the node
// they observe: the native inference supervisor and the operator runtime. Both are reached
// through function values, filled by the start-up from the process's objects, so the loops
// run (and are tested) without either. An empty function means the object does not exist.
//
// Thread-safety: the functions are called from the loops' tasks; whoever fills them makes
// them safe to call from any thread (the objects behind them guard themselves).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "hub/types.h"
#include "hw/hw.h"

namespace talmyr::node {

// The always-on native inference supervisor, as the loops see it.
struct NativeInferenceView {
  std::function<bool()> healthy;
  std::function<std::string()> modelName;

  // An inference manager exists.
  bool present() const { return static_cast<bool>(healthy); }
  bool isHealthy() const { return healthy && healthy(); }
  std::string model() const { return modelName ? modelName() : std::string(); }
};

// The view of an inference manager (anything with Healthy() and ModelName()); an empty view
// for a null one. The shared pointer is kept by the view.
template <class Manager>
NativeInferenceView nativeInferenceViewOf(std::shared_ptr<Manager> m) {
  if (!m) return {};
  return {[m] { return m->Healthy(); }, [m] { return std::string(m->ModelName()); }};
}
// The same for a manager the caller keeps alive while the view is used.
template <class Manager>
NativeInferenceView nativeInferenceViewOf(Manager* m) {
  if (!m) return {};
  return {[m] { return m->Healthy(); }, [m] { return std::string(m->ModelName()); }};
}

// One heartbeat's outcome as the operator runtime records it: the sample always; on success
// the hub's answer, on failure the error.
struct HeartbeatRecord {
  std::optional<core::Error> err;
  hw::Metrics metrics;
  hub::HeartbeatResponse answer;
};

// The operator runtime's side of the loops. Each hook does nothing (or answers nullopt) when
// no operator runtime exists.
struct OperatorHooks {
  std::function<void(const HeartbeatRecord&)> recordHeartbeat;
  std::function<void(const hub::HealthReport&)> recordHealthReport;
  // The operator's current public-AI opt-in.
  std::function<std::optional<bool>()> publicAIOptIn;
  // The capability set the operator runtime was created with.
  std::function<std::optional<hw::CapSet>()> caps;
  // The start-up's resolution of the opt-in (environment, then the preferences file), used
  // when there is no operator runtime.
  std::function<core::Result<bool>()> initialPublicAIOptIn;
};

// The operator runtime's opt-in when it exists, else the start-up's resolution (off when that
// fails or is not given).
bool publicAIOptInEnabled(const OperatorHooks& hooks);

}  // namespace talmyr::node
