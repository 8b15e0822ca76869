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
// machine's only through a route (a local route, as anycast set-ups add) and needs no netlink.
// It connects a UDP socket to the address (no packet is sent) and reads what the kernel chose:
//   - the source address it picked is the address itself: an address of this machine;
//   - otherwise the route goes through the loopback device (a local route whose preferred
//     source is another address, or an IPv6 local route, whose source is never the address
//     itself): the route's MTU is the loopback device's. This test is used only while the
//     loopback device's MTU is above 65535, which no other link reaches; IPv4 reports route
//     MTUs capped at 65535, so there a link of exactly that MTU would also count as local.
// No route (and a broadcast route) is "not local". No bind is made, so a host that allows
// binding to any address (ip_nonlocal_bind, IP_FREEBIND) does not make every address local.
// An IPv4-mapped IPv6 address is asked as its IPv4 address.
//
// Thread-safe; each call opens and closes one socket.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace talmyr::platform {

// Errors: "list interface addresses: <reason>".
core::Result<std::vector<std::vector<std::uint8_t>>> interfaceAddresses();

// Whether the kernel takes ip (4 or 16 bytes) for this machine itself (see above). Errors:
// "route to <address>: <reason>" when the kernel cannot be asked (no socket of that family,
// an unexpected connect failure), "route to an address of <n> bytes".
core::Result<bool> isLocalAddress(std::span<const std::uint8_t> ip);

}  // namespace talmyr::platform
