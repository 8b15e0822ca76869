// The addresses of this machine's own network interfaces.
//
// interfaceAddresses lists every IPv4 and IPv6 address the operating system has assigned to
// any interface, loopback included and whether or not the interface is up, each as 4 or 16
// bytes in network order (an IPv6 address's zone is dropped). On Linux and the BSDs the list
// comes from getifaddrs; nothing is kept between calls, so each call sees the addresses as
// they are at that moment.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.h"

namespace talmyr::platform {

// Errors: "list interface addresses: <reason>".
core::Result<std::vector<std::vector<std::uint8_t>>> interfaceAddresses();

}  // namespace talmyr::platform
