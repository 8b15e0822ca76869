// The llama.cpp benchmark runner: measures the local sidecar by sending one fixed internal
// prompt through the chat-completions client a configured number of times (warm-up runs, then
// measured runs) and condensing the measured runs into a BenchmarkStatusSnapshot: nearest-rank
// p50 and p95 of time to first token, total time and two token rates, summed token and byte
// counts, a hash of the fixed prompt, a hash of the measured outputs, a proof status and a
// short error code. Nothing is written to disk or sent anywhere; the snapshot is the result.
//
// Who calls it: the `llamacpp-bench` subcommand and the operator's benchmark route (both
// refuse unless BenchmarkEnabledFromEnv, validate with ValidateBenchmarkConfig, then Run), model
// prepare and model warm (through their own one-method interface: BackendBenchmarkRunner fits),
// the "v7_llamacpp_backend_benchmark" task (backend_benchmark.h) and the backend inference
// benchmark (CompleteInternalBenchmarkPrompt, HashBenchmarkPrompt).
//
// Run never fails: every outcome is a snapshot, "completed" or "failed" with a short code
// ("llamacpp_invalid_config", "llamacpp_sidecar_disabled" / "_unavailable" / "_unhealthy", a
// client error code, else "llamacpp_request_failed"). Readiness is observed, never awaited:
// a sidecar that Start has just launched and that does not answer its probe yet gives
// "llamacpp_sidecar_unhealthy" at once. The runner never stops or restarts the sidecar; one
// it launched keeps running, and a runner without a sidecar builds a new manager per run,
// which attaches to that server next time. Run sets no bound on run counts, token limit or
// time-out (callers bound them): measurement lists grow with the runs completed, so a huge
// run count ends at the time-out, not in an allocation. Outputs are not kept: each measured
// output is hashed and counted as its run ends, so a run holds at most one (and the client
// caps that at kMaxCompletionOutputBytes).
//
// Every text that reaches a snapshot passes cleanStatusText; an error code that holds the
// benchmark prompt (any letter case) becomes "llamacpp_benchmark_error_redacted".
//
// Thread-safety: a BenchmarkRunner holds no mutable state; several Runs may proceed at once
// (the sidecar and client must allow that, as Manager and OpenAIClient do). BenchmarkLocalStatus
// is thread-safe. Everything else is a pure function.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/ambient.h"
#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "core/json.h"
#include "v7/llamacpp/client.h"
#include "v7/llamacpp/manager.h"
#include "v7/task/task.h"

namespace talmyr::llamacpp {

// The one prompt the benchmarks send (53 bytes, no line end).
inline constexpr std::string_view kInternalBenchmarkPrompt = "Write one short sentence about distributed computing.";
inline constexpr std::string_view kBenchmarkBackend = "llama.cpp";

inline constexpr std::string_view kBenchmarkStatusCompleted = "completed";
inline constexpr std::string_view kBenchmarkStatusFailed = "failed";

inline constexpr std::string_view kProofBackendMeasured = "llamacpp_backend_measured";
inline constexpr std::string_view kProofBackendFailed = "llamacpp_backend_failed";
inline constexpr std::string_view kProofBackendUnavailable = "llamacpp_backend_unavailable";

inline constexpr std::string_view kBenchmarkEnvVar = "TLM_LLAMA_CPP_BENCH";

// What to run. The operator's benchmark request body uses the same JSON keys.
struct BenchmarkConfig {
  std::string ModelID;      // "model_id", left out when empty; empty: the sidecar's model
  int64_t MaxTokens = 0;    // "max_tokens"
  double Temperature = 0;   // "temperature"
  int64_t TimeoutMs = 0;    // "timeout_ms": the whole run, sidecar start included
  bool Streaming = false;   // "streaming": ask for a stream first
  int64_t MeasuredRuns = 0;  // "measured_runs"
  int64_t WarmupRuns = 0;    // "warmup_runs": runs before them, not measured

