// The operator's readings of a health report and of the node's trust: the status tokens of a
// health report's message ("runtime-ready:1,runtime-health:warming,disk_gb:120"), and the two
// postures the status and the diagnostics show (the managed runtime's, the sovereign review's).
// StatusTokens reads a message once for a body that asks it many questions.
//
// Pure functions of their arguments; safe from any thread. A StatusTokens refers to the
// message it was made from (which must outlive it) and is not changed after it is made.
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

// The three readers above over one message, split and lower-cased once.
class StatusTokens {
 public:
  explicit StatusTokens(std::string_view message);
  bool has(std::string_view token) const;
  std::string value(std::string_view prefix) const;
  uint64_t number(std::string_view prefix) const;

 private:
  std::vector<std::string_view> pieces_;  // the message's, trimmed
  std::vector<std::string> lower_;        // each piece lower-cased
};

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
