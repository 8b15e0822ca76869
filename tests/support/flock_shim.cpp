#include "support/flock_shim.h"

#include <cstdlib>

#include "support/rerun.h"

namespace talmyr::testsupport {

namespace {

// A variable that is set but empty yields the empty string, not fallback.
std::string envOr(const char* key, std::string fallback) {
  const char* v = std::getenv(key);
  return v != nullptr ? std::string(v) : fallback;
}

}  // namespace

std::string flockShimPath() { return TALMYR_FLOCK_SHIM; }

std::vector<std::string> flockShimEnv(std::string_view mode, std::chrono::seconds clockAhead) {
  std::string preload = envOr("LD_PRELOAD", "");
  if (!preload.empty()) preload.push_back(' ');
  preload += flockShimPath();
  // The clock library is preloaded only for a nonzero clockAhead, though TALMYR_CLOCK_AHEAD_S is
  // always passed, as "0" otherwise.
  if (clockAhead != std::chrono::seconds::zero()) preload += std::string(" ") + TALMYR_CLOCK_AHEAD;
  std::string asan = envOr("ASAN_OPTIONS", "");
  if (!asan.empty()) asan.push_back(':');
  asan += "verify_asan_link_order=0";
  return {"LD_PRELOAD=" + preload, "TALMYR_FLOCK_SHIM=" + std::string(mode), "ASAN_OPTIONS=" + asan,
          "TALMYR_CLOCK_AHEAD_S=" + std::to_string(clockAhead.count())};
}

std::string flockShimMode() {
  if (envOr("LD_PRELOAD", "").find(flockShimPath()) == std::string::npos) return {};
  return envOr("TALMYR_FLOCK_SHIM", "");
}

core::Result<core::process::Outcome> rerunUnderFlockShim(std::string_view mode, std::string_view gtestFilter,
                                                         std::chrono::seconds clockAhead) {
  return rerunTests(gtestFilter, flockShimEnv(mode, clockAhead), std::chrono::minutes(2));
}

::testing::AssertionResult passesUnderFlockShim(std::string_view mode, std::string_view gtestFilter,
                                                std::chrono::seconds clockAhead) {
  // For example, mode "nfs" with clockAhead 30 s names the run "under nfs with the clock 30 s
  // ahead".
  std::string what = "under " + std::string(mode);
  if (clockAhead != std::chrono::seconds::zero()) {
    what += " with the clock " + std::to_string(clockAhead.count()) + " s ahead";
  }
  return rerunPasses(gtestFilter, flockShimEnv(mode, clockAhead), std::chrono::minutes(2), what);
}

}  // namespace talmyr::testsupport
