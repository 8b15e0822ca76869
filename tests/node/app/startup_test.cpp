/*
 * Tests runNode with every start-up step replaced by a recorder, along with the helpers it relies
 * on for the hub address, the device type and service recovery. Rig fills StartupSteps with
 * lambdas that each add a line under a mutex and return fixed caps, keys and disk size. Its work
 * loop ends the run by cancelling the node context, while the heartbeat and health loops block
 * until that cancel, so the tests can see that runNode joins them. Each test changes the rig's
 * environment, flags or single steps, runs it once, and then compares the recorded calls, the log
 * records and the snapshot of activeOperatorRuntime().
 */
#include "node/app/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/crypto.h"
#include "core/fs.h"
#include "node/jobs/version.h"
#include "node/stub_inference.h"
#include "support/fake_llama.h"
#include "support/llama_env.h"
#include "support/node_test_util.h"
#include "v7/llamacpp/manager.h"

using namespace talmyr;
using namespace talmyr::node;
using namespace std::chrono_literals;
using testutil::LogCapture;
using testutil::RecordingSleeper;

namespace {

using Calls = std::vector<std::string>;

// Start either fails at once with failAtOnce, or blocks until the node context ends and then
// returns startError if set, else the context's own error. Stop and SetHubAuth are recorded.
class RecordingInference final : public testutil::StubInferenceManager {
 public:
  explicit RecordingInference(std::function<void(std::string)> rec) : rec_(std::move(rec)) {}
  void SetHubAuth(std::string baseURL, std::function<std::string()> token) override {
    // The token function is called right away, so the line shows the token the node supplies.
    rec_("inference.SetHubAuth " + baseURL + " " + token());
  }
  std::optional<core::Error> Start(const core::Context& ctx) override {
    if (failAtOnce) return failAtOnce;
    ctx.waitDone();
    if (startError) return startError;
    return ctx.err();
  }
  void Stop() override { rec_("inference.Stop"); }
  bool Healthy() const override { return false; }
  std::string ModelName() const override { return {}; }
  std::optional<core::Error> startError;  // returned once the context has ended
  std::optional<core::Error> failAtOnce;  // returned at once

 private:
  std::function<void(std::string)> rec_;
};

// Every step replaced by a recorder; the hub accepts at once and the work loop ends the run.
struct Rig {
  // rec and recorded both take it, so the list can be read while other callers may still be adding
  // to it.
  std::mutex mu;
  Calls calls;
  // std::less<> allows lookups by string_view; the default URL keeps a trailing slash so tests can
  // see which steps trim it.
  std::map<std::string, std::string, std::less<>> env{{"TLM_HUB_URL", "http://hub.test/"}};
  NodeConfig cfg;
  RecordingSleeper sleeper;
  StartupSteps steps;
  CapSet caps;
  // How many registration calls fail before one succeeds.
  int failRegistrations = 0;
  std::atomic<int> registerAttempts{0};
  std::optional<NodeServices> loopServices;
  std::shared_ptr<RecordingInference> inference;
  std::atomic<bool> heartbeatEnded{false};
  std::atomic<bool> healthEnded{false};
  // Cancels the node's context; run() sets it before runNode starts.
  core::Cancel stopNode;