  void toJson(core::json::Writer& w) const;
  // Keys present in the JSON replace the fields; the others keep their value (decode into
  // DefaultBenchmarkConfig() to fill the defaults).
  static void fromJson(const core::json::Node& n, BenchmarkConfig& out, core::json::DecodeState& st);
  friend bool operator==(const BenchmarkConfig&, const BenchmarkConfig&) = default;
};

// Model id empty, 32 tokens, temperature 0, 60000 ms, streaming on, 3 measured, 1 warm-up.
BenchmarkConfig DefaultBenchmarkConfig();
// The first failing check of: max_tokens, timeout_ms, measured_runs, warmup_runs, temperature
// below 0 ("<key> must be non-negative"). Zero passes; a temperature that is not a number
// passes.
std::optional<core::Error> ValidateBenchmarkConfig(const BenchmarkConfig& cfg);
// Model id cleaned (256); max tokens 0 -> 32, time-out 0 -> 60000, measured runs 0 -> 3;
// negative warm-up runs and temperature -> 0; negative max tokens, time-out and measured runs
// stay (Run validates first). Warm-up 0 stays 0.
BenchmarkConfig NormalizeBenchmarkConfig(BenchmarkConfig cfg);

// The measurements. JSON keys in declared order; "omitted" ones are left out when empty or 0.
struct BenchmarkMetrics {
  bool Available = false;       // "available": the sidecar status's Available
  bool SidecarHealthy = false;  // "sidecar_healthy"
  bool ModelLoaded = false;     // "model_loaded": healthy and a model path
  std::string ModelID;          // "model_id", omitted
  std::string ModelPath;        // "model_path", omitted
  std::string ModelFilename;    // "model_filename", omitted
  std::string PromptHash;       // "prompt_hash": HashBenchmarkPrompt()
  std::string OutputHash;       // "output_hash", omitted: hash of the measured outputs
  int64_t OutputBytes = 0;      // "output_bytes"
  int64_t WarmupRuns = 0;       // "warmup_runs"
  int64_t MeasuredRuns = 0;     // "measured_runs"
  int64_t P50TTFTMs = 0;        // "p50_ttft_ms"
  int64_t P95TTFTMs = 0;        // "p95_ttft_ms"
  int64_t P50TotalTimeMs = 0;   // "p50_total_time_ms"
  int64_t P95TotalTimeMs = 0;   // "p95_total_time_ms"
  double P50DecodeTPS = 0;      // "p50_decode_tps"
  double P95DecodeTPS = 0;      // "p95_decode_tps"
  double P50EndToEndTPS = 0;    // "p50_end_to_end_tps"
  double P95EndToEndTPS = 0;    // "p95_end_to_end_tps"
  int64_t TokensGenerated = 0;  // "tokens_generated"
  std::string Backend;          // "backend": "llama.cpp"
  std::string RuntimeKind;      // "runtime_kind": "llama.cpp"
  std::string ProofStatus;      // "proof_status"
  bool Streaming = false;       // "streaming": the last successful request was streamed
  int64_t PromptTokens = 0;     // "prompt_tokens", omitted
  int64_t CompletionTokens = 0;  // "completion_tokens", omitted

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const BenchmarkMetrics&, const BenchmarkMetrics&) = default;
};

// The result of a run.
struct BenchmarkStatusSnapshot {
  OptionalTime LastRunAt;  // "last_run_at": always written, unset as 0001-01-01T00:00:00Z
  std::string Status;      // "status": "completed" or "failed"
  BenchmarkMetrics Metrics;  // "metrics"
  std::string LastError;   // "last_error": an error code, empty when completed

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const BenchmarkStatusSnapshot&, const BenchmarkStatusSnapshot&) = default;
};

// The one-method interface of the tasks that run a benchmark (BenchmarkRunner implements it).
class BackendBenchmarkRunner {
 public:
  virtual ~BackendBenchmarkRunner() = default;
  virtual BenchmarkStatusSnapshot Run(const core::Context& ctx, const BenchmarkConfig& cfg) const = 0;
};

