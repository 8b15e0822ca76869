/*
 * Tests the node's operator runtime: the settings helpers that normalise the port and the country,
 * the trimming done at construction, and the way the registration, job, heartbeat, claim and
 * payout recorders fold into snapshot() and recentJobsSnapshot(). Most tests build the runtime
 * through Fixture, which installs a manual clock so every stored time can be compared exactly
 * after advancing it. Other tests cover the llama.cpp sidecar, residency keeper and benchmark
 * store that are made on first use, and preference updates that write the prefs file and, when a
 * runtime manager is set, send a fresh health report to a fake hub.
 */
#include "node/console/runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "node/job_fixture.h"
#include "node/loop_test_util.h"
#include "node/ociruntime/manager.h"
#include "node/prefs_file.h"
#include "support/container_fixtures.h"
#include "support/fake_hub.h"
#include "support/node_test_util.h"

using namespace talmyr;
using namespace talmyr::node;
using nodetest::ManualClock;
using testsupport::slurp;

namespace {

// The time the manual clock starts at, as the operator's bodies print it.
std::string printed(core::WallTime t) { return formatOperatorTime(t); }

// Pads the job ID and the image with blanks so the tests can check that the runtime trims them;
// the kind is passed exactly as given.
hub::WorkAssignment runtimeAssignment(std::string id, std::string kind = "oci") {
  hub::WorkAssignment a;
  a.JobID = " " + id + " ";
  a.Kind = kind;
  a.Image = " alpine:3 ";
  return a;
}


// The clock is installed into the args before newOperatorRuntime, so every time the runtime stamps
// comes from the manual clock.
struct Fixture {
  ManualClock clock;
  std::shared_ptr<OperatorRuntime> rt;
  explicit Fixture(OperatorRuntimeArgs args = {}) {
    args.ambient = core::Ambient().withClock(clock);
    rt = newOperatorRuntime(std::move(args));
  }
};


}  // namespace

// A TLM_UI_PORT value that is not blank after trimming overrides the flag; otherwise the trimmed
// flag is used, and a blank flag falls back to 45890. A zero port is kept as given.
TEST(OperatorSettings, APIPort) {
  struct Case {
    const char* env;
    const char* flag;
    const char* want;
  } cases[] = {
      {nullptr, "45890", "45890"}, {" 50000 ", "45890", "50000"}, {"  ", " 0 ", "0"}, {nullptr, " ", "45890"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string, std::less<>> env;
    // The environment is built from a map, so each case sees only its own TLM_UI_PORT.
    if (c.env) env["TLM_UI_PORT"] = c.env;
    EXPECT_EQ(operatorAPIPort(c.flag, core::mapGetenv(env)), c.want) << c.flag;
  }
}

// A country is kept only when, after trimming, it is exactly two ASCII letters, and it comes back
// upper-cased; three letters, a digit, a two-byte non-ASCII letter or an inner blank all give an
// empty string.
TEST(OperatorSettings, NormalizeDeclaredCountry) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{" ca ", "CA"}, {"De", "DE"}, {"CAN", ""}, {"C1", ""}, {"\xc3\x89", ""},  // É: two bytes, no letters
               {"", ""},       {"  ", ""}, {"c a", ""}};
  for (const auto& c : cases) EXPECT_EQ(normalizeDeclaredCountry(c.in), c.want) << "[" << c.in << "]";
}

TEST(OperatorRuntime, ConstructionTrimsAndTakesTheKey) {
  auto keys = looptest::testKeys();
  auto client = std::make_shared<const hub::Client>(hub::New("http://hub.test", keys.publicKey, keys.privateKey));
  // Positional args: agent version, hub URL, device type, declared country, opt-in, an empty sixth
  // field, then the hub client.
  Fixture f({" 1.2.3 ", " http://hub.test ", " gpu ", " us ", true, {}, client});
  auto s = f.rt->snapshot();
  EXPECT_EQ(s.agentVersion, "1.2.3");
  EXPECT_EQ(s.hubURL, "http://hub.test");
  EXPECT_EQ(s.deviceType, "gpu");
  EXPECT_EQ(s.declaredCountry, "US");
  // The public key in the snapshot comes from the hub client.
  EXPECT_EQ(s.publicKeyHex, client->PublicKeyHex());
  EXPECT_TRUE(f.rt->publicAIOptInEnabled());
  // Nothing recorded yet: no jobs (an empty list), never-set times print as year 1.
  auto jobs = f.rt->recentJobsSnapshot();
  EXPECT_TRUE(jobs.recent.empty());
  EXPECT_FALSE(jobs.current);
  EXPECT_EQ(formatOperatorTime(s.lastHeartbeat), "0001-01-01T00:00:00Z");
}