  void rec(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
  Calls recorded() {
    std::lock_guard lk(mu);
    return calls;
  }

  Rig() {
    cfg.flags.hub = "";
    cfg.ambient = cfg.ambient.withSleeper(sleeper);
    steps.ensureServiceRecovery = [this] { rec("ensureServiceRecovery"); };
    steps.cleanupOrphanedContainers = [this](const core::Context&) { rec("cleanupOrphanedContainers"); };
    steps.removeStalePrepareFiles = [this](const core::Getenv& getenv, const std::string& nodeKey) {
      rec("removeStalePrepareFiles " + getenv("TLM_MODEL_CACHE_DIR").value_or("") + " " + nodeKey);
    };
    steps.loadOrCreateKey = [this](const std::string& path, const core::Getenv&) {
      rec("loadOrCreateKey " + path);
      NodeKeyPair k;
      // Public key bytes are 0 to 31, so their hex form is the 000102...1f text in the expected
      // lines.
      for (size_t i = 0; i < k.publicKey.size(); ++i) k.publicKey[i] = static_cast<uint8_t>(i);
      return core::Result<NodeKeyPair>(k);
    };
    steps.newHubClient = [this](const std::string& url, const NodeKeyPair& key, const HubClientOptions& o) {
      // Records each option unchanged, separated by bars, to show which values the node passes
      // without trimming.
      rec("newHubClient " + url + " " + o.bindToken + "|" + o.wallet + "|" + o.adminKey + "|" + o.userAgent);
      return std::make_shared<const HubClient>(hub::New(url, key.publicKey, key.privateKey));
    };
    steps.buildRuntimeManager = [this](std::string_view v) {
      rec("buildRuntimeManager " + std::string(v));
      // No manager and no error.
      return RuntimeSetup{};
    };
    steps.syncManagedRuntime = [this](const core::Context&, const std::string& url, RuntimeManager*) {
      rec("syncManagedRuntime " + url);
      return std::optional<core::Error>();
    };
    steps.ensureImageRuntimeHelper = [this] {
      rec("ensureImageRuntimeHelper");
      return std::optional<core::Error>();
    };
    steps.detectCaps = [this] {
      rec("detectCaps");
      return caps;
    };
    steps.fileExists = [this](std::string_view p) {
      rec("fileExists " + std::string(p));
      return false;
    };
    steps.preferences = [this] {
      rec("preferences");
      return core::Result<preferences::OperatorPreferences>(preferences::OperatorPreferences{});
    };
    steps.newSidecar = [this](const core::Ambient& ambient) {
      rec("newSidecar");
      // Builds the real sidecar through the default step; TheSharedSidecarIsKeptWarm relies on it.
      return defaultStartupSteps().newSidecar(ambient);
    };
    steps.startOperatorAPIServer = [this](const core::Context&, std::shared_ptr<OperatorRuntime> rt,
                                          const std::string& port, core::TaskGroup&) {
      // Notes whether the runtime handed in is the one activeOperatorRuntime() returns at that
      // moment.
      rec("startOperatorAPIServer " + port + (rt == activeOperatorRuntime() ? " active" : " other"));
    };
    steps.registerNode = [this](const core::Context&, const HubClient&, const RegisterArgs& a) {
      rec("registerNode " + a.deviceType + "|" + a.referral + "|" + a.declaredCountry);
      // Every call is counted, and the first failRegistrations calls fail; with 11, calls 1 to 11
      // fail and call 12 succeeds.
      if (registerAttempts++ < failRegistrations) return std::optional<core::Error>(core::Error("hub said no"));
      return std::optional<core::Error>();
    };
    steps.attest = [this](const core::Context&, const HubClient&, const CapSet& c) {
      rec("attest " + c.TEEType);
      return std::optional<core::Error>();
    };
    steps.solveChallenge = [this](const core::Context&, const HubClient&) {
      rec("solveChallenge");
      return std::optional<core::Error>();
    };
    // The token names the client's base URL, so SetHubAuth shows which URL the node gave the
    // inference manager.
    steps.nodeAuthToken = [](const HubClient& c) { return "token-for-" + c.baseURL(); };
    steps.newInferenceManager = [this](const std::string& dir, const core::Ambient&) {
      rec("newInferenceManager " + dir);
      inference = std::make_shared<RecordingInference>([this](std::string s) { rec(s); });
      return inference;
    };
    steps.detectAvailableDiskGB = [this] {
      rec("detectAvailableDiskGB");
      // Shows up in the recorded line as startImagePrewarm 42.
      return int64_t{42};
    };
    steps.startImagePrewarm = [this](const core::Context&, int64_t gb, bool gpu, const CapSet&, core::TaskGroup&) {
      rec("startImagePrewarm " + std::to_string(gb) + (gpu ? " gpu" : " cpu"));
    };
    // Both loops block until the node context ends and then set their flags, so flags that are set
    // when runNode returns prove it joined them.
    steps.healthReportLoop = [this](const core::Context& ctx, const NodeServices&) {
      ctx.waitDone();
      healthEnded = true;
    };
    steps.heartbeatLoop = [this](const core::Context& ctx, const NodeServices&) {
      ctx.waitDone();
      heartbeatEnded = true;
    };
    // Keeps the services it was given and cancels the run at once.
    steps.workLoop = [this](const core::Context&, const NodeServices& s) {
      rec("workLoop");
      loopServices = s;
      stopNode();  // the node is told to stop while its loops run
    };
  }

  core::Result<void> run() {
    // The environment is read here, so tests can change env after the rig is built.
    cfg.ambient = cfg.ambient.withEnv(core::mapGetenv(env));
    auto [ctx, cancel] = core::withCancel(core::Context::background());
    stopNode = cancel;
    return runNode(ctx, cfg, steps);
  }
};

// The first 8 hex characters of the SHA-256 of s, the form the log uses for the bind token.
std::string sha256Prefix(std::string_view s) { return core::crypto::sha256Hex(s).substr(0, 8); }

}  // namespace

TEST(Startup, WalksEveryStepInOrderAndJoinsItsTasks) {
  LogCapture logs;
  Rig rig;
  // A GPU model and TEE support give device type gpu and an attest call with the TEE type.
  rig.caps.GPUModel = "NVIDIA RTX 4090";
  rig.caps.TEESupported = true;
  rig.caps.TEEType = "sev-snp";
  // The values carry spaces to show which ones the node trims and which it passes raw.
  rig.cfg.flags.referral = " ref-7 ";
  rig.cfg.flags.country = "de";
  rig.cfg.flags.gpus = "all";
  rig.env["TLM_KEY_PATH"] = " /keys/node-key ";
  rig.env["TLM_DATA_DIR"] = " /data ";
  rig.env["TLM_BIND_TOKEN"] = " bind ";
  rig.env["TLM_WALLET"] = "0xabc";
  rig.env["TLM_ADMIN_KEY"] = "adm";
  rig.env["TLM_UI_PORT"] = "45999";
  // Two trailing slashes: the client and the services get the URL raw, while the inference auth
  // gets it without slashes.
  rig.env["TLM_HUB_URL"] = "http://hub.test//";
  rig.env["TLM_MODEL_CACHE_DIR"] = "/models";

  ASSERT_TRUE(rig.run());
  const std::string ua = "talmyr-node/" + std::string(agentVersion);
  // Expected order: the key loads before stale-file cleanup, which uses it; the client and runtime
  // setup come before caps; the API server starts before registration. The inference manager is
  // made only after registration, attestation and the challenge, and inference.Stop comes after
  // the work loop returned.
  Calls want = {
      "ensureServiceRecovery",
      "cleanupOrphanedContainers",
      "loadOrCreateKey /keys/node-key",
      // Before the work loop can start a prepare, with the key that marks the node's own files.
      "removeStalePrepareFiles /models 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
      "newHubClient http://hub.test//  bind |0xabc|adm|" + ua,  // raw option values
      "buildRuntimeManager " + std::string(agentVersion),
      "syncManagedRuntime http://hub.test//",
      "ensureImageRuntimeHelper",
      "detectCaps",
      "preferences",  // the opt-in (the country came from the flag)
      "newSidecar",
      "startOperatorAPIServer 45999 active",
      "registerNode gpu|ref-7|DE",
      "attest sev-snp",
      "solveChallenge",
      "newInferenceManager /data",
      "inference.SetHubAuth http://hub.test token-for-http://hub.test",
      "detectAvailableDiskGB",
      "startImagePrewarm 42 gpu",
      "workLoop",
      "inference.Stop",
  };
  EXPECT_EQ(rig.recorded(), want);
  EXPECT_TRUE(rig.heartbeatEnded && rig.healthEnded) << "every task has ended before runNode returns";

  ASSERT_TRUE(rig.loopServices);
  const auto& s = *rig.loopServices;
  // The services keep the raw URL, the gpus flag and the upper-cased country.
  EXPECT_EQ(s.hubURL, "http://hub.test//");
  EXPECT_EQ(s.deviceType, "gpu");
  EXPECT_EQ(s.declaredCountry, "DE");
  EXPECT_EQ(s.gpus, "all");
  EXPECT_TRUE(s.gpuDetected);
  EXPECT_EQ(s.agentVersion, agentVersion);
  EXPECT_EQ(s.inference, rig.inference);

  // After runNode returns, the runtime it built is still the active one, so its snapshot can be
  // read here.
  auto rt = activeOperatorRuntime();
  ASSERT_TRUE(rt);
  auto snap = rt->snapshot();
  EXPECT_TRUE(snap.registered);
  EXPECT_TRUE(snap.hasInferenceManager);
  EXPECT_EQ(snap.deviceType, "gpu");
  EXPECT_EQ(snap.declaredCountry, "DE");
  // Default preferences that load successfully count as opted in; when the preferences fail to
  // load, it stays off, as FailingOptionalStepsOnlyWarn shows.
  EXPECT_TRUE(snap.publicAIOptIn);
  EXPECT_EQ(rt->caps.TEEType, "sev-snp");

  // The log of a clean start: registration and attestation, nothing at warn or above.
  EXPECT_EQ(logs.withMsg("attempting TEE attestation").at(0)["tee_type"], "sev-snp");
  // Every record of this run is INFO or DEBUG.
  for (const auto& r : logs.records()) EXPECT_TRUE(r["level"] == "INFO" || r["level"] == "DEBUG") << r.dump();
}

TEST(Startup, HubAddress) {
  struct Case {
    const char* env;  // null: unset
    const char* flag;
    const char* want;
  } cases[] = {
      {nullptr, "https://flag", "https://flag"},   {"  ", " https://flag ", "https://flag"},
      {" https://env ", "https://flag", "https://env"}, {nullptr, "", ""},
      {"\t", "  ", ""},
  };
  // A non-blank variable wins after trimming; otherwise the trimmed flag is used; if both are
  // blank, as with a tab and two spaces, the result is empty.
  for (const auto& c : cases) {
    std::map<std::string, std::string, std::less<>> env;
    if (c.env) env["TLM_HUB_URL"] = c.env;
    EXPECT_EQ(resolveHubAddress(c.flag, core::mapGetenv(env)), c.want) << c.flag;
  }
}

TEST(Startup, WithoutHubAddressOrKeyTheNodeEndsWithAnError) {
  {
    LogCapture logs;
    Rig rig;
    // With a blank address, the run stops after the first two steps, before the key is loaded.
    rig.env["TLM_HUB_URL"] = "   ";
    auto r = rig.run();
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::is(r.error(), errHubURLRequired));
    EXPECT_EQ(rig.recorded(), (Calls{"ensureServiceRecovery", "cleanupOrphanedContainers"}));
    auto lines = logs.withMsg("hub URL is required");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "ERROR");
    // This error gives the process exit code 1.
    EXPECT_EQ(nodeRunExitCode(r), 1);
  }
  {
    LogCapture logs;
    Rig rig;
    // The key failure is wrapped as failed to load node key: plus the inner text, and the log line
    // carries only the inner error.
    rig.steps.loadOrCreateKey = [](const std::string&, const core::Getenv&) {
      return core::Result<NodeKeyPair>(core::fail(core::Error("read node key: permission denied")));
    };
    auto r = rig.run();
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::is(r.error(), errNodeKey));
    EXPECT_EQ(r.error().text(), "failed to load node key: read node key: permission denied");
    auto lines = logs.withMsg("failed to load node key");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "ERROR");
    EXPECT_EQ(lines[0]["error"], "read node key: permission denied");
    EXPECT_EQ(rig.recorded(), (Calls{"ensureServiceRecovery", "cleanupOrphanedContainers"}));
  }
}

