/*
 * Starts the running test binary again as a child through /proc/self/exe, with a gtest filter and
 * a marker variable, then judges its captured output. inRerun reads the marker in the child.
 * passesInOwnMounts feeds rerunPasses the filter of the test running now.
 */
#include "support/rerun.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace talmyr::testsupport {

bool inRerun() {
  const char* v = std::getenv("TALMYR_RERUN");
  // Only the exact value 1 counts; an empty or any other value does not.
  return v != nullptr && std::string_view(v) == "1";
}

std::string currentTestFilter() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Outside a running test, current_test_info is null and the filter is empty.
  return info == nullptr ? std::string() : std::string(info->test_suite_name()) + "." + info->name();
}

core::Result<core::process::Outcome> rerunTests(std::string_view gtestFilter, std::vector<std::string> extraEnv,
                                                std::chrono::seconds limit) {
  core::process::Spec spec;
  spec.program = std::filesystem::read_symlink("/proc/self/exe").string();
  spec.args = {"--gtest_filter=" + std::string(gtestFilter)};
  spec.extraEnv = std::move(extraEnv);
  spec.extraEnv.push_back("TALMYR_RERUN=1");
  spec.combinedOutput = true;
  spec.out = core::process::Sink::capture();
  spec.timeLimit = limit;
  return core::process::run(core::Context::background(), spec);
}

::testing::AssertionResult rerunPasses(std::string_view gtestFilter, std::vector<std::string> extraEnv,
                                       std::chrono::seconds limit, std::string_view what) {
  auto ran = rerunTests(gtestFilter, std::move(extraEnv), limit);
  if (!ran) return ::testing::AssertionFailure() << what << ": " << ran.error().text();
  const std::string& out = ran->output;
  // The summary must say exactly one test passed: a filter matching two tests prints "2 tests."
  // and one matching none prints no such line, so both fail. Any SKIPPED marker fails too, such as
  // a child test that called GTEST_SKIP.
  if (ran->exitCode != 0 || out.find("[  PASSED  ] 1 test.") == std::string::npos ||
      out.find("[  SKIPPED ]") != std::string::npos) {
    return ::testing::AssertionFailure() << what << " (exit " << ran->exitCode << "):\n" << out;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult passesInOwnMounts(std::chrono::seconds limit) {
  return rerunPasses(currentTestFilter(), {}, limit, "in a mount namespace of its own");
}

}  // namespace talmyr::testsupport
