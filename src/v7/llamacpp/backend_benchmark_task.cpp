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

constexpr int kTextLimit = 256;

core::Error specProblem(std::string_view detail) {
  return core::Error::wrapping(ErrInvalidBackendBenchmarkSpec.text() + ": " + std::string(detail),
                               {ErrInvalidBackendBenchmarkSpec});
}

std::string mustBe(std::string_view field, std::string_view value) {
  return std::string(field) + " must be " + text::quote(value);
}

std::string exceedsMaximum(std::string_view field, int64_t max) {
  return std::string(field) + " exceeds maximum " + std::to_string(max);
}

}  // namespace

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

bool IsBackendBenchmarkSpecJSON(std::string_view specJson) { return v7::SpecNamesTask(specJson, kBackendBenchmarkTask); }

bool BackendBenchmarkEnabledFromEnv(const core::Getenv& getenv) {
  return v7::SwitchEnabled(getenv, kBackendBenchmarkEnvVar);
}

BackendBenchmarkAssignmentIdentity BackendBenchmarkAssignmentIdentityFromJSON(std::string_view specJson) {
  auto node = json::parse(text::trimSpace(specJson));
  if (!node) return {};
  std::string task, jobId, requestId;
  if (json::decodeObject(*node, "", {{"task", &task}, {"job_id", &jobId}, {"request_id", &requestId}})) return {};
  if (text::trimSpace(task) != kBackendBenchmarkTask) return {};
  return {cleanStatusText(jobId, kTextLimit), cleanStatusText(requestId, kTextLimit), true};
}

std::string normalizeBackendBenchmarkName(std::string_view name) {
  const std::string_view trimmed = text::trimSpace(name);
  std::string squeezed;
  for (char c : text::toLower(trimmed)) {
    if (c != '.' && c != '_' && c != '-' && c != ' ') squeezed.push_back(c);
  }
  if (squeezed == "llamacpp") return std::string(kBenchmarkBackend);
  return cleanStatusText(trimmed, kTextLimit);
}

BackendBenchmarkSpec normalizeBackendBenchmarkSpec(BackendBenchmarkSpec spec) {
  spec.Task = std::string(text::trimSpace(spec.Task));
  spec.RequestID = cleanStatusText(spec.RequestID, kTextLimit);
  spec.JobID = cleanStatusText(spec.JobID, kTextLimit);
  spec.ModelID = cleanStatusText(spec.ModelID, kTextLimit);
  spec.Backend = normalizeBackendBenchmarkName(spec.Backend);
  return spec;
}

std::optional<core::Error> ValidateBackendBenchmarkSpec(const BackendBenchmarkSpec& given) {
  const BackendBenchmarkSpec s = normalizeBackendBenchmarkSpec(given);
  std::vector<core::Error> problems;
  auto add = [&](std::string_view detail) { problems.push_back(specProblem(detail)); };
  if (s.Task.empty()) {
    add("task required");
  } else if (s.Task != kBackendBenchmarkTask) {
    add(mustBe("task", kBackendBenchmarkTask));
  }
  if (s.RequestID.empty()) add("request_id required");
  if (s.JobID.empty()) add("job_id required");
  if (s.Backend.empty()) {
    add("backend required");
  } else if (s.Backend != kBenchmarkBackend) {
    add(mustBe("backend", kBenchmarkBackend));
  }
  if (s.ModelID.empty()) add("model_id required");
  if (s.MaxTokens <= 0) {
    add("max_tokens must be greater than zero");
  } else if (s.MaxTokens > kBackendBenchmarkMaxTokens) {
    add(exceedsMaximum("max_tokens", kBackendBenchmarkMaxTokens));
  }
  if (s.WarmupRuns < 0) {
    add("warmup_runs must be non-negative");
  } else if (s.WarmupRuns > kBackendBenchmarkMaxRuns) {
    add(exceedsMaximum("warmup_runs", kBackendBenchmarkMaxRuns));
  }
  if (s.MeasuredRuns <= 0) {
    add("measured_runs must be greater than zero");
  } else if (s.MeasuredRuns > kBackendBenchmarkMaxRuns) {
    add(exceedsMaximum("measured_runs", kBackendBenchmarkMaxRuns));
  }
  if (s.TimeoutMs <= 0) {
    add("timeout_ms must be greater than zero");
  } else if (s.TimeoutMs > kBackendBenchmarkMaxTimeoutMs) {
    add(exceedsMaximum("timeout_ms", kBackendBenchmarkMaxTimeoutMs));
  }
  if (s.CreatedAtUnixMs <= 0) add("created_at_unix_ms must be greater than zero");
  return core::join(problems);
}

core::Result<BackendBenchmarkSpec> DecodeBackendBenchmarkSpec(std::string_view specJson) {
  const std::string_view trimmed = text::trimSpace(specJson);
  if (trimmed.empty()) return core::fail(specProblem("spec_json required"));
  BackendBenchmarkSpec spec;
  if (auto err = json::unmarshal(trimmed, spec, "BackendBenchmarkSpec")) {
    return core::fail(specProblem("decode spec_json: " + err->text()));
  }
  spec = normalizeBackendBenchmarkSpec(std::move(spec));
  if (spec.Task != kBackendBenchmarkTask) return core::fail(specProblem(mustBe("task", kBackendBenchmarkTask)));
  if (auto err = ValidateBackendBenchmarkSpec(spec)) return core::fail(*err);
  return spec;
}

