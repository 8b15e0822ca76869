// What a model benchmark costs on top of the streamed chat completion it measures, against a
// real llama-server (the tiny model, one thread): one RunModelBenchmark of 16 tokens against
// the same streamed POST sent directly through the toolkit's HTTP client and read to its end;
// and a 1 + 5 series with its hashed receipt against six such direct POSTs. Both sides send
// the same body to the same server over the shared client, so the ratios are the runner's and
// the series' own overhead (stream parsing, hashing, validation, the receipt).
// scripts/bench.sh prints the ratios (bench_modelbench.sh).
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

#include "core/http.h"
#include "core/json.h"
#include "support/llama_env.h"
#include "v7/modelbench/runner.h"
#include "v7/modelbench/series.h"

using namespace talmyr;
using namespace talmyr::modelbench;

namespace {

constexpr int64_t kTokens = 16;
constexpr std::string_view kPrompt = "Generate one short readiness sentence for a local Talmyr native model benchmark.";

struct FixedNative : NativeInference {
  std::string url;
  core::Result<void> EnsureModel(const core::Context&, std::string_view) override { return {}; }
  bool Healthy() override { return true; }
  std::string ModelName() override { return "tiny"; }
  std::string ServerURL() override { return url; }
};

ModelBenchmarkSpec spec() {
  ModelBenchmarkSpec s;
  s.Task = "v7_model_benchmark";
  s.RequestID = "bench-req";
  s.JobID = "bench-job";
  s.ModelID = "tiny";
  s.PromptLabel = std::string(kLegacyPromptLabel);
  s.PromptHash = HashBenchmarkPrompt(kLegacyPromptLabel, kPrompt);
  s.MaxTokens = kTokens;
  s.TimeoutMs = 60000;
  s.CreatedAtUnixMs = 1700000000000;
  return s;
}

// The body the runner sends for spec(): the legacy prompt, no temperature.
std::string runnerBody() {
  std::string out;
  core::json::Writer w(out);
  w.beginObject();
  w.field("model", "tiny");
  w.key("messages").beginArray();
  w.beginObject().field("role", "system").field("content", kBenchmarkSystemMessage).endObject();
  w.beginObject().field("role", "user").field("content", kPrompt).endObject();
  w.endArray();
  w.field("stream", true).field("max_tokens", kTokens);
  w.endObject();
  return out;
}

NativeInferenceModelBenchmarkRunner runnerFor(const std::string& url) {
  auto native = std::make_shared<FixedNative>();
  native->url = url;
  NativeInferenceModelBenchmarkRunner r;
  r.Native = native;
  r.AgentVersion = "bench";
  r.RuntimeAvailable = [] { return true; };
  return r;
}

// The baseline: the same POST, its streamed answer read to the end and dropped.
bool directPost(const std::string& url, const std::string& body) {
  core::http::Request req;
  req.method = "POST";
  req.url = url + "/v1/chat/completions";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  size_t bytes = 0;
  req.sink = [&](const core::http::Response&, std::string_view piece) -> std::optional<core::Error> {
    bytes += piece.size();
    return std::nullopt;
  };
  auto resp = core::http::sharedClient().send(core::Context::background(), req);
  benchmark::DoNotOptimize(bytes);
  return resp && resp->status == 200 && bytes > 0;
}

// One llama-server for the whole program; an error text when it cannot run.
struct Shared {
  std::optional<testsupport::RealLlamaServer> server;
  std::string error;
};

Shared& shared() {
  static Shared s = [] {
    Shared out;
    auto tools = testsupport::findLlamaTools();
    if (!tools) {
      out.error = tools.error().text();
      return out;
    }
    auto server = testsupport::RealLlamaServer::start(*tools);
    if (!server) {
      out.error = server.error().text();
      return out;
    }
    out.server.emplace(std::move(*server));
    // The first answers of a fresh server are slower; neither side should pay for them.
    for (int i = 0; i < 5; ++i) directPost(out.server->baseUrl(), runnerBody());
    return out;
  }();
  return s;
}

#define REQUIRE_SERVER(state)                      \
  if (!shared().server) {                          \
    (state).SkipWithError(shared().error.c_str()); \
    return;                                        \
  }                                                \
  const std::string url = shared().server->baseUrl()

void BM_RunModelBenchmark(benchmark::State& state) {
  REQUIRE_SERVER(state);
  const auto runner = runnerFor(url);
  const auto s = spec();
  for (auto _ : state) {
    auto run = runner.RunModelBenchmark(core::Context::background(), s);
    if (run.Err || run.Result.ProofStatus != kProofMeasured) {
      state.SkipWithError(run.Err ? run.Err->text().c_str() : run.Result.Metrics.ErrorCode.c_str());
      return;
    }
    benchmark::DoNotOptimize(run.Result.OutputHash);
  }
}

void BM_DirectStreamedPost(benchmark::State& state) {
  REQUIRE_SERVER(state);
  const std::string body = runnerBody();
  for (auto _ : state) {
    if (!directPost(url, body)) {
      state.SkipWithError("direct POST failed");
      return;
    }
  }
}

void BM_SeriesOnePlusFiveWithReceipt(benchmark::State& state) {
  REQUIRE_SERVER(state);
  const auto runner = runnerFor(url);
  ModelBenchmarkSeriesSpec s;
  s.RequestID = "bench-req";
  s.JobID = "bench-job";
  s.ModelID = "tiny";
  s.PromptHash = HashBenchmarkPrompt(kLegacyPromptLabel, kPrompt);
  s.MaxTokens = kTokens;
  s.TimeoutMs = 60000;
  s.WarmupRuns = 1;
  s.MeasuredRuns = 5;
  s.CreatedAtUnixMs = 1700000000000;
  for (auto _ : state) {
    auto out = ExecuteModelBenchmarkSeriesSpec(core::Context::background(), &runner, s);
    if (out.Err || out.Receipt.ResultHashHex.empty()) {
      state.SkipWithError(out.Err ? out.Err->text().c_str() : "no receipt");
      return;
    }
    benchmark::DoNotOptimize(out.Receipt.ResultHashHex);
  }
}

void BM_SixDirectStreamedPosts(benchmark::State& state) {
  REQUIRE_SERVER(state);
  const std::string body = runnerBody();
  for (auto _ : state) {
    for (int i = 0; i < 6; ++i) {
      if (!directPost(url, body)) {
        state.SkipWithError("direct POST failed");
        return;
      }
    }
  }
}

BENCHMARK(BM_RunModelBenchmark)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DirectStreamedPost)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SeriesOnePlusFiveWithReceipt)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SixDirectStreamedPosts)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
