// The operator's readings of a health report and of the node's trust: the status tokens of a
// health report's message ("runtime-ready:1,runtime-health:warming,disk_gb:120"), and the two
// postures the status and the diagnostics show (the managed runtime's, the sovereign review's).
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talmyr::node {

// Queries are trimmed and lower-cased; an empty query matches nothing. Pieces are the
// message's "," separated parts, trimmed.
// A piece equals the query (ignoring case).
bool statusToken(std::string_view message, std::string_view token);
// The rest (trimmed, case kept) of the first piece that begins with the prefix (ignoring case).
std::string statusTokenValue(std::string_view message, std::string_view prefix);
// The first piece beginning with the prefix whose trimmed rest is a decimal unsigned number;
// 0 when none.
uint64_t statusTokenUint(std::string_view message, std::string_view prefix);
// The non-empty pieces in order.
std::vector<std::string> splitStatusTokens(std::string_view message);

struct RuntimePosture {
  std::string posture;  // "ready", "warming", "degraded", "unavailable" or the reported health
  std::string detail;
  bool warming = false;
};
RuntimePosture deriveRuntimePosture(bool runtimeReady, std::string_view runtimeHealth);

struct SovereignSignals {
  bool runtimeReady = false;
  std::string runtimeHealth;
  bool nativeInferenceReady = false;
};
struct SovereignPosture {
  bool reviewReady = false;
  std::string status;  // "country_mismatch", "country_missing", "registration_pending", ...
  std::string detail;
};
SovereignPosture deriveSovereignPosture(bool registered, std::string_view declaredCountry,
                                        std::string_view verifiedCountry, bool locationApproved,
                                        bool sovereignVerified, std::string_view trustReason,
                                        const SovereignSignals& signals);

}  // namespace talmyr::node
