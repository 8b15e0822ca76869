// The operator diagnostics: the four situations an operator meets (a fresh node, a warming
// runtime, one stored error, everything ready) and the body's JSON form.
#include "node/console/diagnostics.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "node/loop_test_util.h"
#include "node/stub_inference.h"

using namespace talmyr;
using namespace talmyr::node;

namespace {

// The recommendation texts that diagnosticsSnapshot is expected to emit, compared whole and in
// order, so any change to their wording in the diagnostics code must be made here too.
const std::string kRepair =
    "Repair or start the execution runtime before login so managed OCI workloads can land immediately.";
const std::string kLeaveOnline =
    "Leave the node online while the managed runtime finishes first-run startup, then refresh status before "
    "attempting repair again.";
const std::string kLoadNative =
    "Load or repair the native model path if you want low-latency gateway inference without OCI startup.";
const std::string kWaitLocation =
    "Wait for hub location verification or set an ISO country code on the node if you need a local sovereign "
    "posture hint immediately.";
const std::string kStillWarming =
    "Managed OCI runtime is still warming in the background. Gateway-native inference can continue using the local "
    "model path while OCI startup finishes.";
const std::string kClean =
    "Runtime posture is clean. Keep the node service and execution runtime healthy to preserve workload "
    "eligibility.";

// Stub inference manager that always reports healthy under a fixed model name, so the native model
// check can turn ready and its detail can carry the name, as the everything-ready test checks.
class HealthyModel : public testutil::StubInferenceManager {
 public:
  bool Healthy() const override { return true; }
  std::string ModelName() const override { return "phi-4"; }
};

// Builds an operator runtime with a fixed agent version and a hub client made from the test keys;
// optIn and country become the public AI opt-in and the declared country, which the snapshots
// read. With the defaults nothing is recorded, and FreshNode shows every check not ready.
std::shared_ptr<OperatorRuntime> runtime(bool optIn = false, std::string country = "") {
  auto keys = looptest::testKeys();
  OperatorRuntimeArgs args;
  args.agentVersion = "1.2.3";
  args.declaredCountry = std::move(country);
  args.publicAIOptIn = optIn;
  args.hub = std::make_shared<const hub::Client>(hub::New("http://127.0.0.1:1", keys.publicKey, keys.privateKey));
  return newOperatorRuntime(args);
}

// Flattens the checks to their ready flags in order, so one vector comparison pins both the number
// of checks (seven in these tests) and the readiness at each position.
std::vector<bool> readiness(const OperatorDiagnosticsResponse& d) {
  std::vector<bool> out;
  for (const auto& c : d.runtimeChecks) out.push_back(c.ready);
  return out;
}

// Serialises through the response's own toJson writer rather than a generic marshaller, so the
// tests see the exact text toJson produces, key order included.
std::string diagnosticsJsonOf(const OperatorDiagnosticsResponse& d) {
  std::string s;
  core::json::Writer w(s);
  d.toJson(w);
  return s;
}

}  // namespace

// A fresh node: no registration, no health report, no heartbeat and no declared or verified
// country.
TEST(OperatorDiagnostics, FreshNode) {
  auto rt = runtime();
  // The arguments are the port text, the flag that the last test shows lets the inference
  // manager's health count, and the log tail. The port becomes local_api_url and the two log lines
  // pass through unchanged as log_tail.
  const auto d = diagnosticsSnapshot(core::Context::background(), *rt, "45890", true, {"a", "b"});
  EXPECT_EQ(readiness(d), (std::vector<bool>{false, false, false, false, false, false, false}));
  // With nothing recorded, three recommendations come out in this order: repair the runtime, load
  // the native model, wait for location verification.
  EXPECT_EQ(d.recommendations, (std::vector<std::string>{kRepair, kLoadNative, kWaitLocation}));
  // Check 1 is the managed runtime check, a warning here but neutral while warming; check 5
  // concerns the unverified country, and only the first 34 characters of its detail are compared.
  EXPECT_EQ(d.runtimeChecks[1].severity, "warn");
  EXPECT_EQ(d.runtimeChecks[5].detail.substr(0, 34), "Country has not been verified by t");

  // ordered_json keeps the keys in document order, so the key list below pins the exact order
  // toJson writes them in.
  const auto j = nlohmann::ordered_json::parse(diagnosticsJsonOf(d));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "local_api_url", "runtime_checks", "recommendations", "issues",
                                            "log_tail", "last_heartbeat_at", "last_claim_at", "last_payout_at"}));
  // An empty issue list is written as null; an empty recommendation list, in contrast, is written
  // as an empty array, as the last test shows.
  EXPECT_TRUE(j["issues"].is_null());
  EXPECT_EQ(j["local_api_url"], "http://127.0.0.1:45890");
  EXPECT_EQ(j["log_tail"], nlohmann::json::array({"a", "b"}));
  // A claim time that was never set is still written, as year 1 in UTC.
  EXPECT_EQ(j["last_claim_at"], "0001-01-01T00:00:00Z");
  // The first check compared as raw text, which fixes its field order: key, label, ready, detail,
  // severity.
  EXPECT_EQ(j["runtime_checks"][0].dump(),
            R"({"key":"runtime_cli","label":"Execution runtime","ready":false,"detail":"Required to inspect and run managed OCI workloads.","severity":"warn"})");
}

