/*
 * Encodes, decodes, normalises and validates benchmark task specs. DecodeBenchmarkSpec trims,
 * unmarshals, normalises, checks the task name and then runs ValidateBenchmarkSpec, which
 * normalises again and gathers every problem into one error. Both JSON forms share one writer and
 * differ only in whether timeout_ms is written. BenchmarkAssignmentIdentityFromJSON reads only the
 * task and the two ids, and returns an empty identity on any failure.
 */
#include "v7/tensorplane/benchmark_spec.h"

#include <fmt/format.h>

#include "v7/tensorplane/strings.h"

namespace talmyr::tensorplane {

using core::json::Binding;
using core::json::DecodeState;
using core::json::Node;

namespace {

// Key order is the same in both forms; withTimeBudget false only leaves out timeout_ms.
void writeSpec(core::json::Writer& w, const BenchmarkSpec& s, bool withTimeBudget) {
  w.beginObject();
  w.field("task", s.task).field("request_id", s.request_id).field("job_id", s.job_id);
  s.writeFields(w);
  if (withTimeBudget) w.field("timeout_ms", s.timeout_ms);
  w.field("created_at_unix_ms", s.created_at_unix_ms);
  w.endObject();
}

}  // namespace

void BenchmarkSpec::toJson(core::json::Writer& w) const { writeSpec(w, *this, true); }

void BenchmarkSpec::toJsonWithoutTimeBudget(core::json::Writer& w) const { writeSpec(w, *this, false); }

void BenchmarkSpec::fromJson(const Node& n, BenchmarkSpec& out, DecodeState& st) {
  // The caller's type name is saved and restored, so decode errors name BenchmarkSpec only while
  // this object is being read.
  auto outer = st.typeName();
  st.setTypeName("BenchmarkSpec");
  core::json::decodeObject(
      n,
      {Binding("task", &out.task), Binding("request_id", &out.request_id), Binding("job_id", &out.job_id),
       Binding("model_id", &out.model_id), Binding("layer_index", &out.layer_index), Binding("dtype", &out.dtype),
       Binding("tokens", &out.tokens), Binding("head_dim", &out.head_dim), Binding("value_dim", &out.value_dim),
       Binding("seed", &out.seed), Binding("timeout_ms", &out.timeout_ms),
       Binding("created_at_unix_ms", &out.created_at_unix_ms)},
      st);
  st.setTypeName(outer);
}

bool IsBenchmarkSpecJSON(std::string_view specJson) { return v7::SpecNamesTask(specJson, kBenchmarkTaskName); }

bool BenchmarkEnabledFromEnv(const core::Getenv& lookup) { return v7::SwitchEnabled(lookup, kBenchmarkEnableVariable); }

BenchmarkAssignmentIdentity BenchmarkAssignmentIdentityFromJSON(std::string_view specJson) {
  auto node = core::json::parse(core::text::trimSpace(specJson));
  if (!node) return {};
  std::string task, jobId, requestId;
  // A non-empty result signals a decode failure, and any failure yields an empty identity rather
  // than an error.
  if (core::json::decodeObject(*node, "",
                               {Binding("task", &task), Binding("job_id", &jobId), Binding("request_id", &requestId)})) {
    return {};
  }
  // The task is compared after trimming; on a match both ids are cleaned to 256 characters and the
  // final true marks the identity as found.
  if (node->kind != Node::Kind::Object || core::text::trimSpace(task) != kBenchmarkTaskName) return {};
  return {cleanTensorPlaneLocalStatusText(jobId, 256), cleanTensorPlaneLocalStatusText(requestId, 256), true};
}

BenchmarkSpec normalizeBenchmarkSpec(BenchmarkSpec spec) {
  spec.task = textTrim(spec.task);
  spec.request_id = textTrim(spec.request_id);
  spec.job_id = textTrim(spec.job_id);
  spec.model_id = textTrim(spec.model_id);
  spec.dtype = NormalizeTensorDType(spec.dtype);
  return spec;
}

core::Result<BenchmarkSpec> DecodeBenchmarkSpec(std::string_view specJson) {
  auto text = core::text::trimSpace(specJson);
  if (text.empty()) return core::fail(detailError(ErrInvalidBenchmarkSpec, "spec_json required"));
  BenchmarkSpec spec;
  if (auto e = core::json::unmarshal(text, spec, "BenchmarkSpec")) {
    return core::fail(detailError(ErrInvalidBenchmarkSpec, "decode spec_json: " + e->text()));
  }
  spec = normalizeBenchmarkSpec(std::move(spec));
  // An empty task also fails here as unsupported, so "task required" from validation is not
  // reached on this path.
  if (spec.task != kBenchmarkTaskName) {
    return core::fail(detailError(ErrUnsupportedBenchmarkTask, "task must be " + textQuote(kBenchmarkTaskName)));
  }
  if (auto e = ValidateBenchmarkSpec(spec)) return core::fail(*e);
  return spec;
}

std::optional<core::Error> ValidateBenchmarkSpec(const BenchmarkSpec& in) {
  // Normalises its own copy, so callers may pass a raw spec and the input stays untouched.
  const BenchmarkSpec s = normalizeBenchmarkSpec(in);
  ErrorList errs;
  auto bad = [&](std::string_view detail) { errs.add(ErrInvalidBenchmarkSpec, detail); };
  if (s.task.empty()) {
    bad("task required");
  } else if (s.task != kBenchmarkTaskName) {
    errs.add(ErrUnsupportedBenchmarkTask, "task must be " + textQuote(kBenchmarkTaskName));
  }
  if (s.request_id.empty()) bad("request_id required");
  if (s.job_id.empty()) bad("job_id required");
  if (s.model_id.empty()) bad("model_id required");
  checkWorkloadShape(s, ErrInvalidBenchmarkSpec, errs);
  // timeout_ms must lie between 1 and kMaxBenchmarkTimeoutMs inclusive; each bound gets its own
  // message.
  if (s.timeout_ms < 1) {
    bad("timeout_ms must be greater than zero");
  } else if (s.timeout_ms > kMaxBenchmarkTimeoutMs) {
    bad(fmt::format("timeout_ms exceeds maximum {}", kMaxBenchmarkTimeoutMs));
  }
  if (s.created_at_unix_ms < 1) bad("created_at_unix_ms must be greater than zero");
  checkWorkloadElementCounts(s, ErrInvalidBenchmarkSpec, errs);
  return errs.result();
}

}  // namespace talmyr::tensorplane
