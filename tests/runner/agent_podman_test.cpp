// The hosted agent runner with real podman and a local busybox agent image.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "core/crypto.h"
#include "runner/agent.h"
#include "support/agent_image.h"
#include "support/container_fixtures.h"

using namespace talmyr;
using namespace talmyr::runner;
using namespace std::chrono_literals;
using testsupport::ScratchDir;
namespace fs = std::filesystem;

namespace {

std::string uniqueDeployment(const std::string& prefix) {
  auto b = core::crypto::randomBytes(6);
  return prefix + "-" + (b ? core::crypto::hexEncode(*b) : std::string("x"));
}

struct PodmanAgent {
  ScratchDir dir;
  std::map<std::string, std::string, std::less<>> env;

  explicit PodmanAgent(const std::string& image) {
    env = testsupport::podmanAgentEnv(dir, image);
  }
  AgentRunOptions opts() const {
    AgentRunOptions o;
    o.ambient = o.ambient.withEnv(core::mapGetenv(env));
    return o;
  }
  // Containers of this name still known to podman.
  static std::string containersNamed(const std::string& name) {
    auto ps = testsupport::podman({"ps", "-a", "--filter", "name=^" + name + "$", "--format", "{{.Names}} {{.Status}}"});
    return ps ? *ps : ps.error().text();
  }
};

}  // namespace

TEST(AgentPodman, LongRunningAgentStopsWhenTold) {
  TALMYR_REQUIRE_PODMAN_AGENT(image);
  PodmanAgent a(image);
  const std::string dep = uniqueDeployment("stop");
  const std::string name = "tlm_agent_" + dep;
  const std::string spec = R"({"deployment_id":")" + dep +
                           R"(","hub_url":"https://hub.example","model":"m-1","env_vars":{"AGENT_TOKEN":"two words=x",)"
                           R"("talmyr_model":"override"}})";

  // Stop is answered ten intervals (3 s) after a call found the container's last startup line
  // in its log: a container podman reports up may not have printed anything yet on a busy
  // machine, and what it printed reaches the attached engine command (whose output the result
  // keeps) a while after it reaches the log; the command is ended with the stop.
  auto opts = a.opts();
  opts.healthInterval = 300ms;
  int calls = 0;
  int callsSinceUp = 0;
  bool seenUp = false;
  auto res = RunAgent(core::Context::background(), image, spec, "none",
                      [&](std::int64_t) {
                        ++calls;
                        if (seenUp) return ++callsSinceUp >= 10;
                        auto logs = testsupport::podman({"logs", name});
                        seenUp = logs && logs->find("TALMYR_MODEL=m-1\n") != std::string::npos;
                        return calls > 200;
                      },
                      opts);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_TRUE(seenUp);
  EXPECT_EQ(res->ExitCode, 0);
  EXPECT_NE(res->Logs.find("agent: up\n"), std::string::npos) << res->Logs;
  EXPECT_NE(res->Logs.find("AGENT_TOKEN=two words=x\n"
                           "TALMYR_DEPLOYMENT_ID=" + dep + "\n"
                           "TALMYR_HUB_URL=https://hub.example\n"
                           "TALMYR_MCP_URL=https://hub.example/mcp\n"
                           "TALMYR_MODEL=m-1\n"),
            std::string::npos)
      << res->Logs;
  EXPECT_EQ(res->Logs.find("override"), std::string::npos);
  EXPECT_EQ(PodmanAgent::containersNamed(name), "");
  EXPECT_TRUE(fs::is_empty(a.dir.file("work")));
}

TEST(AgentPodman, AgentThatExitsEndsTheRun) {
  TALMYR_REQUIRE_PODMAN_AGENT(image);
  PodmanAgent a(image);
  const std::string dep = uniqueDeployment("exit");
  const std::string spec = R"({"deployment_id":")" + dep + R"(","env_vars":{"AGENT_EXIT":"3"}})";
  std::vector<std::int64_t> calls;
  auto opts = a.opts();
  opts.healthInterval = 1h;
  auto res = RunAgent(core::Context::background(), image, spec, "none",
                      [&](std::int64_t up) {
                        calls.push_back(up);
                        return false;
                      },
                      opts);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->ExitCode, 3) << res->Logs;
  EXPECT_EQ(calls, (std::vector<std::int64_t>{0}));
  EXPECT_EQ(PodmanAgent::containersNamed("tlm_agent_" + dep), "");
  EXPECT_TRUE(fs::is_empty(a.dir.file("work")));
}
