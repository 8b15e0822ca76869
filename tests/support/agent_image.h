// A local podman image that behaves like a hosted agent, for tests of the agent runner.
//
// Built on the container tests' busybox image (podmanTestImage) with `podman build`, tagged
// by its content and reused by later test processes. Its command prints "agent: up" and the
// TALMYR_* and AGENT_* variables it was given (sorted), then exits with $AGENT_EXIT when that
// is set and otherwise runs until it is stopped; a TERM signal makes it print
// "agent: stopping" and exit 0. Under CI=true a missing podman fails the test; elsewhere it
// is skipped.
//
// Thread-safety: the image is built once per process under a lock.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "core/error.h"
#include "support/container_fixtures.h"

namespace talmyr::testsupport {

// The agent image's reference (localhost/talmyr-test-agent:<content tag>).
core::Result<std::string> podmanAgentImage();

// The environment under which the runner starts that image: the work base in dir, small
// limits, the image's repository approved and its tag sorting below the signature threshold
// (a pinned local image would need neither), and this process's PATH.
std::map<std::string, std::string, std::less<>> podmanAgentEnv(const ScratchDir& dir, const std::string& image);

}  // namespace talmyr::testsupport

// Fetches the agent image's reference into `var`, or skips (fails under CI) when podman
// cannot be used.
#define TALMYR_REQUIRE_PODMAN_AGENT(var) TALMYR_REQUIRE_PODMAN_RESULT(var, ::talmyr::testsupport::podmanAgentImage())
