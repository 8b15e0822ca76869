/*
 * Builds the event context maps for the v7 fast paths from a table of per-task shapes. A SpecShape
 * names a task and the spec fields to decode; a ReceiptShape names the integer keys to read from
 * that task's receipt entry. fromSpec decodes the spec into those fields and writes the usable
 * ones. fromReceipt starts from fromSpec's map and layers receipt values over it. Integers pass
 * through workLoopAnyInt64 and putWorkLoopInt64Context, which together write only values of at
 * least 1.
 */
#include "node/fastpaths/context.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/text.h"

namespace talmyr::node {

namespace json = core::json;
namespace text = core::text;

namespace {

// 2^63: the first value no signed 64-bit integer holds.
constexpr double kTwoTo63 = 9223372036854775808.0;

// The spec fields one task's events carry.
struct SpecShape {
  // Both the "spec_task" value and the key under which fromReceipt looks up the task's receipt
  // entry.
  std::string_view task;
  // Spec keys decoded as integers and written in decimal only when above 0.
  std::vector<std::string_view> counts;
  std::vector<std::string_view> texts;
  bool runBenchmarkAfterWarm = false;  // the warm task's flag, written always
};

// The integer keys a task's receipt entry adds.
struct ReceiptShape {
  // Keys read from the receipt entry by the integer rule; when they repeat a spec key they replace
  // the spec's value.
  std::vector<std::string_view> counts;
};

const SpecShape kMemorySpec{"v7_memory_benchmark", {"token_count", "value_dim"}, {}};
const SpecShape kTensorPlaneSpec{"v7_tensorplane_benchmark", {"tokens", "head_dim", "value_dim"}, {}};
const SpecShape kWarmSpec{"v7_warm_model", {}, {"warm_id", "backend", "model_id"}, true};
const SpecShape kLlamaCppSpec{"v7_llamacpp_backend_benchmark", {"measured_runs"}, {"backend", "model_id"}};
const SpecShape kDashboardSpec{"v7_dashboard_inference", {"max_tokens"}, {"run_id", "backend", "model_id"}};
const SpecShape kInferenceSpec{"v7_backend_inference_benchmark", {"max_tokens"}, {"backend", "model_id"}};

const ReceiptShape kMemoryReceipt{{"token_count", "value_dim"}};
const ReceiptShape kTensorPlaneReceipt{{"tokens", "head_dim", "value_dim", "payload_bytes_estimate"}};
const ReceiptShape kWarmReceipt{{}};
const ReceiptShape kLlamaCppReceipt{{"warmup_runs", "measured_runs", "p50_ttft_ms"}};
const ReceiptShape kDashboardReceipt{{"tokens_generated", "ttft_ms", "total_time_ms"}};
const ReceiptShape kInferenceReceipt{{"tokens_generated", "p50_ttft_ms", "p95_ttft_ms"}};

EventContext fromSpec(const SpecShape& shape, std::string_view specJSON) {
  EventContext ctx{{"spec_task", std::string(shape.task)}};
  auto node = json::parse(specJSON);
  if (!node) return ctx;
  // The spec decodes leniently into the task's fields: keys matched ignoring case, unknown
  // keys ignored, null leaving a field at zero; a value of the wrong type spoils the whole spec.
  if (node->kind != json::Node::Kind::Object && node->kind != json::Node::Kind::Null) return ctx;
  // Decoding continues past a failing field; the state's error is checked once, after all fields.
  json::DecodeState st;
  std::string task;
  std::vector<int64_t> counts(shape.counts.size());
  std::vector<std::string> texts(shape.texts.size());
  bool runAfterWarm = false;
  auto decodeField = [&](std::string_view key, auto& target) {
    if (const json::Node* n = node->lookup(key)) {
      st.setField(key);
      json::decodeInto(*n, target, st);
    }
  };
  // The task is decoded only so that a wrong-typed "task" spoils the spec; its value is not used
  // further.
  decodeField("task", task);
  for (size_t i = 0; i < shape.counts.size(); ++i) decodeField(shape.counts[i], counts[i]);
  for (size_t i = 0; i < shape.texts.size(); ++i) decodeField(shape.texts[i], texts[i]);
  if (shape.runBenchmarkAfterWarm) decodeField("run_benchmark_after_warm", runAfterWarm);
  // One bad field discards all: {"token_count": 4096, "value_dim": "x"} gives only "spec_task",
  // not token_count.
  if (st.error()) return ctx;

  for (size_t i = 0; i < shape.texts.size(); ++i) {
    const std::string_view v = text::trimSpace(texts[i]);
    if (!v.empty()) ctx.insert_or_assign(std::string(shape.texts[i]), std::string(v));
  }
  // A count of 0 or below, or an absent key, is not written; {"tokens": 0} leaves "tokens" out of
  // the map.
  for (size_t i = 0; i < shape.counts.size(); ++i) putWorkLoopInt64Context(ctx, shape.counts[i], counts[i]);
  // Written for the warm task even when the spec lacks the key, then as "false".
  if (shape.runBenchmarkAfterWarm) ctx.insert_or_assign("run_benchmark_after_warm", runAfterWarm ? "true" : "false");
  return ctx;
}

// A list whose every element is a floating-point number (an empty list included).
bool isFloatList(const json::Value& v) {
  if (!v.isArray()) return false;
  for (const auto& item : v.asArray()) {
    if (item.kind() != json::Value::Kind::Double && item.kind() != json::Value::Kind::Float32) return false;
  }
  return true;
}

// A missing, non-text or blank value leaves the map unchanged.
void putTrimmedText(EventContext& ctx, std::string_view key, const json::Value* v) {
  if (!v || !v->isString()) return;
  const std::string_view t = text::trimSpace(v->asString());
  if (!t.empty()) ctx.insert_or_assign(std::string(key), std::string(t));
}

EventContext fromReceipt(const SpecShape& spec, const ReceiptShape& shape, std::string_view specJSON,
                         const v7::TaskReceipt& receipt, const diagnostics::ReceiptBuildTimings* timings) {
  EventContext ctx = fromSpec(spec, specJSON);
  // Timings are written before the entry check, so they appear even when the receipt has no entry
  // for the task.
  if (timings) {
    putWorkLoopInt64Context(ctx, "metadata_total_us", timings->MetadataTotalUs);
    putWorkLoopInt64Context(ctx, "metadata_gap_us", timings->MetadataGapUs);
  }
  auto it = receipt.Metadata.find(spec.task);
  // Without an object entry under the task's name the map holds only spec values (and timings).
  if (it == receipt.Metadata.end() || !it->second.isObject()) return ctx;
  const json::Value& entry = it->second;
  // Read from the memory benchmark entry of the whole metadata; only the memory builder passes
  // timings, so this is its own entry.
  if (timings) putWorkLoopInt64Context(ctx, "receipt_body_bytes", v7MemoryBenchmarkReceiptBodyBytes(receipt.Metadata));
  // Receipt values overwrite spec values under the same key when they count: spec token_count 4096
  // with receipt 4000 gives "4000", with receipt 0 it stays "4096".
  for (std::string_view key : shape.counts) putWorkLoopAnyIntContext(ctx, key, entry.find(key));
  if (const json::Value* wv = entry.find("weighted_value"); wv && isFloatList(*wv)) {
    ctx.insert_or_assign("weighted_value_len", std::to_string(wv->asArray().size()));
  }
  // Written only when the entry's "warm" is a JSON boolean; other kinds leave it out.
  if (const json::Value* warm = entry.find("warm"); warm && warm->kind() == json::Value::Kind::Bool) {
    ctx.insert_or_assign("warm", warm->asBool() ? "true" : "false");
  }
  putTrimmedText(ctx, "proof_status", entry.find("proof_status"));
  putTrimmedText(ctx, "correctness_status", entry.find("correctness_status"));
  return ctx;
}

}  // namespace

int64_t workLoopAnyInt64(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Int:
      return v.asInt();
    case json::Value::Kind::Uint:
      // A Uint of 2^63 or more, which no int64 holds, gives 0.
      return v.asUint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0
                                                                                        : static_cast<int64_t>(v.asUint());
    case json::Value::Kind::Double:
    case json::Value::Kind::Float32: {
      // Only a float above 0 and below 2^63 counts: 2^63 itself fits no signed 64-bit integer.
      const double d = v.asDouble();
      if (!(d > 0) || !(d < kTwoTo63)) return 0;
      // Cut toward zero: 3.9 gives 3, while 0.5 gives 0 and is then not written; NaN fails both
      // comparisons above and gives 0.
      return static_cast<int64_t>(std::trunc(d));
    }
    default:
      return 0;
  }
}

