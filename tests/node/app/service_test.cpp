/*
 * Drives the service handler through an in-memory control queue standing in for the service
 * manager, and checks the statuses it reports and the exit it returns. FakeServiceManager pushes
 * commands into the queue and collects every status the handler reports through the queue's
 * callback. RefusingNode gives a node run built on the real runNode whose registration always
 * fails, so the node stays in its retry wait until cancelled. Stop and Shutdown end the node by
 * cancelling its context, and the final stopped status carries the node's exit code, 0 or 1.
 */
#include "node/app/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "node/app/startup.h"
#include "support/node_test_util.h"

using namespace talmyr;
using namespace talmyr::node;
using namespace std::chrono_literals;

namespace {

// The service manager's side: feeds change requests and records the reported statuses.
class FakeServiceManager {
 public:
  // queue_ is declared last, so mu_, cv_ and statuses_ exist before its reporter can call record,
  // and are destroyed after it.
  FakeServiceManager() : queue_([this](const ServiceStatus& s) { record(s); }) {}

  ServiceControlQueue& channel() { return queue_; }
  // current is the status sent with the request; an Interrogate reports it back unchanged.
  void send(ServiceCmd cmd, ServiceStatus current = {}) { queue_.push({cmd, current}); }

  std::vector<ServiceStatus> statuses() const {
    std::lock_guard lk(mu_);
    return statuses_;
  }
  // Waits (boundedly) until `n` statuses have been reported.
  bool waitForStatuses(size_t n) {
    std::unique_lock lk(mu_);
    // Returns false if fewer than n statuses arrived within 10s.
    return cv_.wait_for(lk, 10s, [&] { return statuses_.size() >= n; });
  }

 private:
  void record(const ServiceStatus& s) {
    std::lock_guard lk(mu_);
    statuses_.push_back(s);
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServiceStatus> statuses_;
  ServiceControlQueue queue_;
};

// The pending states accept no controls, while running accepts stop and shutdown.
const ServiceStatus kStartPending{ServiceState::StartPending};
const ServiceStatus kRunning{ServiceState::Running, kAcceptStop | kAcceptShutdown};
const ServiceStatus kStopPending{ServiceState::StopPending};

// The real start-up with a hub that refuses every registration and waits that never pass.
struct RefusingNode {
  // Its waits end only when the context is cancelled, so the retry wait lasts until the stop.
  testutil::BlockingSleeper sleeper;
  StartupSteps steps = defaultStartupSteps();
  std::atomic<int> attempts{0};
  std::atomic<bool> sidecarStopped{false};

  RefusingNode() {
    steps.ensureServiceRecovery = [] {};
    // Key loading always succeeds, so the run reaches registration.
    steps.loadOrCreateKey = [](const std::string&, const core::Getenv&) {
      return core::Result<NodeKeyPair>(NodeKeyPair{});
    };
    // Counts the attempt and wakes anyone waiting on attempts before refusing with a 503 error.
    steps.registerNode = [this](const core::Context&, const HubClient&, const RegisterArgs&) {
      ++attempts;
      attempts.notify_all();
      return std::optional<core::Error>(core::Error("POST http://hub/api/v1/nodes/register: 503 busy"));
    };
  }
  NodeRun run() {
    return [this](const core::Context& ctx) {
      NodeConfig cfg;
      // Port 0 keeps the operator API server off.
      cfg.flags.hub = "http://hub.test";
      cfg.flags.uiPort = std::string(1, '0');  // (a literal here trips a GCC 12 -Wrestrict false positive)
      // An empty environment, so nothing outside the test steers the run.
      cfg.ambient = cfg.ambient.withEnv(core::mapGetenv({}));
      cfg.ambient = cfg.ambient.withSleeper(sleeper);
      return runNode(ctx, cfg, steps);
    };
  }
};

}  // namespace

TEST(Service, StopDuringRegistrationWaitEndsTheNodeAtOnce) {
  testutil::LogCapture logs;
  RefusingNode node;
  FakeServiceManager scm;
  ServiceExit exit;
  // The handler blocks until the node ends, so it runs on its own thread while the test plays the
  // manager.
  std::thread handler([&] { exit = runServiceHandler(TalmyrService{node.run()}, scm.channel()); });

  // Start-pending and running have both been reported.
  ASSERT_TRUE(scm.waitForStatuses(2));
  node.attempts.wait(0);  // the first registration failed; the node now waits to retry
  // The stop arrives during the blocking retry wait, which ends at once, so no second attempt is
  // made.
  scm.send(ServiceCmd::Stop);
  handler.join();

  // A requested stop is a normal end, so the stopped status carries exit code 0 in its third
  // value.
  EXPECT_EQ(scm.statuses(),
            (std::vector<ServiceStatus>{kStartPending, kRunning, kStopPending, {ServiceState::Stopped, 0, 0}}));
  EXPECT_FALSE(exit.serviceSpecific);
  EXPECT_EQ(exit.exitCode, 0u);
  EXPECT_EQ(node.attempts.load(), 1);
  auto msgs = logs.messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "windows service running"), msgs.end());
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "windows service stop requested"), msgs.end());
}

