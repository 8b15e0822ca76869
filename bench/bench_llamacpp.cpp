// What the llama.cpp sidecar costs beyond the server it drives, each against a baseline run in
// the same program on the same server:
//   - the chat-completions client's time to first token as Complete reports it, against a raw
//     libcurl streaming reader of the same request to the same real llama-server (-t 1);
//   - events per second the client parses from one burst of the fake llama-server, against a
//     raw line reader of the same burst;
//   - a model switch (RestartWithModel tiny -> tiny2, then Status until healthy), against a
//     cold start on tiny2 polled at the same rate;
//   - Status of a healthy sidecar (paid per heartbeat), against one bare GET /health, both on
//     a server the sidecar launched;
//   - the benchmark runner's default run (one warm-up and three measured completions), on the
//     fake's llama-server-shaped 32-token stream and on the real llama-server, against four
//     bare client completions of the same request on the same server;
//   - the runner against a 200 MB event stream from the fake (3200 chunks of 64 KiB of 1 KiB deltas): the peak
//     resident-set growth of that one run (counter peak_rss_growth_MiB).
// The llama.cpp tools come from TALMYR_TEST_LLAMA_DIR (see tests/support/llama_env.h).
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "core/http.h"
#include "memory_probe.h"
#include "support/fake_llama.h"
#include "support/fake_sidecar.h"
#include "support/launched_sidecar.h"
#include "support/llama_env.h"
#include "v7/llamacpp/benchmark.h"
#include "v7/llamacpp/client.h"
#include "v7/llamacpp/manager.h"

namespace {

namespace core = talmyr::core;
namespace llamacpp = talmyr::llamacpp;
namespace testsupport = talmyr::testsupport;
using namespace std::chrono_literals;

const core::Context kBg = core::Context::background();
constexpr int kBurstEvents = 20000;
constexpr auto kPollEvery = 5ms;

// The real llama-server on tiny.gguf, started once for the whole program.
const testsupport::RealLlamaServer* realServer(benchmark::State& state) {
  static std::optional<core::Result<testsupport::RealLlamaServer>> server;
  static std::once_flag once;
  std::call_once(once, [] {
    auto tools = testsupport::findLlamaTools();
    if (!tools) {
      server.emplace(core::fail(tools.error()));
      return;
    }
    server.emplace(testsupport::RealLlamaServer::start(*tools));
  });
  if (!*server) {
    state.SkipWithError(server->error().text().c_str());
    return nullptr;
  }
  return &**server;
}

// A clock that remembers the times it handed out, so the client's own first-token instant is
// read with full resolution (Complete reports whole milliseconds).
class RecordingClock final : public core::Clock {
 public:
  core::WallTime now() const override {
    auto t = core::systemClock().now();
    times.push_back(t);
    return t;
  }
  core::SteadyTime monotonic() const override { return core::systemClock().monotonic(); }
  mutable std::vector<core::WallTime> times;
};

llamacpp::CompletionRequest chatRequest(const std::string& base) {
  llamacpp::CompletionRequest r;
  r.BaseURL = base;
  r.Prompt = "hello";
  r.MaxTokens = 8;
  r.Stream = true;
  return r;
}

void BM_ClientTTFT(benchmark::State& state) {
  const auto* server = realServer(state);
  if (server == nullptr) return;
  RecordingClock clock;
  const llamacpp::OpenAIClient client(core::Ambient().withClock(clock));
  double reportedMs = 0;
  for (auto _ : state) {
    clock.times.clear();
    auto r = client.Complete(kBg, chatRequest(server->baseUrl()));
    if (!r || clock.times.size() < 2) {
      state.SkipWithError(r ? "no first token" : r.error().text().c_str());
      return;
    }
    reportedMs += static_cast<double>(r->TTFTMs);
    state.SetIterationTime(std::chrono::duration<double>(clock.times[1] - clock.times[0]).count());
  }
  state.counters["reported_ttft_ms"] = benchmark::Counter(reportedMs, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ClientTTFT)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

// The baseline: one libcurl handle posting the same body; the first token is the first piece
// of the body that holds a non-empty delta.
struct RawStream {
  std::chrono::steady_clock::time_point first{};
  bool seen = false;
};

void BM_RawTTFT(benchmark::State& state) {
  const auto* server = realServer(state);
  if (server == nullptr) return;
  const std::string url = server->baseUrl() + "/v1/chat/completions";
  const std::string body =
      R"({"messages":[{"role":"system","content":"You are running a local llama.cpp readiness benchmark. Answer concisely."},)"
      R"({"role":"user","content":"hello"}],"stream":true,"max_tokens":8,"temperature":0})";
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: text/event-stream");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* ud) {
    auto& raw = *static_cast<RawStream*>(ud);
    if (!raw.seen && std::string_view(p, size * n).find("\"content\":\"") != std::string_view::npos) {
      raw.first = std::chrono::steady_clock::now();
      raw.seen = true;
    }
    return size * n;
  });
  RawStream raw;
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &raw);
  for (auto _ : state) {
    // llama-server may close a kept-alive connection after a stream; a send on such a
    // connection is repeated on a new one, and only the attempt that got an answer is timed.
    CURLcode rc = CURLE_OK;
    std::chrono::steady_clock::time_point start;
    for (int attempt = 0; attempt < 3; ++attempt) {
      raw = RawStream{};
      start = std::chrono::steady_clock::now();
      rc = curl_easy_perform(easy);
      if (rc != CURLE_SEND_ERROR && rc != CURLE_RECV_ERROR) break;
    }
    if (rc != CURLE_OK || !raw.seen) {
      state.SkipWithError(rc != CURLE_OK ? curl_easy_strerror(rc) : "no first token");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(raw.first - start).count());
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}
BENCHMARK(BM_RawTTFT)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

