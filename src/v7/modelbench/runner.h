// One model benchmark run on the node's always-on native inference server.
//
// ModelBenchmarkRunner is what the task, the series and the self-test call. Its one
// implementation, NativeInferenceModelBenchmarkRunner, makes sure the server serves the spec's
// model (NativeInference::EnsureModel, then Healthy, then ServerURL), sends one streamed chat
// completion (POST <server>/v1/chat/completions), measures time to first text, wall time and
// tokens per second, and hashes the generated text as it arrives; the text itself is never held
// whole and never leaves the runner.
//
// Outcomes of RunModelBenchmark:
//   spec invalid                  zero result, the spec's joined error
//   nothing could be sent         "native_model_unavailable" result, no error (the code tells
//                                 why: runtime, manager, model switch, readiness, address)
//   request or stream failed,     "native_model_failed" result and a ModelBenchmarkError
//   or no text
//   measured                      "native_model_measured" result, with the result's joined
//                                 validation error when it does not validate
// Every run is bounded by the spec's time-out (model switch, request and stream alike). A
// successful model switch changes the model served to every user of the inference server and
// stays after the run.
//
// The answer is read as server-sent events, one line at a time (lines up to 1 MiB): only lines
// beginning with "data: " (the blank included) carry chunks, "data: [DONE]" ends the reading,
// and a line beginning with "error:" (how llama-server reports a failure after its 200 answer)
// fails the run like a chunk that carries an error.
//
// Times: start, end and first text come from the runner's clock (ambient.clock()): durations
// from its monotonic readings, Unix milliseconds from its wall readings.
//
// A runner is a plain value and running never changes it: one runner may run on several
// threads at once as long as its NativeInference and transport allow that.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/ambient.h"
#include "core/context.h"
#include "core/error.h"
#include "v7/modelbench/spec.h"

namespace talmyr::modelbench {

// A run's result and its error (see the outcomes above); both may be set at once.
struct ModelBenchmarkRun {
  ModelBenchmarkResult Result;
  std::optional<core::Error> Err;
};

class ModelBenchmarkRunner {
 public:
  virtual ~ModelBenchmarkRunner() = default;
  virtual ModelBenchmarkRun RunModelBenchmark(const core::Context& ctx, const ModelBenchmarkSpec& spec) const = 0;
};

// The native inference server's supervisor as the runner needs it (the inference manager
// implements it through an adapter).
class NativeInference {
 public:
  virtual ~NativeInference() = default;
  // Makes the catalog model the served one and waits, under ctx, until the server is healthy
  // with it; success means it is served.
  virtual core::Result<void> EnsureModel(const core::Context& ctx, std::string_view modelKey) = 0;
  // The server answers its health check.
  virtual bool Healthy() = 0;
  // The key of the model being served (the runner does not call it).
  virtual std::string ModelName() = 0;
  // The server's base address, e.g. "http://127.0.0.1:8081" (trailing "/" allowed).
  virtual std::string ServerURL() = 0;
};

// The runner's system message, sent before the prompt.
inline constexpr std::string_view kBenchmarkSystemMessage =
    "You are running a local native model benchmark self-test. Answer concisely.";

class NativeInferenceModelBenchmarkRunner final : public ModelBenchmarkRunner {
 public:
  // The server supervisor; null means the node has no inference manager.
  std::shared_ptr<NativeInference> Native;
  std::string AgentVersion;  // blank means "dev"
  std::string OS;            // blank means this machine's OS name (platform::osName)
  std::string Arch;          // blank means this machine's architecture (platform::archName)
  bool GPUDetected = false;
  std::string GPUModel;  // copied trimmed; a model without GPUDetected fails validation
  // Whether native inference is possible on this node; when empty, whenever Native is set.
  std::function<bool()> RuntimeAvailable;
  // The prompt to send; empty (no content and a blank label) means the legacy self-test prompt.
  ModelBenchmarkPrompt Prompt;
  // Clock and HTTP transport (the shared client unless replaced; it has no time-out of its own).
  core::Ambient ambient;

  ModelBenchmarkRun RunModelBenchmark(const core::Context& ctx, const ModelBenchmarkSpec& spec) const override;
};

}  // namespace talmyr::modelbench
