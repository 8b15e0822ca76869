// The model benchmark's shared vocabulary: the spec the hub sends for "v7_model_benchmark"
// (ModelBenchmarkSpec), the record of one measured run (ModelBenchmarkResult with its runtime
// info and metrics), the coded error ModelBenchmarkError, the four built-in prompt profiles
// and the legacy self-test prompt, the prompt hash that binds a spec to a profile, and the
// validators of spec and result.
//
// Records are plain values; toJson writes the declared key order with its omit rules and
// fromJson reads them back (unknown keys ignored, a value of the wrong type is an error).
// A validator normalises its input first (texts trimmed, and a spec's prompt hash cleared
// when its prompt binding fails), never stops at the first fault, and answers one joined
// error with one fault per line, each reading "<sentinel>: <problem>" and wrapping its
// sentinel (core::is finds it).
//
// The profile table is built in and read-only: a profile handed out is a copy. Everything
// here is a pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace talmyr::modelbench {

inline const core::Error ErrUnknownBenchmarkPromptProfile{"modelbench: unknown benchmark prompt profile"};
inline const core::Error ErrInvalidModelBenchmarkSpec{"modelbench: invalid model benchmark spec"};
inline const core::Error ErrInvalidModelBenchmarkResult{"modelbench: invalid model benchmark result"};

inline constexpr std::string_view kModelBenchmarkTask = "v7_model_benchmark";
inline constexpr int64_t kMaxModelBenchmarkTokens = 512;
inline constexpr int64_t kMaxModelBenchmarkTimeoutMs = 300000;

// Proof statuses (ModelBenchmarkProofStatus): a completed run; nothing could be sent
// (runtime, manager, model, readiness or server address missing); the request or the stream
// failed, or nothing was generated.
inline constexpr std::string_view kProofMeasured = "native_model_measured";
inline constexpr std::string_view kProofUnavailable = "native_model_unavailable";
inline constexpr std::string_view kProofFailed = "native_model_failed";

// Model load states (ModelBenchmarkModelLoadState); the runner writes the first, fourth and
// fifth.
inline constexpr std::string_view kLoadLoaded = "loaded";
inline constexpr std::string_view kLoadLoading = "loading";
inline constexpr std::string_view kLoadNotLoaded = "not_loaded";
inline constexpr std::string_view kLoadUnavailable = "unavailable";
inline constexpr std::string_view kLoadFailed = "failed";
inline constexpr std::string_view kLoadUnknown = "unknown";

// The task's spec.
struct ModelBenchmarkSpec {
  std::string Task;  // "v7_model_benchmark"
  std::string RequestID;
  std::string JobID;
  std::string ModelID;          // native catalog model key
  std::string PromptProfileID;  // "prompt_profile_id", left out when empty
  std::string PromptLabel;      // "prompt_label", left out when empty
  std::string PromptHash;       // "sha256:" + 64 lowercase hex
  int64_t MaxTokens = 0;        // 1 to 512
  double Temperature = 0;       // finite, not negative
  int64_t TimeoutMs = 0;        // 1 to 300000, bounds the whole run
  int64_t CreatedAtUnixMs = 0;  // above 0

  void toJson(core::json::Writer& w) const;
  static void fromJson(const core::json::Node& n, ModelBenchmarkSpec& s, core::json::DecodeState& st);
};

struct ModelBenchmarkRuntimeInfo {
  std::string AgentVersion;
  std::string OS;
  std::string Arch;
  bool NativeInferenceSupported = false;
  bool NativeInferenceReady = false;
  std::string RuntimeKind;  // the runner writes "native_local"
  std::string ModelID;      // must equal the result's model id
  bool ModelLoaded = false;
  bool GPUDetected = false;
  std::string GPUModel;  // "gpu_model", left out when empty

  void toJson(core::json::Writer& w) const;
  static void fromJson(const core::json::Node& n, ModelBenchmarkRuntimeInfo& r, core::json::DecodeState& st);
};

