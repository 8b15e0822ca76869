// The start-up's hub steps with the real key store and hub client against the fake hub.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "node/app/startup.h"
#include "nodekey/nodekey.h"
#include "support/fake_hub.h"
#include "support/node_test_util.h"

using namespace talmyr;
using namespace talmyr::node;
using namespace std::chrono_literals;

namespace {

// mkdtemp fills in the XXXXXX suffix and creates the folder; the destructor removes it and
// everything inside, the key file included.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "talmyr-startup-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// The real key, client and hub calls; every other step quiet and quick.
struct HubRig {
  // Declared first, so it is built before the other members and destroyed last; ~HubRig also stops
  // it explicitly.
  testsupport::FakeHub hub;
  TempDir dir;
  NodeConfig cfg;
  StartupSteps steps = defaultStartupSteps();
  core::Cancel stopNode;
  bool workLoopRan = false;

  HubRig() {
    EXPECT_TRUE(hub.start());
    // With no hub flag, the address comes from TLM_HUB_URL below.
    cfg.flags.hub = "";
    cfg.flags.uiPort = std::string(1, '0');
    cfg.flags.country = "se";
    // The key path lies in a subfolder that does not exist yet, and the key is later loaded from
    // there. The bind token is there so the test can check it never appears in the log.
    cfg.ambient = cfg.ambient.withEnv(core::mapGetenv({{"TLM_HUB_URL", hub.baseUrl()},
                                  {"TLM_KEY_PATH", (dir.path / "keys" / "node-key").string()},
                                  {"TLM_BIND_TOKEN", "bt-secret-123"}}));
    steps.ensureServiceRecovery = [] {};
    steps.detectCaps = [] {
      CapSet c;
      c.CPUCores = 8;
      c.RAMBytes = 16ull << 30;
      c.BandwidthMbps = 100;
      return c;
    };
    // With no marker file and no GPU model, the device type comes out as cpu.
    steps.fileExists = [](std::string_view) { return false; };
    steps.preferences = [] { return core::Result<preferences::OperatorPreferences>(preferences::OperatorPreferences{}); };
    // Reaching the work loop proves registration finished; it then cancels the run so runNode
    // returns.
    steps.workLoop = [this](const core::Context&, const NodeServices&) {
      workLoopRan = true;
      stopNode();
    };
  }
  ~HubRig() { hub.stop(); }

  // stopNode is assigned before runNode, so the work loop and other threads can cancel this run.
  core::Result<void> run() {
    auto [ctx, cancel] = core::withCancel(core::Context::background());
    stopNode = cancel;
    return runNode(ctx, cfg, steps);
  }
};

}  // namespace

TEST(StartupWithHub, RegistersAfterRefusalsWithGrowingWaitsThenSolvesTheChallenge) {
  testutil::LogCapture logs;
  HubRig rig;
  testutil::RecordingSleeper sleeper;
  rig.cfg.ambient = rig.cfg.ambient.withSleeper(sleeper);
  // The first three registrations get a 503, and the fourth gets the hub's normal answer.
  for (int i = 0; i < 3; ++i) rig.hub.failNext("/api/v1/node/register", 503, "busy");

  ASSERT_TRUE(rig.run());
  EXPECT_TRUE(rig.workLoopRan);
  // Each wait is 1.5 times the one before, one per refusal: 5s, then 7.5s, then 11.25s.
  EXPECT_EQ(sleeper.waits(), (std::vector<core::Duration>{5s, 7500ms, 11250ms}));

  auto key = nodekey::Load((rig.dir.path / "keys" / "node-key").string());
  ASSERT_TRUE(key) << key.error().text();
  const std::string pub = core::crypto::hexEncode(key->publicKey);

  auto registers = rig.hub.requestsByTag("register");
  // Three refused and one accepted, all signed with the key stored on disk.
  ASSERT_EQ(registers.size(), 4u);
  for (const auto& r : registers) {
    EXPECT_TRUE(r.signatureValid) << r.signatureError;
    EXPECT_EQ(r.publicKeyHex, pub);
    EXPECT_EQ(r.json["device_type"], "cpu");
    // The flag's lower-case country is sent upper-cased.
    EXPECT_EQ(r.json["declared_country"], "SE");
  }
  auto solves = rig.hub.requestsByTag("challenge");
  ASSERT_EQ(solves.size(), 1u);
  EXPECT_TRUE(solves[0].signatureValid) << solves[0].signatureError;
  EXPECT_TRUE(rig.hub.allSignaturesValid());

  auto retries = logs.withMsg("register failed, retrying");
  ASSERT_EQ(retries.size(), 3u);
  // The logged error holds the method, the full URL, the status and the body.
  EXPECT_EQ(retries[0]["error"], "POST " + rig.hub.baseUrl() + "/api/v1/node/register: 503 busy");
  auto ok = logs.withMsg("register succeeded");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0]["pubkey"], pub);
  // No part of the bind token may show in any log line.
  EXPECT_EQ(logs.text().find("bt-secret"), std::string::npos);
  EXPECT_TRUE(logs.withMsg("challenge solve failed").empty());
}

TEST(StartupWithHub, StopDuringTheRetryWaitEndsAtOnce) {
  testutil::LogCapture logs;
  HubRig rig;
  testutil::BlockingSleeper sleeper;  // a wait that only the stop ends
  rig.cfg.ambient = rig.cfg.ambient.withSleeper(sleeper);
  // Every registration fails with 500, so after the first one the node enters its retry wait.
  rig.hub.setAnswer("/api/v1/node/register", 500, {{"error", "down"}});
  // Waits for the first registration request and then cancels; the blocking wait ends and no retry
  // follows.
  std::thread stopper([&] {
    EXPECT_TRUE(rig.hub.waitForRequests("/api/v1/node/register", 1, 20s));
    rig.stopNode();
  });
  // stopNode is set inside run() before the first hub call, so the stopper sees it.
  ASSERT_TRUE(rig.run());
  stopper.join();
  // A stop makes runNode return success, yet neither the work loop nor the challenge ever runs.
  EXPECT_FALSE(rig.workLoopRan);
  EXPECT_EQ(rig.hub.requestsByTag("register").size(), 1u);
  EXPECT_TRUE(rig.hub.requestsByTag("challenge").empty());
}
