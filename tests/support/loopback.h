// The machine's loopback interface as tests see it: whether IPv6 loopback (::1) can be used,
// and which sockets listen on a TCP port, read from the kernel's tables.
//
// TALMYR_REQUIRE_IPV6_LOOPBACK() ends a test that needs ::1 on a machine without it: it fails
// under CI=true (a CI machine must have it) and is skipped otherwise, with a message that says
// the machine has no IPv6 loopback.
//
// The functions read the system's state only; safe to call from any thread.
#pragma once

#include <string>
#include <vector>

#include "support/ci.h"

namespace talmyr::testsupport {

// Whether a TCP socket can be bound to [::1] (on a port the system picks).
bool ipv6LoopbackUsable();

// The sockets listening on this TCP port, on any local address, IPv4 and IPv6, as the link
// texts of their descriptors ("socket:[<inode>]"), from /proc/net/tcp and /proc/net/tcp6.
std::vector<std::string> listeningSockets(int port);

}  // namespace talmyr::testsupport

#define TALMYR_REQUIRE_IPV6_LOOPBACK()                                                     \
  if (!::talmyr::testsupport::ipv6LoopbackUsable()) {                                      \
    if (::talmyr::testsupport::runningUnderCI()) {                                         \
      FAIL() << "this machine has no IPv6 loopback (::1), which CI=true requires";         \
    } else {                                                                               \
      GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";                           \
    }                                                                                      \
  }