void putWorkLoopInt64Context(EventContext& ctx, std::string_view key, int64_t v) {
  // Keeping an earlier value on 0 is what lets fromReceipt layer receipt values over spec values
  // without erasing them.
  if (v > 0) ctx.insert_or_assign(std::string(key), std::to_string(v));
}

void putWorkLoopAnyIntContext(EventContext& ctx, std::string_view key, const json::Value* v) {
  if (v) putWorkLoopInt64Context(ctx, key, workLoopAnyInt64(*v));
}

// Used by the memory receipt builder for "receipt_body_bytes"; any missing step gives 0, which is
// then not written.
int64_t v7MemoryBenchmarkReceiptBodyBytes(const json::Object& metadata) {
  auto it = metadata.find("v7_memory_benchmark");
  if (it == metadata.end() || !it->second.isObject()) return 0;
  const json::Value* v = it->second.find("receipt_envelope_json_bytes");
  return v ? workLoopAnyInt64(*v) : 0;
}

std::optional<EventContext> mainWorkLoopSpecContext(std::string_view taskName) {
  const std::string_view name = text::trimSpace(taskName);
  if (name.empty()) return std::nullopt;
  return EventContext{{"spec_task", std::string(name)}};
}

// Each wrapper pairs one task's spec shape with fromSpec; the tables above decide what it writes.
EventContext v7MemoryBenchmarkWorkLoopEventContextFromSpec(std::string_view s) { return fromSpec(kMemorySpec, s); }
EventContext v7TensorPlaneBenchmarkWorkLoopEventContextFromSpec(std::string_view s) {
  return fromSpec(kTensorPlaneSpec, s);
}
EventContext v7ModelWarmWorkLoopEventContextFromSpec(std::string_view s) { return fromSpec(kWarmSpec, s); }
EventContext v7LlamaCppBackendBenchmarkWorkLoopEventContextFromSpec(std::string_view s) {
  return fromSpec(kLlamaCppSpec, s);
}
EventContext v7DashboardInferenceWorkLoopEventContextFromSpec(std::string_view s) {
  return fromSpec(kDashboardSpec, s);
}
EventContext v7BackendInferenceBenchmarkWorkLoopEventContextFromSpec(std::string_view s) {
  return fromSpec(kInferenceSpec, s);
}

