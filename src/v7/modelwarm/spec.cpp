/*
 * Turns a warm spec's JSON into a checked WarmSpec and finds the cached model that the spec names.
 * DecodeWarmSpec trims the input, unmarshals it, normalises the result and then validates it.
 * ValidateWarmSpec normalises its own copy first, so a caller may pass a spec that was never
 * normalised. FindWarmModel keeps only installed models, normalises the cache report, and returns
 * the first model whose id, file name, path base name or cache-derived file name matches the
 * cleaned id. sameWarmPath hands the path comparison to modeltask.
 */
#include "v7/modelwarm/spec.h"

#include <vector>

#include "core/fs.h"
#include "core/text.h"
#include "v7/modeltask/modeltask.h"
#include "v7/modeltask/sidecar.h"
#include "v7/task/task.h"

namespace talmyr::modelwarm {

namespace text = core::text;
namespace json = core::json;
using core::Error;
using core::fail;
using modeltask::CleanText;

namespace {

using modeltask::kIDLimit;

// Each spec problem is built as a v7 problem that wraps ErrInvalidWarmSpec, so callers can test
// for the sentinel.
Error specProblem(std::string_view problem) { return v7::Problem(ErrInvalidWarmSpec, problem); }

// Trims, then lowercases, so that FindWarmModel can compare without regard to case or surrounding
// blanks: " Phi-2 " becomes "phi-2".
std::string folded(std::string_view s) { return text::toLower(text::trimSpace(s)); }

}  // namespace

// Writes all eight fields in a fixed order and omits none. The keys are the same ones fromJson
// reads, so a spec survives a round trip.
void WarmSpec::toJson(json::Writer& w) const {
  w.beginObject();
  w.field("task", Task);
  w.field("request_id", RequestID);
  w.field("warm_id", WarmID);
  w.field("job_id", JobID);
  w.field("model_id", ModelID);
  w.field("backend", Backend);
  w.field("run_benchmark_after_warm", RunBenchmarkAfterWarm);
  w.field("timeout_ms", TimeoutMs);
  w.endObject();
}

// decodeObject fills the fields through these pointers, one entry per key that toJson writes.
void WarmSpec::fromJson(const json::Node& n, WarmSpec& out, json::DecodeState& st) {
  json::decodeObject(n,
                     {{"task", &out.Task},
                      {"request_id", &out.RequestID},
                      {"warm_id", &out.WarmID},
                      {"job_id", &out.JobID},
                      {"model_id", &out.ModelID},
                      {"backend", &out.Backend},
                      {"run_benchmark_after_warm", &out.RunBenchmarkAfterWarm},
                      {"timeout_ms", &out.TimeoutMs}},
                     st);
}

bool WarmEnabledFromEnv(const core::Getenv& getenv) { return v7::SwitchEnabled(getenv, "TLM_NODE_V7_MODEL_WARM"); }

WarmIdentity WarmAssignmentIdentityFromJSON(std::string_view specJson) {
  // Reads only the task name and the ids, without a full decode. The id stored under "warm_id"
  // comes back as TaskID.
  auto id = modeltask::PeekSpecIdentity(specJson, kTaskName, "warm_id");
  // TaskID becomes WarmID here. The order follows WarmIdentity's fields.
  return {std::move(id.TaskID), std::move(id.RequestID), std::move(id.JobID), std::move(id.ModelID), id.OK};
}

core::Result<WarmSpec> DecodeWarmSpec(std::string_view specJson) {
  auto trimmed = text::trimSpace(specJson);
  // Empty or whitespace-only input fails here, before the JSON parser ever sees it.
  if (trimmed.empty()) return fail(specProblem("spec_json required"));
  WarmSpec spec;
  // A parse error or a wrong-typed value is wrapped by SpecDecodeError under ErrInvalidWarmSpec.
  if (auto err = json::unmarshal(trimmed, spec, "WarmSpec")) return fail(modeltask::SpecDecodeError(ErrInvalidWarmSpec, *err));
  // Normalisation runs before validation, so a zero timeout_ms is first replaced by the default
  // and only then checked against the maximum.
  spec = NormalizeWarmSpec(std::move(spec));
  if (auto invalid = ValidateWarmSpec(spec)) return fail(*invalid);
  return spec;
}

WarmSpec NormalizeWarmSpec(WarmSpec s) {
  s.Task = std::string(text::trimSpace(s.Task));
  s.RequestID = CleanText(s.RequestID, kIDLimit);
  s.WarmID = CleanText(s.WarmID, kIDLimit);
  s.JobID = CleanText(s.JobID, kIDLimit);
  s.ModelID = CleanText(s.ModelID, kIDLimit);
  s.Backend = modeltask::NormalizeBackend(s.Backend);
  // Only an exact zero takes the default of 600000 ms. Any other value is kept for validation to
  // judge.
  if (s.TimeoutMs == 0) s.TimeoutMs = kDefaultTimeoutMs;
  return s;
}

std::optional<Error> ValidateWarmSpec(const WarmSpec& given) {
  // Works on a normalised copy, so the result does not depend on whether the caller normalised the
  // spec first.
  const WarmSpec s = NormalizeWarmSpec(given);
  // Collects every failed check instead of stopping at the first one. joined() returns no error
  // when nothing was added.
  v7::SpecProblems problems(ErrInvalidWarmSpec);
  problems.mustBe("task", s.Task, kTaskName);
  problems.required("request_id", s.RequestID);
  problems.required("warm_id", s.WarmID);
  problems.required("job_id", s.JobID);
  problems.required("model_id", s.ModelID);
  problems.mustBe("backend", s.Backend, modeltask::kLlamaCppBackend);
  // timeout_ms may be at most kMaxTimeoutMs, which is 3600000 ms.
  problems.upTo("timeout_ms", s.TimeoutMs, kMaxTimeoutMs);
  return problems.joined();
}

std::optional<modelcache::Model> FindWarmModel(const modelcache::Status& given, std::string_view modelId) {
  const std::string id = CleanText(modelId, kIDLimit);
  // An id that is empty after cleaning matches nothing, so a blank spec id can never select a
  // model with an empty name.
  if (id.empty()) return std::nullopt;
  modelcache::Status candidates = given;
  // Not-installed models are removed before NormalizeStatus runs, so they take no part in the
  // normalised report.
  std::erase_if(candidates.Models, [](const modelcache::Model& m) { return !m.Installed; });
  const modelcache::Status status = modelcache::NormalizeStatus(std::move(candidates));
  const std::string want = folded(id);
  // The name prepare installs this id under, when it names no artifact. An id with a folder
  // part ("orgB/tiny-model") is installed under its last element alone, a name another id
  // ("orgA/tiny-model") shares: such an id finds only its own model, never by that name.
  const bool plainName = id.find_first_of("/\\") == std::string::npos;
  const std::string cacheName = plainName ? modelcache::ModelFilename(id, "") : std::string();
  for (const auto& m : status.Models) {
    // A model without a usable path cannot be loaded, so it is skipped even when its name matches.
    if (!m.Installed || text::trimSpace(m.Path).empty()) continue;
    // The first match in report order wins. An id of "phi-2" matches a model whose ModelID is
    // "PHI-2", or whose file name is "phi-2.gguf", either directly or through cacheName.
    if (want == folded(m.ModelID) || want == folded(m.Filename) || want == folded(core::fs::baseName(m.Path)) ||
        (!cacheName.empty() && text::equalFold(cacheName, text::trimSpace(m.Filename)))) {
      return m;
    }
  }
  return std::nullopt;
}

// Delegates the path comparison to modeltask::SameModelPath.
bool sameWarmPath(std::string_view a, std::string_view b) { return modeltask::SameModelPath(a, b); }

}  // namespace talmyr::modelwarm