v7::ExecuteResult ExecuteBackendBenchmarkAssignment(const core::Context& ctx, std::string_view specJson,
                                                    const core::Getenv& getenv, const BackendBenchmarkRunner* runner) {
  if (!IsBackendBenchmarkSpecJSON(specJson) || !BackendBenchmarkEnabledFromEnv(getenv)) return {};
  auto spec = DecodeBackendBenchmarkSpec(specJson);
  if (!spec) return {{}, true, spec.error()};
  auto receipt = ExecuteBackendBenchmarkSpec(ctx, runner, *spec);
  if (!receipt) return {{}, true, receipt.error()};
  return {std::move(*receipt), true, std::nullopt};
}

core::Result<v7::TaskReceipt> ExecuteBackendBenchmarkSpec(const core::Context& ctx, const BackendBenchmarkRunner* runner,
                                                          const BackendBenchmarkSpec& given) {
  const BackendBenchmarkSpec spec = normalizeBackendBenchmarkSpec(given);
  if (auto err = ValidateBackendBenchmarkSpec(spec)) return core::fail(*err);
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
  if (!err) return {};
  std::string out = cleanStatusText(err->text(), kTextLimit);
  if (out.empty()) return "llamacpp_backend_benchmark_error";
  return out;
}

void BackendBenchmarkLocalStatusCounters::toJson(json::Writer& w) const {
  w.beginObject();
  w.field("seen", Seen);
  w.field("executed", Executed);
  w.field("receipt_submitted", ReceiptSubmitted);
  w.field("receipt_failed", ReceiptFailed);
  w.endObject();
}

void BackendBenchmarkLocalStatusSnapshot::toJson(json::Writer& w) const {
  w.beginObject();
  w.field("last_job_id", LastJobID);
  w.field("last_error", LastError);
  w.field("counters", Counters);
  w.endObject();
}

void BackendBenchmarkLocalStatus::RecordSeen(std::string_view jobId) {
  const std::string id = cleanStatusText(jobId, kTextLimit);
  rec_.Update([&](BackendBenchmarkLocalStatusSnapshot& s) {
    s.LastJobID = id;
    s.LastError.clear();
    ++s.Counters.Seen;
  });
}

void BackendBenchmarkLocalStatus::RecordExecuted(std::string_view jobId) {
  const std::string id = cleanStatusText(jobId, kTextLimit);
  rec_.Update([&](BackendBenchmarkLocalStatusSnapshot& s) {
    s.LastJobID = id;
    s.LastError.clear();
    ++s.Counters.Executed;
  });
}

void BackendBenchmarkLocalStatus::RecordReceiptSubmitted(std::string_view jobId) {
  const std::string id = cleanStatusText(jobId, kTextLimit);
  rec_.Update([&](BackendBenchmarkLocalStatusSnapshot& s) {
    s.LastJobID = id;
    s.LastError.clear();
    ++s.Counters.ReceiptSubmitted;
  });
}

void BackendBenchmarkLocalStatus::RecordReceiptFailed(std::string_view jobId, const std::optional<core::Error>& err) {
  const std::string id = cleanStatusText(jobId, kTextLimit);
  const std::string text = cleanBackendBenchmarkStatusError(err);
  rec_.Update([&](BackendBenchmarkLocalStatusSnapshot& s) {
    s.LastJobID = id;
    s.LastError = text;
    ++s.Counters.ReceiptFailed;
  });
}

void BackendBenchmarkLocalStatus::RecordError(std::string_view jobId, const std::optional<core::Error>& err) {
  const std::string id = cleanStatusText(jobId, kTextLimit);
  const std::string text = cleanBackendBenchmarkStatusError(err);
  rec_.Update([&](BackendBenchmarkLocalStatusSnapshot& s) {
    s.LastJobID = id;
    s.LastError = text;
  });
}

std::shared_ptr<BackendBenchmarkLocalStatus> NewBackendBenchmarkLocalStatus() {
  return std::make_shared<BackendBenchmarkLocalStatus>();
}

void RecordSeen(BackendBenchmarkLocalStatus* status, std::string_view jobId) {
  if (status) status->RecordSeen(jobId);
}
void RecordExecuted(BackendBenchmarkLocalStatus* status, std::string_view jobId) {
  if (status) status->RecordExecuted(jobId);
}
void RecordReceiptSubmitted(BackendBenchmarkLocalStatus* status, std::string_view jobId) {
  if (status) status->RecordReceiptSubmitted(jobId);
}
void RecordReceiptFailed(BackendBenchmarkLocalStatus* status, std::string_view jobId,
                         const std::optional<core::Error>& err) {
  if (status) status->RecordReceiptFailed(jobId, err);
}
void RecordError(BackendBenchmarkLocalStatus* status, std::string_view jobId, const std::optional<core::Error>& err) {
  if (status) status->RecordError(jobId, err);
}
BackendBenchmarkLocalStatusSnapshot Snapshot(const BackendBenchmarkLocalStatus* status) {
  return status ? status->Snapshot() : BackendBenchmarkLocalStatusSnapshot{};
}

}  // namespace talmyr::llamacpp