TEST(OperatorRuntime, RegistrationErrorIsTrimmedAndCleared) {
  Fixture f;
  // The stored error is the error's text trimmed of surrounding blanks and the newline; a later
  // success clears it.
  f.rt->setRegistered(false, core::Error("  POST x: 500 oops \n"));
  EXPECT_EQ(f.rt->snapshot().registerError, "POST x: 500 oops");
  EXPECT_FALSE(f.rt->snapshot().registered);
  f.rt->setRegistered(true, std::nullopt);
  EXPECT_EQ(f.rt->snapshot().registerError, "");
  EXPECT_TRUE(f.rt->snapshot().registered);
}

TEST(OperatorRuntime, MakesAMissingSidecarFromItsEnvironmentOnFirstUse) {
  OperatorRuntimeArgs args;
  // The sidecar has its own ambient, separate from the runtime's, and the llama.cpp port is read
  // from it.
  args.sidecar.ambient = core::Ambient().withEnv(core::mapGetenv({{"TLM_LLAMA_CPP_PORT", "45999"}}));
  Fixture f(args);
  const auto ctx = core::Context::background();
  // The node's stop makes nothing.
  f.rt->shutdownLlamaCppSidecar(ctx);
  // Stopping before first use leaves no sidecar behind.
  EXPECT_EQ(f.rt->llamaCppSidecar(), nullptr);
  // The keeper's getter makes the manager first, from the sidecar's environment; both once.
  auto keeper = f.rt->llamaCppResidencyKeeper();
  ASSERT_TRUE(keeper);
  auto manager = f.rt->llamaCppSidecar();
  ASSERT_TRUE(manager);
  EXPECT_EQ(f.rt->llamaCppManager(), manager);
  EXPECT_EQ(f.rt->llamaCppResidencyKeeper(), keeper);
  auto view = f.rt->llamaCppSidecarStatusView(ctx);
  // Port 45999 from the sidecar's environment ends up in the base URL, and the sidecar reports
  // itself disabled.
  EXPECT_EQ(view.BaseURL, "http://127.0.0.1:45999");
  EXPECT_EQ(view.Reason, "llama.cpp sidecar disabled");
  // The benchmark runs on that manager (disabled here) and its result is kept.
  EXPECT_EQ(f.rt->llamaCppBenchmarkSnapshot().Status, "");
  // A run on the disabled manager returns a failed snapshot; the runtime stores the same error and
  // run time, and the store it hands out holds that same value.
  auto snapshot = f.rt->runLlamaCppBenchmark(ctx, llamacpp::DefaultBenchmarkConfig());
  EXPECT_EQ(snapshot.LastError, "llamacpp_sidecar_disabled");
  auto stored = f.rt->llamaCppBenchmarkSnapshot();
  EXPECT_EQ(stored.Status, "failed");
  EXPECT_EQ(stored.LastError, "llamacpp_sidecar_disabled");
  EXPECT_EQ(stored.LastRunAt, snapshot.LastRunAt);
  EXPECT_EQ(stored.LastRunAt.value(), f.clock.now());  // stamped by the runtime's clock
  EXPECT_EQ(f.rt->llamaCppBenchmarkStore()->Snapshot(), stored);
}

