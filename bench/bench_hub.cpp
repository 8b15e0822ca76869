// What a signed hub request costs the node: a heartbeat round trip to the loopback fake hub
// (which verifies every signature, as the hub does), the same heartbeat against a loopback
// server that only answers, the client's own work with no network at all, and the two pieces
// of that work that a signed request adds: the signature and the canonical JSON body.
// Each round trip benchmark runs 10,000 heartbeats over one kept-alive connection.
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <chrono>
#include <set>

#include "core/crypto.h"
#include "core/http.h"
#include "core/json.h"
#include "hub/client.h"
#include "hub/timezone.h"
#include "support/fake_hub.h"

namespace {

namespace core = talmyr::core;
namespace crypto = talmyr::core::crypto;
namespace hub = talmyr::hub;
namespace testsupport = talmyr::testsupport;

constexpr int kCalls = 10000;
constexpr double kCpu = 37.25, kMem = 61.5, kGpu = 12.0, kPower = 143.7;

crypto::KeyPair benchKeys() {
  crypto::Bytes seed(32, 0x42);
  return crypto::keyPairFromSeed(seed).value();
}

hub::Client benchClient(const std::string& base, std::vector<hub::Option> opts = {}) {
  auto keys = benchKeys();
  return hub::New(base, keys.publicKey, keys.privateKey, std::move(opts));
}

void heartbeats(benchmark::State& state, const hub::Client& c) {
  const auto ctx = core::Context::background();
  for (auto _ : state) {
    auto r = c.Heartbeat(ctx, 0, kCpu, kMem, kGpu, kPower, false);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->LatestVersion);
  }
  state.SetItemsProcessed(state.iterations());
}

// How many connections the server saw (it closes a kept-alive one after a few requests).
void countConnections(benchmark::State& state, const testsupport::TestServer& server) {
  std::set<int> ports;
  for (const auto& r : server.requests()) ports.insert(r.remotePort);
  state.counters["connections"] = static_cast<double>(ports.size());
}

// A keep-alive server that answers every POST with "{}"; false (the benchmark skipped) when
// it does not start.
bool startPlainServer(benchmark::State& state, testsupport::TestServer& server) {
  server.setKeepAlive(true);
  server.on("POST", "/*", [](const testsupport::RecordedRequest&) { return testsupport::Reply::json(200, "{}"); });
  if (server.start()) return true;
  state.SkipWithError("server did not start");
  return false;
}

void BM_HeartbeatRoundTripFakeHub(benchmark::State& state) {
  testsupport::FakeHub fake;
  fake.server().setKeepAlive(true);
  if (!fake.start()) {
    state.SkipWithError("fake hub did not start");
    return;
  }
  heartbeats(state, benchClient(fake.baseUrl()));
  if (!fake.allSignaturesValid()) state.SkipWithError("the fake hub rejected a signature");
  fake.stop();
}

void BM_HeartbeatRoundTripPlainServer(benchmark::State& state) {
  testsupport::TestServer server;
  if (!startPlainServer(state, server)) return;
  heartbeats(state, benchClient(server.baseUrl()));
  countConnections(state, server);
  server.stop();
}

// The baseline for the transport: one reused libcurl handle posting a heartbeat-sized body
// to the same kind of server, with no signing, no JSON and no client layer at all.
void BM_RawCurlRoundTripPlainServer(benchmark::State& state) {
  testsupport::TestServer server;
  if (!startPlainServer(state, server)) return;
  CURL* easy = curl_easy_init();
  const std::string url = server.baseUrl() + "/api/v1/node/heartbeat";
  const std::string body(330, 'x');
  curl_slist* headers = nullptr;
  for (const char* h : {"Content-Type: application/json", "Accept: application/json", "User-Agent: talmyr-node/1.0",
                        "Expect:"}) {
    headers = curl_slist_append(headers, h);
  }
  std::string answer;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, size * n);
    return size * n;
  });
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  for (auto _ : state) {
    answer.clear();
    CURLcode rc = curl_easy_perform(easy);
    if (rc != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
    benchmark::DoNotOptimize(answer.data());
  }
  state.SetItemsProcessed(state.iterations());
  countConnections(state, server);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  server.stop();
}

// Everything the client does for a heartbeat except the network.
class AnsweringTransport : public core::http::Transport {
 public:
  core::Result<core::http::Response> send(const core::Context&, const core::http::Request& req) override {
    benchmark::DoNotOptimize(req.body.data());
    return core::http::Response{.status = 200, .body = "{}", .url = req.url};
  }
};

void BM_HeartbeatClientWork(benchmark::State& state) {
  AnsweringTransport t;
  heartbeats(state, benchClient("http://hub.invalid", {hub::WithTransport(t)}));
}

void BM_HeartbeatSign(benchmark::State& state) {
  auto c = benchClient("http://hub.invalid");
  const std::string ts = "1700000000123";
  for (auto _ : state) {
    auto sig = c.sign({"heartbeat", c.PublicKeyHex(), ts, core::json::numberText(kCpu), core::json::numberText(kMem),
                       core::json::numberText(kGpu), core::json::numberText(kPower)});
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}

// The heartbeat body as the client writes it, signature bytes included.
void BM_HeartbeatJson(benchmark::State& state) {
  auto c = benchClient("http://hub.invalid");
  crypto::Signature sig{};
  const std::string tz = "Europe/Berlin";
  for (auto _ : state) {
    std::string out;
    core::json::Writer w(out);
    w.beginObject();
    w.field("public_key_hex", c.PublicKeyHex());
    w.field("timestamp_ms", std::int64_t{1700000000123});
    w.field("cpu_util", kCpu);
    w.field("mem_util", kMem);
    w.field("gpu_util", kGpu);
    w.field("power_watts", kPower);
    w.field("gpu_throttled", false);
    w.fieldOmitEmpty("system_timezone", tz);
    w.key("signature").bytes(sig);
    w.endObject();
    // ... and the answer's decoding.
    hub::HeartbeatResponse answer;
    benchmark::DoNotOptimize(core::json::unmarshal("{}", answer));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TimezoneDetect(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(hub::detectIANATimezone());
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_HeartbeatRoundTripFakeHub)->Iterations(kCalls)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HeartbeatRoundTripPlainServer)->Iterations(kCalls)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RawCurlRoundTripPlainServer)->Iterations(kCalls)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HeartbeatClientWork)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeartbeatSign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeartbeatJson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TimezoneDetect)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
