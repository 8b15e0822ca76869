/*
 * Decodes, normalises and validates the task spec, and turns errors into codes that are safe to
 * report. AssignmentIdentityFromJSON reads only the identifying fields, so a rejection receipt can
 * still name the job when full decoding fails. codedError attaches a private marker as a cause,
 * and ErrorCode searches an error chain for the node that holds the marker and reports that node's
 * code; without one, it uses the error's whole text. Every code passes through cleanErrorCode,
 * which limits its length and replaces it with the redacted code when it contains prompt or output
 * material.
 */
#include "v7/dashboardinference/spec.h"

#include <array>

#include "core/text.h"
#include "v7/dashboardinference/internal.h"
#include "v7/task/task.h"

namespace talmyr::dashboardinference {

namespace json = core::json;
namespace text = core::text;
using core::Error;

namespace {

// Marks this package's coded errors in a chain (the node whose causes hold it is one).
const Error kCodedMarker{"dashboardinference: coded error"};

// Texts that must never reach the hub inside an error code, lower case; the dashboard prompt
// itself is the eighteenth.
constexpr std::array<std::string_view, 17> kRedactionMarkers = {
    "raw_prompt",
    "prompt_text",
    "messages",
    "input_text",
    "output_text",
    "generated_text",
    "raw_output",
    "completion",
    "token_logprobs",
    "logprobs",
    "tokens array",
    "\"token\"",
    "key_data",
    "value_data",
    "query_vector",
    "tensor_bytes",
    "secret",
};

// Depth first, a node's direct causes are checked for the marker before any cause is descended
// into, so the outermost coded node wins; for codedError("x", codedError("y")), the outer node
// holds the marker directly and "x" is reported.
const Error* findCoded(const Error& e) {
  for (const auto& c : e.causes()) {
    if (c.sameAs(kCodedMarker)) return &e;
  }
  for (const auto& c : e.causes()) {
    if (const Error* found = findCoded(c)) return found;
  }
  return nullptr;
}

}  // namespace

// ---- Cleaners --------------------------------------------------------------------------------

std::string cleanText(std::string_view value, int limit) { return v7::CleanTextChars(value, limit); }

std::string normalizeBackendName(std::string_view value) { return v7::NormalizeBackendName(value, kIDLimit); }

std::string cleanErrorCode(std::string_view value) {
  std::string cleaned = cleanText(value, kCodeLimit);
  if (cleaned.empty()) return cleaned;
  // The lower-cased prompt is computed once; any hit on the prompt or on a marker replaces the
  // whole code, so "decode failed: raw_output missing" comes out as the redacted code.
  static const std::string prompt = text::toLower(kDashboardPrompt);
  const std::string lower = text::toLower(cleaned);
  if (lower.find(prompt) != std::string::npos) return std::string(kCodeRedacted);
  for (auto marker : kRedactionMarkers) {
    if (lower.find(marker) != std::string::npos) return std::string(kCodeRedacted);
  }
  return cleaned;
}

// ---- Errors ----------------------------------------------------------------------------------

Error codedError(std::string code, std::optional<Error> err) {
  // The message is "code: cause text" when a cause is given, the cause comes before the marker,
  // and the code travels as the error's code for ErrorCode to find.
  std::vector<Error> causes;
  std::string message = code;
  if (err) {
    message += ": " + err->text();
    causes.push_back(*err);
  }
  causes.push_back(kCodedMarker);
  return Error::wrapping(std::move(message), std::move(causes), std::move(code));
}

std::string ErrorCode(const std::optional<Error>& err) {
  if (!err) return {};
  if (const Error* coded = findCoded(*err)) return cleanErrorCode(coded->code());
  // An uncoded error's whole text serves as the code, which is how a spec error's text becomes a
  // rejection code.
  return cleanErrorCode(err->text());
}

// ---- Spec ------------------------------------------------------------------------------------

void Spec::toJson(json::Writer& w) const {
  w.beginObject();
  w.field("task", Task);
  w.field("request_id", RequestID);
  w.field("run_id", RunID);
  w.field("job_id", JobID);
  w.field("backend", Backend);
  w.field("model_id", ModelID);
  w.field("target_node_id", TargetNodeID);
  w.field("max_tokens", MaxTokens);
  w.field("stream", Stream);
  w.field("created_at_unix_ms", CreatedAtUnixMs);
  // The first ten keys are always written; the two prompt fields only when they are not empty.
  w.fieldOmitEmpty("prompt_hash", PromptHash);
  w.fieldOmitEmpty("prompt_profile_id", PromptProfileID);
  w.endObject();
}

void Spec::fromJson(const json::Node& n, Spec& s, json::DecodeState& st) {
  json::decodeObject(n,
                     {
                         {"task", &s.Task},
                         {"request_id", &s.RequestID},
                         {"run_id", &s.RunID},
                         {"job_id", &s.JobID},
                         {"backend", &s.Backend},
                         {"model_id", &s.ModelID},
                         {"target_node_id", &s.TargetNodeID},
                         {"max_tokens", &s.MaxTokens},
                         {"stream", &s.Stream},
                         {"created_at_unix_ms", &s.CreatedAtUnixMs},
                         {"prompt_hash", &s.PromptHash},
                         {"prompt_profile_id", &s.PromptProfileID},
                     },
                     st);
}

Spec normalizeSpec(Spec s) {
  // Task and PromptHash are only trimmed, not character-cleaned, so they are compared and
  // validated as given apart from surrounding space.
  s.Task = std::string(text::trimSpace(s.Task));
  s.PromptHash = std::string(text::trimSpace(s.PromptHash));
  s.RequestID = cleanText(s.RequestID, kIDLimit);
  s.RunID = cleanText(s.RunID, kIDLimit);
  s.JobID = cleanText(s.JobID, kIDLimit);
  s.ModelID = cleanText(s.ModelID, kIDLimit);
  s.TargetNodeID = cleanText(s.TargetNodeID, kIDLimit);
  s.PromptProfileID = cleanText(s.PromptProfileID, kIDLimit);
  s.Backend = normalizeBackendName(s.Backend);
  return s;
}

bool EnabledFromEnv(const core::Getenv& lookup) { return v7::SwitchEnabled(lookup, kEnableVariable); }

// A parse failure, a decode failure or a different task all give a PeekResult that is not OK.
PeekResult AssignmentIdentityFromJSON(std::string_view specJson) {
  auto node = json::parse(text::trimSpace(specJson));
  if (!node) return {};
  std::string task;
  AssignmentIdentity id;
  // A decode error here is truthy; the ids are then cleaned exactly as normalizeSpec cleans them,
  // so rejection receipts agree with the spec.
  if (json::decodeObject(*node, "", {{"task", &task},
                                     {"request_id", &id.RequestID},
                                     {"run_id", &id.RunID},
                                     {"job_id", &id.JobID},
                                     {"backend", &id.Backend},
                                     {"model_id", &id.ModelID},
                                     {"prompt_hash", &id.PromptHash},
                                     {"prompt_profile_id", &id.PromptProfileID}})) {
    return {};
  }
  if (text::trimSpace(task) != kTaskName) return {};
  id.RequestID = cleanText(id.RequestID, kIDLimit);
  id.RunID = cleanText(id.RunID, kIDLimit);
  id.JobID = cleanText(id.JobID, kIDLimit);
  id.ModelID = cleanText(id.ModelID, kIDLimit);
  id.PromptProfileID = cleanText(id.PromptProfileID, kIDLimit);
  id.Backend = normalizeBackendName(id.Backend);
  id.PromptHash = std::string(text::trimSpace(id.PromptHash));
  return {std::move(id), true};
}

std::optional<Error> ValidateSpec(const Spec& raw) {
  // Validates a normalised copy so raw specs can be passed; problems are collected and joined into
  // one ErrInvalidSpec error, or nothing when there are none.
  const Spec s = normalizeSpec(raw);
  v7::SpecProblems problems(ErrInvalidSpec);
  problems.mustBe("task", s.Task, kTaskName);
  problems.required("request_id", s.RequestID);
  problems.required("run_id", s.RunID);
  problems.required("job_id", s.JobID);
  problems.required("backend", s.Backend);
  // The backend is checked after normalising, and only "llama.cpp" is accepted.
  if (!s.Backend.empty() && s.Backend != "llama.cpp") problems.add("unsupported backend " + text::quote(s.Backend));
  problems.required("model_id", s.ModelID);
  problems.required("target_node_id", s.TargetNodeID);
  problems.upTo("max_tokens", s.MaxTokens, kMaxTokensLimit);
  problems.positive("created_at_unix_ms", s.CreatedAtUnixMs);
  // prompt_hash is optional, but when present it must be a well-formed SHA-256 id.
  if (!s.PromptHash.empty()) {
    if (auto err = v7::ValidateSHA256ID(s.PromptHash, "prompt_hash", ErrInvalidSpec)) problems.add(*err);
  }
  return problems.joined();
}

core::Result<Spec> DecodeSpec(std::string_view specJson) {
  const std::string_view t = text::trimSpace(specJson);
  // Empty or whitespace-only JSON is rejected before decoding; decode errors are wrapped as
  // ErrInvalidSpec with their text.
  if (t.empty()) return core::fail(v7::Problem(ErrInvalidSpec, "spec_json required"));
  Spec spec;
  if (auto err = json::unmarshal(t, spec, "Spec")) {
    return core::fail(v7::Problem(ErrInvalidSpec, "decode spec_json: " + err->text()));
  }
  spec = normalizeSpec(std::move(spec));
  // A successful decode returns the spec already normalised and validated.
  if (auto err = ValidateSpec(spec)) return core::fail(*err);
  return spec;
}

}  // namespace talmyr::dashboardinference
