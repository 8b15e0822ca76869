// The health report that the status and diagnostics show is built at most once per 2 s and
// shared between them; a public-AI change drops it at once. The status's file and probe work
// (the model cache, the sidecar's probe) is shared in the same window; a sidecar stop drops it.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "node/console/diagnostics.h"
#include "node/console/status.h"
#include "node/loop_test_util.h"
#include "node/ociruntime/manager.h"
#include "node/prefs_file.h"
#include "support/container_fixtures.h"
#include "support/fake_llama.h"
#include "support/launched_sidecar.h"
#include "support/scoped_env.h"

using namespace talmyr;
using namespace talmyr::node;
using namespace std::chrono_literals;

namespace {

// The status message of the runtime's status body.
std::string sharedStatusMessage(OperatorRuntime& rt) {
  std::string s;
  core::json::Writer w(s);
  diagnostics::WorkLoopDiagnostics idle;
  writeOperatorRuntimeStatus(core::Context::background(), rt, "45890", w, idle);
  return nlohmann::json::parse(s)["runtime"].value("status_message", "");
}

}  // namespace

TEST(OperatorSharedHealthReport, StatusAndDiagnosticsShareOneReportPerWindow) {
  const nodetest::ScratchPrefsFile prefs;
  looptest::FakeClock clock;
  int builds = 0;
  OperatorRuntimeArgs args;
  args.ambient = core::Ambient().withClock(clock);
  args.buildHealthReport = [&](const auto&, const auto&, const hw::CapSet&) {
    ++builds;
    return hub::HealthReport{1, false, false, "runtime-ready:1,build:" + std::to_string(builds)};
  };
  auto rt = newOperatorRuntime(args);
  rt->setRuntimeManager(newRuntimeManager("1.0.0", {}));
  auto diagnosticsTokens = [&] {
    return diagnosticsSnapshot(core::Context::background(), *rt, "45890", true, {}).statusTokens;
  };

  EXPECT_EQ(sharedStatusMessage(*rt), "runtime-ready:1,build:1");
  EXPECT_EQ(sharedStatusMessage(*rt), "runtime-ready:1,build:1");
  EXPECT_EQ(diagnosticsTokens(), (std::vector<std::string>{"runtime-ready:1", "build:1"}));
  clock.advance(1999ms);
  EXPECT_EQ(sharedStatusMessage(*rt), "runtime-ready:1,build:1");
  EXPECT_EQ(builds, 1);
  clock.advance(1ms);
  EXPECT_EQ(diagnosticsTokens(), (std::vector<std::string>{"runtime-ready:1", "build:2"}));
  EXPECT_EQ(sharedStatusMessage(*rt), "runtime-ready:1,build:2");
  EXPECT_EQ(builds, 2);

  // A public-AI change builds its own report for the hub, and the next status a new one: the
  // shared report's public-AI tokens are stale.
  ASSERT_TRUE(rt->updatePublicAIOptIn(true));
  EXPECT_EQ(builds, 3);
  EXPECT_EQ(sharedStatusMessage(*rt), "runtime-ready:1,build:4");
  EXPECT_EQ(builds, 4);
}

TEST(OperatorSharedStatusScan, AStatusInsideTheWindowNeitherScansNorProbesAgain) {
  // A sidecar, enabled and available, whose port a stand-in server holds: each status of the
  // sidecar probes the stand-in's /health.
  testsupport::FakeLlamaServer standIn;
  ASSERT_TRUE(standIn.start());
  testsupport::ScratchDir dir;
  testsupport::ScopedEnv cacheDir("TLM_MODEL_CACHE_DIR", dir.file("models"));
  dir.write("models/first.Q4_K_M.gguf", "GGUF");
  auto cfg = testsupport::standInSidecarConfig(dir.path(), standIn.port());
  ASSERT_TRUE(cfg) << cfg.error().text();

  looptest::FakeClock clock;
  OperatorRuntimeArgs args;
  args.ambient = core::Ambient().withClock(clock);
  args.sidecar.manager = llamacpp::NewManager(*cfg);
  auto rt = newOperatorRuntime(args);
  auto status = [&] {
    std::string s;
    core::json::Writer w(s);
    diagnostics::WorkLoopDiagnostics idle;
    writeOperatorRuntimeStatus(core::Context::background(), *rt, "45890", w, idle);
    return nlohmann::json::parse(s);
  };
  auto cached = [](const nlohmann::json& j) {
    std::vector<std::string> names;
    for (const auto& m : j["model_cache"]["models"]) names.push_back(m["filename"]);
    std::sort(names.begin(), names.end());
    return names;
  };
  auto probes = [&] { return standIn.requests("/health").size(); };

  auto j = status();
  EXPECT_EQ(j["llama_cpp_sidecar"]["enabled"], true);
  EXPECT_EQ(j["llama_cpp_sidecar"]["available"], true);
  EXPECT_EQ(cached(j), (std::vector<std::string>{"first.Q4_K_M.gguf"}));
  const std::size_t perScan = probes();
  ASSERT_GE(perScan, 1u);

  // Inside the window: neither the cache nor the sidecar is looked at again.
  dir.write("models/second.Q8_0.gguf", "GGUF");
  clock.advance(1999ms);
  j = status();
  EXPECT_EQ(cached(j), (std::vector<std::string>{"first.Q4_K_M.gguf"}));
  EXPECT_EQ(probes(), perScan);

  // After it: a new scan and a new probe.
  clock.advance(1ms);
  j = status();
  EXPECT_EQ(cached(j), (std::vector<std::string>{"first.Q4_K_M.gguf", "second.Q8_0.gguf"}));
  EXPECT_EQ(probes(), 2 * perScan);

  // A stop through the runtime changes the sidecar's state: the next status probes at once.
  (void)rt->stopLlamaCppSidecar(core::Context::background());
  (void)status();
  EXPECT_EQ(probes(), 3 * perScan);
  standIn.stop();
}