// A matching ID keeps the start time and measures the 1500 ms on the clock; another ID, or no
// start, uses the finish time as the start and takes the duration from the result, else 0. Any
// error or a non-zero exit code gives failed, with the error text trimmed.
TEST(OperatorRuntime, FinishJob) {
  struct Case {
    const char* name;
    const char* started;  // the current job's id; null: none
    const char* finished;
    std::optional<RunnerResultSnapshot> result;
    std::optional<core::Error> err;
    const char* status;
    int64_t exitCode;
    const char* error;
    int64_t durationMs;  // the clock moves 1500 ms between start and finish
    bool startedAtStart;
  } cases[] = {
      {"completed", "j1", "j1", RunnerResultSnapshot{}, std::nullopt, "completed", 0, "", 1500, true},
      {"another id: start = end, no duration", "j1", "j2", std::nullopt, std::nullopt, "completed", 0, "", 0, false},
      {"another id, the result's duration", "j1", "j2", RunnerResultSnapshot{.DurationMs = 42}, std::nullopt,
       "completed", 0, "", 42, false},
      {"exit 3 without an error", "j1", "j1", RunnerResultSnapshot{.ExitCode = 3}, std::nullopt, "failed", 3, "", 1500,
       true},
      {"an error and exit 0", "j1", "j1", RunnerResultSnapshot{}, core::Error(" boom \n"), "failed", 0, "boom", 1500,
       true},
      {"an error without a result", nullptr, "j1", std::nullopt, core::Error("x"), "failed", 0, "x", 0, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    const auto t0 = f.clock.now();
    if (c.started) {
      auto started = runtimeAssignment(c.started);
      f.rt->startJob(&started);
    }
    f.clock.advance(std::chrono::milliseconds(1500));
    auto a = runtimeAssignment(c.finished);
    // The result pointer is null when the case has none.
    f.rt->finishJob(&a, c.result ? &*c.result : nullptr, c.err);
    auto jobs = f.rt->recentJobsSnapshot();
    EXPECT_FALSE(jobs.current) << c.name << ": the current job is cleared whatever its id";
    ASSERT_EQ(jobs.recent.size(), 1u) << c.name;
    const auto& j = jobs.recent[0];
    EXPECT_EQ(j.JobID, c.finished) << c.name;
    EXPECT_EQ(j.Status, c.status) << c.name;
    EXPECT_EQ(j.ExitCode, c.exitCode) << c.name;
    EXPECT_EQ(j.Error, c.error) << c.name;
    EXPECT_EQ(j.DurationMs, c.durationMs) << c.name;
    EXPECT_EQ(j.CompletedAt, f.clock.now()) << c.name;
    EXPECT_EQ(j.StartedAt, c.startedAtStart ? t0 : f.clock.now()) << c.name;
  }
  // No assignment: nothing happens.
  Fixture f;
  f.rt->startJob(nullptr);
  f.rt->finishJob(nullptr, nullptr, core::Error("x"));
  EXPECT_TRUE(f.rt->recentJobsSnapshot().recent.empty());
}

TEST(OperatorRuntime, JobRecordCarriesTheWholeResult) {
  Fixture f;
  // The kind and executor kind are padded to show they are trimmed as well; assurance_class
  // appears although neither the helper nor this test sets it.
  auto a = runtimeAssignment("job-7", " oci ");
  a.ExecutorKind = " managed_oci ";
  f.rt->startJob(&a);
  // Keys in declared order, the empty ones left out, both times always written.
  auto running = *core::json::marshal(*f.rt->recentJobsSnapshot().current);
  EXPECT_EQ(running, R"({"job_id":"job-7","kind":"oci","image":"alpine:3","executor_kind":"managed_oci",)"
                            R"("assurance_class":"verified_gateway","status":"running","started_at":")" +
                                printed(f.clock.now()) + R"(","completed_at":"0001-01-01T00:00:00Z"})");

  f.clock.advance(std::chrono::seconds(2));
  RunnerResultSnapshot r;
  // A hash of 64 hex characters.
  r.ResultHashHex = std::string(64, 'a');
  r.BlobURL = "https://blob/x";
  r.ObjectKey = "artifacts/job-7/result";
  r.MeteringUnits = 5;
  // In the expected text receipt_metadata keeps exit_code but drops weighted_value from the nested
  // v7_memory_benchmark object, and ObjectKey is written last as delivery_object.
  r.Metadata = core::json::Object{
      {"exit_code", core::json::Value(0)},
      {"v7_memory_benchmark", core::json::Object{{"weighted_value", core::json::Value("secret")},
                                                 {"token_count", core::json::Value(3)}}}};
  f.rt->finishJob(&a, &r, std::nullopt);
  // duration_ms is the 2 seconds the clock moved, expressed in milliseconds.
  auto text = *core::json::marshal(f.rt->recentJobsSnapshot().recent.at(0));
  EXPECT_EQ(text, R"({"job_id":"job-7","kind":"oci","image":"alpine:3","executor_kind":"managed_oci",)"
                  R"("assurance_class":"verified_gateway","status":"completed","started_at":")" +
                      printed(f.clock.now() - std::chrono::seconds(2)) + R"(","completed_at":")" +
                      printed(f.clock.now()) + R"(","duration_ms":2000,"result_hash_hex":")" + std::string(64, 'a') +
                      R"(","blob_url":"https://blob/x","metering_units":5,"receipt_metadata":{"exit_code":0,)"
                      R"("v7_memory_benchmark":{"token_count":3}},"delivery_object":"artifacts/job-7/result"})");
}

TEST(OperatorRuntime, RecentJobsKeepTheNewest20) {
  Fixture f;
  // Twenty-one jobs go in; the list is newest first and holds 20, so job-1 is the one dropped.
  for (int i = 1; i <= 21; ++i) {
    auto a = runtimeAssignment("job-" + std::to_string(i));
    f.rt->startJob(&a);
    f.rt->finishJob(&a, nullptr, std::nullopt);
  }
  auto jobs = f.rt->recentJobsSnapshot().recent;
  ASSERT_EQ(jobs.size(), 20u);
  EXPECT_EQ(jobs.front().JobID, "job-21");
  EXPECT_EQ(jobs.back().JobID, "job-2");
}