TEST(Startup, RegistrationRetriesWithGrowingWaits) {
  LogCapture logs;
  Rig rig;
  // Eleven refusals, then success on the twelfth call.
  rig.failRegistrations = 11;
  ASSERT_TRUE(rig.run());
  EXPECT_EQ(rig.registerAttempts.load(), 12);
  // From 5s each wait grows by 1.5: 5, 7.5, 11.25, 16.875 and so on up to 85.4296875s, then
  // 128.14453125s, which then repeats for the tenth and eleventh waits.
  std::vector<core::Duration> want = {5000000000ns,  7500000000ns,  11250000000ns,  16875000000ns,
                                      25312500000ns, 37968750000ns, 56953125000ns,  85429687500ns,
                                      128144531250ns, 128144531250ns, 128144531250ns};
  EXPECT_EQ(rig.sleeper.waits(), want);

  auto retries = logs.withMsg("register failed, retrying");
  ASSERT_EQ(retries.size(), 11u);
  for (size_t i = 0; i < retries.size(); ++i) {
    EXPECT_EQ(retries[i]["level"], "WARN");
    EXPECT_EQ(retries[i]["error"], "hub said no");
    // retry_in is the wait's count() in core::Duration units.
    EXPECT_EQ(retries[i]["retry_in"].get<int64_t>(), want[i].count());
  }
  EXPECT_EQ(logs.withMsg("register succeeded").size(), 1u);
  // After success, the snapshot shows the node registered with no register error left.
  auto snap = activeOperatorRuntime()->snapshot();
  EXPECT_TRUE(snap.registered);
  EXPECT_EQ(snap.registerError, "");
}

