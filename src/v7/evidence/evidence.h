// The evidence payload: the node's statement of how a job's result came about (job,
// assignment, node, when it ran, agent version, runner kind, platform and runtime, the model
// and its format, the output's hash, size and metering units, and the artifacts that hold the
// output). The proof-carrying output fills one for every receipt that carries proof material.
//
// BuildEvidencePayload trims the texts, normalises the model format and validates;
// ValidateEvidencePayload reports every problem in one joined error, one per line, each
// wrapping ErrInvalidPayload (the runtime, model and output parts and each faulty artifact as
// nested joins at their place). Failed builds return no payload.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace talmyr::evidence {

inline const core::Error ErrInvalidPayload{"evidence: invalid payload"};

inline constexpr std::string_view kEvidenceSchemaVersion = "v7.tlm3-evidence-payload.v1";

struct RuntimeEvidence {
  std::string AgentVersion;
  std::string RunnerKind;
  std::string RuntimeHash;  // a content object id; left out when empty
  std::string OS;
  std::string Arch;

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const RuntimeEvidence&, const RuntimeEvidence&) = default;
};

struct ModelEvidence {
  std::string ModelID;
  std::string ModelRevision;
  std::string QuantizationID;
  std::string ModelObjectID;  // a content object id; left out when empty
  std::string ModelFormat;

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const ModelEvidence&, const ModelEvidence&) = default;
};

struct OutputEvidence {
  std::string OutputHash;       // a content object id
  std::string OutputHashCodec;  // names the hash ("sha256")
  int64_t OutputBytes = 0;
  int64_t MeteringUnits = 0;

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const OutputEvidence&, const OutputEvidence&) = default;
};

// The main facts of one artifact manifest.
struct ArtifactEvidence {
  std::string ArtifactID;
  std::string Kind;
  std::string ObjectID;  // a content object id
  std::string SHA256Hex;
  int64_t SizeBytes = 0;

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const ArtifactEvidence&, const ArtifactEvidence&) = default;
};

struct TLM3EvidencePayload {
  std::string SchemaVersion;
  std::string JobID;
  std::string AssignmentID;
  std::string NodeID;
  int64_t ExecutionStartedAtUnixMs = 0;   // ms since the Unix epoch; 0 takes part in no ordering
  int64_t ExecutionFinishedAtUnixMs = 0;  // likewise
  evidence::RuntimeEvidence RuntimeEvidence;
  evidence::ModelEvidence ModelEvidence;
  evidence::OutputEvidence OutputEvidence;
  std::vector<ArtifactEvidence> Artifacts;  // left out when empty

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const TLM3EvidencePayload&, const TLM3EvidencePayload&) = default;
};

core::Result<TLM3EvidencePayload> BuildEvidencePayload(const TLM3EvidencePayload& in);

std::optional<core::Error> ValidateEvidencePayload(const TLM3EvidencePayload& p);

}  // namespace talmyr::evidence
