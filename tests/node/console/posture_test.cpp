// The status token readers and the runtime and sovereign postures.
#include "node/console/posture.h"

#include <gtest/gtest.h>

using namespace talmyr::node;

TEST(StatusTokens, Readers) {
  // One message mixes letter case, blanks, empty pieces and two disk_gb tokens, so every reader's
  // trimming, case folding and first-match rules are exercised against the same input.
  const std::string m = " Runtime-Ready:1 ,runtime-health: Warming ,,disk_gb:x, DISK_GB: 120 ,runtime-backend:Podman";
  struct Case {
    std::string query;
    bool token;
    std::string value;
    uint64_t number;
  };
  // Each query goes through all three readers: statusToken needs a whole token to match, ignoring
  // case and blanks; statusTokenValue returns the trimmed remainder after a matching prefix,
  // keeping its case; statusTokenUint returns the first remainder that parses. A blank query
  // matches nothing.
  for (const Case& c : std::vector<Case>{
           {"runtime-ready:1", true, "", 0},
           {" RUNTIME-READY:1 ", true, "", 0},
           {"runtime-ready", false, ":1", 0},  // a prefix, not a whole token
           {"runtime-health:", false, "Warming", 0},
           {"runtime-backend:", false, "Podman", 0},  // case of the value kept
           {"disk_gb:", false, "x", 120},             // the first piece that parses
           {"", false, "", 0},
           {"   ", false, "", 0},
           {"absent", false, "", 0},
       }) {
    EXPECT_EQ(statusToken(m, c.query), c.token) << c.query;
    EXPECT_EQ(statusTokenValue(m, c.query), c.value) << c.query;
    EXPECT_EQ(statusTokenUint(m, c.query), c.number) << c.query;
  }
  // splitStatusTokens trims each piece and drops empty ones, but keeps the case and any inner
  // blanks.
  EXPECT_EQ(splitStatusTokens(m), (std::vector<std::string>{"Runtime-Ready:1", "runtime-health: Warming", "disk_gb:x",
                                                            "DISK_GB: 120", "runtime-backend:Podman"}));
  EXPECT_TRUE(splitStatusTokens(" , ,").empty());
  // A negative value and one past the uint64 maximum both fail to parse, and with no parsable
  // piece the result is 0.
  EXPECT_EQ(statusTokenUint("disk_gb:-1,disk_gb:18446744073709551616", "disk_gb:"), 0u);
}

// Rows are tried top to bottom: the ready flag beats any health text; otherwise health is trimmed
// and case-folded, ready, warming and degraded map to themselves, missing or blank give
// unavailable, and starting passes through in lower case. Only warming sets the warming flag.
TEST(RuntimePosture, FirstMatchingRowWins) {
  struct Case {
    bool ready;
    std::string health, posture;
    bool warming;
  };
  for (const Case& c : std::vector<Case>{{true, "warming", "ready", false},
                                         {false, " READY ", "ready", false},
                                         {false, "Warming", "warming", true},
                                         {false, "degraded", "degraded", false},
                                         {false, "missing", "unavailable", false},
                                         {false, "  ", "unavailable", false},
                                         {false, " Starting ", "starting", false}}) {
    const RuntimePosture p = deriveRuntimePosture(c.ready, c.health);
    EXPECT_EQ(p.posture, c.posture) << c.health;
    EXPECT_EQ(p.warming, c.warming) << c.health;
  }
  // The detail for a passed-through state names it in lower case.
  EXPECT_EQ(deriveRuntimePosture(false, " Starting ").detail, "Managed OCI runtime health is reported as starting.");
}

TEST(SovereignPosture, StepsInOrder) {
  // Fields: registered, declared and verified country, approved, sovereign, hub trust reason,
  // runtime signals, then the expected readiness and status.
  struct Case {
    std::string name;
    bool registered;
    std::string declared, verified;
    bool approved, sovereign;
    std::string reason;
    SovereignSignals signals;
    bool ready;
    std::string status;
  };
  // The signals are given positionally; set against down, up differs only in the first field,
  // warming only in the second and nativeOnly only in the third.
  const SovereignSignals up{true, "", false}, nativeOnly{false, "", true}, warming{false, "warming", false},
      down{false, "", false};
  for (const Case& c : std::vector<Case>{
           // A mismatch beats everything, even an unregistered node; case and blanks do not matter.
           {"mismatch", false, "ca", " US ", true, true, "", up, false, "country_mismatch"},
           {"same country", true, " ca", "CA", true, true, "", up, true, "review_ready"},
           {"no country", true, "", "", true, true, "", up, false, "country_missing"},
           {"invalid declared only", true, "Canada", "", true, true, "", up, false, "country_missing"},
           {"unregistered", false, "CA", "", false, false, "", up, false, "registration_pending"},
           {"not approved", true, "", "CA", false, true, "", up, false, "trust_review_pending"},
           {"not sovereign", true, "", "CA", true, false, "", up, false, "trust_review_pending"},
           {"declared only is trusted", true, "CA", "", false, false, "", nativeOnly, true, "review_ready"},
           {"warming", true, "CA", "", false, false, "", warming, false, "runtime_warming"},
           {"down", true, "CA", "", false, false, "", down, false, "runtime_unavailable"},
       }) {
    // The rows show the order: mismatch, then a missing valid country, registration, trust review
    // of a verified country, then runtime signals. A declared-only country skips the trust step,
    // and a native-only runtime counts as ready.
    const SovereignPosture p = deriveSovereignPosture(c.registered, c.declared, c.verified, c.approved, c.sovereign,
                                                      c.reason, c.signals);
    EXPECT_EQ(p.reviewReady, c.ready) << c.name;
    EXPECT_EQ(p.status, c.status) << c.name;
  }
  // The mismatch detail upper-cases both countries, even though registration is missing as well.
  EXPECT_EQ(deriveSovereignPosture(false, "ca", "us", false, false, "", {}).detail,
            "Declared country CA does not match hub-verified country US. Fix the local setting or investigate "
            "location verification before sovereign routing.");
  // While trust review is pending, a non-empty hub trust reason is used verbatim as the detail.
  EXPECT_EQ(deriveSovereignPosture(true, "", "CA", false, false, "awaiting KYC", {}).detail, "awaiting KYC");
  // The ready detail names the verified country.
  EXPECT_EQ(deriveSovereignPosture(true, "", "CA", true, true, "", up).detail,
            "Hub-verified country CA is present and local runtime prerequisites are satisfied. Final sovereign "
            "eligibility still depends on hub trust review and jurisdiction policy.");
}