TEST(Startup, StopDuringARegistrationWaitReturnsAtOnce) {
  LogCapture logs;
  Rig rig;
  rig.failRegistrations = 1000;
  testutil::BlockingSleeper blocking;
  rig.cfg.ambient = rig.cfg.ambient.withSleeper(blocking);
  std::shared_ptr<OperatorRuntime> seen;
  // Keeps the runtime active during registration and cancels before returning the failure, so the
  // stop lands in the retry wait.
  rig.steps.registerNode = [&](const core::Context&, const HubClient&, const RegisterArgs&) {
    ++rig.registerAttempts;
    seen = activeOperatorRuntime();
    rig.stopNode();  // the stop arrives while the node waits to retry
    return std::optional<core::Error>(core::Error("POST http://hub.test/api/v1/nodes/register: 502 Bad Gateway"));
  };
  ASSERT_TRUE(rig.run());
  EXPECT_EQ(rig.registerAttempts.load(), 1);
  auto calls = rig.recorded();
  // The API server, started on the default port 45890, is the last recorded step.
  EXPECT_EQ(calls.back(), "startOperatorAPIServer 45890 active");
  // No inference manager is made without a successful registration.
  for (const auto& c : calls) EXPECT_EQ(c.find("newInferenceManager"), std::string::npos) << c;
  ASSERT_TRUE(seen);
  auto snap = seen->snapshot();
  // The snapshot taken during registration shows the failure text and no registration.
  EXPECT_FALSE(snap.registered);
  EXPECT_EQ(snap.registerError, "POST http://hub.test/api/v1/nodes/register: 502 Bad Gateway");
}

