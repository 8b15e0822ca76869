// The single steps of the backend inference benchmark, for the package's own code and tests.
// Callers use benchmark.h and receipt.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "v7/inferencebench/benchmark.h"
#include "v7/inferencebench/receipt.h"
#include "v7/llamacpp/client.h"

namespace talmyr::inferencebench {

inline constexpr std::string_view kErrorRedacted = "backend_inference_error_redacted";

// Fields joined by single spaces; at most `limit` characters (code points) when limit > 0.
std::string cleanBenchmarkText(std::string_view text, int limit);
// Cleaned (256); "backend_inference_error_redacted" when it names a prompt, an output, a
// tensor, a token or a secret.
std::string cleanBenchmarkErrorCode(std::string_view text);
// "" for no error; else the cleaned message, or "backend_inference_failed".
std::string safeBenchmarkErrorCode(const std::optional<core::Error>& err);
// "" for no error; else the cleaned message, or "backend_inference_benchmark_error".
std::string cleanLocalStatusError(const std::optional<core::Error>& err);
// Any spelling of llama.cpp (case, ".", "_", "-", " " between the words) -> "llama.cpp";
// anything else cleaned with its case kept.
std::string normalizeBackendName(std::string_view name);
// The job id a receipt carries: the hub's id trimmed, never cut (the hub knows the job only by
// it); status records clean it like any status text.
std::string benchmarkJobID(std::string_view jobId);
BenchmarkSpec normalizeBenchmarkSpec(BenchmarkSpec spec);

BenchmarkExecutionResult measuredExecutionResult(const BenchmarkSpec& spec, const llamacpp::CompletionResult& result);
BenchmarkExecutionResult failedExecutionResult(std::string_view code, const BenchmarkSpec& spec);

BenchmarkExecutionResult normalizeExecutionResult(BenchmarkExecutionResult result);
BenchmarkReceiptMetadata benchmarkReceiptMetadataFromResult(const BenchmarkExecutionResult& result);
std::optional<core::Error> validateBenchmarkReceiptMetadata(const BenchmarkSpec& spec,
                                                            const BenchmarkReceiptMetadata& md);
std::optional<core::Error> validateBenchmarkReceiptMetadataForHash(const BenchmarkReceiptMetadata& md);

}  // namespace talmyr::inferencebench