TEST(OperatorRuntime, HeartbeatSequence) {
  Fixture f;
  hub::HeartbeatResponse ok;
  ok.LatestVersion = "1.3.0";
  ok.CountryCode = " ca ";
  ok.LocationApproved = true;
  ok.SovereignVerified = true;
  ok.VerificationSource = " ip_geo ";
  ok.TrustReason = " manual review \n";
  hw::Metrics m1{10, 20, 30, 40};
  // A success stores the time, the version, the trimmed and upper-cased country, both trust flags,
  // the trimmed source and reason, and the metrics sample.
  f.rt->recordHeartbeat(std::nullopt, m1, ok);
  const auto t1 = f.clock.now();
  auto s = f.rt->snapshot();
  EXPECT_EQ(s.lastHeartbeat, t1);
  EXPECT_EQ(s.latestVersion, "1.3.0");
  EXPECT_EQ(s.verifiedCountry, "CA");
  EXPECT_TRUE(s.locationApproved);
  EXPECT_TRUE(s.sovereignVerified);
  EXPECT_EQ(s.verificationSource, "ip_geo");
  EXPECT_EQ(s.trustReason, "manual review");
  EXPECT_EQ(s.metrics, m1);

  // A failure stores the sample and the error only.
  f.clock.advance(std::chrono::seconds(30));
  hw::Metrics m2{1, 2, 3, 4};
  f.rt->recordHeartbeat(core::Error(" POST /heartbeat: 502 \n"), m2, {});
  s = f.rt->snapshot();
  EXPECT_EQ(s.heartbeatError, "POST /heartbeat: 502");
  EXPECT_EQ(s.lastHeartbeat, t1);
  EXPECT_EQ(s.verifiedCountry, "CA");
  EXPECT_TRUE(s.sovereignVerified);
  EXPECT_EQ(s.metrics, m2);

  // A success without a country or version: the error and the country clear, the version stays.
  f.clock.advance(std::chrono::seconds(30));
  // An empty answer clears the trust reason and the location approval as well.
  f.rt->recordHeartbeat(std::nullopt, m2, hub::HeartbeatResponse{});
  s = f.rt->snapshot();
  EXPECT_EQ(s.heartbeatError, "");
  EXPECT_EQ(s.lastHeartbeat, f.clock.now());
  EXPECT_EQ(s.verifiedCountry, "");
  EXPECT_EQ(s.latestVersion, "1.3.0");
  EXPECT_FALSE(s.locationApproved);
  EXPECT_EQ(s.trustReason, "");

  // A country that is not two letters is no verified country.
  ok.CountryCode = "CAN";
  f.rt->recordHeartbeat(std::nullopt, m2, ok);
  EXPECT_EQ(f.rt->snapshot().verifiedCountry, "");
}

TEST(OperatorRuntime, ClaimAndPayoutAttempts) {
  Fixture f;
  // Each attempt is stamped with the clock at the call, failed or not; the error is trimmed, and a
  // success leaves an empty error.
  f.rt->recordClaim(core::Error(" code expired "));
  f.clock.advance(std::chrono::seconds(1));
  f.rt->recordPayout(std::nullopt);
  auto s = f.rt->snapshot();
  EXPECT_EQ(s.lastClaimAt, f.clock.now() - std::chrono::seconds(1));
  EXPECT_EQ(s.lastClaimError, "code expired");
  EXPECT_EQ(s.lastPayoutAt, f.clock.now());
  EXPECT_EQ(s.lastPayoutError, "");
}