TEST(Startup, TheSharedSidecarIsKeptWarmAndStoppedWithTheNode) {
  LogCapture logs;
  Rig rig;
  // The keep-warm loop waits on the node's context between its checks.
  rig.cfg.ambient = rig.cfg.ambient.withSleeper(core::realSleeper());
  auto tmp = core::fs::TempDir::make("talmyr-startup-sidecar-");
  ASSERT_TRUE(tmp);
  // Gives a program to launch and a record file that each launch writes to.
  auto fake = testsupport::installFakeLlamaServer(tmp->path());
  ASSERT_TRUE(fake) << fake.error().text();
  auto model = testsupport::writeFakeGguf(tmp->path() + "/tiny.gguf");
  ASSERT_TRUE(model);
  const int port = testsupport::freeLoopbackPort();
  rig.env["TLM_LLAMA_CPP_ENABLED"] = "1";
  // With KEEP_WARM on, the residency keeper starts the sidecar without any job asking for it.
  rig.env["TLM_LLAMA_CPP_KEEP_WARM"] = "on";
  rig.env["TLM_LLAMA_CPP_SERVER_PATH"] = fake->program;
  rig.env["TLM_LLAMA_CPP_MODEL_PATH"] = *model;
  rig.env["TLM_LLAMA_CPP_PORT"] = std::to_string(port);
  // The work loop waits until the sidecar the keeper started answers, then stops the node.
  bool healthy = false;
  rig.steps.workLoop = [&](const core::Context& ctx, const NodeServices&) {
    auto sidecar = activeOperatorRuntime()->llamaCppSidecar();
    // The 30s bound keeps a sidecar that never becomes healthy from hanging the test, and the
    // guard cancels that bound on exit.
    auto [bounded, cancel] = core::withTimeout(ctx, 30s);
    core::CancelGuard guard(cancel);
    while (!(healthy = sidecar->Status(ctx).Healthy) && !bounded.done()) bounded.sleepFor(10ms);
    rig.stopNode();
  };
  ASSERT_TRUE(rig.run());
  EXPECT_TRUE(healthy);

  auto rt = activeOperatorRuntime();
  auto keeper = rt->llamaCppResidencyKeeper();
  ASSERT_TRUE(keeper);
  EXPECT_TRUE(keeper->Snapshot().Enabled);
  EXPECT_EQ(keeper->Snapshot().RestartCount, 1);  // the first check started the server
  const auto launches = testsupport::readFakeLlamaRecord(fake->record).launches;
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].option("--port"), std::to_string(port));
  // Killed and reaped on the way out; the keeper's loop ended before, so nothing restarts it.
  EXPECT_EQ(llamacpp::launchedServerCount(), 0u);
  // kill with signal 0 sends nothing and only checks that the process exists; a nonzero return
  // means it is gone.
  EXPECT_NE(::kill(launches[0].pid, 0), 0);
  EXPECT_FALSE(rt->llamaCppSidecar()->Status(core::Context::background()).Running);
}

