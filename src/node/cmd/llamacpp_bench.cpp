#include "node/cmd/llamacpp_bench.h"

#include <chrono>
#include <memory>

#include "core/ambient.h"
#include "core/context.h"
#include "core/flags.h"
#include "core/text.h"
#include "node/cmd/command.h"
#include "v7/llamacpp/client.h"
#include "v7/llamacpp/manager.h"
#include "v7/modeltask/sidecar.h"

namespace talmyr::node {

namespace text = core::text;

namespace {

constexpr int64_t kDefaultTimeoutMs = 60000;
const core::Error errTimeoutNotPositive{"timeout must be greater than zero"};
constexpr std::string_view kBenchUsage = "usage: talmyr-node llamacpp-bench --json --max-tokens 32 --runs 3";

}  // namespace

core::Result<int64_t> parseLlamaCppBenchTimeoutMs(std::string_view raw) {
  const std::string_view s = text::trimSpace(raw);
  if (s.empty()) return kDefaultTimeoutMs;
  // A whole number is milliseconds; one too large for 64 bits is read as a duration below
  // (and fails there, for want of a unit).
  if (auto ms = text::parseInt(s)) {
    if (*ms <= 0) return std::unexpected(errTimeoutNotPositive);
    return *ms;
  }
  auto d = text::parseDuration(s);
  if (!d) return std::unexpected(core::Error("invalid timeout " + text::quote(s)));
  if (d->count() <= 0) return std::unexpected(errTimeoutNotPositive);
  return std::chrono::duration_cast<std::chrono::milliseconds>(*d).count();
}

core::Result<LlamaCppBenchFlags> parseLlamaCppBenchFlags(const std::vector<std::string>& args) {
  std::string model;
  int64_t maxTokens = 32;
  int64_t runs = 3;
  int64_t warmupRuns = 1;
  std::string timeout = std::to_string(kDefaultTimeoutMs) + "ms";
  LlamaCppBenchFlags f;
  Command cmd("llamacpp-bench");
  auto& fs = cmd.flags();
  fs.stringFlag("model", &model, "llama.cpp model ID or model filename");
  fs.intFlag("max-tokens", &maxTokens, "Maximum generated tokens");
  fs.intFlag("runs", &runs, "Measured benchmark runs");
  fs.intFlag("warmup-runs", &warmupRuns, "Warmup runs before measurement");
  fs.stringFlag("timeout", &timeout, "Benchmark timeout as duration or milliseconds");
  fs.boolFlag("json", &f.json, "Print JSON output");
  auto rest = cmd.parseQuiet(args);
  if (!rest) return std::unexpected(rest.error());
  if (!rest->empty()) return std::unexpected(core::Error(std::string(kBenchUsage)));
  auto timeoutMs = parseLlamaCppBenchTimeoutMs(timeout);
  if (!timeoutMs) return std::unexpected(timeoutMs.error());

  llamacpp::BenchmarkConfig& c = f.config;
  c.ModelID = model;
  c.MaxTokens = maxTokens;
  c.TimeoutMs = *timeoutMs;
  c.Streaming = true;
  c.MeasuredRuns = runs;
  c.WarmupRuns = warmupRuns;
  c.Temperature = 0;
  if (auto bad = llamacpp::ValidateBenchmarkConfig(c)) return std::unexpected(*bad);
  c = llamacpp::NormalizeBenchmarkConfig(c);
  return f;
}

int runLlamaCppBench(const std::vector<std::string>& args, const core::Getenv& getenv, std::ostream& out,
                     std::ostream& err) {
  auto flags = parseLlamaCppBenchFlags(args);
  if (!flags) return Command::flagError(err, flags.error(), true);
  if (!llamacpp::BenchmarkEnabledFromEnv(getenv)) {
    err << llamacpp::kBenchmarkEnvVar << "=1 required for llama.cpp benchmark\n";
    return kExitUsage;
  }

  auto [ctx, cancel] = core::withTimeoutMs(core::Context::background(), flags->config.TimeoutMs);
  core::CancelGuard release(cancel);
  const core::Ambient ambient = core::Ambient().withEnv(getenv);
  const auto sidecar = llamacpp::NewManagerFromEnv(ambient);
  // A server this command launches still has to load its model: wait for it to answer healthy
  // before measuring, and stop it afterwards. A server it attached to (another manager's of
  // this process) is left running.
  const llamacpp::LlamaCppSidecarStatus started = sidecar->Start(ctx);
  // Nothing runs although the sidecar could (a launch that failed, a port that something else
  // holds): say why beside the benchmark's own line.
  if (started.Enabled && started.Available && !started.Running && !started.Reason.empty()) {
    err << started.Reason << "\n";
  }
  const bool launched = started.Running && !started.Attached;
  if (launched) {
    modeltask::WaitForModel(
        ctx, *modeltask::ManagerSidecar(sidecar), started,
        [](const llamacpp::LlamaCppSidecarStatus& s) { return s.Healthy; }, ambient.sleeper());
  }
  llamacpp::BenchmarkRunner runner;
  runner.Sidecar = sidecar;
  runner.Client = std::make_shared<llamacpp::OpenAIClient>();
  const llamacpp::BenchmarkStatusSnapshot snapshot = runner.Run(ctx, flags->config);
  if (launched) sidecar->Stop(core::Context::background());
  out << llamacpp::FormatBenchmarkStatus(flags->json, snapshot) << "\n";
  return snapshot.Status == llamacpp::kBenchmarkStatusCompleted ? kExitOK : kExitFailed;
}

}  // namespace talmyr::node
