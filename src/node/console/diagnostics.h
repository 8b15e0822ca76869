// The operator's diagnostics: seven readiness checks, the stored errors of registration,
// heartbeat, claim and payout as issues, recommended actions, the status tokens of the current
// health report and the newest log lines. The operator API's diagnostics route answers with it.
//
// Reads the runtime through its snapshot (the lock is held only to copy) and its shared health
// report, which may be built here and then probes the machine; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/context.h"
#include "node/console/runtime.h"

namespace talmyr::node {

struct OperatorDiagnosticCheck {
  std::string key;
  std::string label;
  bool ready = false;
  std::string detail;    // left out when empty
  std::string severity;  // "warn" or "neutral"; left out when empty

  void toJson(core::json::Writer& w) const;
  friend bool operator==(const OperatorDiagnosticCheck&, const OperatorDiagnosticCheck&) = default;
};

struct OperatorDiagnosticIssue {
  std::string key;  // "register", "heartbeat", "claim" or "payout"
  std::string message;
  std::optional<core::WallTime> updatedAt;  // always written; never set: the zero time

  void toJson(core::json::Writer& w) const;
};

struct OperatorDiagnosticsResponse {
  std::string version;
  std::string latestVersion;  // left out when empty
  std::string localAPIURL;
  std::string declaredCountry;  // left out when empty
  std::string verifiedCountry;  // left out when empty
  std::vector<OperatorDiagnosticCheck> runtimeChecks;
  std::vector<std::string> recommendations;
  std::vector<OperatorDiagnosticIssue> issues;  // null when empty
  std::vector<std::string> statusTokens;        // left out when empty
  std::vector<std::string> logTail;
  std::optional<core::WallTime> lastHeartbeatAt, lastClaimAt, lastPayoutAt;

  void toJson(core::json::Writer& w) const;
};

inline constexpr long long kDiagnosticsLogLines = 80;

// The diagnostics for the API port, whether the native runtime is available on this node and
// the log ring's newest lines (oldest first); ctx is the request's, for the wait on a health
// report another request is building.
OperatorDiagnosticsResponse diagnosticsSnapshot(const core::Context& ctx, const OperatorRuntime& rt,
                                                std::string_view port, bool nativeAvailable,
                                                std::vector<std::string> logTail);

}  // namespace talmyr::node
