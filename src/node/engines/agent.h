// The execution engine of hosted agents ("agent_hosting").
//
// Execute runs the deployment's agent container through runner::RunAgent with a health
// callback that reports the agent's uptime to the hub (a signed agent-health request under
// the job's context) and stops the agent when the hub answers should_stop. When the agent
// has ended, or could not start, one receipt goes to the hub: metered in whole seconds of
// uptime (0 when it never ran), hashed as SHA-256 of the job id followed by the units, with
// the common metadata keys, the runtime manager's "runtime_" keys, "executor",
// "uptime_seconds", "exit_code" and, when the run failed, "error".
//
// A failed health report never stops the agent: while the hub cannot be reached the agent
// runs until its container exits or the job's context ends.
//
// The engine keeps no state between jobs; Execute may run for several jobs at once. The
// callback runs on the runner's health task and only reads the assignment and the shared
// hub client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "hub/client.h"
#include "hub/types.h"
#include "node/jobs/engine.h"
#include "runner/agent.h"

namespace talmyr::node {

class AgentHostingEngine final : public ExecutionEngine {
 public:
  // base: the runner's options (tests shorten the health interval). The runner works on the
  // job's Ambient (the execution context's seams) unless `ambient` is given.
  explicit AgentHostingEngine(runner::AgentRunOptions base = {}, std::optional<core::Ambient> ambient = std::nullopt)
      : base_(std::move(base)), ambient_(std::move(ambient)) {}

  ExecutionResult Execute(const core::Context& ctx, const hub::WorkAssignment& assignment,
                          const ExecutionContext& ec) const override;
  std::string_view Kind() const override { return kindAgentHosting; }

 private:
  runner::AgentRunOptions base_;
  std::optional<core::Ambient> ambient_;
};

// The health callback of one job: reports the uptime for the spec's "deployment_id" under
// ctx and answers the hub's should_stop; any failure (no id, no client, an unreachable hub,
// an error answer) answers do-not-stop.
runner::AgentHealthCallback agentHealthCallback(const core::Context& ctx, const hub::WorkAssignment& assignment,
                                                const hub::Client* client);

// Lowercase hex SHA-256 of the job id followed directly by the units in decimal.
std::string agentReceiptHash(std::string_view jobID, std::uint64_t units);

}  // namespace talmyr::node
