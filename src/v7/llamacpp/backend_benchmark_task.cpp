// The backend benchmark task: recognising, decoding and validating its spec, running it, and
// its local status record. The receipt is in backend_benchmark_receipt.cpp.
#include <vector>

#include "core/text.h"
#include "v7/llamacpp/backend_benchmark.h"
#include "v7/llamacpp/benchmark_internal.h"

namespace talmyr::llamacpp {

namespace json = core::json;
namespace text = core::text;

namespace {

// Length cap handed to cleanStatusText for the request, model and backend names and for status ids
// and errors; the job id in the spec is never capped with it.
constexpr int kTaskTextLimit = 256;

// Wraps a detail as an ErrInvalidBackendBenchmarkSpec problem, so decode failures carry the same
// error kind as validation failures.
core::Error specProblem(std::string_view detail) { return v7::Problem(ErrInvalidBackendBenchmarkSpec, detail); }

// Builds "<field> must be <quoted value>", for example mustBe("task", "x") gives: task must be "x"
// (quoted by text::quote).
std::string mustBe(std::string_view field, std::string_view value) {
  return std::string(field) + " must be " + text::quote(value);
}

// For example exceedsMaximum("warmup_runs", 10) gives "warmup_runs exceeds maximum 10".
std::string exceedsMaximum(std::string_view field, int64_t max) {
  return std::string(field) + " exceeds maximum " + std::to_string(max);
}

}  // namespace

// The type name is set before decoding so that decode errors are labelled with it; the keys are
// the snake_case wire names of the spec fields.
void BackendBenchmarkSpec::fromJson(const json::Node& n, BackendBenchmarkSpec& out, json::DecodeState& st) {
  st.setTypeName("BackendBenchmarkSpec");
  json::decodeObject(n,
                     {{"task", &out.Task},
                      {"request_id", &out.RequestID},
                      {"job_id", &out.JobID},
                      {"backend", &out.Backend},
                      {"model_id", &out.ModelID},
                      {"max_tokens", &out.MaxTokens},
                      {"warmup_runs", &out.WarmupRuns},
                      {"measured_runs", &out.MeasuredRuns},
                      {"timeout_ms", &out.TimeoutMs},
                      {"created_at_unix_ms", &out.CreatedAtUnixMs}},
                     st);
}

// Only checks that the JSON names this task; nothing else in the spec is decoded or validated
// here.
bool IsBackendBenchmarkSpecJSON(std::string_view specJson) { return v7::SpecNamesTask(specJson, kBackendBenchmarkTask); }

bool BackendBenchmarkEnabledFromEnv(const core::Getenv& getenv) {
  return v7::SwitchEnabled(getenv, kBackendBenchmarkEnvVar);
}

// Returns a default identity on a parse failure, a decode error or a different task; only a match
// sets the third member to true. A truthy decodeObject result is treated as an error. Both ids are
// cleaned to kTaskTextLimit.
BackendBenchmarkAssignmentIdentity BackendBenchmarkAssignmentIdentityFromJSON(std::string_view specJson) {
  auto node = json::parse(text::trimSpace(specJson));
  if (!node) return {};
  std::string task, jobId, requestId;
  if (json::decodeObject(*node, "", {{"task", &task}, {"job_id", &jobId}, {"request_id", &requestId}})) return {};
  if (text::trimSpace(task) != kBackendBenchmarkTask) return {};
  return {cleanStatusText(jobId, kTaskTextLimit), cleanStatusText(requestId, kTaskTextLimit), true};
}

// Any name NamesLlamaCpp accepts becomes kBenchmarkBackend, so it passes the backend check in
// validation; any other name is trimmed and cleaned and then fails that check unless it already
// equals kBenchmarkBackend.
std::string normalizeBackendBenchmarkName(std::string_view name) {
  if (v7::NamesLlamaCpp(name)) return std::string(kBenchmarkBackend);
  return cleanStatusText(text::trimSpace(name), kTaskTextLimit);
}

// The job id is only trimmed, not cleaned, so it keeps its full length and characters.
std::string backendBenchmarkJobID(std::string_view jobId) { return std::string(text::trimSpace(jobId)); }

// Only the text fields change; the numeric fields pass through untouched and are left for
// validation to judge.
BackendBenchmarkSpec normalizeBackendBenchmarkSpec(BackendBenchmarkSpec spec) {
  spec.Task = std::string(text::trimSpace(spec.Task));
  spec.RequestID = cleanStatusText(spec.RequestID, kTaskTextLimit);
  spec.JobID = backendBenchmarkJobID(spec.JobID);
  spec.ModelID = cleanStatusText(spec.ModelID, kTaskTextLimit);
  spec.Backend = normalizeBackendBenchmarkName(spec.Backend);
  return spec;
}

// Normalises a copy, so a spec with padded text still validates. Every problem is collected rather
// than stopping at the first, and nullopt means none was found. Warmup runs accept 0 through
// kBackendBenchmarkMaxRuns inclusive.
std::optional<core::Error> ValidateBackendBenchmarkSpec(const BackendBenchmarkSpec& given) {
  const BackendBenchmarkSpec s = normalizeBackendBenchmarkSpec(given);
  v7::SpecProblems problems(ErrInvalidBackendBenchmarkSpec);
  problems.mustBe("task", s.Task, kBackendBenchmarkTask);
  problems.required("request_id", s.RequestID);
  problems.required("job_id", s.JobID);
  problems.mustBe("backend", s.Backend, kBenchmarkBackend);
  problems.required("model_id", s.ModelID);
  problems.upTo("max_tokens", s.MaxTokens, kBackendBenchmarkMaxTokens);
  if (s.WarmupRuns < 0) {
    problems.add("warmup_runs must be non-negative");
  } else if (s.WarmupRuns > kBackendBenchmarkMaxRuns) {
    problems.add(exceedsMaximum("warmup_runs", kBackendBenchmarkMaxRuns));
  }
  problems.upTo("measured_runs", s.MeasuredRuns, kBackendBenchmarkMaxRuns);
  problems.upTo("timeout_ms", s.TimeoutMs, kBackendBenchmarkMaxTimeoutMs);
  problems.positive("created_at_unix_ms", s.CreatedAtUnixMs);
  return problems.joined();
}

core::Result<BackendBenchmarkSpec> DecodeBackendBenchmarkSpec(std::string_view specJson) {
  const std::string_view trimmed = text::trimSpace(specJson);
  // Empty or whitespace-only input fails before any parsing is attempted.
  if (trimmed.empty()) return core::fail(specProblem("spec_json required"));
  BackendBenchmarkSpec spec;
  if (auto err = json::unmarshal(trimmed, spec, "BackendBenchmarkSpec")) {
    return core::fail(specProblem("decode spec_json: " + err->text()));
  }
  spec = normalizeBackendBenchmarkSpec(std::move(spec));
  // A wrong task returns this single message ahead of the full problem list from validation.
  if (spec.Task != kBackendBenchmarkTask) return core::fail(specProblem(mustBe("task", kBackendBenchmarkTask)));
  if (auto err = ValidateBackendBenchmarkSpec(spec)) return core::fail(*err);
  return spec;
}

// An empty result means the spec was not taken, because it names another task or the switch is
// off. Once the spec is taken, the true flag is set whether decoding fails, the receipt fails or
// all succeeds.
v7::ExecuteResult ExecuteBackendBenchmarkAssignment(const core::Context& ctx, std::string_view specJson,
                                                    const core::Getenv& getenv, const BackendBenchmarkRunner* runner) {
  if (!IsBackendBenchmarkSpecJSON(specJson) || !BackendBenchmarkEnabledFromEnv(getenv)) return {};
  auto spec = DecodeBackendBenchmarkSpec(specJson);
  if (!spec) return {{}, true, spec.error()};
  auto receipt = ExecuteBackendBenchmarkSpec(ctx, runner, *spec);
  if (!receipt) return {{}, true, receipt.error()};
  return {std::move(*receipt), true, std::nullopt};
}

// Validates again because callers can reach this directly with an unchecked spec. Temperature is
// fixed at 0 and streaming is always requested. The runner reports failures inside the snapshot it
// returns, and that snapshot goes straight to the receipt builder.
core::Result<v7::TaskReceipt> ExecuteBackendBenchmarkSpec(const core::Context& ctx, const BackendBenchmarkRunner* runner,
                                                          const BackendBenchmarkSpec& given) {
  const BackendBenchmarkSpec spec = normalizeBackendBenchmarkSpec(given);
  if (auto err = ValidateBackendBenchmarkSpec(spec)) return core::fail(*err);
  // The fallback lives only for this call; Run returns by value, so nothing refers to the fallback
  // afterwards.
  const BenchmarkRunner fallback;
  const BackendBenchmarkRunner& run = runner ? *runner : fallback;
  BenchmarkConfig cfg;
  cfg.ModelID = spec.ModelID;
  cfg.MaxTokens = spec.MaxTokens;
  cfg.Temperature = 0;
  cfg.TimeoutMs = spec.TimeoutMs;
  cfg.Streaming = true;
  cfg.MeasuredRuns = spec.MeasuredRuns;
  cfg.WarmupRuns = spec.WarmupRuns;
  return BuildBackendBenchmarkReceipt(spec, run.Run(ctx, cfg));
}

// ---- Local status ------------------------------------------------------------------------------

std::string cleanBackendBenchmarkStatusError(const std::optional<core::Error>& err) {
  // No error gives an empty string. An error whose cleaned text comes out empty gets a fixed code,
  // so a recorded failure never shows a blank error.
  if (!err) return {};
  std::string out = cleanStatusText(err->text(), kTaskTextLimit);
  if (out.empty()) return "llamacpp_backend_benchmark_error";
  return out;
}

// Gives JobStatus an id cleaner and this error cleaner, so stored ids and errors get the same cap
// as the spec's text.
BackendBenchmarkLocalStatus::BackendBenchmarkLocalStatus()
    : v7::JobStatus([](std::string_view id) { return cleanStatusText(id, kTaskTextLimit); },
                    &cleanBackendBenchmarkStatusError) {}

std::shared_ptr<BackendBenchmarkLocalStatus> NewBackendBenchmarkLocalStatus() {
  return std::make_shared<BackendBenchmarkLocalStatus>();
}

}  // namespace talmyr::llamacpp
