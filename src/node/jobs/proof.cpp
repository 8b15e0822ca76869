/*
 * Prepares a receipt's metadata for submission. When TLM_NODE_V7_PROOF is "1", it adds a
 * "v7_proof" block. Metadata values are read loosely, trimmed, and given fallbacks, and the output
 * bytes come from one of two private keys. From these it fills a RunnerResultInput for the
 * injected builder or BuildProofCarryingOutput, then attaches either the built proof or a partial
 * block that records why none was built. When the flag is off, the returned value only points at
 * the caller's metadata, so that metadata must outlive it.
 */
#include "node/jobs/proof.h"

#include <cmath>
#include <limits>

#include "core/log.h"
#include "core/text.h"
#include "node/jobs/version.h"

namespace talmyr::node {

namespace json = core::json;
namespace text = core::text;
namespace log = core::log;

namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

std::optional<int64_t> parseBase10(std::string_view s) {
  auto v = text::parseInt(s, 64);
  if (!v) return std::nullopt;
  return *v;
}

// The output bytes under a private key: a text, raw JSON text or a list of byte values.
std::optional<std::vector<uint8_t>> proofBytesOf(const json::Value& v) {
  std::vector<uint8_t> out;
  switch (v.kind()) {
    case json::Value::Kind::String:
    case json::Value::Kind::Raw: {
      const std::string& s = v.asString();
      out.assign(s.begin(), s.end());
      break;
    }
    case json::Value::Kind::Array:
      for (const auto& item : v.asArray()) {
        int64_t b = -1;
        if (item.kind() == json::Value::Kind::Int) b = item.asInt();
        // A Uint above 255 leaves b at -1, which the next line rejects.
        if (item.kind() == json::Value::Kind::Uint && item.asUint() <= 255) b = static_cast<int64_t>(item.asUint());
        if (b < 0 || b > 255) return std::nullopt;
        out.push_back(static_cast<uint8_t>(b));
      }
      break;
    default:
      return std::nullopt;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Returns the first non-empty trimmed string among the keys, in order.
std::string firstMetadataString(const json::Object* m, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    std::string v = metadataString(m, k);
    if (!v.empty()) return v;
  }
  return {};
}

std::string orDefault(std::string v, std::string_view fallback) { return v.empty() ? std::string(fallback) : v; }

std::string runnerKindOf(const json::Object* m) {
  // Example: no runner_kind but executor "gpu" gives "gpu"; none of the three keys gives
  // "edge_runner".
  return orDefault(firstMetadataString(m, {"runner_kind", "executor", "executor_kind"}), "edge_runner");
}

std::optional<int64_t> firstMetadataInt64(const json::Object* m, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    if (auto v = metadataInt64(m, k)) return v;
  }
  return std::nullopt;
}

// A record as a JSON value, its canonical form kept (null when it cannot be written).
template <class R>
json::Value recordValue(const R& record) {
  auto text = json::marshal(record);
  // A record that cannot be marshalled becomes a JSON null instead of an error.
  if (!text) return json::Value();
  return json::Value::raw(std::move(*text));
}

}  // namespace

// Only the exact text "1" after trimming enables proofs; "true" or "yes" leave them off.
bool v7ProofEnabled(const core::Getenv& getenv) { return core::envTrimmed(getenv, "TLM_NODE_V7_PROOF") == "1"; }

std::string metadataString(const json::Object* m, std::string_view key) {
  if (!m) return {};
  auto it = m->find(key);
  // A value that is not a string counts as absent.
  if (it == m->end() || !it->second.isString()) return {};
  return std::string(text::trimSpace(it->second.asString()));
}

