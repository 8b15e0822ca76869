// A job's spec decoded once, at dispatch, into the few facts the node routes a job on: the
// task checks, the task the diagnostics record and the executor kind. The view travels with
// the job (the execution context and the fast-path arguments carry it), so no station parses
// the spec text again to route it; the engines and runners still read the spec's own fields.
//
// The spec is parsed once; each check binds its keys on that parse (exact key first, then any
// letter case) and holds only when its keys decode: a blank spec, text that is not JSON, a
// value that is not an object (null aside) or a key of the wrong type fails the check.
//
// Pure functions; a view is a plain value, safe to read from any thread.
#pragma once

#include <optional>
#include <string>

#include "core/context.h"
#include "hub/types.h"

namespace talmyr::node {

struct JobSpecView {
  // "task" exactly "work_capsule" or "work_type" exactly "certified_change".
  bool workCapsuleTask = false;
  // "task" exactly "agent_hosting".
  bool agentHostingTask = false;
  // "executor_kind" "talmyr_runtime" (trimmed, any case) or a non-blank "runtime_task".
  bool talmyrRuntimeTask = false;
  // The task as the work-loop diagnostics record it (cleaned, at most 128 characters).
  std::string diagnosticsTask;
  // The executor kind of the assignment ("managed_oci" without one): an explicit kind as
  // given, else work capsule, agent hosting and image-runtime rules on the kind and spec, else
  // the image name, else "managed_oci".
  std::string executorKind;
  // The budget a task carries of its own, which its job's time-out follows: a v7 model prepare
  // or warm ("task", trimmed) has its "timeout_ms", or the task's default when that is absent or
  // not a count the task accepts (such a spec is refused at once). Absent for other tasks.
  std::optional<core::Duration> taskBudget;
};

// Parses the assignment's spec once and decides the view.
JobSpecView decodeJobSpec(const hub::WorkAssignment& assignment);

}  // namespace talmyr::node
