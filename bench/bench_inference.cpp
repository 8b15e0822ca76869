// What the inference manager adds around llama.cpp's server, against a direct client of the
// same server in the same run.
//
// BM_RelayFirstToken        a streamed chat job through the manager to the fake hub, on the real
//                           llama-server with a tiny model. Counters: relay_delay_us, the time
//                           from the node's reader seeing the first event to the hub holding
//                           it; hub_ttft_ms, from the job's start to the first event at the hub.
// BM_DirectFirstToken       the baseline: the same request posted straight to the server;
//                           direct_ttft_ms to its first event.
// BM_RelayBurst             a burst of events from the fake llama-server relayed to the fake
//                           hub: events per second.
// BM_DirectBurst            the baseline: a client reading the same burst line by line.
// BM_ModelSwitch            EnsureModel between two tiny models on the real server, with the
//                           manager's own waits (3 s before a relaunch, 2 s health tick, 1 s
//                           switch poll): seconds per switch.
// BM_ColdStartPolledAlike   the baseline: the server started directly on the second model and
//                           polled like the manager polls (2 s health tick, then the next 1 s
//                           poll); BM_ColdStartTight polls every millisecond (the server's own
//                           start time).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/log.h"
#include "core/process.h"
#include "core/tasks.h"
#include "core/ticker.h"
#include "hub/client.h"
#include "inference/manager.h"
#include "support/fake_hub.h"
#include "support/fake_llama.h"
#include "support/llama_env.h"

namespace {

using namespace talmyr;
namespace http = core::http;
using Clock = std::chrono::steady_clock;

constexpr int kBurstEvents = 20000;
const std::string kChatSpec = R"({"messages":[{"role":"user","content":"hello"}],"max_tokens":32,"temperature":0})";
const std::string kChatBody =
    R"({"model":"talmyr-llama-3.2-3b","messages":[{"role":"user","content":"hello"}],"stream":true,"max_tokens":32,"temperature":0})";

// Keeps the benchmark's output to the benchmark's own lines.
struct QuietLogs {
  QuietLogs() : previous(core::log::defaultHandler()) {
    core::log::setDefault(std::make_shared<core::log::TextHandler>(core::log::Level::Error,
                                                                   [](std::string_view) { return true; }));
  }
  ~QuietLogs() { core::log::setDefault(previous); }
  std::shared_ptr<core::log::Handler> previous;
};

// Passes requests to the shared client and notes when the first "data: " bytes of a chat
// answer reach the node's reader.
class ReaderClock final : public http::Transport {
 public:
  core::Result<http::Response> send(const core::Context& ctx, const http::Request& req) override {
    if (!req.sink || !req.url.ends_with("/v1/chat/completions")) return http::sharedClient().send(ctx, req);
    http::Request wrapped = req;
    wrapped.sink = [this, inner = req.sink](const http::Response& head, std::string_view chunk) {
      if (!seen_.exchange(true)) firstEvent_ = Clock::now();
      return inner(head, chunk);
    };
    return http::sharedClient().send(ctx, wrapped);
  }
  void reset() { seen_ = false; }
  Clock::time_point firstEvent() const { return firstEvent_; }

 private:
  std::atomic<bool> seen_{false};
  Clock::time_point firstEvent_{};
};

// The hub's stream route timed on the hub's side: when the first bytes arrived.
struct HubStreamClock {
  std::mutex mu;
  std::optional<Clock::time_point> first;

  void install(testsupport::FakeHub& hub, const std::string& path) {
    hub.server().onRaw("POST", path, [this](const httplib::Request&, httplib::Response& res,
                                            const httplib::ContentReader* reader) {
      if (reader) {
        (*reader)([this](const char*, size_t) {
          std::lock_guard lk(mu);
          if (!first) first = Clock::now();
          return true;
        });
      }
      res.status = 200;
      res.set_content("{\"ok\":true}", "application/json");
    });
  }
  std::optional<Clock::time_point> take() {
    std::lock_guard lk(mu);
    auto f = first;
    first.reset();
    return f;
  }
};

hub::Client benchClient(const std::string& base) {
  auto keys = core::crypto::generateKeyPair().value();
  return hub::New(base, keys.publicKey, keys.privateKey);
}

// A data folder with the real server in "bin" and the tiny models under two catalog names.
struct RealSetup {
  core::fs::TempDir dir;
  testsupport::LlamaTools tools;
  std::string port;