TEST(Startup, FailingOptionalStepsOnlyWarn) {
  LogCapture logs;
  Rig rig;
  rig.caps.TEESupported = true;
  rig.caps.TEEType = "tdx";
  rig.env["TLM_DECLARED_COUNTRY"] = "";
  // The flag's country wins over a blank variable and is trimmed and upper-cased to FR.
  rig.cfg.flags.country = " fr ";
  rig.env["TLM_DECLARED_COUNTRY"] = "  ";
  // Each optional step below fails, and each must give exactly one WARN with its error while the
  // run still reaches the work loop.
  rig.steps.buildRuntimeManager = [](std::string_view) {
    return RuntimeSetup{nullptr, core::Error("read preferences: unexpected end of JSON input")};
  };
  rig.steps.syncManagedRuntime = [](const core::Context&, const std::string&, RuntimeManager*) {
    return std::optional<core::Error>(core::Error("runtime channel: 404"));
  };
  rig.steps.ensureImageRuntimeHelper = [] { return std::optional<core::Error>(core::Error("helper: no python")); };
  rig.steps.preferences = [] {
    return core::Result<preferences::OperatorPreferences>(core::fail(core::Error("config.json: bad JSON")));
  };
  rig.steps.attest = [](const core::Context&, const HubClient&, const CapSet&) {
    return std::optional<core::Error>(core::Error("attest: 500"));
  };
  rig.steps.solveChallenge = [](const core::Context&, const HubClient&) {
    return std::optional<core::Error>(core::Error("challenge: 401"));
  };
  // Without a flag or variable the country comes from the (unreadable) preferences.
  ASSERT_TRUE(rig.run());
  // inference.Stop still comes last, so the run ended the normal way.
  EXPECT_EQ(rig.recorded().back(), "inference.Stop");
  EXPECT_TRUE(rig.loopServices) << "the work loop ran";

  std::vector<std::pair<std::string, std::string>> warns;
  for (const auto& r : logs.records()) {
    if (r["level"] == "WARN") warns.emplace_back(r["msg"], r["error"]);
  }
  std::vector<std::pair<std::string, std::string>> want = {
      {"failed to load runtime contract metadata, falling back to local defaults",
       "read preferences: unexpected end of JSON input"},
      {"managed runtime auto-sync failed; continuing with current runtime", "runtime channel: 404"},
      {"image runtime helper bootstrap failed; local image jobs may stay unavailable", "helper: no python"},
      {"failed to load operator preferences, defaulting public participation to off", "config.json: bad JSON"},
      {"TEE attestation failed", "attest: 500"},
      {"challenge solve failed", "challenge: 401"},
  };
  // Exactly these warnings, in this order, and no others.
  EXPECT_EQ(warns, want);
  auto snap = activeOperatorRuntime()->snapshot();
  EXPECT_EQ(snap.declaredCountry, "FR");
  // Preferences that fail to load switch public participation off.
  EXPECT_FALSE(snap.publicAIOptIn);

  // With neither flag nor variable the unreadable preferences leave the country empty.
  LogCapture logs2;
  Rig rig2;
  // The same failing preferences, this time with no country flag or variable.
  rig2.steps.preferences = rig.steps.preferences;
  ASSERT_TRUE(rig2.run());
  EXPECT_EQ(logs2.withMsg("failed to load declared country preference, defaulting to flag/env value").size(), 1u);
  EXPECT_EQ(activeOperatorRuntime()->snapshot().declaredCountry, "");
  EXPECT_EQ(rig2.loopServices->declaredCountry, "");
}

TEST(Startup, TheDefaultStepRemovesUnfinishedModelDownloadsOfTheCacheFolder) {
  auto tmp = core::fs::TempDir::make("talmyr-startup-cache-");
  ASSERT_TRUE(tmp);
  const std::string cache = tmp->path() + "/models";
  ASSERT_FALSE(core::fs::mkdirAll(cache, 0755));
  // This node's own leftovers (named with its key's mark) go; another machine's download,
  // written just now, stays.
  const std::string key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  // Both names carry the first 16 hex characters of the key, while .prepare-9.tmp has no such
  // mark.
  const std::string own1 = ".prepare-0011223344556677-1.tmp", own2 = ".prepare-0011223344556677-2.tmp";
  for (std::string name : {own1, own2, std::string(".prepare-9.tmp"), std::string("kept.gguf")}) {
    std::ofstream(cache + "/" + name) << "x";
  }
  std::ofstream(tmp->path() + "/" + own1) << "x";  // outside the cache folder

  LogCapture logs;
  const auto env = core::mapGetenv({{"TLM_MODEL_CACHE_DIR", cache}});
  // Called directly, with the cache folder taken from the environment.
  defaultStartupSteps().removeStalePrepareFiles(env, key);
  EXPECT_FALSE(core::fs::pathExists(cache + "/" + own1));
  EXPECT_FALSE(core::fs::pathExists(cache + "/" + own2));
  EXPECT_TRUE(core::fs::pathExists(cache + "/.prepare-9.tmp"));
  EXPECT_TRUE(core::fs::pathExists(cache + "/kept.gguf"));
  // Files outside the cache folder stay even when they carry the mark.
  EXPECT_TRUE(core::fs::pathExists(tmp->path() + "/" + own1));
  auto lines = logs.withMsg("removed unfinished model downloads");
  ASSERT_EQ(lines.size(), 1u);
  // The log counts only the two files removed.
  EXPECT_EQ(lines[0]["count"], 2);
  EXPECT_EQ(lines[0]["cache_dir"], cache);

  // Nothing to remove logs nothing; a cache folder that cannot be read warns.
  defaultStartupSteps().removeStalePrepareFiles(env, key);
  EXPECT_EQ(logs.withMsg("removed unfinished model downloads").size(), 1u);
  // A file given as the cache folder cannot be listed, so the step warns and carries on.
  defaultStartupSteps().removeStalePrepareFiles(core::mapGetenv({{"TLM_MODEL_CACHE_DIR", cache + "/kept.gguf"}}), key);
  EXPECT_EQ(logs.withMsg("failed to remove unfinished model downloads").size(), 1u);
}