// Only this receipt builder passes timings; the others give nullptr and skip the timing and
// envelope-size keys.
EventContext v7MemoryBenchmarkWorkLoopEventContextFromReceipt(std::string_view s, const v7::TaskReceipt& r,
                                                              const diagnostics::ReceiptBuildTimings& timings) {
  return fromReceipt(kMemorySpec, kMemoryReceipt, s, r, &timings);
}
EventContext v7TensorPlaneBenchmarkWorkLoopEventContextFromReceipt(std::string_view s, const v7::TaskReceipt& r) {
  return fromReceipt(kTensorPlaneSpec, kTensorPlaneReceipt, s, r, nullptr);
}
EventContext v7ModelWarmWorkLoopEventContextFromReceipt(std::string_view s, const v7::TaskReceipt& r) {
  return fromReceipt(kWarmSpec, kWarmReceipt, s, r, nullptr);
}
EventContext v7LlamaCppBackendBenchmarkWorkLoopEventContextFromReceipt(std::string_view s, const v7::TaskReceipt& r) {
  return fromReceipt(kLlamaCppSpec, kLlamaCppReceipt, s, r, nullptr);
}
EventContext v7DashboardInferenceWorkLoopEventContextFromReceipt(std::string_view s, const v7::TaskReceipt& r) {
  return fromReceipt(kDashboardSpec, kDashboardReceipt, s, r, nullptr);
}
EventContext v7BackendInferenceBenchmarkWorkLoopEventContextFromReceipt(std::string_view s, const v7::TaskReceipt& r) {
  return fromReceipt(kInferenceSpec, kInferenceReceipt, s, r, nullptr);
}

}  // namespace talmyr::node