  static std::optional<RealSetup> make(benchmark::State& state) {
    auto tools = testsupport::findLlamaTools();
    if (!tools) {
      state.SkipWithError(tools.error().text().c_str());
      return std::nullopt;
    }
    auto dir = core::fs::TempDir::make("tlm-bench-inference-");
    if (!dir) {
      state.SkipWithError(dir.error().text().c_str());
      return std::nullopt;
    }
    RealSetup s{std::move(*dir), *tools, std::to_string(testsupport::freeLoopbackPort())};
    const std::string models = s.dir.path() + "/models";
    auto a = testsupport::copyModel(s.tools, "tiny.gguf", models, inference::findModel("talmyr-llama-3.2-3b")->FileName);
    auto b = testsupport::copyModel(s.tools, "tiny2.gguf", models, inference::findModel("tinyllama")->FileName);
    std::error_code ec;
    std::filesystem::create_directories(s.dir.path() + "/bin", ec);
    if (!ec) std::filesystem::copy_file(s.tools.server, s.dir.path() + "/bin/llama-server", ec);
    if (!a || !b || ec) {
      state.SkipWithError("could not prepare the data folder");
      return std::nullopt;
    }
    return s;
  }

  inference::ManagerOptions options(http::Transport* transport = nullptr) const {
    inference::ManagerOptions o;
    o.ambient = core::Ambient().withEnv(core::mapGetenv(
        {{"TLM_INFERENCE_PORT", port}, {"TLM_INFERENCE_THREADS", "1"}, {"TLM_CTX_SIZE", "512"}}));
    if (transport) o.ambient = o.ambient.withTransport(*transport);
    o.serverEnv = testsupport::llamaChildEnv();
    o.amdDevicePath.clear();
    return o;
  }
};

// Runs the manager until the scope ends.
struct Running {
  std::pair<core::Context, core::Cancel> run = core::withCancel(core::Context::background());
  core::TaskGroup tasks;
  inference::Manager& m;

