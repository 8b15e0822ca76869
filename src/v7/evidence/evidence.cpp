/*
 * Builds, checks and serialises the evidence payload. BuildEvidencePayload copies its input field
 * by field, trims every text, supplies the default schema version, maps the model format to the
 * sandbox's own word, and then runs ValidateEvidencePayload, so it returns either a checked
 * payload or an error, never both. Validation collects problems into vectors: helpers check the
 * runtime, model and output parts and each artifact, and each helper's joined error becomes one
 * entry of the top-level join, with artifact errors prefixed by their index. The toJson writers
 * use a fixed key order and leave out the optional ids and an empty artifact list.
 */
#include "v7/evidence/evidence.h"

#include <string_view>
#include <utility>

#include "core/text.h"
#include "v7/localcas/localcas.h"
#include "v7/sandbox/sandbox.h"

namespace talmyr::evidence {

namespace text = core::text;
using core::Error;

namespace {

// Each problem repeats the payload error's text and wraps it, so ErrInvalidPayload can be matched
// on any entry; invalid("job_id required") reads "evidence: invalid payload: job_id required".
Error invalid(std::string_view message) {
  return Error::wrapping(ErrInvalidPayload.text() + ": " + std::string(message), {ErrInvalidPayload});
}

// A value made only of white space counts as missing.
bool blank(std::string_view s) { return text::trimSpace(s).empty(); }
std::string trimmed(std::string_view s) { return std::string(text::trimSpace(s)); }

void requireText(std::vector<Error>& problems, std::string_view value, std::string_view name) {
  if (blank(value)) problems.push_back(invalid(std::string(name) + " required"));
}

// ValidateObjectID reports a problem when the id is bad, so no result means valid; the id is
// trimmed first, so surrounding blanks do not make it fail.
bool isObjectID(std::string_view id) { return !localcas::ValidateObjectID(text::trimSpace(id)); }

void requireObjectID(std::vector<Error>& problems, std::string_view id, std::string_view name) {
  if (!isObjectID(id)) problems.push_back(invalid(std::string(name) + " must be sha256:<64 lowercase hex>"));
}

// Only GGUF, ONNX and safetensors pass; any other result of the sandbox's evaluation, including an
// unknown format, fails.
bool isSandboxSafeFormat(std::string_view format) {
  const std::string f = sandbox::EvaluateModelFormat("", text::trimSpace(format));
  return f == sandbox::FormatGGUF || f == sandbox::FormatONNX || f == sandbox::FormatSafetensors;
}

std::optional<Error> runtimeProblems(const RuntimeEvidence& r) {
  std::vector<Error> problems;
  requireText(problems, r.AgentVersion, "runtime_evidence.agent_version");
  requireText(problems, r.RunnerKind, "runtime_evidence.runner_kind");
  requireText(problems, r.OS, "runtime_evidence.os");
  requireText(problems, r.Arch, "runtime_evidence.arch");
  // The runtime hash is optional and is checked only when it is not blank; the model object id
  // below follows the same rule.
  if (!blank(r.RuntimeHash)) requireObjectID(problems, r.RuntimeHash, "runtime_evidence.runtime_hash");
  return core::join(problems);
}

std::optional<Error> modelProblems(const ModelEvidence& m) {
  std::vector<Error> problems;
  requireText(problems, m.ModelID, "model_evidence.model_id");
  requireText(problems, m.ModelRevision, "model_evidence.model_revision");
  requireText(problems, m.QuantizationID, "model_evidence.quantization_id");
  if (!blank(m.ModelObjectID)) requireObjectID(problems, m.ModelObjectID, "model_evidence.model_object_id");
  // A missing format and a present but unsafe one give different messages; the unsafe one quotes
  // the value as given.
  if (blank(m.ModelFormat)) {
    problems.push_back(invalid("model_evidence.model_format required"));
  } else if (!isSandboxSafeFormat(m.ModelFormat)) {
    problems.push_back(invalid("model_evidence.model_format " + text::quote(m.ModelFormat) + " is not sandbox-safe"));
  }
  return core::join(problems);
}

std::optional<Error> outputProblems(const OutputEvidence& o) {
  std::vector<Error> problems;
  // Unlike the runtime hash and the model object id, the output hash is always required.
  requireObjectID(problems, o.OutputHash, "output_evidence.output_hash");
  requireText(problems, o.OutputHashCodec, "output_evidence.output_hash_codec");
  if (o.OutputBytes < 0) problems.push_back(invalid("output_evidence.output_bytes must be non-negative"));
  if (o.MeteringUnits < 0) problems.push_back(invalid("output_evidence.metering_units must be non-negative"));
  return core::join(problems);
}

std::optional<Error> artifactProblems(const ArtifactEvidence& a) {
  std::vector<Error> problems;
  requireText(problems, a.ArtifactID, "artifact_id");
  requireText(problems, a.Kind, "kind");
  requireObjectID(problems, a.ObjectID, "object_id");
  // An empty sha256_hex fails here, so a missing value is reported even though the match check
  // below skips it.
  if (!localcas::IsSHA256Hex(text::trimSpace(a.SHA256Hex))) {
    problems.push_back(invalid("sha256_hex must be 64 lowercase hex characters"));
  }
  // The match check runs only when both values are present, so a missing one reports just its own
  // problem; for example, object_id "sha256:" followed by the 64 hex characters of sha256_hex
  // passes.
  if (!a.ObjectID.empty() && !a.SHA256Hex.empty() && a.ObjectID != std::string(localcas::ObjectIDPrefix) + a.SHA256Hex) {
    problems.push_back(invalid("object_id must match sha256_hex"));
  }
  if (a.SizeBytes < 0) problems.push_back(invalid("size_bytes must be non-negative"));
  return core::join(problems);
}

}  // namespace

// ---- JSON ------------------------------------------------------------------------------------

void RuntimeEvidence::toJson(core::json::Writer& w) const {
  w.beginObject();
  w.key("agent_version").string(AgentVersion);
  w.key("runner_kind").string(RunnerKind);
  // runtime_hash is left out of the JSON when it is empty.
  w.fieldOmitEmpty("runtime_hash", RuntimeHash);
  w.key("os").string(OS);
  w.key("arch").string(Arch);
  w.endObject();
}

void ModelEvidence::toJson(core::json::Writer& w) const {
  w.beginObject();
  w.key("model_id").string(ModelID);
  w.key("model_revision").string(ModelRevision);
  w.key("quantization_id").string(QuantizationID);
  w.fieldOmitEmpty("model_object_id", ModelObjectID);
  w.key("model_format").string(ModelFormat);
  w.endObject();
}

void OutputEvidence::toJson(core::json::Writer& w) const {
  w.beginObject();
  w.key("output_hash").string(OutputHash);
  w.key("output_hash_codec").string(OutputHashCodec);
  w.key("output_bytes").integer(OutputBytes);
  w.key("metering_units").integer(MeteringUnits);
  w.endObject();
}

void ArtifactEvidence::toJson(core::json::Writer& w) const {
  w.beginObject();
  w.key("artifact_id").string(ArtifactID);
  w.key("kind").string(Kind);
  w.key("object_id").string(ObjectID);
  w.key("sha256_hex").string(SHA256Hex);
  w.key("size_bytes").integer(SizeBytes);
  w.endObject();
}

void TLM3EvidencePayload::toJson(core::json::Writer& w) const {
  w.beginObject();
  w.key("schema_version").string(SchemaVersion);
  w.key("job_id").string(JobID);
  w.key("assignment_id").string(AssignmentID);
  w.key("node_id").string(NodeID);
  w.key("execution_started_at_unix_ms").integer(ExecutionStartedAtUnixMs);
  w.key("execution_finished_at_unix_ms").integer(ExecutionFinishedAtUnixMs);
  w.field("runtime_evidence", RuntimeEvidence);
  w.field("model_evidence", ModelEvidence);
  w.field("output_evidence", OutputEvidence);
  // The artifacts key is left out when the list is empty.
  w.fieldOmitEmpty("artifacts", Artifacts);
  w.endObject();
}

// ---- Building and validation -----------------------------------------------------------------

core::Result<TLM3EvidencePayload> BuildEvidencePayload(const TLM3EvidencePayload& in) {
  TLM3EvidencePayload p;
  p.SchemaVersion = trimmed(in.SchemaVersion);
  // A blank schema version becomes kEvidenceSchemaVersion, so the schema_version check cannot fail
  // for a built payload.
  if (p.SchemaVersion.empty()) p.SchemaVersion = std::string(kEvidenceSchemaVersion);
  p.JobID = trimmed(in.JobID);
  p.AssignmentID = trimmed(in.AssignmentID);
  p.NodeID = trimmed(in.NodeID);
  p.ExecutionStartedAtUnixMs = in.ExecutionStartedAtUnixMs;
  p.ExecutionFinishedAtUnixMs = in.ExecutionFinishedAtUnixMs;

  // These braced lists fill fields in the order the struct declares them; reordering the struct's
  // members would silently move values into the wrong fields.
  p.RuntimeEvidence = {trimmed(in.RuntimeEvidence.AgentVersion), trimmed(in.RuntimeEvidence.RunnerKind),
                       trimmed(in.RuntimeEvidence.RuntimeHash), trimmed(in.RuntimeEvidence.OS),
                       trimmed(in.RuntimeEvidence.Arch)};

  const auto& m = in.ModelEvidence;
  p.ModelEvidence = {trimmed(m.ModelID), trimmed(m.ModelRevision), trimmed(m.QuantizationID), trimmed(m.ModelObjectID),
                     trimmed(m.ModelFormat)};
  // A format the sandbox knows is stored in its own word; an unknown one stays as given.
  if (std::string f = sandbox::EvaluateModelFormat("", p.ModelEvidence.ModelFormat); f != sandbox::FormatUnknown) {
    // A format the sandbox does not know keeps its trimmed text and then fails the sandbox-safe
    // check during validation.
    p.ModelEvidence.ModelFormat = std::move(f);
  }

  // Sizes and metering units are copied unchecked; validation rejects negative values.
  p.OutputEvidence = {trimmed(in.OutputEvidence.OutputHash), trimmed(in.OutputEvidence.OutputHashCodec),
                      in.OutputEvidence.OutputBytes, in.OutputEvidence.MeteringUnits};

  p.Artifacts.reserve(in.Artifacts.size());
  for (const auto& a : in.Artifacts) {
    p.Artifacts.push_back({trimmed(a.ArtifactID), trimmed(a.Kind), trimmed(a.ObjectID), trimmed(a.SHA256Hex), a.SizeBytes});
  }

  // A failed check returns only the joined error, and the caller gets no partial payload.
  if (auto err = ValidateEvidencePayload(p)) return core::fail(*err);
  return p;
}

std::optional<Error> ValidateEvidencePayload(const TLM3EvidencePayload& p) {
  std::vector<Error> problems;
  requireText(problems, p.SchemaVersion, "schema_version");
  requireText(problems, p.JobID, "job_id");
  requireText(problems, p.AssignmentID, "assignment_id");
  requireText(problems, p.NodeID, "node_id");
  const int64_t started = p.ExecutionStartedAtUnixMs, finished = p.ExecutionFinishedAtUnixMs;
  if (started < 0) problems.push_back(invalid("execution_started_at_unix_ms must be non-negative"));
  if (finished < 0) problems.push_back(invalid("execution_finished_at_unix_ms must be non-negative"));
  // A zero timestamp skips the ordering check: started 1000 and finished 0 passes, while started
  // 2000 and finished 1000 fails.
  if (started != 0 && finished != 0 && finished < started) {
    problems.push_back(
        invalid("execution_finished_at_unix_ms must be greater than or equal to execution_started_at_unix_ms"));
  }
  // Each part's joined error is added as a single entry, so its lines sit together within the
  // payload's join.
  for (auto part : {runtimeProblems(p.RuntimeEvidence), modelProblems(p.ModelEvidence), outputProblems(p.OutputEvidence)}) {
    if (part) problems.push_back(*part);
  }
  for (size_t i = 0; i < p.Artifacts.size(); ++i) {
    if (auto entry = artifactProblems(p.Artifacts[i])) {
      // An entry reads, for example, "artifact[2]: ..." and wraps the artifact's joined error, so
      // its inner problems stay reachable.
      problems.push_back(Error::wrapping("artifact[" + std::to_string(i) + "]: " + entry->text(), {*entry}));
    }
  }
  // BuildEvidencePayload treats an empty result as success.
  return core::join(problems);
}

}  // namespace talmyr::evidence
