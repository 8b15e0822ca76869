// The v7 task "v7_dashboard_inference": the hub asks one node to answer a fixed, built-in
// prompt on its llama.cpp sidecar and to return a receipt that proves the local inference
// path works. The spec only names the run, the model that must be loaded and the token
// budget; the node never runs a prompt that the hub sends, and the receipt carries timings,
// sizes and a hash of the generated text, never the text.
//
// This header holds the spec and what reads it: the task's switch, the identity peek, the
// decoder and the validator, the package's errors and ErrorCode. runner.h runs the task,
// receipt.h builds its receipts, status.h keeps its local status.
//
// Texts are cleaned before use: white space runs collapsed to one blank and the ends trimmed,
// ids cut to 256 characters (code points), error codes to 512; an error code that mentions a
// prompt, an output, a token, a tensor or a secret is replaced by
// "dashboard_inference_error_redacted".
//
// Everything here is a pure function of its arguments; safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/error.h"
#include "core/json.h"

namespace talmyr::dashboardinference {

inline constexpr std::string_view kTaskName = "v7_dashboard_inference";
inline constexpr std::string_view kEnableVariable = "TLM_NODE_V7_DASHBOARD_INFERENCE";
inline constexpr int64_t kMaxTokensLimit = 8192;
// The one user message the node sends (89 characters).
inline constexpr std::string_view kDashboardPrompt =
    "Answer in one short sentence: confirm the local Talmyr dashboard inference path is ready.";

inline const core::Error ErrFeatureDisabled{"dashboardinference: feature disabled"};
inline const core::Error ErrInvalidSpec{"dashboardinference: invalid spec"};
inline const core::Error ErrInvalidReceipt{"dashboardinference: invalid receipt"};

// The error codes this package sets.
inline constexpr std::string_view kCodeDisabled = "dashboard_inference_disabled";
inline constexpr std::string_view kCodeRedacted = "dashboard_inference_error_redacted";

// The assignment's spec. Other keys of the spec JSON are ignored.
struct Spec {
  std::string Task;             // "task": must be "v7_dashboard_inference"
  std::string RequestID;        // "request_id": required
  std::string RunID;            // "run_id": required
  std::string JobID;            // "job_id": required; the receipt's job id
  std::string Backend;          // "backend": must normalise to "llama.cpp"
  std::string ModelID;          // "model_id": the file name of the model the sidecar serves
  std::string TargetNodeID;     // "target_node_id": required
  int64_t MaxTokens = 0;        // "max_tokens": 1 to 8192
  bool Stream = false;          // "stream": honoured only when the sidecar streams
  int64_t CreatedAtUnixMs = 0;  // "created_at_unix_ms": above 0
  std::string PromptHash;       // "prompt_hash", left out when empty: "sha256:" + 64 lowercase hex
  std::string PromptProfileID;  // "prompt_profile_id", left out when empty

  void toJson(core::json::Writer& w) const;
  static void fromJson(const core::json::Node& n, Spec& out, core::json::DecodeState& st);
  friend bool operator==(const Spec&, const Spec&) = default;
};

// What the peek reads of a spec, already cleaned.
struct AssignmentIdentity {
  std::string RequestID;
  std::string RunID;
  std::string JobID;
  std::string Backend;
  std::string ModelID;
  std::string PromptHash;
  std::string PromptProfileID;

  friend bool operator==(const AssignmentIdentity&, const AssignmentIdentity&) = default;
};

// The task's switch: TLM_NODE_V7_DASHBOARD_INFERENCE through the lookup, trimmed, exactly
// "1". An absent lookup means off.
bool EnabledFromEnv(const core::Getenv& lookup);

struct PeekResult {
  AssignmentIdentity Identity;
  bool OK = false;  // the spec names this task
};
// Recognises the task: the trimmed text is JSON whose "task" (trimmed) is
// "v7_dashboard_inference" and whose identity keys hold strings (or null). Any other spec
// gives an empty identity and false. No other key is read, so an otherwise invalid spec is
// still recognised.
PeekResult AssignmentIdentityFromJSON(std::string_view specJson);

// The normalised, valid spec; every error wraps ErrInvalidSpec ("spec_json required",
// "decode spec_json: ...", or the validator's).
core::Result<Spec> DecodeSpec(std::string_view specJson);
// Every problem of the normalised spec, one per line in a joined error that wraps
// ErrInvalidSpec; nothing for a valid spec.
std::optional<core::Error> ValidateSpec(const Spec& spec);

// The cleaned code of an error: the code of this package's coded error when err is or wraps
// one, otherwise err's own text (a chat-client error reads "llamacpp_stream_unavailable: http
// 415"); empty for no error.
std::string ErrorCode(const std::optional<core::Error>& err);

// This package's coded error: text "<code>" alone, or "<code>: <err's text>", wrapping err.
core::Error codedError(std::string code, std::optional<core::Error> err);

}  // namespace talmyr::dashboardinference
