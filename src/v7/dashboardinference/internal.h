// The single steps of dashboard inference, for the package's own tests. Not part of the
// package's interface: callers use spec.h, runner.h, receipt.h and status.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "v7/dashboardinference/receipt.h"
#include "v7/dashboardinference/runner.h"
#include "v7/dashboardinference/spec.h"
#include "v7/llamacpp/client.h"
#include "v7/llamacpp/manager.h"

namespace talmyr::dashboardinference {

inline constexpr int kIDLimit = 256;
inline constexpr int kCodeLimit = 512;

// Runs of Unicode white space become one blank and the ends are trimmed; then, for a limit
// above 0, at most `limit` characters (code points) are kept. Nothing is trimmed after the
// cut.
std::string cleanText(std::string_view value, int limit);
// "llama.cpp" for any spelling of it ("LLaMA_CPP", "llama cpp", "Llama-Cpp"); otherwise the
// trimmed value cleaned to 256 characters.
std::string normalizeBackendName(std::string_view value);
// cleanText to 512, or "dashboard_inference_error_redacted" when it holds a redaction marker.
std::string cleanErrorCode(std::string_view value);
Spec normalizeSpec(Spec spec);

// What the sidecar must be serving: the last element of the model id as a Windows path, lower
// case; empty for an empty id, "." or a bare separator.
std::string normalizeModelComparable(std::string_view value);
bool sidecarModelMatches(std::string_view modelId, const llamacpp::LlamaCppSidecarStatus& status);

// Keep-warm on: the checker's status when healthy, else Start. Keep-warm off: Start, and when
// that is enabled and available but not healthy, one Status.
llamacpp::LlamaCppSidecarStatus ensureSidecar(const core::Context& ctx, LlamaCppSidecar& sidecar,
                                              KeepWarmChecker* keepWarm, const core::Getenv& getenv);

ExecutionResult measuredExecutionResult(const Spec& spec, const llamacpp::CompletionResult& completion);
ExecutionResult failedExecutionResult(std::string_view code, const Spec& spec);
int64_t approximateGeneratedTokens(std::string_view output);
// 0 for a rate of 0 or less, NaN or infinity; otherwise rounded to thousandths (halves away
// from zero). A rate so large that the rounding overflows stays infinite.
double roundTPS(double rate);

ExecutionResult normalizeExecutionResult(ExecutionResult result);
ReceiptMetadata receiptMetadataFromResult(const ExecutionResult& result);
std::optional<core::Error> validateReceiptMetadata(const Spec& spec, const ReceiptMetadata& metadata);
std::optional<core::Error> validateReceiptMetadataForHash(const ReceiptMetadata& metadata);
std::string cleanHash(std::string_view value);

}  // namespace talmyr::dashboardinference
