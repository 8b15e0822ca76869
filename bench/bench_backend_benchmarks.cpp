// The llama.cpp benchmarks' own cost against a real llama-server (tiny.gguf, one thread),
// launched once by the sidecar manager and healthy before any timing.
//
// BM_RunnerRun                  BenchmarkRunner::Run: 1 warm-up and 20 measured streamed runs
//                               of 32 tokens (health probe, requests, stream parsing,
//                               measurement, percentiles, hashes). Counter p50_decode_tps: the
//                               runner's own p50 decode rate, compared by the hook with the
//                               generation rate llama-bench reports for the same model.
// BM_DirectStreamedPosts        the baseline: the same 21 streamed POSTs (same body bytes) sent
//                               directly through the toolkit's HTTP client, each stream read to
//                               its end without parsing.
// BM_InferenceBenchmarkTask     one "v7_backend_inference_benchmark": readiness, one streamed
//                               completion, measurement and the receipt with its hash.
// BM_DirectStreamedPost         its baseline: one direct streamed POST.
// scripts/bench.sh prints the ratios (bench_backend_benchmarks.sh).
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include "core/http.h"
#include "core/json.h"
#include "support/launched_sidecar.h"
#include "v7/inferencebench/benchmark.h"
#include "v7/llamacpp/benchmark.h"
#include "v7/llamacpp/manager.h"

namespace {

using namespace talmyr;
namespace http = core::http;

constexpr int kMeasuredRuns = 20;
constexpr int kTokens = 32;
const core::Context kBg = core::Context::background();

// The server, launched by the sidecar manager on first use and kept for the whole program.
struct Server {
  std::shared_ptr<llamacpp::Manager> manager;
  std::string baseUrl;
  std::string error;
};

Server& server() {
  static Server s = [] {
    Server out;
    auto tools = testsupport::findLlamaTools();
    if (!tools) {
      out.error = tools.error().text();
      return out;
    }
    out.manager = llamacpp::NewManager(testsupport::realSidecarConfig(*tools));
    const auto st = testsupport::startSidecarHealthy(*out.manager);
    out.baseUrl = st.BaseURL;
    if (!st.Healthy) out.error = "the sidecar's server did not become healthy: " + st.Reason;
    return out;
  }();
  return s;
}

// The body the chat-completions client sends for the internal prompt.
std::string streamedBody() {
  std::string out;
  core::json::Writer w(out);
  w.beginObject();
  w.field("model", "tiny.gguf");
  w.key("messages").beginArray();
  w.beginObject()
      .field("role", "system")
      .field("content", "You are running a local llama.cpp readiness benchmark. Answer concisely.")
      .endObject();
  w.beginObject().field("role", "user").field("content", llamacpp::kInternalBenchmarkPrompt).endObject();
  w.endArray();
  w.field("stream", true);
  w.field("max_tokens", kTokens);
  w.field("temperature", 0);
  w.endObject();
  return out;
}

// One streamed POST, its body read to the end; the bytes read.
size_t directStreamedPost(const std::string& url, const std::string& body) {
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}};
  req.body = body;
  size_t bytes = 0;
  req.sink = [&](const http::Response&, std::string_view chunk) -> std::optional<core::Error> {
    bytes += chunk.size();
    return std::nullopt;
  };
  auto resp = http::sharedClient().send(kBg, req);
  if (!resp || !resp->ok()) return 0;
  return bytes;
}

void BM_RunnerRun(benchmark::State& state) {
  Server& s = server();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  llamacpp::BenchmarkRunner runner;
  runner.Sidecar = s.manager;
  llamacpp::BenchmarkConfig cfg = llamacpp::DefaultBenchmarkConfig();
  cfg.MaxTokens = kTokens;
  cfg.WarmupRuns = 1;
  cfg.MeasuredRuns = kMeasuredRuns;
  cfg.Streaming = true;
  double decodeTps = 0;
  for (auto _ : state) {
    auto snap = runner.Run(kBg, cfg);
    if (snap.Status != "completed") return state.SkipWithError(("run failed: " + snap.LastError).c_str());
    decodeTps = snap.Metrics.P50DecodeTPS;
  }
  state.counters["p50_decode_tps"] = decodeTps;
}

void BM_DirectStreamedPosts(benchmark::State& state) {
  Server& s = server();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const std::string url = s.baseUrl + "/v1/chat/completions";
  const std::string body = streamedBody();
  for (auto _ : state) {
    for (int i = 0; i < 1 + kMeasuredRuns; ++i) {
      if (directStreamedPost(url, body) == 0) return state.SkipWithError("direct POST failed");
    }
  }
}

void BM_InferenceBenchmarkTask(benchmark::State& state) {
  Server& s = server();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  inferencebench::LlamaCppBenchmarkRunner runner;
  runner.Sidecar = s.manager;
  inferencebench::BenchmarkSpec spec;
  spec.Task = inferencebench::kBenchmarkTask;
  spec.RequestID = "req-bench";
  spec.BenchmarkID = "bench-1";
  spec.JobID = "job-bench";
  spec.Backend = "llama.cpp";
  spec.ModelID = "tiny.gguf";
  spec.TargetNodeID = "node-bench";
  spec.PromptHash = llamacpp::HashBenchmarkPrompt();
  spec.MaxTokens = kTokens;
  spec.TimeoutMs = 60000;
  spec.CreatedAtUnixMs = 1700000000000;
  const auto lookup = core::mapGetenv({});
  for (auto _ : state) {
    auto receipt = inferencebench::ExecuteBenchmarkSpec(kBg, lookup, &runner, spec);
    if (!receipt) return state.SkipWithError(receipt.error().text().c_str());
    if (receipt->MeteringUnits != 1) return state.SkipWithError("the benchmark was not measured");
    benchmark::DoNotOptimize(receipt->ResultHashHex);
  }
}

void BM_DirectStreamedPost(benchmark::State& state) {
  Server& s = server();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const std::string url = s.baseUrl + "/v1/chat/completions";
  const std::string body = streamedBody();
  for (auto _ : state) {
    if (directStreamedPost(url, body) == 0) return state.SkipWithError("direct POST failed");
  }
}

BENCHMARK(BM_RunnerRun)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DirectStreamedPosts)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_InferenceBenchmarkTask)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DirectStreamedPost)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
