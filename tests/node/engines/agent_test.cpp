// The agent hosting engine against the fake hub and a stub container engine: the hub's stop
// decision, failed health reports, refusals that still end in a receipt, and the receipt
// itself.
#include "node/engines/agent.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/crypto.h"
#include "node/engines/registry.h"
#include "node/job_fixture.h"
#include "support/container_fixtures.h"

using namespace talmyr;
using namespace talmyr::node;
using namespace talmyr::nodetest;
using testsupport::StubEngine;
namespace fs = std::filesystem;

namespace {

// The path the fake hub records signed receipts under.
constexpr std::string_view kReceiptPath = "/api/v1/node/receipt";
// The only allowed image prefix (TLM_ALLOWED_AGENT_IMAGE_PREFIXES); images under it pass, while a
// docker.io image without a digest is refused.
const std::string P = "reg.example/acme/";

// Waits last until the context ends: the health task stays idle while a container runs.
struct IdleSleeper final : core::Sleeper {
  // Returns the context's error once it ends, so the health loop exits when the run is over and
  // never sends a tick while the container runs.
  std::optional<core::Error> sleep(const core::Context& ctx, core::Duration) const override {
    ctx.waitDone();
    return ctx.err();
  }
};

class AgentEngineTest : public JobTest {
 protected:
  // A work base, a PATH without cosign and the stub engine; health ticks every 300 s.
  void useEngine(const StubEngine& engine) {
    // The bin directory must exist so PATH names a real, empty directory in which no cosign is
    // found.
    fs::create_directories(dir.file("bin"));
    env = {{"TLM_WORK_DIR", dir.file("work")},
           {"PATH", dir.file("bin")},
           {"ProgramFiles", dir.file("pf")},
           {"TLM_ALLOWED_AGENT_IMAGE_PREFIXES", P},
           {"TLM_AGENT_HEALTH_INTERVAL_SECONDS", "300"},
           {"TLM_RUNTIME_ENGINE_BINARY", engine.path()}};
  }
  // Execution context with the fixture's hub client, no GPUs and the fixture's seams.
  ExecutionContext ec() {
    ExecutionContext c;
    c.client = client.get();
    c.gpus = "none";
    c.seams = seams();
    return c;
  }
  // JobID is fixed at job-a1 because the expected result hash is sha256 of the job id followed by
  // the metered units, e.g. "job-a1" + "3600".
  static hub::WorkAssignment job(std::string image, std::string spec) {
    hub::WorkAssignment a;
    a.JobID = "job-a1";
    a.Kind = "agent_hosting";
    a.Image = std::move(image);
    a.SpecJSON = std::move(spec);
    return a;
  }
  // A report with no uptime_seconds shows as -1.
  std::vector<std::int64_t> reportedUptimes(const std::string& path) {
    std::vector<std::int64_t> out;
    for (const auto& r : hub.requests(path)) out.push_back(r.json.value("uptime_seconds", std::int64_t{-1}));
    return out;
  }

  // An engine whose health task waits for the run to end instead of ticking.
  AgentHostingEngine idleEngine() {
    // Only the sleeper is replaced; the rest of the fixture's ambient stays as it is.
    return AgentHostingEngine({}, seams().ambient.withSleeper(idle));
  }

  testsupport::ScratchDir dir;
  IdleSleeper idle;
};

}  // namespace

// With 300 s ticks the queued answers are one 500, eleven ok without stop and one stop: 13 reports
// at uptimes 0, 300, …, 3600, so the run meters 12 × 300 = 3600 units.
TEST_F(AgentEngineTest, HubStopsTheAgentAfterAnHour) {
  // The stub container keeps running, so only the hub's stop answer ends it.
  StubEngine engine({{"run", "exec sleep 30"}});
  useEngine(engine);
  const std::string path = "/api/v1/node/agent-health/dep-a1";
  // A failed report keeps the agent running; ok alone does not stop it; should_stop does,
  // whatever ok says.
  hub.failNext(path, 500, R"({"error":"busy"})");
  for (int i = 0; i < 11; ++i) hub.failNext(path, 200, R"({"ok":true,"should_stop":false})");
  hub.failNext(path, 200, R"({"ok":false,"should_stop":true,"status":"stopping"})");

  AgentHostingEngine e;
  auto r = e.Execute(core::Context::background(), job(P + "agent:0.1.0", R"({"deployment_id":"dep-a1"})"), ec());
  ASSERT_FALSE(r.err) << r.err->text();
  ASSERT_TRUE(r.snapshot);
  const std::string hash = core::crypto::sha256Hex(std::string("job-a13600"));
  EXPECT_EQ(r.snapshot->MeteringUnits, 3600u);
  EXPECT_EQ(r.snapshot->ResultHashHex, hash);
  EXPECT_EQ(r.snapshot->ExitCode, 0);
  // The fixture's seams measure no elapsed time for the run, so the duration is 0 even though 3600
  // s of uptime are metered.
  EXPECT_EQ(r.snapshot->DurationMs, 0);
  const auto& md = r.snapshot->Metadata;
  EXPECT_EQ(md.at("executor"), core::json::Value("agent_hosting"));
  EXPECT_EQ(md.at("executor_kind"), core::json::Value("agent_hosting"));
  EXPECT_EQ(md.at("assurance_class"), core::json::Value("verified_gateway"));
  EXPECT_EQ(md.at("uptime_seconds").asDouble(), 3600.0);
  EXPECT_EQ(md.at("exit_code").asDouble(), 0.0);
  EXPECT_FALSE(md.contains("error"));

  std::vector<std::int64_t> want;
  // Thirteen expected uptimes, including the one sent with the failed first report.
  for (std::int64_t u = 0; u <= 3600; u += 300) want.push_back(u);
  EXPECT_EQ(reportedUptimes(path), want);
  for (const auto& h : hub.requests(path)) EXPECT_EQ(h.json.value("status", ""), "healthy");

  auto receipts = hub.requests(kReceiptPath);
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].json["metering_units"], 3600);
  EXPECT_EQ(receipts[0].json["result_hash_hex"], hash);
  EXPECT_EQ(receipts[0].json["metadata"]["uptime_seconds"], 3600);
  EXPECT_EQ(receipts[0].json["metadata"]["executor"], "agent_hosting");
  EXPECT_TRUE(hub.allSignaturesValid());
  // The stop answer leads to exactly one stop and one rm of the container.
  EXPECT_EQ(engine.calls("stop").size(), 1u);
  EXPECT_EQ(engine.calls("rm").size(), 1u);
}