TEST(OperatorDiagnostics, WarmingRuntime) {
  // The runtime-health token says warming, but the message has no runtime-ready token.
  auto rt = runtime(false, "CA");
  hub::HealthReport report;
  report.Message = "runtime-backend:podman,runtime-health:warming";
  rt->recordHealthReport(report);
  const auto d = diagnosticsSnapshot(core::Context::background(), *rt, "1", true, {});
  // With this report check 0 is ready, while check 1 stays unready and drops from warn to neutral
  // because the runtime is warming rather than absent.
  EXPECT_TRUE(d.runtimeChecks[0].ready);
  EXPECT_FALSE(d.runtimeChecks[1].ready);
  EXPECT_EQ(d.runtimeChecks[1].detail, "Managed OCI runtime is installed and still finishing background startup.");
  EXPECT_EQ(d.runtimeChecks[1].severity, "neutral");
  // Warming swaps kRepair for kLeaveOnline and appends kStillWarming; unlike the fresh node, which
  // had no declared country, kWaitLocation does not appear.
  EXPECT_EQ(d.recommendations, (std::vector<std::string>{kLeaveOnline, kLoadNative, kStillWarming}));
  // statusTokens is the report message split on commas, in order.
  EXPECT_EQ(d.statusTokens, (std::vector<std::string>{"runtime-backend:podman", "runtime-health:warming"}));

  // With a stored error the still-warming text gives way to the issue.
  rt->recordClaim(core::Error("claim code expired"));
  const auto withIssue = diagnosticsSnapshot(core::Context::background(), *rt, "1", true, {});
  // Only kStillWarming is removed; the two other recommendations keep their order.
  EXPECT_EQ(withIssue.recommendations, (std::vector<std::string>{kLeaveOnline, kLoadNative}));
}

TEST(OperatorDiagnostics, OneStoredErrorAndEverythingReady) {
  // Everything ready: opt-in on, a healthy model, registration, a heartbeat whose answer verifies
  // the country, and a report carrying the ready, backend, GPU and spatial tokens.
  auto rt = runtime(true);
  rt->setInferenceManager(std::make_shared<HealthyModel>());
  rt->setRegistered(true, std::nullopt);
  hub::HeartbeatResponse answer;
  answer.CountryCode = "ca";
  answer.LocationApproved = answer.SovereignVerified = true;
  // recordHeartbeat takes the error, the metrics sample and the hub's answer; the lower-case ca
  // comes out upper-cased as verifiedCountry below.
  rt->recordHeartbeat(std::nullopt, {}, answer);
  hub::HealthReport report;
  report.Message = "runtime-ready:1,runtime-backend:podman,docker-gpu:ok,spatial-ready:1";
  rt->recordHealthReport(report);

  const auto ready = diagnosticsSnapshot(core::Context::background(), *rt, "1", true, {});
  EXPECT_EQ(readiness(ready), (std::vector<bool>{true, true, true, true, true, true, true}));
  // With every check ready, kClean is the only recommendation.
  EXPECT_EQ(ready.recommendations, (std::vector<std::string>{kClean}));
  EXPECT_TRUE(ready.issues.empty());
  // Check 4 is the native inference check; the manager's model name is appended in parentheses.
  EXPECT_EQ(ready.runtimeChecks[4].detail,
            "Required before public chat inference can use the native runtime on this machine. (model: phi-4)");
  EXPECT_EQ(ready.verifiedCountry, "CA");

  // Without the native runtime the manager's health does not count.
  const auto noNative = diagnosticsSnapshot(core::Context::background(), *rt, "1", false, {});
  EXPECT_FALSE(noNative.runtimeChecks[4].ready);
  // Only kLoadNative appears, so the remaining checks stay ready when the native flag is off.
  EXPECT_EQ(noNative.recommendations, (std::vector<std::string>{kLoadNative}));

  rt->recordClaim(core::Error("claim code expired"));
  // A claim error becomes one issue keyed claim, stamped with the runtime's last claim time, and
  // it empties the recommendation list, kClean included.
  const auto claim = diagnosticsSnapshot(core::Context::background(), *rt, "1", true, {});
  ASSERT_EQ(claim.issues.size(), 1u);
  EXPECT_EQ(claim.issues[0].key, "claim");
  EXPECT_EQ(claim.issues[0].message, "claim code expired");
  EXPECT_EQ(claim.issues[0].updatedAt, rt->snapshot().lastClaimAt);
  EXPECT_TRUE(claim.recommendations.empty());
  const auto j = nlohmann::json::parse(diagnosticsJsonOf(claim));
  // An empty recommendation list serialises as an empty array, while issues is now an array of
  // objects.
  EXPECT_EQ(j["recommendations"], nlohmann::json::array());
  EXPECT_EQ(j["issues"][0]["key"], "claim");
}
