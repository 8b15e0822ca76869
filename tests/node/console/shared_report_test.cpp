// The health report that the status and diagnostics show is built at most once per 2 s and
// shared between them; a public-AI change drops it at once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "node/console/diagnostics.h"
#include "node/console/status.h"
#include "node/loop_test_util.h"
#include "node/ociruntime/manager.h"
#include "preferences/preferences.h"
#include "support/container_fixtures.h"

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
  testsupport::ScratchDir dir;
  preferences::setOperatorConfigPathFunc(
      [p = dir.file("home/.talmyr/config.json")]() -> core::Result<std::string> { return p; });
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
  preferences::setOperatorConfigPathFunc(nullptr);
}
