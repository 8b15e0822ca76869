#include "support/flock_shim.h"

#include <cstdlib>
#include <filesystem>

namespace talmyr::testsupport {

namespace {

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
  core::process::Spec spec;
  spec.program = std::filesystem::read_symlink("/proc/self/exe").string();
  spec.args = {"--gtest_filter=" + std::string(gtestFilter)};
  spec.extraEnv = flockShimEnv(mode, clockAhead);
  spec.combinedOutput = true;
  spec.out = core::process::Sink::capture();
  spec.timeLimit = std::chrono::minutes(2);
  return core::process::run(core::Context::background(), spec);
}

::testing::AssertionResult passesUnderFlockShim(std::string_view mode, std::string_view gtestFilter,
                                                std::chrono::seconds clockAhead) {
  auto ran = rerunUnderFlockShim(mode, gtestFilter, clockAhead);
  if (!ran) return ::testing::AssertionFailure() << "under " << mode << ": " << ran.error().text();
  const std::string& out = ran->output;
  if (ran->exitCode != 0 || out.find("[  PASSED  ] 1 test.") == std::string::npos ||
      out.find("[  SKIPPED ]") != std::string::npos) {
    auto failure = ::testing::AssertionFailure() << "under " << mode;
    if (clockAhead != std::chrono::seconds::zero()) failure << " with the clock " << clockAhead.count() << " s ahead";
    return failure << " (exit " << ran->exitCode << "):\n" << out;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace talmyr::testsupport
