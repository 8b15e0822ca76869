/*
 * Tests the node's heartbeat: the loop's timing, its circuit breaker, the throttle flag, the
 * values it publishes, the V7 block with its plain-retry fallback, and the facts that feed the
 * block. Harness puts a fake clock, a stepping sleeper, shared state and scripted send, sample and
 * record lambdas into HeartbeatDeps. Each test then runs heartbeatLoop until the sleeper stops it,
 * or calls sendHeartbeat directly. It then checks the recorded sends, the sleeper's waits,
 * captured logs and SharedState. The last test swaps the scripted send for the real client against
 * a FakeHub.
 */
#include "node/loops/heartbeat.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "node/loop_test_util.h"
#include "support/fake_hub.h"
#include "support/log_capture.h"

namespace talmyr::node {
namespace {

using namespace std::chrono_literals;
using looptest::FakeClock;
using looptest::SteppingSleeper;
using testsupport::LogCapture;

// These are the exact texts that withMessage matches, so they must change whenever the wording
// logged by the heartbeat code changes.
const std::string kTripped = "hub heartbeat circuit breaker tripped \u2014 backing off to 60s interval";
const std::string kRecovered = "hub heartbeat recovered after circuit breaker";
const std::string kFallback = "heartbeat with V7 payload failed; retried without V7 payload";

// A block told apart by its schema text.
heartbeat::V7HeartbeatPayload blockWith(std::string marker) {
  heartbeat::V7HeartbeatPayload p;
  p.SchemaVersion = std::move(marker);
  return p;
}

// A heartbeat loop on a fake clock against a scripted hub.
struct Harness {
  // maxWaits is how many sleeps the stepping sleeper grants before the loop ends, so Harness(2)
  // yields send, wait, send, wait, send. env replaces the process environment, which lets a test
  // set TLM_NODE_V7_CAPS.
  explicit Harness(int maxWaits, std::map<std::string, std::string, std::less<>> env = {})
      : cc(core::withCancel(core::Context::background())), sleeper(clock, cc.second, maxWaits) {
    // The sleeper shares this FakeClock, so each granted wait moves the time that later timestamps
    // are read from.
    deps.ambient = deps.ambient.withClock(clock);
    deps.ambient = deps.ambient.withSleeper(sleeper);
    deps.shared = &shared;
    deps.ambient = deps.ambient.withEnv(core::mapGetenv(std::move(env)));
    // The sample is read under mu so a test can change it between sends.
    deps.sample = [this] {
      std::lock_guard lk(mu);
      return sample;
    };
    // n is the zero-based count of every earlier send in this harness, whether it succeeded or
    // failed. That is why a third send fails with "hub said no 2". onSend runs before accept
    // decides, so a test can move the clock in the middle of a send.
    deps.send = [this](const core::Context&, std::int64_t ts, const hw::Metrics& m, bool throttled,
                       const hub::V7Block& v7) -> core::Result<hub::HeartbeatResponse> {
      std::lock_guard lk(mu);
      const int n = static_cast<int>(calls.size());
      calls.push_back({ts, m, throttled, static_cast<bool>(v7)});
      if (onSend) onSend(n);
      // With no accept set, every send succeeds and returns answer. A rejection yields an error
      // whose text carries n.
      if (accept && !accept(n, static_cast<bool>(v7))) return core::fail(core::Error("hub said no " + std::to_string(n)));
      return answer;
    };
    deps.op.recordHeartbeat = [this](const HeartbeatRecord& r) {
      std::lock_guard lk(mu);
      records.push_back(r);
    };
  }

  // Blocks on the calling thread until the sleeper has used up maxWaits waits.
  void run() { heartbeatLoop(cc.first, in, deps); }

  struct Call {
    std::int64_t ts;
    hw::Metrics m;
    bool throttled;
    // This is true when the V7Block passed to send converts to true, that is, when a block went
    // out.
    bool withV7;
  };

  FakeClock clock;
  std::pair<core::Context, core::Cancel> cc;
  SteppingSleeper sleeper;
  SharedState shared;
  HeartbeatInputs in;
  HeartbeatDeps deps;

