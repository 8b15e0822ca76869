// The operator status body: what the node is and how ready it is, as the operator API's status
// route and its two preference routes answer it. Keys in this order: identity and registration,
// the last heartbeat, the machine, the runtime block (read from the current health report's
// status tokens, with the runtime and sovereign postures and native inference), the tensor
// access and runtime inventory records, the model policy and cache, the backend probes, the
// llama.cpp backend runtimes, sidecar view and last benchmark, the last utilisation sample,
// the current and recent jobs, the last claim and payout, the six v7 task records and the
// work loop's diagnostics (event contexts without their "weighted_value_len").
//
// The runtime's lock is held only while its fields are copied. What reads files or probes comes
// from two records the runtime shares between requests for 2 s (see runtime.h): the health
// report (shared with the diagnostics too; building it probes the machine) and the status scan
// (the model policy and cache, the backend probes, the inventory's backends and GGUF models,
// the sidecar's status); both are built outside the lock. The rest is read per request from
// memory: the runtime's fields, the inference manager, the keeper's snapshot, the benchmark
// and v7 task records and the work loop. Nothing here fails: a part that finds nothing shows
// its zero record. Safe from any thread.
#pragma once

#include <string_view>

#include "core/context.h"
#include "core/json.h"
#include "diagnostics/workloop.h"
#include "node/console/runtime.h"
#include "node/jobs/engine.h"

namespace talmyr::node {

// The work-loop snapshot as the operator sees it: every event's context without the key
// "weighted_value_len" (an event always has a context object, the list is never null).
diagnostics::WorkLoopSnapshot sanitizeOperatorWorkLoopSnapshot(diagnostics::WorkLoopSnapshot snapshot);

// Writes the status body for the API on `port`; `workLoop` is the recorder whose snapshot is
// shown (the process-wide one by default).
void writeOperatorRuntimeStatus(const core::Context& ctx, OperatorRuntime& rt, std::string_view port,
                                core::json::Writer& w,
                                const diagnostics::WorkLoopDiagnostics& workLoop = workLoopDiagnostics());

}  // namespace talmyr::node
