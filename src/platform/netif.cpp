#include "platform/netif.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/fs.h"

namespace talmyr::platform {

core::Result<std::vector<std::vector<std::uint8_t>>> interfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return core::fail(core::Error("list interface addresses: " + core::fs::errnoText(errno)));
  }
  std::vector<std::vector<std::uint8_t>> out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      std::vector<std::uint8_t> b(4);
      std::memcpy(b.data(), &sa->sin_addr, 4);
      out.push_back(std::move(b));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      std::vector<std::uint8_t> b(16);
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      out.push_back(std::move(b));
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace talmyr::platform
