// The "v7_backend_inference_benchmark" task: the hub asks the node to run exactly one
// completion of its internal benchmark prompt on the llama.cpp sidecar and to report what it
// measured (time to first token, total time, generated tokens, decode and end-to-end token
// rates, a hash of the generated text). No warm-up, no repetition. The receipt is receipt.h's.
//
// Off unless TLM_NODE_V7_INFERENCE_BENCH is "1". How the work loop drives it: RecordSeen when
// the spec is this task's and the switch is on; ExecuteBenchmarkAssignment with the process
// environment and a runner from its factory; RecordError when it answers an error (then
// BuildBenchmarkRejectionReceipt of receipt.h takes the place of the empty receipt); after
// submission RecordExecuted (only without an error), then RecordReceiptSubmitted or
// RecordReceiptFailed.
//
// Outcomes: not this task, undecodable, no lookup or switch off -> not handled; a spec of
// this task that fails decoding or validation -> handled with the error (spec sentinel, every
// problem on its own line); a sidecar that is not enabled, available, running and healthy, a
// context already ended, or a failed or timed-out completion -> a "rejected" receipt with an
// error code and 0 metering units, no error; a measured completion -> a
// "backend_inference_measured" receipt with 1 unit. A completion with no output, no tokens or
// under 1 ms of total time is an execution error (receipt sentinel), not a receipt.
//
// Readiness is observed, never awaited: with keep-warm on, a ready keep-warm check is used
// as it is (the sidecar is not started); otherwise Start, and with keep-warm off one Status
// re-read when Start found the sidecar enabled and available but not healthy. The task never
// stops, restarts or reconfigures the sidecar. The completion is bounded by the spec's
// time-out; the only retry is the one unstreamed repeat when a stream is unavailable.
//
// Texts are cleaned (white space collapsed, at most 256 characters) before they enter a spec,
// a result, a receipt or the status; an error code naming a prompt, an output, a tensor, a
// token or a secret is replaced by "backend_inference_error_redacted".
//
// Thread-safety: the runner holds no state (its collaborators bring their own locking);
// LocalStatus is thread-safe; everything else is a pure function.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "core/json.h"
#include "v7/llamacpp/client.h"
#include "v7/llamacpp/manager.h"
#include "v7/llamacpp/residency_keeper.h"
#include "v7/task/task.h"

namespace talmyr::inferencebench {

inline constexpr std::string_view kBenchmarkTask = "v7_backend_inference_benchmark";
inline constexpr std::string_view kBenchmarkEnvVar = "TLM_NODE_V7_INFERENCE_BENCH";
inline constexpr std::string_view kBenchmarkBackend = "llama.cpp";
inline constexpr std::string_view kPromptProfileStandard = "standard_backend_probe";
inline constexpr std::string_view kProofMeasured = "backend_inference_measured";
inline constexpr std::string_view kProofRejected = "rejected";

inline constexpr int64_t kMaxTokensLimit = 8192;
inline constexpr int64_t kMaxTimeoutMs = 600000;

inline const core::Error ErrInvalidBenchmarkSpec{"inferencebench: invalid benchmark spec"};
inline const core::Error ErrInvalidBenchmarkReceipt{"inferencebench: invalid benchmark receipt"};

// The assignment's spec JSON (other keys ignored; a value of the wrong type fails decoding).
struct BenchmarkSpec {
  std::string Task;             // "task", trimmed: "v7_backend_inference_benchmark"
  std::string RequestID;        // "request_id", cleaned, required
  std::string BenchmarkID;      // "benchmark_id", cleaned, required
  std::string JobID;            // "job_id", trimmed (never cut: receipts carry it), required
  std::string Backend;          // "backend", normalised: "llama.cpp"
  std::string ModelID;          // "model_id", cleaned, required; sent to the server as it is
  std::string TargetNodeID;     // "target_node_id", cleaned, required
  std::string PromptHash;       // "prompt_hash", trimmed: the internal prompt's hash
  std::string PromptProfileID;  // "prompt_profile_id", cleaned: empty or "standard_backend_probe"
  int64_t MaxTokens = 0;        // "max_tokens": 1 to 8192
  int64_t TimeoutMs = 0;        // "timeout_ms": 1 to 600000
  int64_t CreatedAtUnixMs = 0;  // "created_at_unix_ms": above 0

  static void fromJson(const core::json::Node& n, BenchmarkSpec& out, core::json::DecodeState& st);
  friend bool operator==(const BenchmarkSpec&, const BenchmarkSpec&) = default;
};

// The outcome of one run (in memory only).
struct BenchmarkExecutionResult {
  BenchmarkSpec Spec;  // normalised
  std::string Backend;
  std::string ModelID;
  std::string PromptHash;
  std::string OutputHash;  // "sha256:" + 64 hex (receipt.h's hashBenchmarkOutput)
  int64_t OutputBytes = 0;
  int64_t TokensGenerated = 0;
  int64_t TTFTMs = 0;
  int64_t P95TTFTMs = 0;  // one completion: equal to TTFTMs
  int64_t TotalTimeMs = 0;
  double DecodeTPS = 0;    // tokens per second after the first token
  double EndToEndTPS = 0;  // tokens per second over the whole completion
  std::string ProofStatus;  // "backend_inference_measured" or "rejected"
  std::string ErrorCode;    // empty when measured

