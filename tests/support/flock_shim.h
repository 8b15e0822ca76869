// The flock stand-in of the tests (flock_shim.c, a library preloaded into a child program) as
// tests use it: the environment that preloads it into a child in one of its modes ("nfs": the
// Linux NFS client's locks; "machine": locks that stay on one machine, the child's being
// machine TALMYR_FLOCK_MACHINE, an entry the caller adds; "enolck": no locks at all; "eio":
// every lock fails), and a re-run of the calling test program under it (support/rerun.h), for
// tests that check one process's own calls. Each may also preload a wall
// clock running ahead of the system's (support/clock_ahead.c), the file system's time stamps
// staying the system's.
//
// A sanitized program checks that its runtime is loaded first; the environment given here
// switches that check off (verify_asan_link_order=0, added to our own ASAN_OPTIONS), so the
// stand-in can be preloaded into the AddressSanitizer build of the node and of the tests.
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

// The built stand-in library.
std::string flockShimPath();

// "KEY=value" entries that preload the stand-in in mode: LD_PRELOAD (after one of ours),
// TALMYR_FLOCK_SHIM and ASAN_OPTIONS; with a clockAhead other than zero also the clock that
// runs that far ahead (TALMYR_CLOCK_AHEAD_S).
std::vector<std::string> flockShimEnv(std::string_view mode, std::chrono::seconds clockAhead = {});

// The mode this process runs under: TALMYR_FLOCK_SHIM when the stand-in is preloaded, else
// empty (the system's own flock).
std::string flockShimMode();

// Runs this test program again with only the tests gtestFilter names, the stand-in preloaded
// in mode (flockShimEnv), within two minutes; its output in the Outcome.
core::Result<core::process::Outcome> rerunUnderFlockShim(std::string_view mode, std::string_view gtestFilter,
                                                         std::chrono::seconds clockAhead = {});
// That re-run passed with exactly one test run (a filter that names none passes nothing).
::testing::AssertionResult passesUnderFlockShim(std::string_view mode, std::string_view gtestFilter,
                                                std::chrono::seconds clockAhead = {});

}  // namespace talmyr::testsupport
