// Networks that tests make for one thread: a new network namespace of its own (links, addresses
// and routes added over rtnetlink, as `ip` would, and its settings under /proc/sys/net), and a
// seccomp filter that refuses sockets of some address families, as a service unit's
// RestrictAddressFamilies does.
//
// Both apply to the calling thread only (a namespace entered with unshare(CLONE_NEWNET), a
// filter installed without synchronising the other threads), so a test runs the code under
// test on a thread of its own (onOwnThread) and the rest of the process is untouched; threads
// that thread starts inherit both. A new network namespace needs CAP_SYS_ADMIN (root, as on
// the CI machines); a user namespace cannot help here, since a process with threads cannot
// enter one. TALMYR_REQUIRE_NETNS() ends a test that needs it where it cannot be had: it fails
// under CI=true and is skipped otherwise.
//
// Each function works on the calling thread's state; none keeps state of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "support/ci.h"

namespace talmyr::testsupport {

// Runs setup, then (when setup succeeded) body, on a new thread, and waits for it. Errors:
// setup's.
std::optional<core::Error> onOwnThread(const std::function<std::optional<core::Error>()>& setup,
                                       const std::function<void()>& body);

// Moves the calling thread into a new network namespace and brings its loopback device up.
std::optional<core::Error> enterNewNetworkNamespace();
// Whether enterNewNetworkNamespace can work here (a try on a thread of its own).
bool networkNamespacesUsable();

// Makes socket() of these families fail with EAFNOSUPPORT on the calling thread from now on
// (and on the threads it starts); sets no_new_privs for it.
std::optional<core::Error> refuseSocketFamilies(std::initializer_list<int> families);

// In the calling thread's namespace:
// A veth pair, both ends up; mtu 0 keeps the default.
std::optional<core::Error> addVethPair(const std::string& name, const std::string& peer, int mtu = 0);
// Sets a link's MTU (the loopback device's too) and brings it up.
std::optional<core::Error> setLinkMTU(const std::string& name, int mtu);
// Writes a network setting of the namespace ("ipv4/ip_nonlocal_bind" under /proc/sys/net).
std::optional<core::Error> setNetSetting(const std::string& name, const std::string& value);
// An address ("203.0.113.7/24", "2001:db8::7/64"; IPv6 without duplicate address detection,
// returning once the kernel has put the address's local route in place).
std::optional<core::Error> addAddress(const std::string& dev, const std::string& cidr);

struct RouteSpec {
  std::string dest;    // CIDR; "0.0.0.0/0" or "::/0" for a default route
  bool local = false;  // a local route (the local table), else a unicast route (the main table)
  std::string dev;
  std::string via;     // gateway, optional
  std::string source;  // preferred source address, optional
  int mtu = 0;         // the route's own MTU, 0 for none
};
std::optional<core::Error> addRoute(const RouteSpec& route);
// Adds many routes quickly: requests go to the kernel in batches (tens of thousands of routes
// take about a second).
std::optional<core::Error> addRoutes(const std::vector<RouteSpec>& routes);
// count unicast routes out of dev, for a large table: /64s inside 2001:db8:8000::/33 (AF_INET6)
// or /32s inside 10.0.0.0/8 (AF_INET).
std::vector<RouteSpec> manyRoutes(int family, std::size_t count, const std::string& dev);

// The bytes the calling thread has read so far (rchar of /proc/thread-self/io): how often a
// call read a listing, whatever file it opened.
std::uint64_t bytesReadByThisThread();

}  // namespace talmyr::testsupport

#define TALMYR_REQUIRE_NETNS()                                                                   \
  if (!::talmyr::testsupport::networkNamespacesUsable()) {                                       \
    if (::talmyr::testsupport::runningUnderCI()) {                                               \
      FAIL() << "this machine cannot make a network namespace (CAP_SYS_ADMIN), which CI=true requires"; \
    } else {                                                                                     \
      GTEST_SKIP() << "this machine cannot make a network namespace (needs CAP_SYS_ADMIN)";     \
    }                                                                                            \
  }
