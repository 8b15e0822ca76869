// The receipt of a "v7_backend_inference_benchmark" run: a normalised metadata record, its
// map form under the key "v7_backend_inference_benchmark", the result hash over
// {"task", "job_id", "v7_backend_inference_benchmark": map} in canonical JSON (map keys
// sorted), metering units 1 only when measured; the rejection receipt the work loop submits
// when execution answered an error; and the hash of the generated text.
//
// Map form: a measured record has exactly twelve keys (request_id, job_id, backend, model_id,
// prompt_hash, output_hash, tokens_generated, p50_ttft_ms, p95_ttft_ms, p50_decode_tps,
// p50_end_to_end_tps, proof_status), all present even when empty, and no error keys; any other
// record has job_id, backend, prompt_hash, proof_status "rejected", request_id and model_id
// when not empty, and "error" and "error_code" (both the code) when there is a code.
//
// Every error of BuildBenchmarkReceipt wraps ErrInvalidBenchmarkReceipt (or the spec sentinel
// for an invalid spec), lists its problems one per line and comes with no receipt. The
// rejection receipt never fails. Receipts carry the job id as the hub sent it, trimmed (never
// cut). Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "v7/inferencebench/benchmark.h"
#include "v7/task/task.h"

namespace talmyr::inferencebench {

inline constexpr std::string_view kBenchmarkRejectedJobID = "v7-backend-inference-benchmark-rejected";
inline constexpr std::string_view kBenchmarkRejectedCode = "backend_inference_benchmark_rejected";

// The deterministic receipt fields (never serialised as such: Map is what is hashed and sent).
struct BenchmarkReceiptMetadata {
  std::string RequestID;       // "request_id"
  std::string JobID;           // "job_id"
  std::string Backend;         // "backend"
  std::string ModelID;         // "model_id"
  std::string PromptHash;      // "prompt_hash"
  std::string OutputHash;      // "output_hash"
  int64_t TokensGenerated = 0;  // "tokens_generated"
  int64_t P50TTFTMs = 0;       // "p50_ttft_ms"
  int64_t P95TTFTMs = 0;       // "p95_ttft_ms"
  double P50DecodeTPS = 0;     // "p50_decode_tps"
  double P50EndToEndTPS = 0;   // "p50_end_to_end_tps"
  std::string ProofStatus;     // "proof_status"
  std::string ErrorCode;       // "error_code" (and "error")

  // The map form of the normalised copy (see the top of this file).
  core::json::Object Map() const;
  // The normalised copy: texts cleaned (the job id only trimmed), hashes trimmed, "backend_inference_failed" ->
  // "rejected", counts at least 0, p95 TTFT at least p50, rates rounded (3 decimals).
  BenchmarkReceiptMetadata clone() const;
  friend bool operator==(const BenchmarkReceiptMetadata&, const BenchmarkReceiptMetadata&) = default;
};

core::Result<v7::TaskReceipt> BuildBenchmarkReceipt(const BenchmarkExecutionResult& result);
// Job id trimmed, "v7-backend-inference-benchmark-rejected" when blank; code the cleaned error text, or
// "backend_inference_benchmark_rejected" without an error (or when it cleans to nothing).
v7::TaskReceipt BuildBenchmarkRejectionReceipt(std::string_view jobId, const std::optional<core::Error>& err);
// 64 lowercase hex digits, after the checks for hashing.
core::Result<std::string> HashBenchmarkReceiptMetadata(std::string_view jobId, const BenchmarkReceiptMetadata& md);

// "sha256:" + hex SHA-256 of "talmyr:v7:backend_inference_benchmark_output:v1\n", "job_id:" and
// the spec's job id, "\nbytes:<length>\n", then the output bytes.
std::string hashBenchmarkOutput(std::string_view output, const BenchmarkSpec& spec);

}  // namespace talmyr::inferencebench
