// What the inference manager adds around llama.cpp's server, against a direct client of the
// same server in the same run.
//
// BM_RelayDelay/loaded:N    pairs of a streamed chat job through the manager to the fake hub
//                           and the same request posted straight to the same real llama-server
//                           (tiny model), in alternating order. The job's time to first token
//                           runs from handing it to the manager to the first event bytes at
//                           the hub, the direct one from sending the request to its first body
//                           bytes; the relay delay of a pair is their difference. Counters:
//                           delay_median_us, delay_p99_us, hub_ttft_median_ms,
//                           direct_ttft_median_ms and head_to_token_median_ms (the server's
//                           time from its answer's head to the first event). loaded:1 runs a
//                           busy thread on every processor the program may use.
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

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

// Busy threads, one per processor this process may run on, for the loaded runs.
class Load {
 public:
  explicit Load(bool on) {
    if (!on) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    const int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        std::uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x * 6364136223846793005ULL + 1;
        sink_.fetch_add(x, std::memory_order_relaxed);
      });
    }
  }
  ~Load() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sink_{0};
  std::vector<std::thread> threads_;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// One direct request to the server: the time from sending it to its first body bytes, and
// from its head to those bytes (the server's prompt processing).
std::optional<std::pair<double, double>> directFirstToken(const std::string& url) {
  std::optional<Clock::time_point> head, first;
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = kChatBody;
  req.onHead = [&](const http::Response&) { head = Clock::now(); };
  req.sink = [&](const http::Response&, std::string_view) -> std::optional<core::Error> {
    if (!first) first = Clock::now();
    return std::nullopt;
  };
  const auto start = Clock::now();
  auto r = http::sharedClient().send(core::Context::background(), req);
  if (!r || !first || !head) return std::nullopt;
  return std::pair{std::chrono::duration<double, std::milli>(*first - start).count(),
                   std::chrono::duration<double, std::milli>(*first - *head).count()};
}

// Pairs of one relayed job and one direct request against the same server, their order
// alternating. The relayed time runs from handing the job to the node to the first event
// bytes at the hub; the direct one from sending the request to its first body bytes. The
// relay delay of a pair is the difference.
void BM_RelayDelay(benchmark::State& state) {
  QuietLogs quiet;
  auto setup = RealSetup::make(state);
  if (!setup) return;
  testsupport::FakeHub hub;
  if (!hub.start()) return state.SkipWithError("fake hub did not start");
  HubStreamClock hubClock;
  hubClock.install(hub, "/api/v1/node/inference/stream/bench-job");
  auto client = benchClient(hub.baseUrl());
  inference::Manager m(setup->dir.path(), setup->options());
  Running run(m);
  if (!run.healthy()) return state.SkipWithError("llama-server did not become healthy");
  const std::string url = m.ServerURL() + "/v1/chat/completions";
  const auto ctx = core::Context::background();

  auto relayed = [&]() -> std::optional<double> {
    const auto start = Clock::now();
    auto r = m.RunStreamingJob(ctx, ctx, client, "bench-job", kChatSpec);
    auto atHub = hubClock.take();
    if (!r || !atHub) return std::nullopt;
    return std::chrono::duration<double, std::milli>(*atHub - start).count();
  };
  // Warm both paths once.
  if (!relayed() || !directFirstToken(url)) return state.SkipWithError("warm-up failed");

  Load load(state.range(0) != 0);
  std::vector<double> delays, hubTtft, directTtft, prompt;
  bool relayFirst = true;
  for (auto _ : state) {
    std::optional<double> hubMs;
    std::optional<std::pair<double, double>> direct;
    if (relayFirst) {
      hubMs = relayed();
      direct = directFirstToken(url);
    } else {
      direct = directFirstToken(url);
      hubMs = relayed();
    }
    relayFirst = !relayFirst;
    if (!hubMs || !direct) return state.SkipWithError("a job of the pair failed");
    delays.push_back((*hubMs - direct->first) * 1000.0);
    hubTtft.push_back(*hubMs);
    directTtft.push_back(direct->first);
    prompt.push_back(direct->second);
  }
  state.counters["delay_median_us"] = percentile(delays, 0.5);
  state.counters["delay_p99_us"] = percentile(delays, 0.99);
  state.counters["hub_ttft_median_ms"] = percentile(hubTtft, 0.5);
  state.counters["direct_ttft_median_ms"] = percentile(directTtft, 0.5);
  state.counters["head_to_token_median_ms"] = percentile(prompt, 0.5);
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

BENCHMARK(BM_RelayDelay)->ArgName("loaded")->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RelayBurst)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectBurst)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModelSwitch)->Iterations(4)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ColdStartPolledAlike)->Iterations(4)->Unit(benchmark::kSecond)->UseManualTime();
BENCHMARK(BM_ColdStartTight)->Iterations(4)->Unit(benchmark::kSecond)->UseManualTime();

BENCHMARK_MAIN();
