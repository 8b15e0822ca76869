#include "platform/netif.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/fs.h"

namespace talmyr::platform {

namespace {

// The largest MTU an IPv4 route reports, and the largest any link other than loopback has.
constexpr int kMaxLinkMTU = 65535;

std::string addressText(int family, const void* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, addr, buf, sizeof buf);
  return buf;
}

}  // namespace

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

core::Result<bool> isLocalAddress(std::span<const std::uint8_t> ip) {
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, mapped)) ip = ip.subspan(12);
  sockaddr_storage dest{};
  socklen_t destLen = 0;
  const void* destAddr = nullptr;
  int family = 0;
  if (ip.size() == 4) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&dest);
    sa->sin_family = family = AF_INET;
    sa->sin_port = htons(9);
    std::memcpy(&sa->sin_addr, ip.data(), 4);
    destLen = sizeof *sa;
    destAddr = &sa->sin_addr;
  } else if (ip.size() == 16) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&dest);
    sa->sin6_family = family = AF_INET6;
    sa->sin6_port = htons(9);
    std::memcpy(&sa->sin6_addr, ip.data(), 16);
    destLen = sizeof *sa;
    destAddr = &sa->sin6_addr;
  } else {
    return core::fail(core::Error("route to an address of " + std::to_string(ip.size()) + " bytes"));
  }
  auto failed = [&](int e) {
    return core::fail(core::Error("route to " + addressText(family, destAddr) + ": " + core::fs::errnoText(e)));
  };

  // The socket of this one question, closed when it is answered.
  core::fs::Fd probe(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (probe.get() < 0) return failed(errno);
  // Connecting a UDP socket only looks the route up and picks the source address.
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&dest), destLen) != 0) {
    const int e = errno;
    // No route to it, or a broadcast address: nothing here answers there.
    if (e == ENETUNREACH || e == EHOSTUNREACH || e == EACCES) return false;
    return failed(e);
  }
  sockaddr_storage source{};
  socklen_t sourceLen = sizeof source;
  if (::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&source), &sourceLen) != 0) return failed(errno);
  if (family == AF_INET) {
    if (std::memcmp(&reinterpret_cast<const sockaddr_in*>(&source)->sin_addr, ip.data(), 4) == 0) return true;
  } else if (std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&source)->sin6_addr, ip.data(), 16) == 0) {
    return true;
  }

  // Through the loopback device: the route's MTU is the loopback device's.
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  // Without its MTU, or with one a link may have too, the loopback device is not told apart.
  if (::ioctl(probe.get(), SIOCGIFMTU, &lo) != 0 || lo.ifr_mtu <= kMaxLinkMTU) return false;
  int routeMTU = 0;
  socklen_t mtuLen = sizeof routeMTU;
  const int level = family == AF_INET ? IPPROTO_IP : IPPROTO_IPV6;
  const int name = family == AF_INET ? IP_MTU : IPV6_MTU;
  if (::getsockopt(probe.get(), level, name, &routeMTU, &mtuLen) != 0) return failed(errno);
  const int loopbackMTU = family == AF_INET ? std::min(lo.ifr_mtu, kMaxLinkMTU) : lo.ifr_mtu;
  return routeMTU == loopbackMTU;
}

}  // namespace talmyr::platform