  explicit Running(inference::Manager& manager) : m(manager) {
    tasks.spawn("bench manager", [this] { m.Start(run.first); });
  }
  ~Running() {
    run.second();
    tasks.join();
  }
  bool healthy(std::chrono::seconds bound = std::chrono::seconds(120)) {
    auto until = Clock::now() + bound;
    while (!m.Healthy()) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
};

void BM_RelayFirstToken(benchmark::State& state) {
  QuietLogs quiet;
  auto setup = RealSetup::make(state);
  if (!setup) return;
  testsupport::FakeHub hub;
  if (!hub.start()) return state.SkipWithError("fake hub did not start");
  HubStreamClock hubClock;
  hubClock.install(hub, "/api/v1/node/inference/stream/bench-job");
  auto client = benchClient(hub.baseUrl());
  ReaderClock reader;
  inference::Manager m(setup->dir.path(), setup->options(&reader));
  Running run(m);
  if (!run.healthy()) return state.SkipWithError("llama-server did not become healthy");

  double delayUs = 0, ttftMs = 0;
  const auto ctx = core::Context::background();
  for (auto _ : state) {
    reader.reset();
    auto start = Clock::now();
    auto r = m.RunStreamingJob(ctx, ctx, client, "bench-job", kChatSpec);
    if (!r) return state.SkipWithError(r.error().text().c_str());
    auto atHub = hubClock.take();
    if (!atHub) return state.SkipWithError("no event reached the hub");
    delayUs += std::chrono::duration<double, std::micro>(*atHub - reader.firstEvent()).count();
    ttftMs += std::chrono::duration<double, std::milli>(*atHub - start).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["relay_delay_us"] = delayUs / n;
  state.counters["hub_ttft_ms"] = ttftMs / n;
}

void BM_DirectFirstToken(benchmark::State& state) {
  QuietLogs quiet;
  auto setup = RealSetup::make(state);
  if (!setup) return;
  inference::Manager m(setup->dir.path(), setup->options());
  Running run(m);
  if (!run.healthy()) return state.SkipWithError("llama-server did not become healthy");
  double ttftMs = 0;
  for (auto _ : state) {
    std::optional<Clock::time_point> first;
    http::Request req;
    req.method = "POST";
    req.url = m.ServerURL() + "/v1/chat/completions";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = kChatBody;
    req.sink = [&](const http::Response&, std::string_view) -> std::optional<core::Error> {
      if (!first) first = Clock::now();
      return std::nullopt;
    };
    auto start = Clock::now();
    auto r = http::sharedClient().send(core::Context::background(), req);
    if (!r || !first) return state.SkipWithError("direct request failed");
    ttftMs += std::chrono::duration<double, std::milli>(*first - start).count();
  }
  state.counters["direct_ttft_ms"] = ttftMs / static_cast<double>(state.iterations());
}

testsupport::FakeLlamaScript burstScript() {
  testsupport::FakeLlamaStream events;
  for (int i = 0; i < kBurstEvents; ++i) events.delta(" tok" + std::to_string(i % 100));
  testsupport::FakeLlamaScript script;
  script.on("POST", "/v1/chat/completions",
            testsupport::FakeLlamaAnswer::sse(testsupport::FakeLlamaStream().burst(events).done()));
  return script;
}

void BM_RelayBurst(benchmark::State& state) {
  QuietLogs quiet;
  testsupport::FakeLlamaServer fake(burstScript());
  if (!fake.start()) return state.SkipWithError("fake llama-server did not start");
  testsupport::FakeHub hub;
  if (!hub.start()) return state.SkipWithError("fake hub did not start");
  auto client = benchClient(hub.baseUrl());
  auto dir = core::fs::TempDir::make("tlm-bench-burst-");
  inference::ManagerOptions o;
  o.ambient = core::Ambient().withEnv(core::mapGetenv({{"TLM_INFERENCE_PORT", std::to_string(fake.port())}}));
  inference::Manager m(dir->path(), o);
  const auto ctx = core::Context::background();
  for (auto _ : state) {
    auto r = m.RunStreamingJob(ctx, ctx, client, "burst-job", kChatSpec);
    if (!r) return state.SkipWithError(r.error().text().c_str());
    state.PauseTiming();
    hub.clearRequests();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBurstEvents);
}

void BM_DirectBurst(benchmark::State& state) {
  testsupport::FakeLlamaServer fake(burstScript());
  if (!fake.start()) return state.SkipWithError("fake llama-server did not start");
  for (auto _ : state) {
    std::string partial;
    std::size_t events = 0;
    http::Request req;
    req.method = "POST";
    req.url = "http://localhost:" + std::to_string(fake.port()) + "/v1/chat/completions";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = kChatBody;
    req.sink = [&](const http::Response&, std::string_view chunk) -> std::optional<core::Error> {
      while (!chunk.empty()) {
        auto nl = chunk.find('\n');
        if (nl == std::string_view::npos) {
          partial.append(chunk);
          break;
        }
        partial.append(chunk.substr(0, nl));
        if (partial.starts_with("data: ")) ++events;
        partial.clear();
        chunk.remove_prefix(nl + 1);
      }
      return std::nullopt;
    };
    auto r = http::sharedClient().send(core::Context::background(), req);
    if (!r || events < kBurstEvents) return state.SkipWithError("direct read failed");
  }
  state.SetItemsProcessed(state.iterations() * kBurstEvents);
}

void BM_ModelSwitch(benchmark::State& state) {
  QuietLogs quiet;
  auto setup = RealSetup::make(state);
  if (!setup) return;
  inference::Manager m(setup->dir.path(), setup->options());
  Running run(m);
  if (!run.healthy()) return state.SkipWithError("llama-server did not become healthy");
  bool second = true;
  for (auto _ : state) {
    auto r = m.EnsureModel(core::Context::background(), second ? "tinyllama" : "talmyr-llama-3.2-3b");
    if (!r) return state.SkipWithError(r.error().text().c_str());
    second = !second;
  }
}

// Starts the server on the second model and returns the seconds until it counts as started:
// with the manager's rhythm (first healthy answer on a 2 s tick, seen at the next 1 s poll)
// or polled every millisecond.
std::optional<double> coldStart(const RealSetup& s, bool alike) {
  core::process::Spec spec;
  spec.program = s.dir.path() + "/bin/llama-server";
  spec.args = {"--model", s.dir.path() + "/models/" + inference::findModel("tinyllama")->FileName, "--port", s.port,
               "--host", "127.0.0.1", "--threads", "1", "--ctx-size", "512", "--log-disable"};
  spec.env = testsupport::llamaChildEnv();
  spec.out = core::process::Sink::discard();
  spec.err = core::process::Sink::discard();
  auto start = Clock::now();
  auto proc = core::process::spawn(spec);
  if (!proc) return std::nullopt;
  auto healthy = [&] {
    http::Request req;
    req.url = "http://localhost:" + s.port + "/health";
    req.timeout = std::chrono::seconds(3);
    auto r = http::sharedClient().send(core::Context::background(), req);
    return r && r->status == 200;
  };
  std::optional<double> took;
  if (alike) {
    core::Ticker tick(std::chrono::seconds(2));
    while (tick.wait(core::Context::background())) {
      if (healthy()) break;
    }
    // The switch's caller looks once a second.
    auto seen = std::chrono::ceil<std::chrono::seconds>(Clock::now() - start);
    std::this_thread::sleep_until(start + seen);
  } else {
    while (!healthy()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  took = std::chrono::duration<double>(Clock::now() - start).count();
  proc->kill();
  (void)proc->wait();
  return took;
}

void coldStarts(benchmark::State& state, bool alike) {
  auto setup = RealSetup::make(state);
  if (!setup) return;
  for (auto _ : state) {
    auto t = coldStart(*setup, alike);
    if (!t) return state.SkipWithError("llama-server did not start");
    state.SetIterationTime(*t);
  }
}

void BM_ColdStartPolledAlike(benchmark::State& state) { coldStarts(state, true); }
void BM_ColdStartTight(benchmark::State& state) { coldStarts(state, false); }

}  // namespace

BENCHMARK(BM_RelayFirstToken)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectFirstToken)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RelayBurst)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectBurst)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModelSwitch)->Iterations(4)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ColdStartPolledAlike)->Iterations(4)->Unit(benchmark::kSecond)->UseManualTime();
BENCHMARK(BM_ColdStartTight)->Iterations(4)->Unit(benchmark::kSecond)->UseManualTime();

BENCHMARK_MAIN();