TEST(Startup, RegisterSucceededNeverShowsTheBindToken) {
  struct Case {
    const char* token;  // null: unset
    std::string want;
  } cases[] = {
      {nullptr, "***"},
      {"   ", "***"},
      {"wxyzwxyz", "sha256:" + sha256Prefix("wxyzwxyz")},
      {" wxyzwxyzqr ", "sha256:" + sha256Prefix("wxyzwxyzqr")},
  };
  // An unset or blank token logs ***; otherwise the token is trimmed and hashed, so " wxyzwxyzqr "
  // becomes sha256: plus the first 8 hex of the SHA-256 of wxyzwxyzqr.
  for (const auto& c : cases) {
    LogCapture logs;
    Rig rig;
    if (c.token) rig.env["TLM_BIND_TOKEN"] = c.token;
    ASSERT_TRUE(rig.run());
    auto lines = logs.withMsg("register succeeded");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["bind_token"], c.want);
    // The log shows the hub address as given, with its one slash.
    EXPECT_EQ(lines[0]["hub"], "http://hub.test/");
    EXPECT_EQ(lines[0]["device_type"], "cpu");
    EXPECT_EQ(lines[0]["pubkey"], "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    // For a token with content, not even a four-letter piece of it may appear in any line.
    if (c.token && std::string_view(c.token).find_first_not_of(' ') != std::string_view::npos) {
      EXPECT_EQ(logs.text().find("wxyz"), std::string::npos) << "no byte of the token in the log";
    }
  }
}

TEST(Startup, GPUCapLineOnlyForACapStrictlyBetween0And100) {
  // The edges 0 and 100 and values out of range log nothing; 80 and 99.5 log the cap as given.
  for (double cap : {0.0, 100.0, -5.0, 250.0, 80.0, 99.5}) {
    LogCapture logs;
    Rig rig;
    rig.cfg.flags.maxGPUUtil = cap;
    ASSERT_TRUE(rig.run());
    auto lines = logs.withMsg("GPU utilization cap enabled");
    if (cap > 0 && cap < 100) {
      ASSERT_EQ(lines.size(), 1u) << cap;
      EXPECT_EQ(lines[0]["max_gpu_util"].get<double>(), cap);
    } else {
      EXPECT_TRUE(lines.empty()) << cap;
    }
  }
}

TEST(Startup, OperatorAPIOffAndNoTEE) {
  LogCapture logs;
  Rig rig;
  // Port "0" keeps the API server from starting, and the default caps have no TEE, so there is no
  // attestation.
  rig.cfg.flags.uiPort = "0";
  ASSERT_TRUE(rig.run());
  for (const auto& c : rig.recorded()) {
    EXPECT_EQ(c.find("startOperatorAPIServer"), std::string::npos);
    EXPECT_EQ(c.find("attest"), std::string::npos);
  }
  EXPECT_TRUE(logs.withMsg("attempting TEE attestation").empty());
}

TEST(Startup, DeviceType) {
  struct Case {
    const char* flag;
    const char* gpu;
    bool marker;
    const char* want;
  } cases[] = {
      {" GPU ", "", false, "gpu"},        {"IoT", "RTX", true, "iot"},   {"Toaster", "", false, "toaster"},
      {"", "RTX 4090", true, "gpu"},      {"  ", " ", true, "mobile"},   {"", "", false, "cpu"},
  };
  // A non-blank flag wins, trimmed and lower-cased, whatever its word; next, a non-blank GPU model
  // gives gpu; next, the marker file gives mobile; otherwise cpu. A blank GPU model counts as
  // none.
  for (const auto& c : cases) {
    CapSet caps;
    caps.GPUModel = c.gpu;
    std::vector<std::string> asked;
    auto exists = [&](std::string_view p) {
      asked.emplace_back(p);
      return c.marker;
    };
    EXPECT_EQ(resolveDeviceType(c.flag, caps, exists), c.want) << c.flag << "/" << c.gpu;
    // The marker path is the only file the function checks.
    for (const auto& p : asked) EXPECT_EQ(p, "/system/build.prop");
  }
}