  // Guards sample, calls and records, which the deps lambdas touch.
  std::mutex mu;
  // The third value is the GPU utilisation: {1, 2, 77, 3} publishes 77, and the default sends
  // gpu_util 55.
  hw::Metrics sample{12.5, 40, 55, 120};
  hub::HeartbeatResponse answer;
  // Return false to make that send fail. The second argument tells whether the attempt carried a
  // V7 block.
  std::function<bool(int call, bool withV7)> accept;
  std::function<void(int call)> onSend;
  std::vector<Call> calls;
  std::vector<HeartbeatRecord> records;
};

// The first heartbeat goes out before any wait, and each later one goes out after a 30 s wait.
TEST(HeartbeatLoop, FirstHeartbeatGoesOutBeforeTheFirstTick) {
  Harness h(2);
  std::vector<std::string> order;
  h.onSend = [&](int) { order.push_back("send"); };
  h.sleeper.onSleep = [&](core::Duration d) { order.push_back("wait " + std::to_string(d / 1s)); };
  h.run();
  EXPECT_EQ(order, (std::vector<std::string>{"send", "wait 30", "send", "wait 30", "send"}));
  // Each heartbeat's timestamp is the clock's time when it went out.
  ASSERT_EQ(h.calls.size(), 3u);
  // Timestamps are in milliseconds: a 30 s wait on the fake clock gives 30000.
  EXPECT_EQ(h.calls[1].ts - h.calls[0].ts, 30000);
  EXPECT_EQ(h.calls[2].ts - h.calls[1].ts, 30000);
}

// With 30 failures and maxWaits 31, sends 0–28 are each followed by 30 s. Send 29 is the 30th
// failure, so the breaker trips and the next wait is 60 s. Send 30 succeeds, which logs recovery
// and restores 30 s, and send 31 ends the run.
TEST(HeartbeatLoop, CircuitBreaker) {
  struct Case {
    std::string label;
    int failures;  // consecutive failures from the first heartbeat, then two successes
    std::vector<core::Duration> waits;
    int trippedLogs;
    std::string prevFailures;  // the recovery log's value, "" for no recovery log
  };
  // Expands (count, duration) runs into a flat list: {{29, 30s}, {1, 60s}} gives 30 entries.
  auto repeat = [](std::initializer_list<std::pair<int, core::Duration>> runs) {
    std::vector<core::Duration> out;
    for (auto [n, d] : runs) out.insert(out.end(), n, d);
    return out;
  };
  const std::vector<Case> cases = {
      {"29 failures then a success", 29, repeat({{30, 30s}}), 0, ""},
      {"30 failures (the first heartbeat counts)", 30, repeat({{29, 30s}, {1, 60s}, {1, 30s}}), 1, "30"},
      {"45 failures then a success", 45, repeat({{29, 30s}, {16, 60s}, {1, 30s}}), 1, "45"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture logs;
    const int heartbeats = c.failures + 2;
    // One fewer wait than heartbeats, so the loop ends right after the final success.
    Harness h(heartbeats - 1);
    // Sends 0 to failures−1 fail; every later send succeeds.
    h.accept = [&](int n, bool) { return n >= c.failures; };
    h.run();
    EXPECT_EQ(static_cast<int>(h.calls.size()), heartbeats);
    EXPECT_EQ(h.sleeper.waits(), c.waits);
    auto tripped = logs.withMessage(kTripped);
    ASSERT_EQ(static_cast<int>(tripped.size()), c.trippedLogs);
    if (!tripped.empty()) {
      EXPECT_EQ(tripped[0].level, core::log::Level::Warn);
      // The trip is logged once, at the threshold, so this value is "30" even in the 45-failure
      // case.
      EXPECT_EQ(tripped[0].attr("consecutive_failures"), "30");
    }
    auto recovered = logs.withMessage(kRecovered);
    if (c.prevFailures.empty()) {
      EXPECT_TRUE(recovered.empty());
    } else {
      ASSERT_EQ(recovered.size(), 1u);
      EXPECT_EQ(recovered[0].level, core::log::Level::Info);
      EXPECT_EQ(recovered[0].attr("prev_failures"), c.prevFailures);
    }
    // Every failed heartbeat logs its own warning, trips included.
    EXPECT_EQ(logs.withMessage("heartbeat failed").size(), static_cast<size_t>(c.failures));
  }
}

// The first send ends at 70 s, after the 30 s and 60 s ticks fell due. Only one catch-up send
// follows, with no wait. The loop then waits 20 s to the 90 s tick, then 30 s, giving 4 sends.
TEST(HeartbeatLoop, SlowHeartbeatIsFollowedAtOnceWithoutBacklog) {
  Harness h(2);
  // The first heartbeat takes 70 s: two ticks fall due meanwhile, one is delivered.
  h.onSend = [&](int n) {
    if (n == 0) h.clock.advance(70s);
  };
  h.run();
  EXPECT_EQ(h.calls.size(), 4u);
  EXPECT_EQ(h.sleeper.waits(), (std::vector<core::Duration>{20s, 30s}));
}

// Going by these cases, a cap of zero or below never throttles, and GPU use equal to the cap does
// not count as throttled.
TEST(Heartbeat, ThrottleFlag) {
  struct Case {
    double cap, gpu;
    bool want;
  };
  for (auto c : std::vector<Case>{
           {90, 95, true}, {90, 90, false}, {90, 10, false}, {0, 100, false}, {100, 100, false}, {-5, 50, false}}) {
    EXPECT_EQ(gpuThrottled(c.cap, c.gpu), c.want) << c.cap << " " << c.gpu;
  }
  // Harness(0) is used here because sendHeartbeat runs a single send and never sleeps.
  Harness h(0);
  h.in.maxGPUUtil = 90;
  h.sample.GPUUtil = 95;
  // maxGPUUtil from the inputs and the sampled GPU value decide the throttled flag passed to send.
  EXPECT_TRUE(sendHeartbeat(h.cc.first, h.in, h.deps));
  EXPECT_TRUE(h.calls.back().throttled);
}

TEST(Heartbeat, SharedValuesAndOperatorRecords) {
  Harness h(0);
  h.sample = {1, 2, 77, 3};
  h.answer.LatestVersion = "v9.9.9";
  h.answer.CountryCode = "DE";
  h.answer.LocationApproved = true;
  ASSERT_TRUE(sendHeartbeat(h.cc.first, h.in, h.deps));
  EXPECT_EQ(h.shared.loadLastGPUUtil(), 77);
  EXPECT_EQ(h.shared.loadLatestHubVersion(), "v9.9.9");
  ASSERT_EQ(h.records.size(), 1u);
  EXPECT_FALSE(h.records[0].err);
  EXPECT_EQ(h.records[0].metrics, h.sample);
  EXPECT_EQ(h.records[0].answer, h.answer);

  // An answer without a version leaves the announced one as it was.
  h.answer = {};
  ASSERT_TRUE(sendHeartbeat(h.cc.first, h.in, h.deps));
  EXPECT_EQ(h.shared.loadLatestHubVersion(), "v9.9.9");

  // A failed heartbeat still publishes the GPU value and records the error with the sample.
  h.sample.GPUUtil = 12;
  // A failed send still appends a record, so records hold three entries, and its error text names
  // call 2.
  h.accept = [](int, bool) { return false; };
  LogCapture logs;
  EXPECT_FALSE(sendHeartbeat(h.cc.first, h.in, h.deps));
  EXPECT_EQ(h.shared.loadLastGPUUtil(), 12);
  ASSERT_EQ(h.records.size(), 3u);
  ASSERT_TRUE(h.records[2].err);
  EXPECT_EQ(h.records[2].err->text(), "hub said no 2");
  EXPECT_EQ(h.records[2].metrics.GPUUtil, 12);
  EXPECT_EQ(h.shared.loadLatestHubVersion(), "v9.9.9");
  ASSERT_EQ(logs.withMessage("heartbeat failed").size(), 1u);
  EXPECT_EQ(logs.withMessage("heartbeat failed")[0].attr("error"), "hub said no 2");
}

// The builder counts how often it runs and returns a block marked "x".
TEST(Heartbeat, V7BlockSwitchBuildAndFallback) {
  int builds = 0;
  auto builder = [&builds](const core::Context&, const V7HeartbeatNodeFacts&, const NativeInferenceView&)
      -> core::Result<heartbeat::V7HeartbeatPayload> {
    ++builds;
    return blockWith("x");
  };

  {  // Switch off: nothing is built (so no model cache scan), the heartbeat goes without a block.
    // "off" disables the block. " Yes ", "1" and "true" below all enable it, so surrounding spaces
    // and case are tolerated.
    Harness h(0, {{"TLM_NODE_V7_CAPS", "off"}});
    h.deps.buildV7 = builder;
    ASSERT_TRUE(sendHeartbeat(h.cc.first, h.in, h.deps));
    EXPECT_EQ(builds, 0);
    EXPECT_FALSE(h.calls[0].withV7);
  }
  {  // Rejected with the block, accepted without: one warning with the first error, a success.
    LogCapture logs;
    Harness h(0, {{"TLM_NODE_V7_CAPS", " Yes "}});
    h.deps.buildV7 = builder;
    h.accept = [](int, bool withV7) { return !withV7; };
    h.answer.LatestVersion = "v2";
    ASSERT_TRUE(sendHeartbeat(h.cc.first, h.in, h.deps));
    ASSERT_EQ(h.calls.size(), 2u);
    EXPECT_TRUE(h.calls[0].withV7);
    EXPECT_FALSE(h.calls[1].withV7);
    // The plain retry reuses the first attempt's timestamp rather than reading the clock again.
    EXPECT_EQ(h.calls[0].ts, h.calls[1].ts);
    auto warned = logs.withMessage(kFallback);
    ASSERT_EQ(warned.size(), 1u);
    // The warning carries the error from the attempt with the block.
    EXPECT_EQ(warned[0].attr("error"), "hub said no 0");
    EXPECT_EQ(h.shared.loadLatestHubVersion(), "v2");
    EXPECT_TRUE(logs.withMessage("heartbeat failed").empty());
  }
  {  // Both rejected: one failure, recorded and logged with the first attempt's error.
    LogCapture logs;
    Harness h(0, {{"TLM_NODE_V7_CAPS", "1"}});
    h.deps.buildV7 = builder;
    h.accept = [](int, bool) { return false; };
    EXPECT_FALSE(sendHeartbeat(h.cc.first, h.in, h.deps));
    EXPECT_EQ(h.calls.size(), 2u);
    EXPECT_TRUE(logs.withMessage(kFallback).empty());
    ASSERT_EQ(h.records.size(), 1u);
    // The record keeps the first attempt's error, not the retry's "hub said no 1".
    EXPECT_EQ(h.records[0].err->text(), "hub said no 0");
    EXPECT_EQ(logs.withMessage("heartbeat failed")[0].attr("error"), "hub said no 0");
  }
  {  // A plain heartbeat that fails is not sent twice.
    Harness h(0);
    h.accept = [](int, bool) { return false; };
    EXPECT_FALSE(sendHeartbeat(h.cc.first, h.in, h.deps));
    // Without a block there is no fallback attempt.
    EXPECT_EQ(h.calls.size(), 1u);
  }
  {  // A failing build is logged and the heartbeat goes without the block; so does a missing builder.
    LogCapture logs;
    Harness h(0, {{"TLM_NODE_V7_CAPS", "true"}});
    h.deps.buildV7 = [](const core::Context&, const V7HeartbeatNodeFacts&,
                        const NativeInferenceView&) -> core::Result<heartbeat::V7HeartbeatPayload> {
      return core::fail(core::Error("bad network profile"));
    };
    ASSERT_TRUE(sendHeartbeat(h.cc.first, h.in, h.deps));
    // With no builder, the heartbeat also goes out plain, and the warning carries
    // errV7PayloadBuilderUnavailable.
    h.deps.buildV7 = nullptr;
    ASSERT_TRUE(sendHeartbeat(h.cc.first, h.in, h.deps));
    EXPECT_FALSE(h.calls[0].withV7);
    EXPECT_FALSE(h.calls[1].withV7);
    auto warned = logs.withMessage("failed to build V7 heartbeat payload; sending legacy heartbeat");
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_EQ(warned[0].attr("error"), "bad network profile");
    EXPECT_EQ(warned[1].attr("error"), errV7PayloadBuilderUnavailable.text());
  }
}

// Builds a RuntimeManager for a contract, with TLM_DISABLE_OCI set to "1" in its environment. The
// tests only read its manifest hash.
RuntimeManager managerWith(RuntimeContractMetadata contract) {
  RuntimeManagerOptions o;
  o.ambient = o.ambient.withEnv(core::mapGetenv({{"TLM_DISABLE_OCI", "1"}}));
  return RuntimeManager("v1", std::move(contract), o);
}

TEST(V7Facts, RunnerKindsResidentModelsAndRuntimeHash) {
  // The two lambdas give readiness and the model name: sick reports "qwen" but is not ready.
  NativeInferenceView sick{[] { return false; }, [] { return std::string("qwen"); }};
  NativeInferenceView well{[] { return true; }, [] { return std::string("qwen"); }};
  hw::CapSet caps;
  caps.VRAMBytes = 8ull << 30;
  hw::CapSet noVRAM;

  // The final argument controls the native runtime. supportsModelLease needs both it and nonzero
  // VRAM, as the noVRAM and false cases show.
  auto f = v7HeartbeatNodeFactsFor("ab12", "gpu", "DE", sick, nullptr, caps, true);
  EXPECT_EQ(f.supportedRunnerKinds, (std::vector<std::string>{"native_report", "native_streaming"}));
  EXPECT_TRUE(f.residentModelIDs.empty());
  EXPECT_TRUE(f.supportsModelLease);
  EXPECT_FALSE(f.nativeInferenceReady);
  EXPECT_EQ(f.nativeModel, "qwen");
  EXPECT_EQ(f.maxResidentModelBytes, caps.VRAMBytes);
  EXPECT_TRUE(f.nativeInferenceSupported);
  EXPECT_TRUE(f.llamaServerAvailable);
  EXPECT_FALSE(f.ociAvailable);
  EXPECT_FALSE(f.imageRuntimeAvailable);
  EXPECT_EQ(f.sandboxPolicy, sandbox::DefaultSandboxPolicy());
  EXPECT_TRUE(f.rejectsUnsafePickle && f.runnerAllowlistEnabled && f.filesystemIsolationPlanned);
  EXPECT_FALSE(f.networkIsolationSupported);
  EXPECT_TRUE(f.supportsArtifactManifest && f.supportsTLM3EvidencePayload);
  EXPECT_FALSE(f.supportsRuntimeHash);  // no runtime manager
  EXPECT_EQ(f.nodePublicKeyHex, "ab12");
  EXPECT_EQ(f.deviceType, "gpu");
  EXPECT_EQ(f.declaredCountry, "DE");

  EXPECT_FALSE(v7HeartbeatNodeFactsFor("", "", "", sick, nullptr, noVRAM, true).supportsModelLease);

  // A model is listed as resident only when the view reports ready.
  f = v7HeartbeatNodeFactsFor("", "", "", well, nullptr, caps, true);
  EXPECT_EQ(f.residentModelIDs, std::vector<std::string>{"qwen"});
  EXPECT_TRUE(f.nativeInferenceReady);

  // Without the native runtime only reports are offered, and nothing is resident.
  f = v7HeartbeatNodeFactsFor("", "", "", well, nullptr, caps, false);
  EXPECT_EQ(f.supportedRunnerKinds, std::vector<std::string>{"native_report"});
  EXPECT_TRUE(f.residentModelIDs.empty());
  EXPECT_FALSE(f.supportsModelLease);

  // No inference manager: nothing about a native model.
  f = v7HeartbeatNodeFactsFor("", "", "", NativeInferenceView{}, nullptr, caps, true);
  EXPECT_TRUE(f.nativeModel.empty());
  EXPECT_TRUE(f.residentModelIDs.empty());

  // Whitespace-only contract text gives no hash. A set ManifestHash is trimmed and used as given,
  // and otherwise the hash is computed from the contract, as for channelOnly.
  RuntimeContractMetadata blank{" ", "", "", "", "", "", "", "", "/usr/bin/podman", "podman", ""};
  RuntimeContractMetadata channelOnly;
  channelOnly.Channel = "stable";
  RuntimeContractMetadata hashed;
  hashed.ManifestHash = "  abc  ";
  auto blankMgr = managerWith(blank);
  auto channelMgr = managerWith(channelOnly);
  auto hashedMgr = managerWith(hashed);
  EXPECT_EQ(v7RuntimeManifestHash(&blankMgr), "");
  EXPECT_EQ(v7RuntimeManifestHash(&channelMgr), computeRuntimeManifestHash(channelOnly));
  EXPECT_EQ(v7RuntimeManifestHash(&hashedMgr), "abc");
  // supportsRuntimeHash follows whether a nonempty hash came out.
  EXPECT_FALSE(v7HeartbeatNodeFactsFor("", "", "", sick, &blankMgr, caps, true).supportsRuntimeHash);
  EXPECT_TRUE(v7HeartbeatNodeFactsFor("", "", "", sick, &channelMgr, caps, true).supportsRuntimeHash);
}

// The real client against the fake hub: signed heartbeats, the block only while enabled, the
// plain retry when the hub refuses the block, and the announced version.
TEST(Heartbeat, RealClientAgainstFakeHub) {
  // The fake hub records every request, so the test can inspect both attempts' JSON bodies.
  testsupport::FakeHub hub;
  ASSERT_TRUE(hub.start());
  auto client = looptest::fakeHubClient(hub.baseUrl());

  Harness h(0, {{"TLM_NODE_V7_CAPS", "1"}});
  // With no scripted send, the heartbeat goes through the client set in the inputs.
  h.deps.send = nullptr;
  h.in.client = &client;
  h.in.deviceType = "gpu";
  V7HeartbeatNodeFacts seen;
  h.deps.buildV7 = [&seen](const core::Context&, const V7HeartbeatNodeFacts& f,
                           const NativeInferenceView&) -> core::Result<heartbeat::V7HeartbeatPayload> {
    seen = f;
    return blockWith("caps");
  };
  // Only the first heartbeat gets the 422. The retry gets the 200 answer carrying latest_version.
  hub.failNext("/api/v1/node/heartbeat", 422, R"({"error":"unknown v7 field"})");
  hub.setAnswer("/api/v1/node/heartbeat", 200, {{"latest_version", "v1.3.0"}});

  LogCapture logs;
  ASSERT_TRUE(sendHeartbeat(h.cc.first, h.in, h.deps));
  auto reqs = hub.requests("/api/v1/node/heartbeat");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].json["v7"]["schema_version"], "caps");
  EXPECT_FALSE(reqs[1].json.contains("v7"));
  // Both attempts carry the same timestamp_ms, and only the first carries the v7 object.
  EXPECT_EQ(reqs[0].json["timestamp_ms"], reqs[1].json["timestamp_ms"]);
  EXPECT_EQ(reqs[1].json["gpu_util"], 55);
  EXPECT_TRUE(hub.allSignaturesValid());
  // The facts passed to the builder take the node key from the client, and the device type from
  // the inputs.
  EXPECT_EQ(seen.nodePublicKeyHex, client.PublicKeyHex());
  EXPECT_EQ(seen.deviceType, "gpu");
  EXPECT_EQ(logs.withMessage(kFallback).size(), 1u);
  EXPECT_EQ(h.shared.loadLatestHubVersion(), "v1.3.0");
  hub.stop();
}

}  // namespace
}  // namespace talmyr::node