// The runner: three replaceable collaborators, each optional. Copy it freely.
//   Sidecar  null: each Run builds a new manager from the ambient's environment
//            (NewManagerFromEnv); only Start is called
//   Client   null: a default OpenAIClient
//   ambient  its clock stamps LastRunAt (the runner's "now"); its environment configures a
//            per-run manager
struct BenchmarkRunner final : BackendBenchmarkRunner {
  std::shared_ptr<BenchmarkSidecar> Sidecar;
  std::shared_ptr<const CompletionClient> Client;
  core::Ambient ambient;

  BenchmarkStatusSnapshot Run(const core::Context& ctx, const BenchmarkConfig& cfg) const override;
};

// One completion and whether it was requested as a stream.
struct StreamedCompletion {
  CompletionResult Result;
  bool Streamed = false;
};

// What one completion measured. Total time and time to first token at least 0, the first
// within the total; tokens: the server's count when above 0, else an estimate from the output;
// rates unrounded, 0 without tokens or time: decode over the time after the first token (the
// whole time when nothing follows it), end to end over the whole time.
struct CompletionTiming {
  int64_t TTFTMs = 0;
  int64_t TotalTimeMs = 0;
  int64_t TokensGenerated = 0;
  double DecodeTPS = 0;
  double EndToEndTPS = 0;
};
CompletionTiming TimeCompletion(const CompletionResult& result);

// Sends req as it is; a streamed request that fails with llamacpp_stream_unavailable is sent
// once more without streaming (Streamed is then false); any other error comes back as it is.
core::Result<StreamedCompletion> completeWithFallback(const core::Context& ctx, const CompletionClient& client,
                                                      const CompletionRequest& req);

// Sends req with its prompt replaced by the internal benchmark prompt (client null: a default
// OpenAIClient). A streamed request that fails with llamacpp_stream_unavailable is sent once
// more without streaming (Streamed is then false); any other error comes back as it is.
core::Result<StreamedCompletion> CompleteInternalBenchmarkPrompt(const core::Context& ctx,
                                                                 const CompletionClient* client, CompletionRequest req);

// "sha256:" + hex SHA-256 of "talmyr:v7:llamacpp_benchmark_prompt:v1\n" + the prompt.
const std::string& HashBenchmarkPrompt();

// True only when the lookup exists and TLM_LLAMA_CPP_BENCH, trimmed, is exactly "1".
bool BenchmarkEnabledFromEnv(const core::Getenv& getenv);

// The snapshot, normalised: as one JSON object (no indentation, no line end) when json is set,
// else one line "llama.cpp benchmark status=... available=... healthy=... p50_ttft_ms=...
// p50_decode_tps=<3 decimals> proof_status=...".
std::string FormatBenchmarkStatus(bool json, const BenchmarkStatusSnapshot& snapshot);

// A rate with three decimals, halves away from zero; 0 for a value that is not positive or
// not finite. A rate too large to scale by 1000 is already whole and kept as it is.
double roundTPS(double x);

// The last recorded snapshot, behind a reader-writer lock (the operator runtime owns one).
class BenchmarkLocalStatus {
 public:
  // Stores the snapshot normalised.
  void Record(const BenchmarkStatusSnapshot& snapshot);
  // The stored snapshot, normalised again (a fresh record: status empty, backend and runtime
  // kind "llama.cpp", proof status "llamacpp_backend_unavailable", zero time).
  BenchmarkStatusSnapshot Snapshot() const;

 private:
  v7::StatusRecord<BenchmarkStatusSnapshot> rec_;
};

std::shared_ptr<BenchmarkLocalStatus> NewBenchmarkLocalStatus();
// On a record that may be absent: Record does nothing, Snapshot gives the zero snapshot.
void Record(BenchmarkLocalStatus* status, const BenchmarkStatusSnapshot& snapshot);
BenchmarkStatusSnapshot Snapshot(const BenchmarkLocalStatus* status);

}  // namespace talmyr::llamacpp
