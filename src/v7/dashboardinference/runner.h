// Running "v7_dashboard_inference": the entry points of the work loop's fast path
// (ExecuteAssignment, ExecuteSpec) and the one Runner, which sends the dashboard prompt to the
// llama.cpp sidecar and measures the answer.
//
// A run derives its own 120 s deadline, brings the sidecar up or finds it up (never waiting for
// a loading server: one that is not healthy yet fails the run as "llamacpp_sidecar_unhealthy"),
// checks that the sidecar serves the spec's model file, sends one completion (a second,
// unstreamed one only when the server refuses the stream) and measures it. Every failure after
// the spec was found valid travels in a rejected receipt, not as an error. Nothing here stops
// a sidecar; a Manager made because none was given lives for one run (its server, if it
// launched one, belongs to the sidecar's process-wide set).
//
// What ExecuteAssignment answers:
//   not this task (or not JSON)      no receipt, not handled, no error
//   switch off                       rejection "dashboard_inference_disabled", handled, the
//                                    coded error (the spec is not decoded)
//   spec undecodable or invalid      rejection with the spec error's text as code, handled,
//                                    the spec error
//   run measured or failed           BuildReceipt's receipt, handled, no error
//   runner or receipt error          rejection from the decoded spec, handled, the error
//
// The runner keeps no state; every operation may run on several threads at once (the
// sidecar, keeper and client it is given guard themselves).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "v7/dashboardinference/receipt.h"
#include "v7/dashboardinference/spec.h"
#include "v7/llamacpp/client.h"
#include "v7/llamacpp/manager.h"
#include "v7/llamacpp/residency_keeper.h"
#include "v7/task/task.h"

namespace talmyr::dashboardinference {

inline constexpr auto kRunTimeout = std::chrono::seconds(120);

// What runs the task; the fast path may hand in its own.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual core::Result<ExecutionResult> RunDashboardInference(const core::Context& ctx, const Spec& spec) const = 0;
};

// The sidecar as the runner uses it.
class LlamaCppSidecar {
 public:
  virtual ~LlamaCppSidecar() = default;
  virtual llamacpp::LlamaCppSidecarStatus Start(const core::Context& ctx) = 0;
  virtual llamacpp::LlamaCppSidecarStatus Status(const core::Context& ctx) = 0;
};

// The sidecar Manager (or anything else the residency keeper can drive) as a LlamaCppSidecar.
std::shared_ptr<LlamaCppSidecar> SidecarOf(std::shared_ptr<llamacpp::ResidencySidecar> sidecar);

// The residency keeper's single check.
using KeepWarmChecker = llamacpp::KeepWarmChecker;

// The one Runner: a plain value; absent members take the defaults noted.
struct LlamaCppRunner final : Runner {
  // Absent: a new sidecar Manager from the environment (Getenv's, else the process's), made
  // afresh at every run.
  std::shared_ptr<LlamaCppSidecar> Sidecar;
  // Absent: no keep-warm check.
  std::shared_ptr<KeepWarmChecker> KeepWarm;
  // Absent: a zero OpenAIClient.
  std::shared_ptr<const llamacpp::CompletionClient> Client;
  // Absent: a lookup that answers "" for every name (keep-warm reads off).
  core::Getenv Getenv;

  // Fails only for an invalid spec; every other failure is a rejected result.
  core::Result<ExecutionResult> RunDashboardInference(const core::Context& ctx, const Spec& spec) const override;
};

// What the caller injects. An absent lookup reads every switch off; an absent runner is a
// LlamaCppRunner over a new sidecar Manager from the environment, with no keep-warm checker.
struct ExecuteOptions {
  core::Getenv Getenv;
  std::shared_ptr<const dashboardinference::Runner> Runner;
};

struct ExecuteResult {
  v7::TaskReceipt Receipt;
  bool Handled = false;
  std::optional<core::Error> Err;
};

// The fast path's entry point (see the table at the top of this file).
ExecuteResult ExecuteAssignment(const core::Context& ctx, std::string_view specJson, const ExecuteOptions& options);
// Validates, checks the switch, runs and builds the receipt; no receipt on any error.
core::Result<v7::TaskReceipt> ExecuteSpec(const core::Context& ctx, const Spec& spec, const ExecuteOptions& options);

}  // namespace talmyr::dashboardinference
