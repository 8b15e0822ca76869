// This machine's own addresses: the addresses of its network interfaces, and the kernel's
// answer to whether an address leads to the machine itself.
//
// interfaceAddresses lists every IPv4 and IPv6 address the operating system has assigned to
// any interface, loopback included and whether or not the interface is up, each as 4 or 16
// bytes in network order (an IPv6 address's zone is dropped). On Linux and the BSDs the list
// comes from getifaddrs (on Linux over a netlink socket, which a service barred from
// AF_NETLINK cannot open); nothing is kept between calls, so each call sees the addresses as
// they are at that moment.
//
// isLocalAddress asks the kernel's routing instead, so it also knows addresses that are the
// machine's only through a local route (as anycast set-ups add, whatever their preferred
// source or MTU). It asks for the type of the route the kernel would take to the address:
//   - over rtnetlink where a netlink socket can be opened (as `ip route get` does): a local
//     route (and an IPv6 anycast one, which the kernel also delivers to itself) is the
//     machine; a unicast, broadcast or multicast route, no route, and an unreachable or
//     prohibited one are not; any other answer (a blackhole route's) is asked again the way
//     below;
//   - without netlink (a service barred from AF_NETLINK), IPv6: a local or anycast route of
//     /proc/net/ipv6_route that covers the address. Those sit in the local table, which the
//     kernel asks first, so they win over a longer route of the main table; which table a
//     route is in is not listed, so another kind of route put into the local table by hand is
//     not told apart;
//   - without netlink, IPv4: the local table's type for the address, which bind asks while
//     binding to any address is not allowed (net.ipv4.ip_nonlocal_bind is 0; a broadcast
//     address, which bind takes too, is told apart by the connect it refuses), else read from
//     the "Local:" tree of /proc/net/fib_trie (longest prefix; 0.0.0.0 is the machine, as the
//     kernel sends there over the loopback device). Policy rules are not seen this way.
// The listings are read from the calling thread's network namespace, each in one pass into a
// set of prefixes that answers every question for 2 seconds (per listing and namespace), so the
// questions of one check share one read; a question asked meanwhile waits for the read under
// way. (The kernel writes these listings a page per read, each read walking the table from its
// start, in time that grows faster than the table: on one test machine 1.2-1.5 s for 30,000
// IPv6 routes and 40-47 s for 100,000.) So without netlink a local route added within the last
// 2 seconds may not be seen yet. At most 16 MiB of a listing is read; a listing that
// cannot be read whole (past that cap, or a read that fails after the first bytes) is an error
// carrying errRouteListingPartial, never an answer from its part. An IPv6 table whose count of
// routes (/proc/net/rt6_stats) already puts its listing past the cap is not read at all.
// An IPv4-mapped IPv6 address is asked as its IPv4 address.
//
// Thread-safe; each call opens and closes its own sockets and files. The sets kept for the
// window are the only shared state, under a lock of their own.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace talmyr::platform {

// In the chain of an isLocalAddress error when a route listing could be read only in part.
inline const core::Error errRouteListingPartial{"route listing cannot be read whole"};

// Errors: "list interface addresses: <reason>".
core::Result<std::vector<std::vector<std::uint8_t>>> interfaceAddresses();

// Whether the kernel takes ip (4 or 16 bytes) for this machine itself (see above). Errors:
// "route to <address>: <reason>" when the kernel cannot be asked (without netlink: no IPv4
// socket, an unexpected bind or connect failure, a listing that cannot be opened or read),
// with errRouteListingPartial when a listing could be read only in part ("route to
// <address>: <path> is larger than <n> bytes[ (<count> routes)]", "... read <path>:
// <reason>"); "route to an address of <n> bytes".
core::Result<bool> isLocalAddress(std::span<const std::uint8_t> ip);

}  // namespace talmyr::platform
