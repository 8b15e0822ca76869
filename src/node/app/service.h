// Service mode: the node run under a service manager as service "TalmyrNode".
//
// TalmyrService::Execute is the service handler: it reports start pending, runs the node on a
// task of its own under a cancellable context, reports running (accepting stop and shutdown),
// and then waits for the node to end by itself or for a change request. Interrogate is
// answered with the status the request carries; stop and shutdown report stop pending, cancel
// the node's context and wait for the node task; other controls are ignored. It never returns
// before the node task has ended.
//
// The service manager is reached through ServiceControlChannel (change requests in, status
// reports out); ServiceControlQueue is a thread-safe channel that a dispatcher (or a test)
// feeds. On systems without a Windows service manager isWindowsService answers false and the
// node runs as a console process under any supervisor; runAsWindowsService then reports that
// the dispatcher is unavailable.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "node/app/cli.h"

namespace talmyr::node {

inline constexpr std::string_view kServiceName = "TalmyrNode";

enum class ServiceState : uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

enum class ServiceCmd : uint32_t {
  Stop = 1,
  Pause = 2,
  Continue = 3,
  Interrogate = 4,
  Shutdown = 5,
  ParamChange = 6,
  PowerEvent = 13,
  SessionChange = 14,
  PreShutdown = 15,
};

// Controls a service accepts (bits).
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptPauseContinue = 2;
inline constexpr uint32_t kAcceptShutdown = 4;

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  uint32_t accepts = 0;
  uint32_t exitCode = 0;
  bool operator==(const ServiceStatus&) const = default;
};

struct ServiceChangeRequest {
  ServiceCmd cmd = ServiceCmd::Interrogate;
  ServiceStatus currentStatus;
};

class ServiceControlChannel {
 public:
  virtual ~ServiceControlChannel() = default;
  // The next change request; nullopt once `until` has ended (a request already waiting is
  // still returned first).
  virtual std::optional<ServiceChangeRequest> next(const core::Context& until) = 0;
  virtual void report(const ServiceStatus& status) = 0;
};

// A channel fed by push from the service manager's side; reports go to `onReport`.
class ServiceControlQueue final : public ServiceControlChannel {
 public:
  explicit ServiceControlQueue(std::function<void(const ServiceStatus&)> onReport) : onReport_(std::move(onReport)) {}
  void push(ServiceChangeRequest r);
  std::optional<ServiceChangeRequest> next(const core::Context& until) override;
  void report(const ServiceStatus& status) override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ServiceChangeRequest> queue_;
  std::function<void(const ServiceStatus&)> onReport_;
};

struct ServiceExit {
  bool serviceSpecific = false;
  uint32_t exitCode = 0;
};

struct TalmyrService {
  // The node run.
  NodeRun run;
  // Exit code 0, or 1 when the node could not start (a failure must not read as success).
  ServiceExit Execute(const std::vector<std::string>& args, ServiceControlChannel& channel) const;
};

// The dispatcher's part around one handler: Execute, then the stopped report with its code.
ServiceExit runServiceHandler(const TalmyrService& svc, ServiceControlChannel& channel,
                              const std::vector<std::string>& args = {});

// Connects to the service manager for `name` and runs the handler until the service stops.
using ServiceDispatcher = std::function<std::optional<core::Error>(std::string_view name, const TalmyrService& svc)>;
// This system's dispatcher: there is no Windows service manager here, so it fails at once.
ServiceDispatcher platformServiceDispatcher();

// Runs the node as service "TalmyrNode"; a dispatcher failure is logged ("windows service run
// failed"). Returns when the service has stopped.
void runAsWindowsService(const NodeRun& run, const ServiceDispatcher& dispatch = platformServiceDispatcher());

}  // namespace talmyr::node