TEST(Startup, TaskFailuresAreLoggedAndTheNodeGoesOn) {
  LogCapture logs;
  Rig rig;
  rig.steps.heartbeatLoop = [](const core::Context&, const NodeServices&) {
    // The throw is caught and logged as an ERROR heartbeat loop panic with the exception text, and
    // the node goes on.
    throw std::runtime_error("index out of range [3] with length 3");
  };
  rig.steps.healthReportLoop = [](const core::Context&, const NodeServices&) {};
  // The inference manager fails while the node runs: logged. The work loop waits for that.
  rig.steps.newInferenceManager = [&](const std::string&, const core::Ambient&) {
    auto m = std::make_shared<RecordingInference>([](std::string) {});
    // Start returns this at once, while the node still runs, so the failure is logged.
    m->failAtOnce = core::Error("download llama-server: 404");
    return std::shared_ptr<InferenceManager>(m);
  };
  rig.steps.workLoop = [&](const core::Context&, const NodeServices&) {
    // Waits for the log line before ending, so the failure is seen during the run.
    EXPECT_TRUE(logs.waitFor("inference manager stopped"));
    rig.rec("workLoop");
    rig.stopNode();
  };
  ASSERT_TRUE(rig.run());
  auto calls = rig.recorded();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "workLoop"), calls.end());
  auto panics = logs.withMsg("heartbeat loop panic");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0]["level"], "ERROR");
  EXPECT_EQ(panics[0]["error"], "index out of range [3] with length 3");
  auto stopped = logs.withMsg("inference manager stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["error"], "download llama-server: 404");

  // An error once the node is stopping is not logged.
  LogCapture logs2;
  Rig rig2;
  // startError comes only after the node context ends, so this failure happens while stopping and
  // is not logged.
  rig2.steps.newInferenceManager = [&](const std::string&, const core::Ambient&) {
    auto m = std::make_shared<RecordingInference>([](std::string) {});
    m->startError = core::Error("llama-server exited");
    return m;
  };
  ASSERT_TRUE(rig2.run());
  EXPECT_TRUE(logs2.withMsg("inference manager stopped").empty());
}

TEST(Startup, ServiceRecoveryThroughTheConfigurationTool) {
  // Records each spec and fails every run, which shows a failed first call does not prevent the
  // second.
  struct FakeRunner final : core::process::Runner {
    std::vector<core::process::Spec> specs;
    core::Result<core::process::Outcome> run(const core::Context&, const core::process::Spec& s) override {
      specs.push_back(s);
      return core::fail(core::Error("exit status 5"));  // the outcome is not looked at
    }
  };
  // A per-process folder on PATH with an executable named sc.exe, so the lookup finds the tool.
  auto dir = std::filesystem::temp_directory_path() / ("talmyr-sc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto tool = dir / "sc.exe";
  std::ofstream(tool) << "#!/bin/sh\nexit 0\n";
  ::chmod(tool.c_str(), 0755);

  FakeRunner runner;
  // Two calls: failure actions that restart after 5000, 10000 and 30000 ms with a reset of 86400
  // seconds, one day, then failureflag set to 1.
  ensureServiceRecovery(core::Ambient().withEnv(core::mapGetenv({{"PATH", dir.string()}})).withRunner(runner));
  ASSERT_EQ(runner.specs.size(), 2u);
  EXPECT_EQ(runner.specs[0].program, tool.string());
  EXPECT_EQ(runner.specs[0].args, (std::vector<std::string>{"failure", "TalmyrNode", "reset=", "86400", "actions=",
                                                            "restart/5000/restart/10000/restart/30000"}));
  EXPECT_EQ(runner.specs[0].timeLimit, core::Duration(0));
  EXPECT_EQ(runner.specs[1].args, (std::vector<std::string>{"failureflag", "TalmyrNode", "1"}));

  // Without the tool nothing runs.
  FakeRunner none;
  ensureServiceRecovery(core::Ambient().withEnv(core::mapGetenv({{"PATH", "/nonexistent"}})).withRunner(none));
  // With no tool on PATH, neither call is made.
  EXPECT_TRUE(none.specs.empty());
  std::filesystem::remove_all(dir);
}
