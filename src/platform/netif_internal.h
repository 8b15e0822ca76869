// netif's single steps and test seams, for its own tests. Not part of the package's
// interface: callers use platform/netif.h.
//
// routeReplySays keeps no state and may be called from any thread. setRouteListingTesting
// changes what every later isLocalAddress call of the process reads: set it before the
// questions it is for, from one test at a time, and put it back (setRouteListingTesting({}))
// before the clock it names goes away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/context.h"

namespace talmyr::platform {

// What one received batch of rtnetlink bytes says to the route question numbered seq about an
// address of family (AF_INET or AF_INET6).
enum class RouteReply {
  Wait,      // no answer in it (another question's, or bytes not from the kernel): read on
  Local,     // a local route (or an IPv6 anycast one): the machine itself
  NotLocal,  // another type, no route, an unreachable or a prohibited one
  Unknown,   // an answer that cannot be read or says nothing of the kind: ask another way
};
// sender is the port the bytes came from (the kernel's is 0; bytes from any other are not
// read). bytes.data() is aligned for nlmsghdr; no message is read past bytes.size(), whatever
// length a malformed header claims.
RouteReply routeReplySays(std::span<const char> bytes, std::uint32_t sender, std::uint32_t seq, int family);

struct RouteListingTesting {
  std::size_t cap = 0;                  // the most of a listing read; 0 keeps the real cap
  const core::Clock* clock = nullptr;   // the window's clock; null for the system's
};
// Sets the seams and drops every listing kept so far.
void setRouteListingTesting(const RouteListingTesting& testing);

}  // namespace talmyr::platform