std::optional<int64_t> metadataInt64(const json::Object* m, std::string_view key) {
  if (!m) return std::nullopt;
  auto it = m->find(key);
  if (it == m->end()) return std::nullopt;
  const json::Value& v = it->second;
  switch (v.kind()) {
    case json::Value::Kind::Int:
      return v.asInt();
    case json::Value::Kind::Uint:
      // A Uint above the int64 maximum is clamped to that maximum.
      return v.asUint() > static_cast<uint64_t>(kMaxInt64) ? kMaxInt64 : static_cast<int64_t>(v.asUint());
    case json::Value::Kind::Double: {
      double d = v.asDouble();
      // Rejects NaN through the negated comparison, and also negatives, fractions, and anything at
      // or above 2^63, the first double outside int64. Example: 1500.0 gives 1500, and 2.5 gives
      // nullopt.
      if (!(d >= 0) || std::trunc(d) != d || d >= 9223372036854775808.0) return std::nullopt;
      return static_cast<int64_t>(d);
    }
    case json::Value::Kind::String:
      // String values are trimmed before parsing; Raw values are parsed as they stand.
      return parseBase10(text::trimSpace(v.asString()));
    case json::Value::Kind::Raw:
      return parseBase10(v.asString());
    default:
      return std::nullopt;
  }
}

std::string v7ProofArtifactKind(const json::Object* m) {
  // The first non-empty of the three keys, lower-cased. Example: "Image/PNG" gives image, and
  // "application/json" gives result_json.
  const std::string value = text::toLower(firstMetadataString(m, {"artifact_kind", "artifact_mime", "mime_type"}));
  if (value.empty() || value == "generic_blob" || value == "application/octet-stream") return "generic_blob";
  if (value == "json" || value == "result_json" || value == "application/json") return "result_json";
  if (value == "text" || value == "text/plain") return "text";
  if (value == "image" || value == "image/png" || value == "image/jpeg" || value == "image/webp") return "image";
  return value;  // runner_log, model_delta, evidence_bundle and any other kind, in lower case
}

std::string v7ProofObjectIDFromResultHash(std::string_view resultHash) {
  const std::string_view h = text::trimSpace(resultHash);
  auto isLowerHex64 = [](std::string_view s) {
    // Only 64 lowercase hex digits pass. Uppercase hex, or any other length, gives an empty id.
    if (s.size() != 64) return false;
    for (char c : s) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
  };
  constexpr std::string_view prefix = "sha256:";
  // A prefixed hash is returned with its prefix; a bare one gets the prefix added.
  if (h.starts_with(prefix)) return isLowerHex64(h.substr(prefix.size())) ? std::string(h) : std::string();
  return isLowerHex64(h) ? std::string(prefix) + std::string(h) : std::string();
}

json::Object partialV7ProofMetadata(std::string_view jobID, std::string_view resultHash, uint64_t meteringUnits,
                                    std::string_view runnerKind, std::string_view proofStatus) {
  const std::string objectID = v7ProofObjectIDFromResultHash(resultHash);
  json::Array refs;
  if (!objectID.empty()) refs.emplace_back(objectID);
  return json::Object{
      {"artifact_manifest", nullptr},
      {"evidence_payload", nullptr},
      {"output_hash", objectID},
      {"output_bytes", int64_t{0}},
      {"artifact_object_id", objectID},
      {"cas_object_references", std::move(refs)},
      {"proof_status", std::string(proofStatus)},
      {"result_hash", std::string(text::trimSpace(resultHash))},
      {"metering_units", meteringUnits},
      {"runner_kind", std::string(runnerKind)},
      {"job_id", std::string(text::trimSpace(jobID))},
  };
}

