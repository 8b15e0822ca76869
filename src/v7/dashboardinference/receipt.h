// The receipt side of "v7_dashboard_inference": what one run measured, the receipt metadata
// and its map, the measured and rejection receipts, the output hash that stands for the
// generated text, and the result hash over the metadata.
//
// A receipt has the spec's job id, the result hash (64 lowercase hex digits, no prefix),
// metering 1 when the run was measured and 0 otherwise, and metadata with one key,
// "v7_dashboard_inference", holding the map of ReceiptMetadata::Map. The result hash is the
// SHA-256 of the canonical JSON {"task":"v7_dashboard_inference","job_id":<job id>,
// "v7_dashboard_inference":<map>} (map keys sorted, counts as integers, rates as doubles).
//
// Only two proof statuses exist: "dashboard_inference_measured" (no error code) and
// "dashboard_inference_rejected" (with an error code). The rejection builders never fail and
// always hash, so every recognised assignment ends in a receipt.
//
// Pure functions of their arguments; safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "v7/dashboardinference/spec.h"
#include "v7/task/task.h"

namespace talmyr::dashboardinference {

inline constexpr std::string_view kProofMeasured = "dashboard_inference_measured";
inline constexpr std::string_view kProofRejected = "dashboard_inference_rejected";
inline constexpr std::string_view kRejectedJobID = "v7-dashboard-inference-rejected";
inline constexpr std::string_view kOutputHashDomain = "talmyr:v7:dashboard_inference_output:v1";

// What a Runner returns for one run.
struct ExecutionResult {
  dashboardinference::Spec Spec;  // the normalised spec of the run
  std::string Backend;            // the spec's backend when empty
  std::string ModelID;            // the spec's model id when empty
  std::string OutputHash;         // HashOutput of the job id and the generated text
  int64_t OutputBytes = 0;
  int64_t TokensGenerated = 0;
  int64_t TTFTMs = 0;
  int64_t TotalTimeMs = 0;
  double DecodeTPS = 0;    // tokens per second after the first token
  double EndToEndTPS = 0;  // tokens per second over the whole completion
  std::string ProofStatus;
  std::string ErrorCode;  // why the run was rejected; empty when measured

  friend bool operator==(const ExecutionResult&, const ExecutionResult&) = default;
};

// The task's receipt metadata.
struct ReceiptMetadata {
  std::string RequestID;
  std::string RunID;
  std::string JobID;
  std::string Backend;
  std::string ModelID;
  std::string OutputHash;
  int64_t OutputBytes = 0;
  int64_t TokensGenerated = 0;
  int64_t TTFTMs = 0;
  int64_t TotalTimeMs = 0;
  double DecodeTPS = 0;
  double EndToEndTPS = 0;
  std::string ProofStatus;
  std::string PromptHash;       // written only when not empty
  std::string PromptProfileID;  // written only when not empty
  std::string ErrorCode;        // written only when not empty

  // The cleaned copy's map: the thirteen keys from "request_id" to "proof_status", then
  // "prompt_hash", "prompt_profile_id" and "error_code" when not empty. A new map each call.
  core::json::Object Map() const;
  // The cleaned copy: texts cleaned, ill-formed hashes emptied, negative counts 0, rates
  // rounded to thousandths, an empty proof status read as rejected. Idempotent.
  ReceiptMetadata clone() const;
  friend bool operator==(const ReceiptMetadata&, const ReceiptMetadata&) = default;
};

// The measured or rejected receipt of a run; fails (wrapping ErrInvalidSpec or
// ErrInvalidReceipt) when the spec is invalid or the metadata breaks a rule or disagrees with
// the spec.
core::Result<v7::TaskReceipt> BuildReceipt(const ExecutionResult& result);
// The rejection receipt of a spec (see BuildRejectionReceiptFromIdentity). Never fails.
v7::TaskReceipt BuildRejectionReceipt(const std::optional<core::Error>& err, const Spec& spec);
// The rejection receipt of an identity: missing ids read "v7-dashboard-inference-rejected",
// "unknown_request", "unknown_run", "unknown_model", backend "llama.cpp"; the error code is
// ErrorCode(err), or "dashboard_inference_rejected"; metering 0. Never fails.
v7::TaskReceipt BuildRejectionReceiptFromIdentity(const std::optional<core::Error>& err,
                                                  const AssignmentIdentity& identity);
// The result hash: 64 lowercase hex digits, or an error wrapping ErrInvalidReceipt.
core::Result<std::string> HashReceiptMetadata(std::string_view jobId, const ReceiptMetadata& metadata);
// "sha256:" + hex of SHA-256 over the domain line, "job_id:<cleaned job id>", "\nbytes:<n>\n"
// and the output bytes.
std::string HashOutput(std::string_view jobId, std::string_view output);
// The receipt's "v7_dashboard_inference" map's "proof_status" (cleaned); empty when the
// metadata does not hold one.
std::string ReceiptProofStatus(const v7::TaskReceipt& receipt);

}  // namespace talmyr::dashboardinference
