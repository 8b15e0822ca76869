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

// "<sentinel>: <problem>", wrapping the sentinel.
Error problem(const Error& sentinel, std::string_view what) {
  return Error::wrapping(sentinel.text() + ": " + std::string(what), {sentinel});
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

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

// Already clean: printable ASCII with single inner blanks, within the limit (ASCII counts one
// code point a byte). Most ids and codes are; they skip the word split.
bool alreadyClean(std::string_view v, int limit) {
  if (v.empty()) return true;
  if (limit > 0 && v.size() > static_cast<std::size_t>(limit)) return false;
  if (v.front() == ' ' || v.back() == ' ') return false;
  char prev = 0;
  for (char c : v) {
    if (c < ' ' || c > '~' || (c == ' ' && prev == ' ')) return false;
    prev = c;
  }
  return true;
}

std::string cleanText(std::string_view value, int limit) {
  if (alreadyClean(value, limit)) return std::string(value);
  std::string out;
  out.reserve(value.size());
  for (const auto& word : text::fields(value)) {
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  if (limit > 0) {
    std::size_t at = 0;
    for (int kept = 0; at < out.size() && kept < limit; ++kept) at += text::decodeRune(out, at).len;
    out.resize(at);
  }
  return out;
}

std::string normalizeBackendName(std::string_view value) {
  const std::string_view v = text::trimSpace(value);
  std::string squeezed;
  for (char c : text::toLower(v)) {
    if (c != '.' && c != '_' && c != '-' && c != ' ') squeezed.push_back(c);
  }
  if (squeezed == "llamacpp") return "llama.cpp";
  return cleanText(v, kIDLimit);
}

std::optional<Error> validateSHA256ID(std::string_view value, std::string_view label, const Error& sentinel) {
  const std::string_view v = text::trimSpace(value);
  const std::string l(label);
  if (v.empty()) return problem(sentinel, l + " required");
  if (v.size() != 71 || !v.starts_with("sha256:")) return problem(sentinel, l + " must be sha256:<64 hex>");
  for (char c : v.substr(7)) {
    if (!isLowerHex(c)) return problem(sentinel, l + " must be lowercase hex");
  }
  return std::nullopt;
}

std::string cleanErrorCode(std::string_view value) {
  std::string cleaned = cleanText(value, kCodeLimit);
  if (cleaned.empty()) return cleaned;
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

PeekResult AssignmentIdentityFromJSON(std::string_view specJson) {
  auto node = json::parse(text::trimSpace(specJson));
  if (!node) return {};
  std::string task;
  AssignmentIdentity id;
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
  const Spec s = normalizeSpec(raw);
  std::vector<Error> problems;
  auto add = [&](std::string what) { problems.push_back(problem(ErrInvalidSpec, what)); };

  if (s.Task.empty()) {
    add("task required");
  } else if (s.Task != kTaskName) {
    add("task must be " + text::quote(kTaskName));
  }
  if (s.RequestID.empty()) add("request_id required");
  if (s.RunID.empty()) add("run_id required");
  if (s.JobID.empty()) add("job_id required");
  if (s.Backend.empty()) {
    add("backend required");
  } else if (s.Backend != "llama.cpp") {
    add("unsupported backend " + text::quote(s.Backend));
  }
  if (s.ModelID.empty()) add("model_id required");
  if (s.TargetNodeID.empty()) add("target_node_id required");
  if (s.MaxTokens < 1) {
    add("max_tokens must be greater than zero");
  } else if (s.MaxTokens > kMaxTokensLimit) {
    add("max_tokens exceeds maximum " + std::to_string(kMaxTokensLimit));
  }
  if (s.CreatedAtUnixMs < 1) add("created_at_unix_ms must be greater than zero");
  if (!s.PromptHash.empty()) {
    if (auto err = validateSHA256ID(s.PromptHash, "prompt_hash", ErrInvalidSpec)) problems.push_back(*err);
  }
  return core::join(problems);
}

core::Result<Spec> DecodeSpec(std::string_view specJson) {
  const std::string_view t = text::trimSpace(specJson);
  if (t.empty()) return core::fail(problem(ErrInvalidSpec, "spec_json required"));
  Spec spec;
  if (auto err = json::unmarshal(t, spec, "Spec")) {
    return core::fail(problem(ErrInvalidSpec, "decode spec_json: " + err->text()));
  }
  spec = normalizeSpec(std::move(spec));
  if (auto err = ValidateSpec(spec)) return core::fail(*err);
  return spec;
}

}  // namespace talmyr::dashboardinference