PreparedReceipt prepareReceiptForSubmission(std::string_view jobID, std::string_view resultHashHex,
                                            uint64_t meteringUnits, const json::Object& metadata,
                                            const Seams& seams, const ProofBuilder& build) {
  // The result starts out pointing at the caller's metadata and holds no owned copy; it is
  // returned as is when proofs are off.
  PreparedReceipt out{std::string(jobID), std::string(resultHashHex), meteringUnits, &metadata, std::nullopt};
  const core::Getenv getenv = seams.ambient.env();
  if (!v7ProofEnabled(getenv)) return out;

  // The sent copy leaves out both private keys; the output bytes come from the first usable.
  json::Object sent;
  std::optional<std::vector<uint8_t>> outputBytes;
  for (auto key : {kProofOutputBytesKey, kProofArtifactBytesKey}) {
    // The first key is tried first; the second is read only when the first is absent or unusable.
    if (auto it = metadata.find(key); it != metadata.end() && !outputBytes) outputBytes = proofBytesOf(it->second);
  }
  for (const auto& [k, v] : metadata) {
    // Both private keys are left out of the sent copy, whether or not their bytes were usable.
    if (k == kProofOutputBytesKey || k == kProofArtifactBytesKey) continue;
    sent.emplace(k, v);
  }
  const json::Object* m = &metadata;
  const std::string runnerKind = runnerKindOf(m);

  json::Value block;
  if (!outputBytes) {
    block = partialV7ProofMetadata(jobID, resultHashHex, meteringUnits, runnerKind, "unavailable_no_output_bytes");
  } else {
    const std::string trimmedJob(text::trimSpace(jobID));
    const int64_t nowMs = core::unixMillis(seams.ambient.clock().now());
    RunnerResultInput in;
    // The job id comes from the trimmed argument, else from metadata. The assignment id prefers
    // metadata and falls back to the job id.
    in.JobID = orDefault(trimmedJob, metadataString(m, "job_id"));
    in.AssignmentID = orDefault(metadataString(m, "assignment_id"), trimmedJob);
    in.NodeID = orDefault(firstMetadataString(m, {"node_id", "node_public_key"}),
                          orDefault(core::envTrimmed(getenv, "TLM_NODE_ID"), "edge-runner"));
    in.RunnerKind = runnerKind;
    // An empty metadata version falls back to agentVersion, and an empty agentVersion falls back
    // to "dev".
    in.AgentVersion = orDefault(orDefault(metadataString(m, "agent_version"), agentVersion), "dev");
    in.ModelID = orDefault(firstMetadataString(m, {"model_id", "model", "runtime_model_id"}), "unknown-model.gguf");
    in.ModelRevision = orDefault(firstMetadataString(m, {"model_revision", "revision"}), "unknown");
    in.QuantizationID = orDefault(firstMetadataString(m, {"quantization_id", "quantization"}), "unknown");
    in.OutputBytes = std::move(*outputBytes);
    in.MeteringUnits = meteringUnits > static_cast<uint64_t>(kMaxInt64) ? kMaxInt64 : static_cast<int64_t>(meteringUnits);
    in.ArtifactKind = v7ProofArtifactKind(m);
    // Missing timestamps take the current time from the seams' clock.
    in.StartedAtUnixMs = firstMetadataInt64(m, {"started_at_unix_ms", "execution_started_at_unix_ms"}).value_or(nowMs);
    in.FinishedAtUnixMs =
        firstMetadataInt64(m, {"finished_at_unix_ms", "execution_finished_at_unix_ms"}).value_or(nowMs);
    // Example: a start of 2000 and a finish of 1500 become 2000 and 2000.
    if (in.FinishedAtUnixMs < in.StartedAtUnixMs) in.FinishedAtUnixMs = in.StartedAtUnixMs;

    // A non-empty injected builder replaces the default proof builder.
    auto proof = build ? build(in) : proofrunner::BuildProofCarryingOutput(in);
    // A build failure is logged, and a partial block marked build_failed goes out, so the receipt
    // is still submitted.
    if (!proof) {
      log::warn("failed to build V7 proof metadata; submitting legacy receipt metadata",
                {{"job_id", std::string(jobID)}, {"error", proof.error()}});
      block = partialV7ProofMetadata(jobID, resultHashHex, meteringUnits, runnerKind, "build_failed");
    } else {
      json::Array refs;
      for (const auto& id : proof->CASObjectReferences) refs.emplace_back(id);
      block = json::Object{
          {"output_hash", proof->OutputHash},
          {"output_bytes", proof->OutputBytes},
          {"artifact_object_id", proof->ArtifactObjectID},
          {"artifact_manifest", recordValue(proof->ArtifactManifest)},
          {"evidence_payload", recordValue(proof->EvidencePayload)},
          {"cas_object_references", std::move(refs)},
          {"proof_status", "complete"},
      };
    }
  }
  // insert_or_assign replaces any "v7_proof" key that the metadata already carried.
  sent.insert_or_assign("v7_proof", std::move(block));
  out.owned = std::move(sent);
  return out;
}

}  // namespace talmyr::node
