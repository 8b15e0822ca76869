/*
 * Parses the self-test's options, then posts the benchmark request to the running node's loopback
 * operator API and decodes its JSON answer. When the port is not a number, the exchange fails or
 * the status is not 2xx, the same self-test runs in this process instead. One context, bounded by
 * the time-out, covers both paths. The result, or the first error, is printed by
 * runModelBenchSelfTest.
 */
#include "node/cmd/modelbench_selftest.h"

#include <chrono>

#include "core/http.h"
#include "core/json.h"
#include "core/text.h"
#include "node/cmd/command.h"
#include "node/cmd/llamacpp_bench.h"
#include "node/console/runtime.h"
#include "node/jobs/version.h"
#include "v7/modelbench/selftest.h"
#include "v7/modelbench/spec.h"

namespace talmyr::node {

namespace {

// A non-2xx answer is read this far and dropped; a 2xx answer (one small result) this far.
constexpr std::size_t kErrorBodyLimit = 4096;
// 1 << 20 is 1048576 bytes; a 2xx answer longer than that is an error, not a reason to run
// locally.
constexpr std::size_t kResultBodyLimit = 1 << 20;

// The port as a URL may carry it: one or more decimal digits.
bool portLooksValid(std::string_view port) {
  // Only an empty port or a non-digit is refused; no range is checked here, so "99999" passes on
  // to the request.
  if (port.empty()) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

modelbench::ModelBenchmarkRun runLocally(const core::Context& ctx, const std::string& modelID, int64_t tokens,
                                         int64_t timeoutMs, const NativeRuntimeProbe& runtimeAvailable) {
  modelbench::NativeInferenceModelBenchmarkRunner runner;
  runner.AgentVersion = std::string(agentVersion);
  // Without a probe the native runtime counts as available, as the heartbeat has it, so the
  // result tells that no inference manager runs in this process.
  runner.RuntimeAvailable = runtimeAvailable ? runtimeAvailable : [] { return true; };
  // The self-test normalises this configuration itself; a TimeoutMs of 0 selects its default.
  modelbench::ModelBenchmarkSelfTestConfig cfg{.ModelID = modelID, .MaxTokens = tokens, .TimeoutMs = timeoutMs};
  return modelbench::RunModelBenchmarkSelfTest(ctx, &runner, cfg);
}

}  // namespace

core::Result<ModelBenchSelfTestFlags> parseModelBenchSelfTestFlags(const std::vector<std::string>& args) {
  ModelBenchSelfTestFlags f;
  // The time-out is kept as text so that it goes through the same parser as llamacpp-bench: empty
  // gives 60000, and "90s" gives 90000.
  std::string timeout = "60000ms";
  Command cmd("modelbench-selftest");
  auto& fs = cmd.flags();
  fs.stringFlag("model", &f.modelID, "Native model ID");
  fs.intFlag("tokens", &f.tokens, "Maximum generated tokens");
  fs.stringFlag("timeout", &timeout, "Benchmark timeout as duration or milliseconds");
  fs.boolFlag("json", &f.json, "Print JSON output");
  // The words left after the options are dropped, so positional words are ignored. The model ID
  // and token count are not checked here.
  if (auto rest = cmd.parseQuiet(args); !rest) return std::unexpected(rest.error());
  auto ms = parseLlamaCppBenchTimeoutMs(timeout);
  if (!ms) return std::unexpected(ms.error());
  f.timeoutMs = *ms;
  return f;
}

modelbench::ModelBenchmarkRun runModelBenchSelfTestViaOperatorAPI(const core::Context& ctx, const std::string& modelID,
                                                                  int64_t tokens, int64_t timeoutMs,
                                                                  std::string_view port,
                                                                  const NativeRuntimeProbe& runtimeAvailable) {
  std::string body;
  core::json::Writer w(body);
  // A writer error ends the call with an empty result and that error, before any request is sent.
  w.beginObject().field("model_id", modelID).field("max_tokens", tokens).field("timeout_ms", timeoutMs).endObject();
  if (w.error()) return {{}, *w.error()};

  const std::string_view trimmedPort = core::text::trimSpace(port);
  if (portLooksValid(trimmedPort)) {
    core::http::Request req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::string(trimmedPort) + std::string(kModelBenchmarkRunPath);
    req.headers = {{"Content-Type", "application/json"}};
    req.body = std::move(body);
    req.bodyLimit = kResultBodyLimit;
    req.errorBodyLimit = kErrorBodyLimit;
    auto resp = core::http::sharedClient().send(ctx, req);
    // A failed exchange or a non-2xx status falls through to the local run below; only a 2xx
    // answer returns from here.
    if (resp && resp->ok()) {
      if (resp->truncated) {
        return {{}, core::Error("model benchmark answer exceeds " + std::to_string(kResultBodyLimit) + " bytes")};
      }
      modelbench::ModelBenchmarkResult result;
      if (auto bad = core::json::decodeFirst(resp->body, result)) return {{}, *bad};
      // The decoded result comes back even when validation fails, alongside the validation error.
      return {result, modelbench::ValidateModelBenchmarkResult(result)};
    }
  }
  // Reached for a bad port, a failed exchange or a non-2xx answer.
  return runLocally(ctx, modelID, tokens, timeoutMs, runtimeAvailable);
}

int runModelBenchSelfTest(const std::vector<std::string>& args, const core::Getenv& getenv, std::ostream& out,
                          std::ostream& err, const NativeRuntimeProbe& runtimeAvailable) {
  auto flags = parseModelBenchSelfTestFlags(args);
  if (!flags) return Command::flagError(err, flags.error(), false);
  // A sub-millisecond time-out reads as 0, which the self-test takes as its default; the
  // context does the same rather than expire before the first step.
  const int64_t contextMs =
      flags->timeoutMs > 0 ? flags->timeoutMs
                           : modelbench::normalizeModelBenchmarkSelfTestConfig({.TimeoutMs = 0}).TimeoutMs;
  auto [ctx, cancel] = core::withTimeoutMs(core::Context::background(), contextMs);
  core::CancelGuard release(cancel);
  // The text is handed to the request as is; runModelBenchSelfTestViaOperatorAPI trims it and
  // checks that it holds only digits.
  const std::string port = operatorAPIPort("45890", getenv);
  auto run = runModelBenchSelfTestViaOperatorAPI(ctx, flags->modelID, flags->tokens, flags->timeoutMs, port,
                                                 runtimeAvailable);
  // An error from either path, remote or local, goes to err with the failure exit code, and
  // nothing is printed on out.
  if (run.Err) return Command::failed(err, *run.Err);
  return Command::done(out, modelbench::FormatModelBenchmarkSelfTestResult(flags->json, run.Result));
}

}  // namespace talmyr::node
