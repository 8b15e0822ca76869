/*
 * Holds the bodies behind spec.h plus the package's shared helpers, which sit outside the
 * anonymous namespace so other modelbench code can call them. Records serialise through the Writer
 * and decode through decodeObject, each with a fixed key table. A prompt resolves through the
 * kProfiles table and the legacy definition, and HashBenchmarkPrompt ties a spec to one of them.
 * Each validator first runs the matching normalize function. It then pushes one error per problem
 * into a vector and hands the whole vector to core::join, so the order of the checks is the order
 * of the lines.
 */
#include "v7/modelbench/spec.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <vector>

#include "core/crypto.h"
#include "core/text.h"
#include "v7/localcas/localcas.h"
#include "v7/modelbench/internal.h"

namespace talmyr::modelbench {

namespace json = core::json;
namespace text = core::text;

namespace {

// Returns an owned copy because the normalize functions assign the result back into the same field
// they read.
std::string trimmed(std::string_view s) { return std::string(text::trimSpace(s)); }

// One row of the built-in profile table; string_view members point at literals, so rows can live
// in a constexpr array.
struct ProfileRow {
  std::string_view id;
  std::string_view purpose;
  int64_t maxTokens;
  std::string_view content;
};

// In every row the label and the prompt label equal the id.
constexpr std::array<ProfileRow, 4> kProfiles = {{
    {"short_ttft_probe", "measure first-token latency", 16, "Reply with exactly: ready."},
    {"long_decode_probe", "force longer deterministic generation for decode throughput", 256,
     "Continue the numbered sequence from 1 to 200, separated by commas. Do not stop early."},
    {"warmup_probe", "warm local model and runtime before measurement", 8, "Return the word warm."},
    {"deterministic_counting_probe", "produce a stable output shape for repeated benchmark checks", 96,
     "Count from 1 to 50 in order, separated by commas. Stop after 50."},
}};

constexpr std::string_view kLegacyPurpose = "legacy native model benchmark self-test prompt";
constexpr std::string_view kLegacyContent =
    "Generate one short readiness sentence for a local Talmyr native model benchmark.";

// Expands a row into a full profile, using the id as both Label and Prompt.Label; e.g. the row
// "warmup_probe" yields ID, Label and prompt label all "warmup_probe" with MaxTokens 8.
BenchmarkPromptProfile profileOf(const ProfileRow& row) {
  BenchmarkPromptProfile p;
  p.ID = std::string(row.id);
  p.Label = std::string(row.id);
  p.Purpose = std::string(row.purpose);
  p.MaxTokens = row.maxTokens;
  p.Prompt = ModelBenchmarkPrompt{std::string(row.id), std::string(row.content)};
  return p;
}

// Copies every table row, in table order, for ResolveBenchmarkPromptForSpec's hash and label
// scans; the legacy prompt is not included here.
std::vector<BenchmarkPromptProfile> tableProfiles() {
  std::vector<BenchmarkPromptProfile> out;
  out.reserve(kProfiles.size());
  for (const auto& row : kProfiles) out.push_back(profileOf(row));
  return out;
}

core::Error specFault(std::string_view detail) { return fault(ErrInvalidModelBenchmarkSpec, detail); }
core::Error resultFault(std::string_view detail) { return fault(ErrInvalidModelBenchmarkResult, detail); }

// Exact, case-sensitive comparison; callers pass ProofStatus untrimmed, so surrounding spaces make
// a status unknown.
bool knownProofStatus(std::string_view s) { return s == kProofMeasured || s == kProofUnavailable || s == kProofFailed; }

// Accepts all six load states, not only the three the runner writes, so results from other
// producers still pass.
bool knownModelLoadState(std::string_view s) {
  return s == kLoadLoaded || s == kLoadLoading || s == kLoadNotLoaded || s == kLoadUnavailable || s == kLoadFailed ||
         s == kLoadUnknown;
}

}  // namespace

// ---- Shared internals ------------------------------------------------------------------------

core::Error fault(const core::Error& sentinel, std::string_view detail) {
  // The error's text becomes "<sentinel text>: <detail>", and wrapping the sentinel keeps it
  // findable in the chain; e.g. a spec fault "task required" reads "modelbench: invalid model
  // benchmark spec: task required".
  std::string t = sentinel.text();
  t.append(": ").append(detail);
  return core::Error::wrapping(std::move(t), {sentinel});
}

// Only runErr is wrapped; other contributes just its text, so a search of the chain finds runErr's
// sentinel but not other's.
core::Error combineErrors(const core::Error& runErr, const core::Error& other) {
  return core::Error::wrapping(runErr.text() + ": " + other.text(), {runErr});
}

// Answers nothing when localcas::ValidateObjectID's result on the trimmed value tests false;
// otherwise one fault, under the given sentinel, naming the field.
std::optional<core::Error> validateHashID(std::string_view value, std::string_view field, const core::Error& sentinel) {
  if (!localcas::ValidateObjectID(text::trimSpace(value))) return std::nullopt;
  return fault(sentinel, fmt::format("{} must be sha256:<64 lowercase hex>", field));
}

// Case-insensitive substring match after trimming; e.g. " Docker-Desktop " lowers to
// "docker-desktop" and is disallowed, while "native_local" contains none of the three words and
// passes.
bool disallowedRuntimeKind(std::string_view kind) {
  const std::string k = text::toLower(text::trimSpace(kind));
  return k.find("docker") != std::string::npos || k.find("oci") != std::string::npos ||
         k.find("container") != std::string::npos;
}

// The domain constant is hashed before the output bytes, so an output hash can never equal a
// prompt hash taken over the same bytes.
std::string hashBenchmarkOutput(std::string_view output) {
  core::crypto::Sha256 h;
  h.update(kOutputHashDomain);
  h.update(output);
  return localcas::ObjectIDForDigest(h.finish());
}

// Gives back an empty object when parsing fails or the top-level value is not an object.
json::Object objectFromJson(std::string_view jsonText) {
  // Integers stay integers (json::toValue would make every number a double).
  struct Convert {
    static json::Value of(const json::Node& n) {
      switch (n.kind) {
        case json::Node::Kind::Null: return nullptr;
        case json::Node::Kind::Bool: return n.boolean;
        case json::Node::Kind::String: return n.text;
        case json::Node::Kind::Number: {
          // Only number text without '.', 'e' or 'E' is tried as an integer: "42" stays the
          // integer 42, while "1e3" becomes the double 1000.
          if (n.text.find_first_of(".eE") == std::string::npos) {
            if (auto i = text::parseInt(n.text)) return *i;
          }
          // Reached when the text has a fraction or exponent, or when parseInt gives nothing; text
          // parseFloat rejects becomes 0.0.
          return text::parseFloat(n.text).value_or(0.0);
        }
        case json::Node::Kind::Array: {
          json::Array a;
          a.reserve(n.items.size());
          for (const auto& item : n.items) a.push_back(of(item));
          return a;
        }
        case json::Node::Kind::Object: {
          json::Object o;
          // insert_or_assign means a duplicated member name keeps its last value.
          for (const auto& m : n.members) o.insert_or_assign(m.name, of(m.value));
          return o;
        }
      }
      // Not reached for the six listed kinds; it is there so every path returns a value.
      return nullptr;
    }
  };
  auto node = json::parse(jsonText);
  if (!node || node->kind != json::Node::Kind::Object) return {};
  return Convert::of(*node).asObject();
}

// ---- Records ---------------------------------------------------------------------------------

void ModelBenchmarkSpec::toJson(json::Writer& w) const {
  w.beginObject();
  w.field("task", Task).field("request_id", RequestID).field("job_id", JobID).field("model_id", ModelID);
  // Only the profile id and label may be left out; every other key is always written, zero values
  // included.
  w.fieldOmitEmpty("prompt_profile_id", PromptProfileID).fieldOmitEmpty("prompt_label", PromptLabel);
  w.field("prompt_hash", PromptHash).field("max_tokens", MaxTokens).field("temperature", Temperature);
  w.field("timeout_ms", TimeoutMs).field("created_at_unix_ms", CreatedAtUnixMs);
  w.endObject();
}

// Each key maps to the field it fills; keys not in the table are skipped by decodeObject.
void ModelBenchmarkSpec::fromJson(const json::Node& n, ModelBenchmarkSpec& s, json::DecodeState& st) {
  json::decodeObject(n,
                     {{"task", &s.Task},
                      {"request_id", &s.RequestID},
                      {"job_id", &s.JobID},
                      {"model_id", &s.ModelID},
                      {"prompt_profile_id", &s.PromptProfileID},
                      {"prompt_label", &s.PromptLabel},
                      {"prompt_hash", &s.PromptHash},
                      {"max_tokens", &s.MaxTokens},
                      {"temperature", &s.Temperature},
                      {"timeout_ms", &s.TimeoutMs},
                      {"created_at_unix_ms", &s.CreatedAtUnixMs}},
                     st);
}

void ModelBenchmarkRuntimeInfo::toJson(json::Writer& w) const {
  w.beginObject();
  w.field("agent_version", AgentVersion).field("os", OS).field("arch", Arch);
  w.field("native_inference_supported", NativeInferenceSupported);
  w.field("native_inference_ready", NativeInferenceReady);
  w.field("runtime_kind", RuntimeKind).field("model_id", ModelID).field("model_loaded", ModelLoaded);
  // gpu_model is left out when empty, while gpu_detected is always written.
  w.field("gpu_detected", GPUDetected).fieldOmitEmpty("gpu_model", GPUModel);
  w.endObject();
}

void ModelBenchmarkRuntimeInfo::fromJson(const json::Node& n, ModelBenchmarkRuntimeInfo& r, json::DecodeState& st) {
  json::decodeObject(n,
                     {{"agent_version", &r.AgentVersion},
                      {"os", &r.OS},
                      {"arch", &r.Arch},
                      {"native_inference_supported", &r.NativeInferenceSupported},
                      {"native_inference_ready", &r.NativeInferenceReady},
                      {"runtime_kind", &r.RuntimeKind},
                      {"model_id", &r.ModelID},
                      {"model_loaded", &r.ModelLoaded},
                      {"gpu_detected", &r.GPUDetected},
                      {"gpu_model", &r.GPUModel}},
                     st);
}

void ModelBenchmarkMetrics::toJson(json::Writer& w) const {
  w.beginObject();
  w.field("started_at_unix_ms", StartedAtUnixMs).field("finished_at_unix_ms", FinishedAtUnixMs);
  w.field("wall_time_ms", WallTimeMs).field("time_to_first_token_ms", TimeToFirstTokenMs);
  w.field("tokens_generated", TokensGenerated).field("tokens_per_second", TokensPerSecond);
  w.fieldOmitEmpty("prompt_tokens", PromptTokens).fieldOmitEmpty("completion_tokens", CompletionTokens);
  w.field("model_load_state", ModelLoadState).fieldOmitEmpty("error_code", ErrorCode);
  w.endObject();
}

void ModelBenchmarkMetrics::fromJson(const json::Node& n, ModelBenchmarkMetrics& m, json::DecodeState& st) {
  json::decodeObject(n,
                     {{"started_at_unix_ms", &m.StartedAtUnixMs},
                      {"finished_at_unix_ms", &m.FinishedAtUnixMs},
                      {"wall_time_ms", &m.WallTimeMs},
                      {"time_to_first_token_ms", &m.TimeToFirstTokenMs},
                      {"tokens_generated", &m.TokensGenerated},
                      {"tokens_per_second", &m.TokensPerSecond},
                      {"prompt_tokens", &m.PromptTokens},
                      {"completion_tokens", &m.CompletionTokens},
                      {"model_load_state", &m.ModelLoadState},
                      {"error_code", &m.ErrorCode}},
                     st);
}

void ModelBenchmarkResult::toJson(json::Writer& w) const {
  w.beginObject();
  w.field("request_id", RequestID).field("job_id", JobID).fieldOmitEmpty("node_id", NodeID);
  w.field("model_id", ModelID).field("prompt_hash", PromptHash);
  w.field("runtime_info", RuntimeInfo).field("metrics", Metrics);
  // output_hash is omitted when empty, but output_bytes is written even when 0.
  w.fieldOmitEmpty("output_hash", OutputHash).field("output_bytes", OutputBytes);
  w.field("proof_status", ProofStatus);
  w.endObject();
}

void ModelBenchmarkResult::fromJson(const json::Node& n, ModelBenchmarkResult& r, json::DecodeState& st) {
  json::decodeObject(n,
                     {{"request_id", &r.RequestID},
                      {"job_id", &r.JobID},
                      {"node_id", &r.NodeID},
                      {"model_id", &r.ModelID},
                      {"prompt_hash", &r.PromptHash},
                      {"runtime_info", &r.RuntimeInfo},
                      {"metrics", &r.Metrics},
                      {"output_hash", &r.OutputHash},
                      {"output_bytes", &r.OutputBytes},
                      {"proof_status", &r.ProofStatus}},
                     st);
}

std::string ModelBenchmarkError::Error() const {
  // Both parts are trimmed before joining; e.g. Code " E1 " with an empty Message gives "E1", and
  // "E1" with "boom" gives "E1: boom".
  const std::string code = trimmed(Code);
  const std::string message = trimmed(Message);
  if (code.empty()) return message;
  if (message.empty()) return code;
  return code + ": " + message;
}

// The text comes from Error(), but the code is the raw Code, untrimmed.
core::Error ModelBenchmarkError::toError() const { return core::Error(Error(), Code); }

void ModelBenchmarkError::toJson(json::Writer& w) const {
  w.beginObject();
  // Retryable is omitted when false, so serialised package errors carry only code and perhaps
  // message.
  w.field("code", Code).fieldOmitEmpty("message", Message).fieldOmitEmpty("retryable", Retryable);
  w.endObject();
}

void ModelBenchmarkPrompt::toJson(json::Writer& w) const {
  w.beginObject();
  // Only the label is written; the prompt content never reaches JSON.
  w.field("label", Label);
  w.endObject();
}

// ---- Profiles and prompt hashes --------------------------------------------------------------

BenchmarkPromptProfile legacyBenchmarkPromptDefinition() {
  // ID is left empty, so GetBenchmarkPromptProfile can never return this definition; only the
  // label or hash paths in ResolveBenchmarkPromptForSpec reach it.
  BenchmarkPromptProfile p;
  p.Label = std::string(kLegacyPromptLabel);
  p.Purpose = std::string(kLegacyPurpose);
  p.MaxTokens = 16;
  p.Prompt = ModelBenchmarkPrompt{std::string(kLegacyPromptLabel), std::string(kLegacyContent)};
  return p;
}

// The match is exact and case-sensitive after trimming, so "Short_TTFT_Probe" is reported as
// unknown.
core::Result<BenchmarkPromptProfile> GetBenchmarkPromptProfile(std::string_view idIn) {
  const std::string_view id = text::trimSpace(idIn);
  if (id.empty()) return core::fail(fault(ErrUnknownBenchmarkPromptProfile, "profile id required"));
  for (const auto& row : kProfiles) {
    if (row.id == id) return profileOf(row);
  }
  // An unknown id becomes the fault detail itself, e.g. "modelbench: unknown benchmark prompt
  // profile: foo".
  return core::fail(fault(ErrUnknownBenchmarkPromptProfile, id));
}

// The label is trimmed but the content is not: a trailing space or newline in the content changes
// the hash, and spaces around the label do not.
std::string HashBenchmarkPrompt(std::string_view label, std::string_view content) {
  core::crypto::Sha256 h;
  h.update(std::string_view("talmyr:v7:model_benchmark_prompt:v1\n"));
  h.update(std::string_view("label:"));
  h.update(text::trimSpace(label));
  h.update(std::string_view("\ncontent:"));
  h.update(content);
  return localcas::ObjectIDForDigest(h.finish());
}

std::string BenchmarkPromptHash(const BenchmarkPromptProfile& profile) {
  std::string_view label = text::trimSpace(profile.Prompt.Label);
  // Table rows set both labels equal, so this fallback matters only for a profile whose prompt
  // label is blank.
  if (label.empty()) label = profile.Label;
  return HashBenchmarkPrompt(label, profile.Prompt.Content);
}

std::optional<core::Error> matchBenchmarkPromptSpec(std::string_view label, std::string_view hash,
                                                    const BenchmarkPromptProfile& profile) {
  // An empty label or hash skips its check, so a spec giving only a profile id always matches;
  // label and hash come in already trimmed.
  if (!label.empty() && label != profile.Label) {
    return specFault(
        fmt::format("prompt_label {} does not match profile {}", text::quote(label), text::quote(profile.ID)));
  }
  if (!hash.empty() && hash != BenchmarkPromptHash(profile)) {
    return specFault(fmt::format("prompt_hash does not match profile {}", text::quote(profile.ID)));
  }
  return std::nullopt;
}

// True for any table id or the legacy label; blank is never known.
bool knownBenchmarkPromptLabel(std::string_view labelIn) {
  const std::string_view label = text::trimSpace(labelIn);
  if (label.empty()) return false;
  for (const auto& row : kProfiles) {
    if (row.id == label) return true;
  }
  return label == kLegacyPromptLabel;
}

core::Result<BenchmarkPromptProfile> ResolveBenchmarkPromptForSpec(const ModelBenchmarkSpec& spec) {
  const std::string profileId = trimmed(spec.PromptProfileID);
  const std::string label = trimmed(spec.PromptLabel);
  const std::string hash = trimmed(spec.PromptHash);
  // A profile id takes priority: label and hash may only confirm it, and an unknown id returns
  // GetBenchmarkPromptProfile's failure unchanged.
  if (!profileId.empty()) {
    auto profile = GetBenchmarkPromptProfile(profileId);
    if (!profile) return profile;
    if (auto err = matchBenchmarkPromptSpec(label, hash, *profile)) return core::fail(*err);
    return profile;
  }
  // Table rows come first and the legacy prompt last, so the first match in this order wins.
  std::vector<BenchmarkPromptProfile> candidates = tableProfiles();
  candidates.push_back(legacyBenchmarkPromptDefinition());
  if (!hash.empty()) {
    // With a hash, the label narrows the search when given; e.g. label "warmup_probe" with the
    // hash of "long_decode_probe" matches no candidate and fails.
    for (auto& p : candidates) {
      if ((label.empty() || p.Label == label) && BenchmarkPromptHash(p) == hash) return std::move(p);
    }
    return core::fail(specFault("prompt_hash does not match a known benchmark prompt profile"));
  }
  // Reached only without a hash: the first candidate with that exact label is chosen.
  if (!label.empty()) {
    for (auto& p : candidates) {
      if (p.Label == label) return std::move(p);
    }
    return core::fail(specFault("prompt_label does not match a known benchmark prompt profile"));
  }
  // A spec naming nothing resolves to the first table row, "short_ttft_probe".
  return profileOf(kProfiles[0]);
}

// A spec is resolved only when it has a hash and either a profile id or a known label; any other
// spec counts as bound, including one with a hash and no label or profile id.
bool benchmarkPromptBindingValid(const ModelBenchmarkSpec& spec) {
  if (text::trimSpace(spec.PromptHash).empty()) return true;
  if (text::trimSpace(spec.PromptProfileID).empty() && !knownBenchmarkPromptLabel(spec.PromptLabel)) return true;
  return ResolveBenchmarkPromptForSpec(spec).has_value();
}

// ---- Normalisation ---------------------------------------------------------------------------

ModelBenchmarkSpec normalizeModelBenchmarkSpec(ModelBenchmarkSpec s) {
  for (std::string* f :
       {&s.Task, &s.RequestID, &s.JobID, &s.ModelID, &s.PromptProfileID, &s.PromptLabel, &s.PromptHash}) {
    *f = trimmed(*f);
  }
  // Runs after the trimming above, so surrounding spaces cannot make a binding fail; a failed
  // binding clears the hash rather than adding its own fault.
  if (!benchmarkPromptBindingValid(s)) s.PromptHash.clear();
  return s;
}

ModelBenchmarkRuntimeInfo normalizeModelBenchmarkRuntimeInfo(ModelBenchmarkRuntimeInfo r) {
  // Every text field is trimmed; the booleans are left as they are.
  for (std::string* f : {&r.AgentVersion, &r.OS, &r.Arch, &r.RuntimeKind, &r.ModelID, &r.GPUModel}) *f = trimmed(*f);
  return r;
}

ModelBenchmarkMetrics normalizeModelBenchmarkMetrics(ModelBenchmarkMetrics m) {
  // Only the two text fields need trimming; numbers pass through.
  m.ModelLoadState = trimmed(m.ModelLoadState);
  m.ErrorCode = trimmed(m.ErrorCode);
  return m;
}

ModelBenchmarkResult normalizeModelBenchmarkResult(ModelBenchmarkResult r) {
  // ProofStatus is not among the trimmed fields, so it must match a status exactly.
  for (std::string* f : {&r.RequestID, &r.JobID, &r.NodeID, &r.ModelID, &r.PromptHash, &r.OutputHash}) {
    *f = trimmed(*f);
  }
  // The nested records are normalised here, so their validators compare already-trimmed values.
  r.RuntimeInfo = normalizeModelBenchmarkRuntimeInfo(std::move(r.RuntimeInfo));
  r.Metrics = normalizeModelBenchmarkMetrics(std::move(r.Metrics));
  return r;
}

// ---- Validation ------------------------------------------------------------------------------

std::optional<core::Error> ValidateModelBenchmarkSpec(const ModelBenchmarkSpec& in) {
  // The checks run on the normalised copy; a hash cleared by normalisation reaches validateHashID
  // empty.
  const ModelBenchmarkSpec s = normalizeModelBenchmarkSpec(in);
  std::vector<core::Error> faults;
  auto bad = [&](std::string_view detail) { faults.push_back(specFault(detail)); };
  if (s.Task.empty()) {
    bad("task required");
  } else if (s.Task != kModelBenchmarkTask) {
    bad(fmt::format("task must be {}", text::quote(kModelBenchmarkTask)));
  }
  if (s.RequestID.empty()) bad("request_id required");
  if (s.JobID.empty()) bad("job_id required");
  if (s.ModelID.empty()) bad("model_id required");
  if (auto e = validateHashID(s.PromptHash, "prompt_hash", ErrInvalidModelBenchmarkSpec)) faults.push_back(*e);
  // Valid range is 1 to kMaxModelBenchmarkTokens; e.g. 0 reports "greater than zero" and 513
  // reports the maximum.
  if (s.MaxTokens < 1) {
    bad("max_tokens must be greater than zero");
  } else if (s.MaxTokens > kMaxModelBenchmarkTokens) {
    bad(fmt::format("max_tokens exceeds maximum {}", kMaxModelBenchmarkTokens));
  }
  // NaN and infinities fail here only, so NaN is not also reported as negative.
  if (!std::isfinite(s.Temperature)) {
    bad("temperature must be finite");
  } else if (s.Temperature < 0) {
    bad("temperature must be non-negative");
  }
  if (s.TimeoutMs < 1) {
    bad("timeout_ms must be greater than zero");
  } else if (s.TimeoutMs > kMaxModelBenchmarkTimeoutMs) {
    bad(fmt::format("timeout_ms exceeds maximum {}", kMaxModelBenchmarkTimeoutMs));
  }
  if (s.CreatedAtUnixMs < 1) bad("created_at_unix_ms must be greater than zero");
  // With no faults the join is expected to answer nothing; otherwise all collected faults come
  // back together.
  return core::join(faults);
}

std::optional<core::Error> validateModelBenchmarkRuntimeInfo(std::string_view resultModelId,
                                                             std::string_view proofStatus,
                                                             const ModelBenchmarkRuntimeInfo& r) {
  std::vector<core::Error> faults;
  auto bad = [&](std::string_view detail) { faults.push_back(resultFault(detail)); };
  if (r.AgentVersion.empty()) bad("runtime_info.agent_version required");
  if (r.OS.empty()) bad("runtime_info.os required");
  if (r.Arch.empty()) bad("runtime_info.arch required");
  if (r.RuntimeKind.empty()) {
    bad("runtime_info.runtime_kind required");
  } else if (disallowedRuntimeKind(r.RuntimeKind)) {
    bad("runtime_info.runtime_kind must be native/local, not container-backed");
  }
  if (r.ModelID.empty()) {
    bad("runtime_info.model_id required");
  } else if (!resultModelId.empty() && r.ModelID != resultModelId) {
    bad("runtime_info.model_id must match result model_id");
  }
  // A named GPU without gpu_detected is a fault in every proof status.
  if (!r.GPUModel.empty() && !r.GPUDetected) bad("runtime_info.gpu_model requires gpu_detected");
  // The three readiness flags are required only for a measured run; a failed or unavailable run
  // may report them false.
  if (proofStatus == kProofMeasured) {
    if (!r.NativeInferenceSupported) bad("measured result requires native inference support");
    if (!r.NativeInferenceReady) bad("measured result requires native inference ready");
    if (!r.ModelLoaded) bad("measured result requires loaded model");
  }
  return core::join(faults);
}

std::optional<core::Error> validateModelBenchmarkMetrics(const ModelBenchmarkMetrics& m) {
  std::vector<core::Error> faults;
  auto bad = [&](std::string_view detail) { faults.push_back(resultFault(detail)); };
  if (m.StartedAtUnixMs < 0) bad("metrics.started_at_unix_ms must be non-negative");
  if (m.FinishedAtUnixMs < 0) bad("metrics.finished_at_unix_ms must be non-negative");
  // Ordering is checked only when both timestamps are above zero, so a zero start or finish skips
  // the check.
  if (m.StartedAtUnixMs > 0 && m.FinishedAtUnixMs > 0 && m.FinishedAtUnixMs < m.StartedAtUnixMs) {
    bad("metrics.finished_at_unix_ms must be greater than or equal to started_at_unix_ms");
  }
  if (m.WallTimeMs < 0) bad("metrics.wall_time_ms must be non-negative");
  if (m.TimeToFirstTokenMs < 0) bad("metrics.time_to_first_token_ms must be non-negative");
  if (m.TokensGenerated < 0) bad("metrics.tokens_generated must be non-negative");
  if (!std::isfinite(m.TokensPerSecond)) {
    bad("metrics.tokens_per_second must be finite");
  } else if (m.TokensPerSecond < 0) {
    bad("metrics.tokens_per_second must be non-negative");
  }
  // The optional counts are checked only when present; an absent count is never a fault.
  if (m.PromptTokens && *m.PromptTokens < 0) bad("metrics.prompt_tokens must be non-negative");
  if (m.CompletionTokens && *m.CompletionTokens < 0) bad("metrics.completion_tokens must be non-negative");
  if (m.ModelLoadState.empty()) {
    bad("metrics.model_load_state required");
  } else if (!knownModelLoadState(m.ModelLoadState)) {
    bad(fmt::format("metrics.model_load_state unknown {}", text::quote(m.ModelLoadState)));
  }
  return core::join(faults);
}

std::optional<core::Error> ValidateModelBenchmarkResult(const ModelBenchmarkResult& in) {
  // Normalises the whole result, including its nested runtime info and metrics, before any check.
  const ModelBenchmarkResult r = normalizeModelBenchmarkResult(in);
  std::vector<core::Error> faults;
  auto bad = [&](std::string_view detail) { faults.push_back(resultFault(detail)); };
  if (r.RequestID.empty()) bad("request_id required");
  if (r.JobID.empty()) bad("job_id required");
  if (r.ModelID.empty()) bad("model_id required");
  if (auto e = validateHashID(r.PromptHash, "prompt_hash", ErrInvalidModelBenchmarkResult)) faults.push_back(*e);
  if (!knownProofStatus(r.ProofStatus)) bad(fmt::format("proof_status unknown {}", text::quote(r.ProofStatus)));
  // The runtime info and metrics validators each return one joined error, added here as a single
  // entry, so their faults appear nested.
  if (auto e = validateModelBenchmarkRuntimeInfo(r.ModelID, r.ProofStatus, r.RuntimeInfo)) faults.push_back(*e);
  if (auto e = validateModelBenchmarkMetrics(r.Metrics)) faults.push_back(*e);
  if (r.OutputBytes < 0) bad("output_bytes must be non-negative");
  // A present output hash must be a valid object id whatever the proof status; an absent one is a
  // fault only for a measured run.
  if (!r.OutputHash.empty()) {
    if (auto e = validateHashID(r.OutputHash, "output_hash", ErrInvalidModelBenchmarkResult)) faults.push_back(*e);
  } else if (r.ProofStatus == kProofMeasured) {
    bad("output_hash required for native_model_measured");
  }
  return core::join(faults);
}

}  // namespace talmyr::modelbench
