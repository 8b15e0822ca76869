// The specs of the v7 model and inference tasks: model prepare, model warm, dashboard
// inference, model benchmark (single run and series), backend inference benchmark and llama.cpp
// backend benchmark. Every decoder sees the whole input, as the work loop hands each spec to
// each task's recogniser.
//
// Properties: a spec that decodes is one its task recognises (the switch-free peek and the
// identity agree); it validates again; its canonical form (the record's own JSON, or for the
// records the node never writes, the hub's keys in their declared order) decodes to the same
// spec.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "core/json.h"
#include "v7/dashboardinference/spec.h"
#include "v7/inferencebench/benchmark.h"
#include "v7/llamacpp/backend_benchmark.h"
#include "v7/modelbench/series.h"
#include "v7/modelbench/spec.h"
#include "v7/modelbench/task.h"
#include "v7/modelprepare/spec.h"
#include "v7/modelwarm/spec.h"

namespace json = talmyr::core::json;
namespace dash = talmyr::dashboardinference;
namespace ib = talmyr::inferencebench;
namespace llamacpp = talmyr::llamacpp;
namespace mb = talmyr::modelbench;
namespace prep = talmyr::modelprepare;
namespace warm = talmyr::modelwarm;
using talmyr::fuzz::check;

namespace {

// Encodes a decoded spec with the record's own JSON marshaller. A spec that will not encode is
// reported against the original input, so the failing case can be replayed.
template <class T>
std::string canonical(const T& spec, std::string_view input) {
  auto text = json::marshal(spec);
  check(text.has_value(), "a decoded spec does not encode", input);
  return *text;
}

// The identity peek runs on the raw input before decoding, so the check below shows the peek
// accepts every input the full decoder accepts. Inputs that do not decode end the call and carry
// no property.
void checkPrepare(std::string_view spec) {
  const auto id = prep::PrepareAssignmentIdentityFromJSON(spec);
  auto s = prep::DecodePrepareSpec(spec);
  if (!s) return;
  check(id.OK, "a prepare spec decoded that its peek does not recognise", spec);
  // The validator's result is falsy when the spec is valid, so a decoded spec must validate a
  // second time without being touched.
  check(!prep::ValidatePrepareSpec(*s), "a decoded prepare spec does not validate", spec);
  // Normalising a decoded spec must change nothing, which means decoding already hands back
  // normalised values.
  check(prep::NormalizePrepareSpec(*s) == *s, "a decoded prepare spec is not normalised", spec);
  auto again = prep::DecodePrepareSpec(canonical(*s, spec));
  check(again && *again == *s, "a prepare spec's canonical form decodes differently", spec);
}

void checkWarm(std::string_view spec) {
  const auto id = warm::WarmAssignmentIdentityFromJSON(spec);
  auto s = warm::DecodeWarmSpec(spec);
  if (!s) return;
  check(id.OK, "a warm spec decoded that its peek does not recognise", spec);
  check(!warm::ValidateWarmSpec(*s), "a decoded warm spec does not validate", spec);
  check(warm::NormalizeWarmSpec(*s) == *s, "a decoded warm spec is not normalised", spec);
  auto again = warm::DecodeWarmSpec(canonical(*s, spec));
  check(again && *again == *s, "a warm spec's canonical form decodes differently", spec);
}

// Same steps as the prepare and warm checks, except that no normalisation property is checked for
// dashboard inference specs.
void checkDashboard(std::string_view spec) {
  const auto peek = dash::AssignmentIdentityFromJSON(spec);
  auto s = dash::DecodeSpec(spec);
  if (!s) return;
  check(peek.OK, "a dashboard inference spec decoded that its peek does not recognise", spec);
  check(!dash::ValidateSpec(*s), "a decoded dashboard inference spec does not validate", spec);
  auto again = dash::DecodeSpec(canonical(*s, spec));
  check(again && *again == *s, "a dashboard inference spec's canonical form decodes differently", spec);
}

// Both recognisers must accept a decodable input: the task-name test and the identity peek. The
// round trip is compared on encoded text. Encoding the redecoded spec must give the first
// canonical JSON byte for byte.
void checkModelBenchmark(std::string_view spec) {
  const auto id = mb::ModelBenchmarkAssignmentIdentityFromJSON(spec);
  const bool named = mb::IsModelBenchmarkSpecJSON(spec);
  auto s = mb::DecodeModelBenchmarkSpec(spec);
  if (!s) return;
  check(named && id.OK, "a model benchmark spec decoded that its task does not recognise", spec);
  check(!mb::ValidateModelBenchmarkSpec(*s), "a decoded model benchmark spec does not validate", spec);
  const std::string text = canonical(*s, spec);
  auto again = mb::DecodeModelBenchmarkSpec(text);
  check(again.has_value(), "a model benchmark spec's canonical form does not decode", spec);
  check(canonical(*again, spec) == text, "a model benchmark spec's canonical form decodes differently", spec);
}

// The node never writes this record, so the canonical form is built by hand with the hub's keys in
// their declared order. The task name comes from the constant, not from the spec. Only these
// eleven keys reach the round trip.
std::string seriesText(const mb::ModelBenchmarkSeriesSpec& s) {
  std::string out;
  json::Writer w(out);
  w.beginObject()
      .field("task", mb::kModelBenchmarkSeriesTask)
      .field("request_id", s.RequestID)
      .field("job_id", s.JobID)
      .field("model_id", s.ModelID)
      .field("prompt_profile_id", s.PromptProfileID)
      .field("prompt_hash", s.PromptHash)
      .field("max_tokens", s.MaxTokens)
      .field("timeout_ms", s.TimeoutMs)
      .field("warmup_runs", s.WarmupRuns)
      .field("measured_runs", s.MeasuredRuns)
      .field("created_at_unix_ms", s.CreatedAtUnixMs)
      .endObject();
  return out;
}

void checkSeries(std::string_view spec) {
  const auto id = mb::ModelBenchmarkSeriesAssignmentIdentityFromJSON(spec);
  const bool named = mb::IsModelBenchmarkSeriesSpecJSON(spec);
  auto s = mb::DecodeModelBenchmarkSeriesSpec(spec);
  if (!s) return;
  check(named && id.OK, "a series spec decoded that its task does not recognise", spec);
  check(!mb::ValidateModelBenchmarkSeriesSpec(*s), "a decoded series spec does not validate", spec);
  // Both sides of the comparison go through seriesText. Any field outside its eleven keys
  // therefore does not take part in the round trip.
  const std::string text = seriesText(*s);
  auto again = mb::DecodeModelBenchmarkSeriesSpec(text);
  check(again && seriesText(*again) == text, "a series spec's canonical form decodes differently", spec);
}

// Hand-written canonical form in the hub's key order. Here the task is copied from the spec's own
// Task field.
std::string inferenceBenchText(const ib::BenchmarkSpec& s) {
  std::string out;
  json::Writer w(out);
  w.beginObject()
      .field("task", s.Task)
      .field("request_id", s.RequestID)
      .field("benchmark_id", s.BenchmarkID)
      .field("job_id", s.JobID)
      .field("backend", s.Backend)
      .field("model_id", s.ModelID)
      .field("target_node_id", s.TargetNodeID)
      .field("prompt_hash", s.PromptHash)
      .field("prompt_profile_id", s.PromptProfileID)
      .field("max_tokens", s.MaxTokens)
      .field("timeout_ms", s.TimeoutMs)
      .field("created_at_unix_ms", s.CreatedAtUnixMs)
      .endObject();
  return out;
}

void checkInferenceBench(std::string_view spec) {
  const auto id = ib::BenchmarkAssignmentIdentityFromJSON(spec);
  const bool named = ib::IsBenchmarkSpecJSON(spec);
  auto s = ib::DecodeBenchmarkSpec(spec);
  if (!s) return;
  check(named && id.Ok, "a backend inference benchmark spec decoded that its task does not recognise", spec);
  check(!ib::ValidateBenchmarkSpec(*s), "a decoded backend inference benchmark spec does not validate", spec);
  // The redecoded spec is compared whole with operator==. The hand-written text must therefore
  // carry every field that equality looks at.
  auto again = ib::DecodeBenchmarkSpec(inferenceBenchText(*s));
  check(again && *again == *s, "a backend inference benchmark spec's canonical form decodes differently", spec);
}

// Hand-written canonical form of the llama.cpp backend benchmark record in the hub's key order,
// with the task taken from the spec.
std::string backendBenchText(const llamacpp::BackendBenchmarkSpec& s) {
  std::string out;
  json::Writer w(out);
  w.beginObject()
      .field("task", s.Task)
      .field("request_id", s.RequestID)
      .field("job_id", s.JobID)
      .field("backend", s.Backend)
      .field("model_id", s.ModelID)
      .field("max_tokens", s.MaxTokens)
      .field("warmup_runs", s.WarmupRuns)
      .field("measured_runs", s.MeasuredRuns)
      .field("timeout_ms", s.TimeoutMs)
      .field("created_at_unix_ms", s.CreatedAtUnixMs)
      .endObject();
  return out;
}

void checkBackendBench(std::string_view spec) {
  const auto id = llamacpp::BackendBenchmarkAssignmentIdentityFromJSON(spec);
  const bool named = llamacpp::IsBackendBenchmarkSpecJSON(spec);
  auto s = llamacpp::DecodeBackendBenchmarkSpec(spec);
  if (!s) return;
  check(named && id.Ok, "a llama.cpp backend benchmark spec decoded that its task does not recognise", spec);
  check(!llamacpp::ValidateBackendBenchmarkSpec(*s), "a decoded llama.cpp backend benchmark spec does not validate",
        spec);
  // The decoder must give back the same spec from the ten keys written above.
  auto again = llamacpp::DecodeBackendBenchmarkSpec(backendBenchText(*s));
  check(again && *again == *s, "a llama.cpp backend benchmark spec's canonical form decodes differently", spec);
}

}  // namespace

// The input is not split: each of the seven checks sees the same whole text and is independent of
// the others. An input that decodes as more than one kind is checked under each.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view spec(reinterpret_cast<const char*>(data), size);
  checkPrepare(spec);
  checkWarm(spec);
  checkDashboard(spec);
  checkModelBenchmark(spec);
  checkSeries(spec);
  checkInferenceBench(spec);
  checkBackendBench(spec);
  return 0;
}
