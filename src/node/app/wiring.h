// How the running node connects its loops and its dispatcher to the operator runtime: the
// hooks the heartbeat and health loops record through, and the dispatcher's job records and
// managed-runtime checks. Each looks up the active operator runtime when called, so nothing
// breaks while there is none.
#pragma once

#include "node/console/runtime.h"
#include "node/fastpaths/operator.h"
#include "node/jobs/dispatch.h"
#include "node/loops/health.h"
#include "node/loops/hooks.h"

namespace talmyr::node {

// The operator preferences file as the start-up reads it.
PreferencesReader filePreferences();

// Gives the health report the image runtime's three checks (the environment through getenv).
void useImageModelChecks(HealthDeps& deps, core::Getenv getenv = {});

// Hooks into activeOperatorRuntime(); each does nothing (or answers nullopt) without one.
OperatorHooks activeOperatorHooks(const core::Clock& clock = core::systemClock());

// The active operator runtime as the v7 fast paths reach it; null without one.
std::shared_ptr<V7Operator> activeV7Operator();

// The dispatcher of the running node: the engine registry and the v7 fast-path table, the
// operator runtime's job records, and the managed container runtime's degraded report.
DispatchDeps nodeDispatchDeps();

}  // namespace talmyr::node
