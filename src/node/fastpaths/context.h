// The context maps of the v7 fast paths' timeline events: what the job was (task, sizes) and,
// after execution, a few measured values. The diagnostics recorder keeps only the keys and
// values it accepts; these maps are what the fast paths hand it.
//
// Every map holds "spec_task" = the task's name. A spec builder adds the task's spec fields
// (counts in decimal when above 0, identifiers trimmed when not blank, the warm task's
// "run_benchmark_after_warm" always); a spec that does not decode into the task's fields
// (not JSON, or a field of the wrong type) gives the task name alone. A receipt builder starts
// from the spec builder's map and adds what the receipt's entry under the task name holds.
//
// Integer rule: a JSON value counts as an integer when it is a signed integer, an unsigned
// integer not above 2^63-1, or a floating-point number above 0 and below 2^63 (cut toward
// zero); an integer is written only when it is at least 1, and anything else leaves an earlier
// value under the same key in place.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.h"
#include "diagnostics/workloop.h"
#include "v7/task/task.h"

namespace talmyr::node {

using EventContext = diagnostics::EventContext;

// The integer a JSON value counts as by the integer rule, else 0.
int64_t workLoopAnyInt64(const core::json::Value& v);
// Writes the integer in decimal when it is above 0; otherwise leaves the map unchanged.
void putWorkLoopInt64Context(EventContext& ctx, std::string_view key, int64_t v);
// putWorkLoopInt64Context of workLoopAnyInt64 of the value; an absent value writes nothing.
void putWorkLoopAnyIntContext(EventContext& ctx, std::string_view key, const core::json::Value* v);
// The integer under "receipt_envelope_json_bytes" of the metadata's "v7_memory_benchmark" map;
// 0 when the entry is not a map or the value does not count.
int64_t v7MemoryBenchmarkReceiptBodyBytes(const core::json::Object& metadata);
// {"spec_task": the trimmed name}; none for a blank name.
std::optional<EventContext> mainWorkLoopSpecContext(std::string_view taskName);

EventContext v7MemoryBenchmarkWorkLoopEventContextFromSpec(std::string_view specJSON);
EventContext v7TensorPlaneBenchmarkWorkLoopEventContextFromSpec(std::string_view specJSON);
EventContext v7ModelWarmWorkLoopEventContextFromSpec(std::string_view specJSON);
EventContext v7LlamaCppBackendBenchmarkWorkLoopEventContextFromSpec(std::string_view specJSON);
EventContext v7DashboardInferenceWorkLoopEventContextFromSpec(std::string_view specJSON);
EventContext v7BackendInferenceBenchmarkWorkLoopEventContextFromSpec(std::string_view specJSON);

// The memory benchmark's receipt builder also writes the timing record's metadata total and
// gap ("metadata_total_us", "metadata_gap_us") and the receipt's envelope size
// ("receipt_body_bytes").
EventContext v7MemoryBenchmarkWorkLoopEventContextFromReceipt(std::string_view specJSON, const v7::TaskReceipt& receipt,
                                                              const diagnostics::ReceiptBuildTimings& timings);
EventContext v7TensorPlaneBenchmarkWorkLoopEventContextFromReceipt(std::string_view specJSON,
                                                                   const v7::TaskReceipt& receipt);
EventContext v7ModelWarmWorkLoopEventContextFromReceipt(std::string_view specJSON, const v7::TaskReceipt& receipt);
EventContext v7LlamaCppBackendBenchmarkWorkLoopEventContextFromReceipt(std::string_view specJSON,
                                                                       const v7::TaskReceipt& receipt);
EventContext v7DashboardInferenceWorkLoopEventContextFromReceipt(std::string_view specJSON,
                                                                 const v7::TaskReceipt& receipt);
EventContext v7BackendInferenceBenchmarkWorkLoopEventContextFromReceipt(std::string_view specJSON,
                                                                        const v7::TaskReceipt& receipt);

}  // namespace talmyr::node
