/*
 * Implements the service handler and its request queue. Execute runs the node on its own thread
 * and waits through the channel's next on a second context, done, which the node thread fires once
 * run returns, so a single wait covers both a stop request and the node ending on its own.
 * ServiceControlQueue's push and next share one mutex-guarded deque and a condition variable. The
 * dispatcher on this system always fails, so runAsWindowsService only logs that failure.
 */
#include "node/app/service.h"

#include <exception>
#include <thread>

#include "core/log.h"

namespace talmyr::node {

namespace log = core::log;

void ServiceControlQueue::push(ServiceChangeRequest r) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(r);
  }
  cv_.notify_all();
}

std::optional<ServiceChangeRequest> ServiceControlQueue::next(const core::Context& until) {
  // The callback takes the lock before notifying, so a cancellation cannot fall between the
  // waiter's predicate check and its sleep and go unseen.
  auto wake = until.onDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !queue_.empty() || until.done(); });
  if (queue_.empty()) return std::nullopt;
  auto r = queue_.front();
  queue_.pop_front();
  return r;
}

void ServiceControlQueue::report(const ServiceStatus& status) {
  if (onReport_) onReport_(status);
}

ServiceExit TalmyrService::Execute(const std::vector<std::string>& /*args*/, ServiceControlChannel& channel) const {
  channel.report({ServiceState::StartPending});

  auto [ctx, cancel] = core::withCancel(core::Context::background());
  auto [done, fireDone] = core::withCancel(core::Context::background());
  bool failedToStart = false;
  std::thread node([&, ctx = ctx, fireDone = fireDone] {
    try {
      if (run) {
        auto r = run(ctx);
        // failedToStart is read only after join, which orders this write before that read. An
        // exception leaves it false, so a throwing run ends with exit code 0.
        failedToStart = !r.has_value();
      }
    } catch (const std::exception& e) {
      log::error("node run failed unexpectedly", {{"error", e.what()}});
    } catch (...) {
      log::error("node run failed unexpectedly", {{"error", "unknown failure"}});
    }
    fireDone();
  });

  channel.report({ServiceState::Running, kAcceptStop | kAcceptShutdown});
  log::info("windows service running");

  bool stopRequested = false;
  while (!stopRequested) {
    auto req = channel.next(done);
    if (!req) break;  // the node ended by itself
    switch (req->cmd) {
      case ServiceCmd::Interrogate:
        channel.report(req->currentStatus);
        break;
      case ServiceCmd::Stop:
      case ServiceCmd::Shutdown:
        stopRequested = true;
        break;
      default:
        break;
    }
  }

  if (stopRequested) {
    log::info("windows service stop requested");
    channel.report({ServiceState::StopPending});
    cancel();
  }
  node.join();
  return {false, failedToStart ? 1u : 0u};
}

ServiceExit runServiceHandler(const TalmyrService& svc, ServiceControlChannel& channel,
                              const std::vector<std::string>& args) {
  auto exit = svc.Execute(args, channel);
  // The Stopped report accepts no controls and carries Execute's exit code.
  channel.report({ServiceState::Stopped, 0, exit.exitCode});
  return exit;
}

ServiceDispatcher platformServiceDispatcher() {
  return [](std::string_view, const TalmyrService&) -> std::optional<core::Error> {
    return core::Error("the service control manager is not available on this system");
  };
}

void runAsWindowsService(const NodeRun& run, const ServiceDispatcher& dispatch) {
  TalmyrService svc{run};
  if (auto err = dispatch(kServiceName, svc)) log::error("windows service run failed", {{"error", *err}});
}

}  // namespace talmyr::node
