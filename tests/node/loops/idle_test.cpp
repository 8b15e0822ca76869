// A node left idle for a minute (of injected time) against the fake hub: the heartbeat with
// this machine's real processor and memory readings, the health reports with the running
// node's probes, and a work poll that the hub holds. A shell on the search path notes every
// start; an idle node needs none.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "hw/hw.h"
#include "node/app/wiring.h"
#include "node/loop_test_util.h"
#include "node/loops/health.h"
#include "node/loops/heartbeat.h"
#include "node/loops/workloop.h"
#include "node/ociruntime/manager.h"
#include "support/container_fixtures.h"
#include "support/fake_hub.h"

namespace talmyr::node {
namespace {

using namespace std::chrono_literals;
using looptest::FakeClock;
using looptest::SteppingSleeper;

class NoWait final : public core::Sleeper {
 public:
  std::optional<core::Error> sleep(const core::Context& ctx, core::Duration) const override { return ctx.err(); }
};

// One loop's time: its waits move its clock; the wait after a minute ends the loop.
struct LoopTime {
  FakeClock clock;
  std::pair<core::Context, core::Cancel> cc = core::withCancel(core::Context::background());
  SteppingSleeper sleeper{clock, cc.second, 2};  // two 30 s waits
  core::Ambient ambient(const core::Getenv& env) const {
    return core::Ambient().withClock(clock).withSleeper(sleeper).withEnv(env);
  }
};

TEST(IdleNode, AMinuteWithoutWorkStartsNoShell) {
  testsupport::ScratchDir dir;
  // First on the search path: a shell that notes each start and goes on as the real one, and
  // quick stand-ins for the container engine and python (their probes are not the point here).
  const std::string calls = dir.file("sh-calls");
  dir.write("bin/sh", "#!/bin/sh\necho \"$*\" >> '" + calls + "'\nexec /bin/sh \"$@\"\n", 0755);
  dir.write("bin/podman", "#!/bin/sh\n[ \"$1\" = version ] && echo 4.9.3\nexit 0\n", 0755);
  dir.write("bin/python3", "#!/bin/sh\nexit 1\n", 0755);
  const char* path = std::getenv("PATH");
  const core::Getenv env = core::mapGetenv({{"PATH", dir.file("bin") + ":" + (path ? path : "/usr/bin:/bin")},
                                            {"HOME", dir.path()},
                                            {"TLM_WORK_DIR", dir.file("work")}});

  testsupport::FakeHub hub;
  ASSERT_TRUE(hub.start());
  hub.setLongPollWait(std::chrono::minutes(10));  // held until the hub stops
  auto keys = looptest::testKeys();
  const auto client = hub::New(hub.baseUrl(), keys.publicKey, keys.privateKey);

  RuntimeManagerOptions rmOpts;
  rmOpts.ambient = rmOpts.ambient.withEnv(env);
  const auto runtime = newRuntimeManager("v1.2.101", RuntimeContractMetadata{}, rmOpts);
  hw::CapSet caps;
  caps.CPUCores = 8;
  caps.RAMBytes = 16ull << 30;
  caps.BandwidthMbps = 100;
  SharedState shared;

  // The machine's own /proc, read as the node reads it; the processor pause is skipped.
  NoWait noWait;
  hw::Options probeOpts;
  probeOpts.ambient = core::Ambient().withEnv(env).withSleeper(noWait);
  const hw::Prober prober(probeOpts);

  LoopTime heartbeatTime, healthTime;
  HeartbeatDeps heartbeat;
  heartbeat.sample = [&] { return prober.SampleMetrics(); };
  heartbeat.ambient = heartbeatTime.ambient(env);
  heartbeat.shared = &shared;
  HealthDeps health = nodeHealthDeps();
  health.ambient = healthTime.ambient(env);

  FakeClock workClock;
  auto [workCtx, stopWork] = core::withCancel(core::Context::background());
  WorkLoopDeps work;
  work.seams.ambient = core::Ambient().withClock(workClock).withSleeper(noWait).withEnv(env);
  work.shared = &shared;

  std::thread workLoopThread([&, ctx = workCtx] {
    workLoop(ctx, WorkLoopConfig{&client, "none", hub.baseUrl(), std::string(agentVersion), nullptr, runtime, false, 0},
             work);
  });
  std::thread heartbeatThread([&] {
    heartbeatLoop(heartbeatTime.cc.first, HeartbeatInputs{&client, "cpu", "", {}, runtime, caps, 0}, heartbeat);
  });
  std::thread healthThread([&] { healthReportLoop(healthTime.cc.first, HealthInputs{&client, {}, runtime, caps}, health); });
  heartbeatThread.join();
  healthThread.join();
  stopWork();  // ends the held poll at once
  workLoopThread.join();
  hub.stop();

  EXPECT_EQ(hub.requestsByTag("heartbeat").size(), 3u) << "at 0, 30 and 60 s";
  EXPECT_EQ(hub.requestsByTag("health").size(), 3u);
  EXPECT_EQ(hub.requestsByTag("work").size(), 1u) << "one poll, held by the hub the whole time";
  for (const auto& r : hub.requestsByTag("heartbeat")) {
    EXPECT_GT(r.json["mem_util"].get<double>(), 0.0) << "the memory reading came from /proc/meminfo";
  }
  EXPECT_EQ(testsupport::slurp(calls), "") << "shells started by the idle node";
}

}  // namespace
}  // namespace talmyr::node
