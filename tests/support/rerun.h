// A re-run of the calling test program in a child process, for tests whose changes to their own
// process (preloaded stand-ins, mounts in a namespace of their own, a bindfs daemon) must stay
// out of the rest of the suite and go with the child, also when a test dies: only the tests a
// gtest filter names, with "KEY=value" entries laid over this environment and TALMYR_RERUN=1,
// by which a test tells that it runs there.
//
// Reads the process environment; thread-safe as long as nothing calls setenv meanwhile.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/process.h"

namespace talmyr::testsupport {

// Whether this program is such a re-run.
bool inRerun();

// The gtest filter that names the test running now (its suite's full name, a dot, its name).
std::string currentTestFilter();

// Runs this test program again with only the tests gtestFilter names and extraEnv, within
// limit; both outputs in the Outcome.
core::Result<core::process::Outcome> rerunTests(std::string_view gtestFilter, std::vector<std::string> extraEnv,
                                                std::chrono::seconds limit);

// That re-run passed with exactly one test run, none skipped (a filter that names none passes
// nothing). A failure names the re-run as `what` says and shows its output.
::testing::AssertionResult rerunPasses(std::string_view gtestFilter, std::vector<std::string> extraEnv,
                                       std::chrono::seconds limit, std::string_view what);

// rerunPasses of the test running now, for a test that mounts file systems in a mount namespace
// of its own (support/full_fs.h, support/fuse_view.h): its mounts, and the daemons that serve
// them, go with the child.
::testing::AssertionResult passesInOwnMounts(std::chrono::seconds limit);

}  // namespace talmyr::testsupport
