// A hosted agent in a real podman container that the fake hub stops through should_stop.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/crypto.h"
#include "node/engines/agent.h"
#include "node/job_fixture.h"
#include "support/agent_image.h"
#include "support/container_fixtures.h"

using namespace talmyr;
using namespace talmyr::node;
using namespace talmyr::nodetest;
namespace fs = std::filesystem;

namespace {
class AgentPodmanTest : public JobTest {};
}  // namespace

TEST_F(AgentPodmanTest, StopsWhenTheHubSaysSo) {
  TALMYR_REQUIRE_PODMAN_AGENT(image);
  testsupport::ScratchDir dir;
  auto rnd = core::crypto::randomBytes(6);
  ASSERT_TRUE(rnd);
  const std::string dep = "hubstop-" + core::crypto::hexEncode(*rnd);
  const auto agentEnv = testsupport::podmanAgentEnv(dir, image);
  env = {agentEnv.begin(), agentEnv.end()};

  const std::string path = "/api/v1/node/agent-health/" + dep;
  const std::string name = "tlm_agent_" + dep;

  // The hub keeps the agent running until the container has been seen up, then answers
  // should_stop to the next report.
  std::atomic<bool> seenUp{false};
  std::atomic<bool> finished{false};
  std::thread watcher([&] {
    for (int i = 0; i < 300 && !finished; ++i) {
      auto st = testsupport::podman({"ps", "--filter", "name=^" + name + "$", "--format", "{{.Status}}"});
      if (st && st->starts_with("Up")) {
        seenUp = true;
        break;
      }
    }
    hub.setAnswer(path, 200, {{"ok", true}, {"should_stop", true}, {"status", "stopping"}});
  });

  // Real time for the agent (a short health interval), the test's instant waits for receipts.
  runner::AgentRunOptions o;
  o.healthInterval = std::chrono::milliseconds(300);
  AgentHostingEngine e(o, seams().ambient.withClock(core::systemClock()).withSleeper(core::realSleeper()));

  hub::WorkAssignment a;
  a.JobID = "job-podman-1";
  a.Image = image;
  a.SpecJSON = R"({"task":"agent_hosting","deployment_id":")" + dep + R"(","hub_url":")" + hub.baseUrl() + R"("})";
  ExecutionContext ec;
  ec.client = client.get();
  ec.gpus = "none";
  ec.seams = seams();

  auto r = e.Execute(core::Context::background(), a, ec);
  finished = true;
  watcher.join();
  ASSERT_FALSE(r.err) << r.err->text();
  ASSERT_TRUE(r.snapshot);
  EXPECT_TRUE(seenUp);
  auto reports = hub.requests(path);
  ASSERT_GE(reports.size(), 2u);
  // The receipt meters the uptime at the container's exit, a moment after the last report:
  // the same second, or the next one when the stop crossed a second boundary.
  const auto units = r.snapshot->MeteringUnits;
  const int lastReported = reports.back().json.value("uptime_seconds", -1);
  EXPECT_GE(static_cast<int>(units), lastReported);
  EXPECT_LE(static_cast<int>(units), lastReported + 1);
  EXPECT_EQ(r.snapshot->ResultHashHex, core::crypto::sha256Hex("job-podman-1" + std::to_string(units)));
  auto receipts = hub.requests("/api/v1/node/receipt");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].json["metadata"]["exit_code"], 0);
  EXPECT_TRUE(hub.allSignaturesValid());

  auto left = testsupport::podman({"ps", "-a", "--filter", "name=^" + name + "$", "--format", "{{.Names}}"});
  ASSERT_TRUE(left) << left.error().text();
  EXPECT_EQ(*left, "");
  EXPECT_TRUE(fs::is_empty(dir.file("work")));
}