// One burst of kBurstEvents delta events, then [DONE], from the in-process fake.
testsupport::FakeLlamaServer* burstServer(benchmark::State& state) {
  static std::unique_ptr<testsupport::FakeLlamaServer> fake;
  static std::once_flag once;
  std::call_once(once, [] {
    testsupport::FakeLlamaStream events;
    for (int i = 0; i < kBurstEvents; ++i) events.delta(" tok");
    events.done();
    testsupport::FakeLlamaScript script;
    script.on("POST", "/v1/chat/completions",
              testsupport::FakeLlamaAnswer::sse(testsupport::FakeLlamaStream().burst(events)));
    fake = std::make_unique<testsupport::FakeLlamaServer>(script);
    if (!fake->start()) fake.reset();
  });
  if (!fake) state.SkipWithError("the fake llama-server did not start");
  return fake.get();
}

void BM_ClientBurst(benchmark::State& state) {
  auto* fake = burstServer(state);
  if (fake == nullptr) return;
  const llamacpp::OpenAIClient client;
  for (auto _ : state) {
    auto r = client.Complete(kBg, chatRequest(fake->baseUrl()));
    if (!r || r->TokensGenerated != kBurstEvents) {
      state.SkipWithError(r ? "wrong event count" : r.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->Output);
  }
  state.SetItemsProcessed(state.iterations() * kBurstEvents);
}
BENCHMARK(BM_ClientBurst)->Unit(benchmark::kMillisecond);

// The baseline: the same burst read through the same transport, split into lines and the
// "data:" lines counted, nothing decoded.
void BM_RawLineReaderBurst(benchmark::State& state) {
  auto* fake = burstServer(state);
  if (fake == nullptr) return;
  core::http::Request req;
  req.method = "POST";
  req.url = fake->baseUrl() + "/v1/chat/completions";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = R"({"messages":[{"role":"user","content":"hello"}],"stream":true})";
  for (auto _ : state) {
    std::string line;
    int64_t events = 0;
    req.sink = [&](const core::http::Response&, std::string_view chunk) -> std::optional<core::Error> {
      for (char c : chunk) {
        if (c != '\n') {
          line.push_back(c);
          continue;
        }
        if (line.starts_with("data:")) ++events;
        line.clear();
      }
      return std::nullopt;
    };
    auto r = core::http::sharedClient().send(kBg, req);
    if (!r || events != kBurstEvents + 1) {
      state.SkipWithError(r ? "wrong event count" : r.error().text().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBurstEvents);
}
BENCHMARK(BM_RawLineReaderBurst)->Unit(benchmark::kMillisecond);

struct SwitchFixture {
  std::optional<core::fs::TempDir> dir;
  std::string tiny;
  std::string tiny2;
  llamacpp::LlamaCppSidecarConfig cfg;
};

std::optional<SwitchFixture> switchFixture(benchmark::State& state) {
  auto tools = testsupport::findLlamaTools();
  if (!tools) {
    state.SkipWithError(tools.error().text().c_str());
    return std::nullopt;
  }
  SwitchFixture f;
  auto dir = core::fs::TempDir::make("talmyr-bench-llamacpp-");
  auto tiny = dir ? testsupport::copyModel(*tools, "tiny.gguf", dir->path()) : core::Result<std::string>();
  auto tiny2 = dir ? testsupport::copyModel(*tools, "tiny2.gguf", dir->path()) : core::Result<std::string>();
  if (!dir || !tiny || !tiny2) {
    state.SkipWithError("cannot copy the models");
    return std::nullopt;
  }
  f.dir.emplace(std::move(*dir));
  f.tiny = *tiny;
  f.tiny2 = *tiny2;
  f.cfg.Enabled = true;
  f.cfg.ServerPath = tools->server;
  f.cfg.ModelPath = f.tiny;
  f.cfg.Port = testsupport::freeLoopbackPort();
  f.cfg.Threads = 1;
  return f;
}

// Probes at the given rate until healthy; false after 60 s.
bool pollHealthy(llamacpp::Manager& m) {
  for (int i = 0; i < 12000; ++i) {
    if (m.Status(kBg).Healthy) return true;
    kBg.sleepFor(kPollEvery);
  }
  return false;
}

void BM_ModelSwitch(benchmark::State& state) {
  auto f = switchFixture(state);
  if (!f) return;
  auto m = llamacpp::NewManager(f->cfg);
  m->Start(kBg);
  if (!pollHealthy(*m)) {
    state.SkipWithError("the sidecar did not become healthy");
    return;
  }
  bool second = false;
  for (auto _ : state) {
    second = !second;
    m->RestartWithModel(kBg, second ? f->tiny2 : f->tiny);
    if (!pollHealthy(*m)) {
      state.SkipWithError("the switched sidecar did not become healthy");
      break;
    }
  }
  m->Stop(kBg);
  llamacpp::StopLaunchedServers();
}
BENCHMARK(BM_ModelSwitch)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

void BM_ColdStart(benchmark::State& state) {
  auto f = switchFixture(state);
  if (!f) return;
  f->cfg.ModelPath = f->tiny2;
  for (auto _ : state) {
    auto m = llamacpp::NewManager(f->cfg);
    m->Start(kBg);
    if (!pollHealthy(*m)) {
      state.SkipWithError("the sidecar did not become healthy");
      break;
    }
    state.PauseTiming();
    m->Stop(kBg);
    llamacpp::StopLaunchedServers();  // the port is free again before the next start
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ColdStart)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

// A sidecar that launched the real llama-server on tiny.gguf, kept for the whole program and
// launched again when a benchmark before has stopped every launched server.
llamacpp::Manager* launchedSidecar(benchmark::State& state) {
  static std::shared_ptr<llamacpp::Manager> m;
  if (!m) {
    auto tools = testsupport::findLlamaTools();
    if (!tools) {
      state.SkipWithError(tools.error().text().c_str());
      return nullptr;
    }
    m = llamacpp::NewManager(testsupport::realSidecarConfig(*tools));
  }
  if (m->Status(kBg).Healthy) return m.get();
  const auto st = testsupport::startSidecarHealthy(*m);
  if (!st.Healthy) {
    state.SkipWithError(("the sidecar did not become healthy: " + st.Reason).c_str());
    return nullptr;
  }
  return m.get();
}

void BM_StatusHealthy(benchmark::State& state) {
  auto* m = launchedSidecar(state);
  if (m == nullptr) return;
  for (auto _ : state) {
    auto st = m->Status(kBg);
    if (!st.Healthy) {
      state.SkipWithError(st.LastError.c_str());
      return;
    }
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_StatusHealthy)->Unit(benchmark::kMicrosecond);

void BM_BareHealth(benchmark::State& state) {
  auto* m = launchedSidecar(state);
  if (m == nullptr) return;
  core::http::Request req;
  req.url = m->Status(kBg).BaseURL + "/health";
  for (auto _ : state) {
    auto r = core::http::sharedClient().send(kBg, req);
    if (!r || !r->ok()) {
      state.SkipWithError("GET /health failed");
      return;
    }
    benchmark::DoNotOptimize(r->body);
  }
}
BENCHMARK(BM_BareHealth)->Unit(benchmark::kMicrosecond);

// ---- The benchmark runner -----------------------------------------------------------------

// What llama-server streams for a 32-token completion: 32 one-word deltas, the finish chunk
// with usage, [DONE].
testsupport::FakeLlamaServer* normalServer(benchmark::State& state) {
  static std::unique_ptr<testsupport::FakeLlamaServer> fake;
  static std::once_flag once;
  std::call_once(once, [] {
    testsupport::FakeLlamaStream stream;
    for (int i = 0; i < 32; ++i) stream.delta(" tok");
    stream.finish("length", 20, 32).done();
    testsupport::FakeLlamaScript script;
    script.on("POST", "/v1/chat/completions", testsupport::FakeLlamaAnswer::sse(stream));
    fake = std::make_unique<testsupport::FakeLlamaServer>(script);
    if (!fake->start()) fake.reset();
  });
  if (!fake) state.SkipWithError("the fake llama-server did not start");
  return fake.get();
}

llamacpp::BenchmarkRunner runnerFor(const std::string& base) {
  llamacpp::BenchmarkRunner runner;
  runner.Sidecar = std::make_shared<testsupport::FakeSidecar>(testsupport::readySidecarStatus(base));
  return runner;
}

void runDefault(benchmark::State& state, const std::string& base) {
  const auto runner = runnerFor(base);
  for (auto _ : state) {
    auto snap = runner.Run(kBg, llamacpp::DefaultBenchmarkConfig());
    if (snap.Status != "completed") {
      state.SkipWithError(snap.LastError.c_str());
      return;
    }
    benchmark::DoNotOptimize(snap);
  }
}

// The baseline: the runner's four completions, made bare with the same request.
void completeFourTimes(benchmark::State& state, const std::string& base) {
  const llamacpp::OpenAIClient client;
  llamacpp::CompletionRequest req;
  req.BaseURL = base;
  req.ModelID = "tiny.gguf";
  req.Prompt = llamacpp::kInternalBenchmarkPrompt;
  req.MaxTokens = 32;
  req.Stream = true;
  for (auto _ : state) {
    for (int i = 0; i < 4; ++i) {
      auto r = client.Complete(kBg, req);
      if (!r) {
        state.SkipWithError(r.error().text().c_str());
        return;
      }
      benchmark::DoNotOptimize(r->Output);
    }
  }
}

void BM_RunnerDefaultFake(benchmark::State& state) {
  if (auto* fake = normalServer(state)) runDefault(state, fake->baseUrl());
}
BENCHMARK(BM_RunnerDefaultFake)->Unit(benchmark::kMicrosecond);

void BM_FourCompletionsFake(benchmark::State& state) {
  if (auto* fake = normalServer(state)) completeFourTimes(state, fake->baseUrl());
}
BENCHMARK(BM_FourCompletionsFake)->Unit(benchmark::kMicrosecond);

void BM_RunnerDefaultReal(benchmark::State& state) {
  if (const auto* server = realServer(state)) runDefault(state, server->baseUrl());
}
BENCHMARK(BM_RunnerDefaultReal)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_FourCompletionsReal(benchmark::State& state) {
  if (const auto* server = realServer(state)) completeFourTimes(state, server->baseUrl());
}
BENCHMARK(BM_FourCompletionsReal)->Unit(benchmark::kMillisecond)->Iterations(50);

// One run (no warm-up, one measured completion) against 200 MB of text deltas and [DONE].
void BM_RunnerHugeStream(benchmark::State& state) {
  constexpr int kChunk = 64 << 10;
  constexpr int kChunks = 3200;
  const std::string delta = testsupport::FakeLlamaStream::deltaText(std::string(1024, 'x'));
  std::string chunk;
  while (chunk.size() < kChunk) chunk += delta;
  testsupport::FakeLlamaScript script;
  script.on("POST", "/v1/chat/completions",
            testsupport::FakeLlamaAnswer::sse(testsupport::FakeLlamaStream().chunks(chunk, kChunks).done()));
  testsupport::FakeLlamaServer fake(script);
  if (!fake.start()) {
    state.SkipWithError("the fake llama-server did not start");
    return;
  }
  const auto runner = runnerFor(fake.baseUrl());
  llamacpp::BenchmarkConfig cfg = llamacpp::DefaultBenchmarkConfig();
  cfg.WarmupRuns = 0;
  cfg.MeasuredRuns = 1;
  cfg.TimeoutMs = 600000;
  talmyr::benchsupport::MemoryProbe probe;
  std::string outcome;
  for (auto _ : state) {
    auto snap = runner.Run(kBg, cfg);
    outcome = snap.Status + " " + snap.LastError;
  }
  probe.report(state);
  state.counters["stream_MiB"] = static_cast<double>(chunk.size()) * kChunks / (1 << 20);
  state.SetLabel(outcome);
}
BENCHMARK(BM_RunnerHugeStream)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
