// Package-internal pieces of modelbench that its files share and its tests check directly:
// normalisers, the nested validators, the prompt binding, the text cleaners, the error
// combination rule and the map form of a record. Not for other packages.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "v7/modelbench/series.h"
#include "v7/modelbench/series_receipt.h"
#include "v7/modelbench/spec.h"
#include "v7/modelbench/task.h"

namespace talmyr::modelbench {

// "<sentinel text>: <detail>", wrapping the sentinel.
core::Error fault(const core::Error& sentinel, std::string_view detail);

// The run error wrapped first, then the other error's text: "<run>: <other>".
core::Error combineErrors(const core::Error& runErr, const core::Error& other);

// The legacy self-test prompt definition (empty id); a fresh copy each call.
BenchmarkPromptProfile legacyBenchmarkPromptDefinition();

// Profile match with label and hash already trimmed; errors wrap ErrInvalidModelBenchmarkSpec.
std::optional<core::Error> matchBenchmarkPromptSpec(std::string_view label, std::string_view hash,
                                                    const BenchmarkPromptProfile& profile);
bool knownBenchmarkPromptLabel(std::string_view label);
// Whether the spec's prompt hash survives normalisation.
bool benchmarkPromptBindingValid(const ModelBenchmarkSpec& spec);

// Texts trimmed; a spec's prompt hash cleared when its binding fails; numbers untouched.
ModelBenchmarkSpec normalizeModelBenchmarkSpec(ModelBenchmarkSpec spec);
ModelBenchmarkResult normalizeModelBenchmarkResult(ModelBenchmarkResult result);
ModelBenchmarkRuntimeInfo normalizeModelBenchmarkRuntimeInfo(ModelBenchmarkRuntimeInfo info);
ModelBenchmarkMetrics normalizeModelBenchmarkMetrics(ModelBenchmarkMetrics metrics);

std::optional<core::Error> validateModelBenchmarkRuntimeInfo(std::string_view resultModelId,
                                                             std::string_view proofStatus,
                                                             const ModelBenchmarkRuntimeInfo& info);
std::optional<core::Error> validateModelBenchmarkMetrics(const ModelBenchmarkMetrics& metrics);
// "<sentinel>: <field> must be sha256:<64 lowercase hex>" unless the trimmed value is a
// content object id.
std::optional<core::Error> validateHashID(std::string_view value, std::string_view field, const core::Error& sentinel);
// The trimmed, lower-cased kind contains "docker", "oci" or "container".
bool disallowedRuntimeKind(std::string_view kind);

// "sha256:" + hex SHA-256 of "talmyr:v7:model_benchmark_output:v1\n" and the output as
// generated. The runner feeds the same bytes piece by piece as they arrive.
inline constexpr std::string_view kOutputHashDomain = "talmyr:v7:model_benchmark_output:v1\n";
std::string hashBenchmarkOutput(std::string_view output);

// Status and receipt texts: white space runs (line breaks included) become one space, ends
// trimmed, cut to `limit` bytes when limit > 0 (a cut may split a character).
std::string cleanLocalStatusText(std::string_view text, size_t limit);
// cleanLocalStatusText of the error's text with 512; empty for no error.
std::string cleanLocalStatusError(const std::optional<core::Error>& err);

// The map form of a record, taken from its toJson so that hash input and map share one field
// list and encode to the same text: integers stay integers and other numbers are doubles (a
// whole-number double reads back as an integer of the same value and text). Only records with
// finite numbers have a map form (a non-finite number makes an empty map).
template <class R>
core::json::Object recordMap(const R& record);

core::json::Object objectFromJson(std::string_view json);

template <class R>
core::json::Object recordMap(const R& record) {
  auto text = core::json::marshal(record);
  if (!text) return {};
  return objectFromJson(*text);
}

// ---- Task and series pieces ----

// The identity peek of either task.
ModelBenchmarkAssignmentIdentity assignmentIdentity(std::string_view specJson, std::string_view taskName);
// "modelbench_runner_missing: model benchmark runner is not configured".
core::Error runnerMissingError();
// The combination rule: a built receipt travels with the run error (if any); without one, the
// receipt error, or "<run error>: <receipt error>" wrapping the run error.
ModelBenchmarkExecution combineReceipt(core::Result<v7::TaskReceipt> receipt, std::optional<core::Error> runErr);

ModelBenchmarkReceiptMetadata modelBenchmarkReceiptMetadataFromResult(const ModelBenchmarkResult& result);
std::optional<core::Error> validateModelBenchmarkReceiptMetadata(const ModelBenchmarkReceiptMetadata& metadata);

ModelBenchmarkSeriesSpec normalizeModelBenchmarkSeriesSpec(ModelBenchmarkSeriesSpec spec);
// The single-run spec every trial of the series runs.
ModelBenchmarkSpec seriesTrialSpec(const ModelBenchmarkSeriesSpec& spec);
ModelBenchmarkTrialResult modelBenchmarkTrialResultFromRun(int64_t index, bool warmup,
                                                           const std::optional<core::Error>& runErr,
                                                           const ModelBenchmarkResult& result);
std::string seriesTrialErrorMessage(std::string_view proofStatus, std::string_view errorCode,
                                    const std::optional<core::Error>& runErr);
// The trimmed code when it is 1 to 128 bytes of ASCII letters, digits, "_", "-", "." or ":".
std::string safeSeriesCode(std::string_view code);
std::string safeSeriesOutputHash(std::string_view hash);
ModelBenchmarkReceiptRuntime modelBenchmarkResultRuntimeFromInfo(const ModelBenchmarkRuntimeInfo& info);
std::string seriesRuntimeKind(std::string_view kind);
bool hasSeriesRuntimeInfo(const ModelBenchmarkReceiptRuntime& runtime);
std::optional<core::Error> validateModelBenchmarkTrialResult(const ModelBenchmarkTrialResult& trial);

ModelBenchmarkSeriesReceiptMetadata modelBenchmarkSeriesReceiptMetadataFromResult(
    const ModelBenchmarkSeriesResult& result);
std::optional<core::Error> validateModelBenchmarkSeriesReceiptMetadata(
    const ModelBenchmarkSeriesReceiptMetadata& metadata);
std::optional<core::Error> validateModelBenchmarkSeriesReceiptTrial(size_t position,
                                                                    const ModelBenchmarkSeriesReceiptTrial& trial);

}  // namespace talmyr::modelbench