  friend bool operator==(const BenchmarkExecutionResult&, const BenchmarkExecutionResult&) = default;
};

// What runs one benchmark; the error is only for an invalid spec.
class BenchmarkRunner {
 public:
  virtual ~BenchmarkRunner() = default;
  virtual core::Result<BenchmarkExecutionResult> RunBackendInferenceBenchmark(const core::Context& ctx,
                                                                             const BenchmarkSpec& spec) const = 0;
};

// The sidecar as this task uses it (Start, Status) and the keep-warm check (CheckOnce): the
// sidecar Manager and the ResidencyKeeper implement them.
using LlamaCppSidecar = llamacpp::BenchmarkSidecar;
using KeepWarmChecker = llamacpp::KeepWarmChecker;

// The runner over the llama.cpp sidecar; every member is optional. Copy it freely.
//   Sidecar   null: a new manager from the process environment for each readiness check
//   KeepWarm  null: no keep-warm check; the sidecar is started directly
//   Client    null: a default OpenAIClient
//   Getenv    null: every variable reads empty (keep-warm off)
struct LlamaCppBenchmarkRunner final : BenchmarkRunner {
  std::shared_ptr<LlamaCppSidecar> Sidecar;
  std::shared_ptr<KeepWarmChecker> KeepWarm;
  std::shared_ptr<const llamacpp::CompletionClient> Client;
  core::Getenv Getenv;

  core::Result<BenchmarkExecutionResult> RunBackendInferenceBenchmark(const core::Context& ctx,
                                                                     const BenchmarkSpec& spec) const override;

 private:
  std::shared_ptr<LlamaCppSidecar> sidecar() const;
  const llamacpp::CompletionClient& client() const;
  core::Getenv getenv() const;
  llamacpp::LlamaCppSidecarStatus ensureSidecar(const core::Context& ctx) const;
};

struct BenchmarkAssignmentIdentity {
  std::string JobID;      // cleaned
  std::string RequestID;  // cleaned
  bool Ok = false;        // the spec names this task
};

// True when the trimmed text is a JSON object whose "task", trimmed, is this task's.
bool IsBenchmarkSpecJSON(std::string_view specJson);
// True only with a lookup whose TLM_NODE_V7_INFERENCE_BENCH, trimmed, is exactly "1".
bool BenchmarkEnabledFromEnv(const core::Getenv& lookup);
BenchmarkAssignmentIdentity BenchmarkAssignmentIdentityFromJSON(std::string_view specJson);
// The normalised, valid spec, or an error wrapping ErrInvalidBenchmarkSpec.
core::Result<BenchmarkSpec> DecodeBenchmarkSpec(std::string_view specJson);
// Every problem of the normalised spec, one per line, in check order; none when valid.
std::optional<core::Error> ValidateBenchmarkSpec(const BenchmarkSpec& spec);

// runner null: a LlamaCppBenchmarkRunner over a new manager from the environment, no keep-warm
// check, a default client and this lookup.
v7::ExecuteResult ExecuteBenchmarkAssignment(const core::Context& ctx, std::string_view specJson,
                                             const core::Getenv& lookup, const BenchmarkRunner* runner);
core::Result<v7::TaskReceipt> ExecuteBenchmarkSpec(const core::Context& ctx, const core::Getenv& lookup,
                                                   const BenchmarkRunner* runner, const BenchmarkSpec& spec);

// The checks a measured result must pass before it becomes a receipt (receipt sentinel): an
// output hash, output bytes, tokens and total time of at least 1.
std::optional<core::Error> ensureMeasuredMetrics(const BenchmarkExecutionResult& result);

// The task's local status, shown by the operator under "v7_inference_benchmark": a
// v7::JobStatus whose ids are cleaned to 256 characters and whose last error is the error's
// cleaned text ("backend_inference_benchmark_error" when that is blank).
using LocalStatusCounters = v7::JobStatusCounters;
using LocalStatusSnapshot = v7::JobStatusSnapshot;

class LocalStatus : public v7::JobStatus {
 public:
  LocalStatus();
};

std::shared_ptr<LocalStatus> NewLocalStatus();
// The same on a record that may be absent: recordings do nothing, Snapshot gives zero.
using v7::RecordError;
using v7::RecordExecuted;
using v7::RecordReceiptFailed;
using v7::RecordReceiptSubmitted;
using v7::RecordSeen;
using v7::Snapshot;

}  // namespace talmyr::inferencebench