struct ModelBenchmarkMetrics {
  int64_t StartedAtUnixMs = 0;
  int64_t FinishedAtUnixMs = 0;
  int64_t WallTimeMs = 0;
  int64_t TimeToFirstTokenMs = 0;  // 0 when nothing was generated
  int64_t TokensGenerated = 0;
  double TokensPerSecond = 0;
  // As the server reported them; absent is not 0 (left out of the JSON, a reported 0 is written).
  std::optional<int64_t> PromptTokens;
  std::optional<int64_t> CompletionTokens;
  std::string ModelLoadState;
  std::string ErrorCode;  // "error_code", left out when empty

  void toJson(core::json::Writer& w) const;
  static void fromJson(const core::json::Node& n, ModelBenchmarkMetrics& m, core::json::DecodeState& st);
};

// One run; also the JSON answer of the operator's model benchmark route and of the self-test.
struct ModelBenchmarkResult {
  std::string RequestID;
  std::string JobID;
  std::string NodeID;  // "node_id", left out when empty; the native runner leaves it empty
  std::string ModelID;
  std::string PromptHash;
  ModelBenchmarkRuntimeInfo RuntimeInfo;
  ModelBenchmarkMetrics Metrics;
  std::string OutputHash;  // "output_hash", left out when empty
  int64_t OutputBytes = 0;
  std::string ProofStatus;

  void toJson(core::json::Writer& w) const;
  static void fromJson(const core::json::Node& n, ModelBenchmarkResult& r, core::json::DecodeState& st);
};

// The package's coded error. Its text is code and message trimmed and joined by ": ", or the
// one that is not empty. As a core::Error (toError) it carries Code as its code, so
// core::codeOf finds it anywhere in a chain. Errors this package makes are never retryable.
struct ModelBenchmarkError {
  std::string Code;
  std::string Message;     // "message", left out when empty
  bool Retryable = false;  // "retryable", left out when false

  std::string Error() const;
  core::Error toError() const;
  void toJson(core::json::Writer& w) const;
};

// The prompt a runner sends: only Content goes on the wire; Label is its name (JSON "label").
struct ModelBenchmarkPrompt {
  std::string Label;
  std::string Content;  // bytes, never serialised

  void toJson(core::json::Writer& w) const;
};

using BenchmarkPromptProfileID = std::string;

// One built-in prompt profile. MaxTokens is the profile's suggestion only: runs take their
// budget from the spec.
struct BenchmarkPromptProfile {
  BenchmarkPromptProfileID ID;
  std::string Label;
  std::string Purpose;
  int64_t MaxTokens = 0;
  ModelBenchmarkPrompt Prompt;
};

inline constexpr std::string_view kLegacyPromptLabel = "local-native-modelbench-selftest";

// A copy of the table row whose id equals the trimmed id exactly; errors wrap
// ErrUnknownBenchmarkPromptProfile ("profile id required", or the unknown id). The legacy
// self-test prompt has no id and is never found here.
core::Result<BenchmarkPromptProfile> GetBenchmarkPromptProfile(std::string_view id);

// "sha256:" + hex SHA-256 of "talmyr:v7:model_benchmark_prompt:v1\nlabel:<trimmed
// label>\ncontent:<content>".
std::string HashBenchmarkPrompt(std::string_view label, std::string_view content);
// The hash of a profile's prompt label (its label when the prompt label is blank) and content.
std::string BenchmarkPromptHash(const BenchmarkPromptProfile& profile);

// The profile a spec names, by its trimmed profile id (then label and hash must match it), else
// by its hash (with its label when given), else by its label, else "short_ttft_probe"; the
// legacy self-test prompt is found by hash or label after the table. Mismatches wrap
// ErrInvalidModelBenchmarkSpec; an unknown profile id wraps ErrUnknownBenchmarkPromptProfile.
core::Result<BenchmarkPromptProfile> ResolveBenchmarkPromptForSpec(const ModelBenchmarkSpec& spec);

// Every fault of the normalised spec, joined; none when it is valid.
std::optional<core::Error> ValidateModelBenchmarkSpec(const ModelBenchmarkSpec& spec);
// Every fault of the normalised result (runtime info and metrics faults nested), joined.
std::optional<core::Error> ValidateModelBenchmarkResult(const ModelBenchmarkResult& result);

}  // namespace talmyr::modelbench
