// Receipt preparation: the optional "v7_proof" block of a receipt's metadata.
//
// With TLM_NODE_V7_PROOF exactly "1" (trimmed) the metadata sent gains "v7_proof": the
// complete proof-carrying output of the job's output bytes, or a partial block that says why
// there is none ("unavailable_no_output_bytes", "build_failed"). A caller hands the output
// bytes over under one of two private keys, "_v7_proof_output_bytes" (read first) or
// "_v7_proof_artifact_bytes"; with the switch on both are removed from what is sent. With the
// switch off the metadata goes out exactly as given.
//
// Pure functions of their inputs, the environment look-up and the clock; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "node/jobs/engine.h"
#include "v7/proofrunner/proofrunner.h"

namespace talmyr::node {

// ---- Proof-carrying output ---------------------------------------------------------------
// A job's output bytes become the proof-carrying output (proofrunner) that receipt preparation
// puts under "v7_proof"; a failed build leaves the partial block ("build_failed").

using RunnerResultInput = proofrunner::RunnerResultInput;
using ProofCarryingOutput = proofrunner::ProofCarryingOutput;
// The builder receipt preparation calls; tests hand in their own.
using ProofBuilder = std::function<core::Result<ProofCarryingOutput>(const RunnerResultInput&)>;

inline constexpr std::string_view kProofOutputBytesKey = "_v7_proof_output_bytes";
inline constexpr std::string_view kProofArtifactBytesKey = "_v7_proof_artifact_bytes";

// A receipt ready to submit. metadata() is the given map itself when nothing was added.
struct PreparedReceipt {
  std::string jobID;
  std::string resultHashHex;
  uint64_t meteringUnits = 0;

  const core::json::Object& metadata() const { return owned ? *owned : *given; }

  const core::json::Object* given = nullptr;
  std::optional<core::json::Object> owned;
};

// TLM_NODE_V7_PROOF, trimmed, is exactly "1".
bool v7ProofEnabled(const core::Getenv& getenv);

// Adds the proof block when switched on (see above). build empty means
// proofrunner::BuildProofCarryingOutput. The given map is never changed; it must outlive the result.
PreparedReceipt prepareReceiptForSubmission(std::string_view jobID, std::string_view resultHashHex,
                                            uint64_t meteringUnits, const core::json::Object& metadata,
                                            const Seams& seams = {}, const ProofBuilder& build = {});

// A text value, trimmed; "" for a missing key or another kind of value.
std::string metadataString(const core::json::Object* metadata, std::string_view key);
// A whole number: signed and unsigned integers (above 2^63-1 read as 2^63-1), a double that is
// whole, not negative and below 2^63, a trimmed base-10 text, or raw JSON number text.
std::optional<int64_t> metadataInt64(const core::json::Object* metadata, std::string_view key);
// The artifact kind named by "artifact_kind", "artifact_mime" or "mime_type".
std::string v7ProofArtifactKind(const core::json::Object* metadata);
// "sha256:<hash>" for 64 lowercase hex digits (with or without that prefix); "" otherwise.
std::string v7ProofObjectIDFromResultHash(std::string_view resultHash);
// The eleven-key block written when no complete proof could be built.
core::json::Object partialV7ProofMetadata(std::string_view jobID, std::string_view resultHash, uint64_t meteringUnits,
                                          std::string_view runnerKind, std::string_view proofStatus);

}  // namespace talmyr::node