TEST(OperatorRuntime, PreferenceUpdates) {
  nodetest::ScratchPrefsFile prefs;
  testsupport::FakeHub hub;
  ASSERT_TRUE(hub.start());
  auto keys = looptest::testKeys();
  auto client = std::make_shared<const hub::Client>(hub::New(hub.baseUrl(), keys.publicKey, keys.privateKey));
  std::atomic<int> builds{0};
  OperatorRuntimeArgs args;
  args.hub = client;
  args.publicAIOptIn = true;
  args.caps.CPUCores = 4;
  // Counts the builds and checks that the runtime passes its runtime manager and the caps it was
  // built with; the returned message is what lastHealthReport must hold afterwards.
  args.buildHealthReport = [&](const std::shared_ptr<InferenceManager>&, const std::shared_ptr<RuntimeManager>& rm,
                               const hw::CapSet& caps) {
    ++builds;
    EXPECT_TRUE(rm);
    EXPECT_EQ(caps.CPUCores, 4u);
    return hub::HealthReport{1234, true, false, "runtime-ready:1,public-ai:0"};
  };
  Fixture f(args);

  // Without a runtime manager the choice is stored, no report is built.
  ASSERT_TRUE(f.rt->updatePublicAIOptIn(false));
  EXPECT_FALSE(f.rt->publicAIOptInEnabled());
  // Opting out writes both keys, while opting in writes only public_ai_opt_in.
  EXPECT_EQ(slurp(prefs.path), "{\n  \"public_ai_opt_in\": false,\n  \"public_ai_opt_out\": true\n}\n");
  EXPECT_EQ(builds.load(), 0);

  // With one: a fresh report is recorded and sent to the hub.
  f.rt->setRuntimeManager(newRuntimeManager("1.0.0", {}));
  ASSERT_TRUE(f.rt->updatePublicAIOptIn(true));
  EXPECT_TRUE(f.rt->publicAIOptInEnabled());
  EXPECT_EQ(slurp(prefs.path), "{\n  \"public_ai_opt_in\": true\n}\n");
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(f.rt->snapshot().lastHealthReport.Message, "runtime-ready:1,public-ai:0");
  auto health = hub.requestsByTag("health");
  ASSERT_EQ(health.size(), 1u);
  // The fake hub received exactly one health request, and its signature verified.
  EXPECT_TRUE(health[0].signatureValid) << health[0].signatureError;

  // A failing send is logged, not returned.
  testutil::LogCapture logs;
  hub.failNext("/api/v1/node/health", 500, "down");
  ASSERT_TRUE(f.rt->updatePublicAIOptIn(true));
  // The update still returns true; the failed send shows up only as one log line.
  EXPECT_EQ(logs.withMsg("public AI preference health sync failed").size(), 1u);

  // The declared country: normalised, stored, removed from the file when cleared.
  ASSERT_TRUE(f.rt->updateDeclaredCountry(" de "));
  EXPECT_EQ(f.rt->snapshot().declaredCountry, "DE");
  EXPECT_NE(slurp(prefs.path).find("\"declared_country\": \"DE\""), std::string::npos);
  ASSERT_TRUE(f.rt->updateDeclaredCountry("  "));
  EXPECT_EQ(f.rt->snapshot().declaredCountry, "");
  // Clearing the country removes the key from the file rather than writing an empty string.
  EXPECT_EQ(slurp(prefs.path).find("declared_country"), std::string::npos);

  // A file that cannot be written: the error comes back and the runtime stays as it was.
  std::filesystem::remove(prefs.path);
  // A directory in place of the prefs file makes every write fail.
  std::filesystem::create_directories(prefs.path);
  EXPECT_FALSE(f.rt->updatePublicAIOptIn(false));
  // The opt-in stays true and the country stays empty, so the runtime changes its state only after
  // a successful write.
  EXPECT_TRUE(f.rt->publicAIOptInEnabled());
  EXPECT_FALSE(f.rt->updateDeclaredCountry("fr"));
  EXPECT_EQ(f.rt->snapshot().declaredCountry, "");
  hub.stop();
}

// A manager passed in the args is handed out unchanged, while the keeper is made on first use.
TEST(OperatorRuntime, HandsOutTheSharedSidecarAndMakesAMissingKeeper) {
  auto manager = llamacpp::NewManager({});
  OperatorRuntimeArgs args;
  args.sidecar.manager = manager;
  args.sidecar.ambient = core::Ambient().withEnv(core::mapGetenv({{"TLM_LLAMA_CPP_RESTART_BACKOFF_SECONDS", "3"}}));
  auto rt = newOperatorRuntime(args);
  EXPECT_EQ(rt->llamaCppSidecar(), manager);
  auto keeper = rt->llamaCppResidencyKeeper();
  ASSERT_TRUE(keeper);
  EXPECT_EQ(rt->llamaCppResidencyKeeper(), keeper);  // made once
  EXPECT_EQ(keeper->Snapshot().RestartBackoffSeconds, 3);  // read through the runtime's environment
  // With keep-warm off the keeper reports itself disabled.
  EXPECT_FALSE(keeper->Snapshot().Enabled);
  rt->startLlamaCppResidencyKeeper(core::Context::background());  // keep-warm off: no loop
  rt->shutdownLlamaCppSidecar(core::Context::background());
  // Shutdown through the runtime stops the shared manager that the test still holds.
  EXPECT_FALSE(manager->Status(core::Context::background()).Running);
}
