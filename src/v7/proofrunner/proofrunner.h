// Proof-carrying output: binds a job's output bytes to verifiable proof material, namely the
// output's content object id, the artifact manifest of the output, an evidence payload naming
// the job, node, runtime, model and that one artifact, and the list of content objects the
// proof refers to. Receipt preparation puts it under "v7_proof" when proofs are switched on.
//
// The output bytes are hashed in one pass: the manifest's whole-artifact SHA-256 is the
// output's object id, and the chunk hashes are taken in the same read (a single chunk reuses
// the whole hash). The evidence reports this platform's OS and architecture names.
//
// Failures return no output and one error wrapping ErrInvalidRunnerResult: the joined input
// problems, or "artifact manifest: ..." / "evidence payload: ..." with that package's error
// (its sentinel stays reachable through core::is as well).
//
// Pure function of its input; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "v7/artifact/artifact.h"
#include "v7/evidence/evidence.h"

namespace talmyr::proofrunner {

inline const core::Error ErrInvalidRunnerResult{"proofrunner: invalid runner result"};

struct RunnerResultInput {
  std::string JobID;           // required (all eight texts are trimmed)
  std::string AssignmentID;    // required
  std::string NodeID;          // required
  std::string RunnerKind;      // runner or executor kind that produced the output; required
  std::string AgentVersion;    // required
  std::string ModelID;         // model id or file name; required
  std::string ModelRevision;   // required
  std::string QuantizationID;  // required
  std::vector<uint8_t> OutputBytes;  // may be empty
  int64_t MeteringUnits = 0;         // not negative
  std::string ArtifactKind;          // empty: "generic_blob"; otherwise taken as it is
  int64_t StartedAtUnixMs = 0;       // above 0
  int64_t FinishedAtUnixMs = 0;      // above 0, not before the start
};

struct ProofCarryingOutput {
  artifact::ArtifactManifest ArtifactManifest;
  evidence::TLM3EvidencePayload EvidencePayload;
  std::string OutputHash;  // content object id of the output bytes
  int64_t OutputBytes = 0;
  std::string ArtifactObjectID;                  // the manifest's object id (equal to OutputHash)
  std::vector<std::string> CASObjectReferences;  // exactly the manifest's object id
};

core::Result<ProofCarryingOutput> BuildProofCarryingOutput(const RunnerResultInput& in);

}  // namespace talmyr::proofrunner
