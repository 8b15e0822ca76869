/*
 * Builds the proof material for one job output. BuildProofCarryingOutput trims the eight identity
 * texts once and checks them together with the timestamps and metering. It then hashes the output
 * bytes into an artifact manifest and uses the manifest's object id as the output hash. Next it
 * fills an evidence payload that names the job, the runtime, the model and that single artifact.
 * Each step's failure comes back wrapped under ErrInvalidRunnerResult, and the input checks report
 * every problem at once.
 */
#include "v7/proofrunner/proofrunner.h"

#include <utility>

#include "core/text.h"
#include "platform/platform.h"
#include "v7/sandbox/sandbox.h"

namespace talmyr::proofrunner {

namespace text = core::text;
using core::Error;

namespace {

Error invalid(std::string_view message) {
  // Prefixes the message with the sentinel's text and wraps the sentinel, so core::is finds
  // ErrInvalidRunnerResult.
  return Error::wrapping(ErrInvalidRunnerResult.text() + ": " + std::string(message), {ErrInvalidRunnerResult});
}

// "%w: <what>: %w" with both errors reachable.
Error wrapStep(std::string_view what, const Error& cause) {
  // Both errors are wrapped, so a caller can test for this package's sentinel or for the failing
  // package's own error.
  return Error::wrapping(ErrInvalidRunnerResult.text() + ": " + std::string(what) + ": " + cause.text(),
                         {ErrInvalidRunnerResult, cause});
}

// The trimmed values are computed once. The checks and the payload then use the same strings, so a
// text of only blanks fails as missing instead of reaching the evidence.
struct TrimmedTexts {
  std::string jobID, assignmentID, nodeID, runnerKind, agentVersion, modelID, modelRevision, quantizationID;
};

// Collects every problem rather than stopping at the first, and joins them into a single error.
std::optional<Error> inputProblems(const TrimmedTexts& t, const RunnerResultInput& in) {
  std::vector<Error> problems;
  for (const auto& [value, name] : {std::pair<const std::string*, std::string_view>{&t.jobID, "job_id"},
                                    {&t.assignmentID, "assignment_id"},
                                    {&t.nodeID, "node_id"},
                                    {&t.runnerKind, "runner_kind"},
                                    {&t.agentVersion, "agent_version"},
                                    {&t.modelID, "model_id"},
                                    {&t.modelRevision, "model_revision"},
                                    {&t.quantizationID, "quantization_id"}}) {
    if (value->empty()) problems.push_back(invalid(std::string(name) + " required"));
  }
  if (in.MeteringUnits < 0) problems.push_back(invalid("metering_units must be non-negative"));
  // A value of zero counts as unset, which is why both times must be at least 1.
  if (in.StartedAtUnixMs < 1) problems.push_back(invalid("started_at_unix_ms must be positive"));
  if (in.FinishedAtUnixMs < 1) problems.push_back(invalid("finished_at_unix_ms must be positive"));
  // The order is compared only when both times are valid. Otherwise a missing time would be
  // reported twice, once as missing and once as out of order.
  if (in.StartedAtUnixMs > 0 && in.FinishedAtUnixMs > 0 && in.FinishedAtUnixMs < in.StartedAtUnixMs) {
    problems.push_back(invalid("finished_at_unix_ms must be greater than or equal to started_at_unix_ms"));
  }
  return core::join(problems);
}

// The model format the evidence names: the format of the model id's name when it is gguf,
// onnx or safetensors, else from the runner kind, else gguf.
std::string proofModelFormat(std::string_view modelID, std::string_view runnerKind) {
  // Only the three recognised formats are taken from the model id's name. Any other answer falls
  // through to the runner kind.
  std::string format = sandbox::EvaluateModelFormat(modelID, "");
  if (format == sandbox::FormatGGUF || format == sandbox::FormatONNX || format == sandbox::FormatSafetensors) {
    return format;
  }
  // The runner kind is matched by lowercase substring: "ONNXRuntime" gives onnx, "hf-safetensors"
  // gives safetensors, and anything else falls back to gguf.
  const std::string kind = text::toLower(runnerKind);
  if (kind.find("onnx") != std::string::npos) return std::string(sandbox::FormatONNX);
  if (kind.find("safetensor") != std::string::npos) return std::string(sandbox::FormatSafetensors);
  return std::string(sandbox::FormatGGUF);
}

}  // namespace

core::Result<ProofCarryingOutput> BuildProofCarryingOutput(const RunnerResultInput& in) {
  const TrimmedTexts t{std::string(text::trimSpace(in.JobID)),         std::string(text::trimSpace(in.AssignmentID)),
                       std::string(text::trimSpace(in.NodeID)),        std::string(text::trimSpace(in.RunnerKind)),
                       std::string(text::trimSpace(in.AgentVersion)),  std::string(text::trimSpace(in.ModelID)),
                       std::string(text::trimSpace(in.ModelRevision)), std::string(text::trimSpace(in.QuantizationID))};
  if (auto err = inputProblems(t, in)) return core::fail(*err);

  // One hashing pass: the manifest's whole-artifact hash is the output's object id, which is
  // also its default artifact id.
  artifact::ArtifactManifestOptions options;
  // A blank artifact kind becomes generic_blob. Any other kind is passed on exactly as given.
  options.Kind = in.ArtifactKind.empty() ? std::string(artifact::KindGenericBlob) : in.ArtifactKind;
  // The manifest's creation time is the job's finish time, so building the proof twice from the
  // same input gives the same manifest.
  options.CreatedAtUnixMs = in.FinishedAtUnixMs;
  options.RuntimeID = t.runnerKind;
  options.ModelID = t.modelID;
  auto manifest = artifact::BuildArtifactManifestFromBytes(in.OutputBytes, options);
  if (!manifest) return core::fail(wrapStep("artifact manifest", manifest.error()));
  // The manifest's object id also serves as the output's id in the evidence and as OutputHash.
  const std::string& outputID = manifest->ObjectID;
  const auto outputSize = static_cast<int64_t>(in.OutputBytes.size());

  evidence::TLM3EvidencePayload payload;
  payload.JobID = t.jobID;
  payload.AssignmentID = t.assignmentID;
  payload.NodeID = t.nodeID;
  payload.ExecutionStartedAtUnixMs = in.StartedAtUnixMs;
  payload.ExecutionFinishedAtUnixMs = in.FinishedAtUnixMs;
  payload.RuntimeEvidence = {t.agentVersion, t.runnerKind, "", platform::osName(), platform::archName()};
  payload.ModelEvidence = {t.modelID, t.modelRevision, t.quantizationID, "", proofModelFormat(t.modelID, t.runnerKind)};
  // The output evidence names the hash algorithm, the byte count and the metering units next to
  // the output id.
  payload.OutputEvidence = {outputID, "sha256", outputSize, in.MeteringUnits};
  // The evidence lists exactly one artifact, copied field by field from the manifest.
  payload.Artifacts = {{manifest->ArtifactID, manifest->Kind, manifest->ObjectID, manifest->SHA256Hex,
                        manifest->SizeBytes}};
  // A failure from the evidence package comes back wrapped as "evidence payload: ...".
  auto built = evidence::BuildEvidencePayload(payload);
  if (!built) return core::fail(wrapStep("evidence payload", built.error()));

  ProofCarryingOutput out;
  out.OutputHash = outputID;
  out.OutputBytes = outputSize;
  out.ArtifactObjectID = manifest->ObjectID;
  // The proof refers to one content object only: the output's own manifest object.
  out.CASObjectReferences = {manifest->ObjectID};
  out.ArtifactManifest = std::move(*manifest);
  out.EvidencePayload = std::move(*built);
  return out;
}

}  // namespace talmyr::proofrunner