TEST(Service, NodeEndingByItselfStopsTheServiceWithoutARequest) {
  testutil::LogCapture logs;
  RefusingNode node;
  node.steps.loadOrCreateKey = [](const std::string&, const core::Getenv&) {
    return core::Result<NodeKeyPair>(core::fail(core::Error("open /var/lib/talmyr/node-key: permission denied")));
  };
  FakeServiceManager scm;
  // runNode fails at the key step; no command is ever sent, and the handler returns when the run
  // returns.
  auto exit = runServiceHandler(TalmyrService{node.run()}, scm.channel());
  // Could not start: reported as a failure to the service manager.
  EXPECT_EQ(scm.statuses(), (std::vector<ServiceStatus>{kStartPending, kRunning, {ServiceState::Stopped, 0, 1}}));
  EXPECT_EQ(exit.exitCode, 1u);

  // A node that ran and ended normally stops the service with 0.
  FakeServiceManager scm2;
  // A run that succeeds at once.
  auto ok = runServiceHandler(TalmyrService{[](const core::Context&) { return core::Result<void>(); }}, scm2.channel());
  EXPECT_EQ(ok.exitCode, 0u);
  EXPECT_EQ(scm2.statuses().back(), (ServiceStatus{ServiceState::Stopped, 0, 0}));
}

TEST(Service, InterrogateIsAnsweredOtherControlsIgnoredShutdownStops) {
  testutil::LogCapture logs;
  FakeServiceManager scm;
  std::atomic<bool> nodeSawCancel{false};
  TalmyrService svc{[&](const core::Context& ctx) {
    ctx.waitDone();
    nodeSawCancel = true;
    return core::Result<void>();
  }};
  // Queued before the handler starts: all are handled in order once it waits.
  scm.send(ServiceCmd::Interrogate, kRunning);
  scm.send(ServiceCmd::Pause);
  scm.send(ServiceCmd::Continue);
  scm.send(ServiceCmd::ParamChange);
  scm.send(ServiceCmd::Interrogate, ServiceStatus{ServiceState::Running, kAcceptStop});
  // Shutdown is handled like Stop: stop-pending, the node's context is cancelled, then stopped
  // with 0.
  scm.send(ServiceCmd::Shutdown);
  auto exit = runServiceHandler(svc, scm.channel());
  EXPECT_TRUE(nodeSawCancel);
  EXPECT_EQ(exit.exitCode, 0u);
  // Two running entries come first: the handler's own report and the first Interrogate's echo.
  // Pause, Continue and ParamChange add nothing, and the second Interrogate echoes its own status.
  EXPECT_EQ(scm.statuses(), (std::vector<ServiceStatus>{kStartPending, kRunning, kRunning,
                                                        {ServiceState::Running, kAcceptStop},
                                                        kStopPending,
                                                        {ServiceState::Stopped, 0, 0}}));
}

TEST(Service, WithoutAServiceManagerTheRunFailsAndIsLogged) {
  testutil::LogCapture logs;
  bool ran = false;
  // On this system no service manager answers, so the call logs one error and never calls the node
  // run.
  runAsWindowsService([&](const core::Context&) {
    ran = true;
    return core::Result<void>();
  });
  EXPECT_FALSE(ran);
  auto lines = logs.withMsg("windows service run failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "ERROR");
  EXPECT_EQ(lines[0]["error"], "the service control manager is not available on this system");
}