TEST_F(AgentEngineTest, WithoutDeploymentIdTheHubCannotStopIt) {
  // Every report fails before a request; the agent ends only when its container exits.
  StubEngine engine({{"run", "echo 'agent out'; exit 4"}});
  useEngine(engine);
  auto e = idleEngine();
  // The spec has a hub_url but no deployment_id, so no agent_health request is ever sent and the
  // container's exit code 4 ends the run.
  auto r = e.Execute(core::Context::background(), job(P + "agent:0.1.0", R"({"hub_url":"https://h"})"), ec());
  ASSERT_FALSE(r.err) << r.err->text();
  ASSERT_TRUE(r.snapshot);
  EXPECT_EQ(r.snapshot->Metadata.at("exit_code").asDouble(), 4.0);
  EXPECT_TRUE(hub.requestsByTag("agent_health").empty());
  ASSERT_EQ(hub.requests(kReceiptPath).size(), 1u);
  EXPECT_EQ(hub.requests(kReceiptPath)[0].json["metadata"]["exit_code"], 4);
}

TEST_F(AgentEngineTest, RefusedAgentStillEndsInAReceipt) {
  StubEngine engine({});
  useEngine(engine);
  AgentHostingEngine e;
  // The image is neither under P nor pinned by digest, so it is refused before any engine call.
  auto r = e.Execute(core::Context::background(), job("docker.io/x/agent:1.0.0", R"({"deployment_id":"d"})"), ec());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text(), "invalid agent image: agent image must use a pinned digest or an approved managed prefix");
  ASSERT_TRUE(r.snapshot);
  // Zero units gives the hash of "job-a1" + "0".
  const std::string hash = core::crypto::sha256Hex(std::string("job-a10"));
  EXPECT_EQ(r.snapshot->MeteringUnits, 0u);
  EXPECT_EQ(r.snapshot->ResultHashHex, hash);
  EXPECT_EQ(r.snapshot->Metadata.at("error"), core::json::Value(r.err->text()));
  EXPECT_EQ(r.snapshot->Metadata.at("exit_code").asDouble(), 0.0);
  EXPECT_TRUE(engine.calls().empty()) << "no container is started";
  EXPECT_TRUE(hub.requestsByTag("agent_health").empty());

  auto receipts = hub.requests(kReceiptPath);
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].json["result_hash_hex"], hash);
  EXPECT_EQ(receipts[0].json["metering_units"], 1) << "the client sends 0 units as 1";
  EXPECT_EQ(receipts[0].json["metadata"]["uptime_seconds"], 0);
  EXPECT_EQ(receipts[0].json["metadata"]["error"], r.err->text());
}

TEST_F(AgentEngineTest, SubmissionFailureWinsAndNoClientRunsNothing) {
  StubEngine engine({{"run", "exit 0"}});
  useEngine(engine);
  // Every receipt post gets 503, so the client stops after five attempts; the submission error
  // replaces the run's own result, yet the snapshot is still returned.
  hub.setAnswer(std::string(kReceiptPath), 503, {{"error", "down"}});
  auto e = idleEngine();
  auto r = e.Execute(core::Context::background(), job(P + "agent:0.1.0", R"({"deployment_id":"d"})"), ec());
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->text().starts_with("receipt submission failed after 5 attempts: POST ")) << r.err->text();
  ASSERT_TRUE(r.snapshot);
  EXPECT_EQ(hub.requests(kReceiptPath).size(), 5u);

  // A second stub engine replaces the environment; a null client is rejected with
  // errHubClientMissing before any container is started, and no snapshot is produced.
  StubEngine untouched({});
  useEngine(untouched);
  auto noClient = ec();
  noClient.client = nullptr;
  auto r2 = e.Execute(core::Context::background(), job(P + "agent:0.1.0", R"({"deployment_id":"d"})"), noClient);
  ASSERT_TRUE(r2.err);
  EXPECT_TRUE(core::is(*r2.err, errHubClientMissing));
  EXPECT_FALSE(r2.snapshot);
  EXPECT_TRUE(untouched.calls().empty());
}

TEST_F(AgentEngineTest, RegisteredForItsKind) {
  // The registry resolves the engine both by kind and by the spec's task when the assignment has
  // no Kind.
  EXPECT_EQ(executionEngineForKind("agent_hosting").Kind(), "agent_hosting");
  EXPECT_NE(dynamic_cast<const AgentHostingEngine*>(&selectExecutionEngine(job("img", R"({"task":"agent_hosting"})"))),
            nullptr);
}
