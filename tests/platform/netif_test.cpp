#include "platform/netif.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/ip_bytes.h"
#include "support/net_sandbox.h"

using namespace talmyr;
using testsupport::ipBytes;

namespace {

// The IPv6 addresses the kernel lists in /proc/net/if_inet6 (32 hex digits per line).
std::vector<std::vector<std::uint8_t>> procIPv6() {
  std::vector<std::vector<std::uint8_t>> out;
  std::ifstream in("/proc/net/if_inet6");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string hex;
    fields >> hex;
    if (hex.size() != 32) continue;
    std::vector<std::uint8_t> b;
    for (std::size_t i = 0; i < 32; i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    out.push_back(std::move(b));
  }
  return out;
}

// How a namespace's routes are set up and how the kernel may be asked about them.
struct Asking {
  bool netlink = true;       // false: a seccomp filter refuses AF_NETLINK sockets
  bool anyIPv4Bind = false;  // ip_nonlocal_bind: binding to any IPv4 address is allowed
  int loopbackMTU = 0;       // 0 keeps the loopback device's default (65536)

  std::string name() const {
    return std::string(netlink ? "netlink" : "no netlink") + (anyIPv4Bind ? ", any IPv4 bind" : "") +
           (loopbackMTU > 0 ? ", lo mtu " + std::to_string(loopbackMTU) : "");
  }
};

// A namespace with a link out (v0, of MTU 65535: 203.0.113.7/24 and 2001:db8:2::7/64, an IPv4
// default route, no IPv6 one) and addresses that are the machine's only through local routes.
// Binding to any IPv6 address is allowed: that must not make every address local.
std::optional<core::Error> routedNamespace(const Asking& a) {
  using testsupport::RouteSpec;
  if (auto err = testsupport::enterNewNetworkNamespace()) return err;
  if (a.loopbackMTU > 0) {
    if (auto err = testsupport::setLinkMTU("lo", a.loopbackMTU)) return err;
  }
  if (auto err = testsupport::addVethPair("v0", "v1", 65535)) return err;
  for (const char* cidr : {"203.0.113.7/24", "2001:db8:2::7/64"}) {
    if (auto err = testsupport::addAddress("v0", cidr)) return err;
  }
  for (const auto& r : {
           RouteSpec{.dest = "0.0.0.0/0", .dev = "v0", .via = "203.0.113.1"},
           RouteSpec{.dest = "198.51.100.0/24", .local = true, .dev = "lo"},
           // A shorter route of the main table around it.
           RouteSpec{.dest = "198.51.100.0/23", .dev = "v0"},
           // A local route whose preferred source is another address of the machine.
           RouteSpec{.dest = "192.0.2.0/24", .local = true, .dev = "lo", .source = "203.0.113.7"},
           // One with another source and an MTU of its own.
           RouteSpec{.dest = "198.51.100.79/32", .local = true, .dev = "lo", .source = "192.0.2.2", .mtu = 1500},
           RouteSpec{.dest = "2001:db8:1::/64", .local = true, .dev = "lo"},
           RouteSpec{.dest = "2001:db8:3::/64", .local = true, .dev = "v0"},
           RouteSpec{.dest = "2001:db8:a::/64", .local = true, .dev = "lo", .mtu = 1500},
           // A longer route of the main table inside it: the local table is asked first.
           RouteSpec{.dest = "2001:db8:a::/96", .dev = "v0"},
       }) {
    if (auto err = testsupport::addRoute(r)) return err;
  }
  if (auto err = testsupport::setNetSetting("ipv4/ip_nonlocal_bind", a.anyIPv4Bind ? "1" : "0")) return err;
  if (auto err = testsupport::setNetSetting("ipv6/ip_nonlocal_bind", "1")) return err;
  // Forwarding gives v0's network its subnet-router anycast address, 2001:db8:2::.
  if (auto err = testsupport::setNetSetting("ipv6/conf/all/forwarding", "1")) return err;
  if (!a.netlink) return testsupport::refuseSocketFamilies({AF_NETLINK});
  return std::nullopt;
}

}  // namespace

TEST(IsLocalAddress, AsksTheKernelsRoutesNotTheInterfaceList) {
  TALMYR_REQUIRE_NETNS();
  struct Case {
    std::string addr;
    bool local;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"198.51.100.5", true, "local route: the source is the address itself"},
      {"198.51.101.5", false, "the shorter route around a local one: out of the link"},
      {"::ffff:198.51.100.5", true, "IPv4-mapped: asked as its IPv4 address"},
      {"192.0.2.9", true, "local route with another preferred source"},
      {"198.51.100.79", true, "local route with another preferred source and its own MTU"},
      {"203.0.113.7", true, "an interface's address"},
      {"127.0.0.1", true, "loopback"},
      {"127.8.9.10", true, "loopback, another source"},
      {"0.0.0.0", true, "the unspecified address, which the kernel sends to itself"},
      {"203.0.113.8", false, "a neighbour on a link of MTU 65535"},
      {"203.0.113.255", false, "the link's broadcast address"},
      {"255.255.255.255", false, "the limited broadcast address"},
      {"224.0.0.1", false, "multicast"},
      {"8.8.8.8", false, "the default route out"},
      {"2001:db8:1::5", true, "IPv6 local route: the source is the link's address"},
      {"2001:db8:3::8", true, "IPv6 local route on another device"},
      {"2001:db8:a::5", true, "IPv6 local route with its own MTU, under a longer route of the main table"},
      {"2001:db8:a::1:0:5", true, "IPv6 local route beside the longer route"},
      {"2001:db8:2::7", true, "an interface's address"},
      {"2001:db8:2::", true, "the link's anycast address, which the kernel delivers to itself"},
      {"::1", true, "loopback"},
      {"2001:db8:2::8", false, "a neighbour on a link of MTU 65535"},
      {"2001:db8:b::5", false, "no route"},
      {"2606:4700::1111", false, "no route"},
  };
  for (bool netlink : {true, false}) {
    for (bool anyIPv4Bind : {false, true}) {
      for (int loopbackMTU : {0, 65535}) {
        const Asking a{.netlink = netlink, .anyIPv4Bind = anyIPv4Bind, .loopbackMTU = loopbackMTU};
        auto err = testsupport::onOwnThread([&] { return routedNamespace(a); }, [&] {
          // The premises: the interface list needs netlink, and binding works for an address
          // that is not the machine's when it is allowed.
          EXPECT_EQ(platform::interfaceAddresses().has_value(), a.netlink) << a.name();
          const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
          ASSERT_GE(fd, 0);
          sockaddr_in any{};
          any.sin_family = AF_INET;
          ::inet_pton(AF_INET, "8.8.8.8", &any.sin_addr);
          EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0, a.anyIPv4Bind) << a.name();
          ::close(fd);

          for (const auto& c : cases) {
            auto local = platform::isLocalAddress(ipBytes(c.addr));
            ASSERT_TRUE(local) << a.name() << ": " << c.addr << ": " << local.error().text();
            EXPECT_EQ(*local, c.local) << a.name() << ": " << c.addr << " (" << c.why << ")";
          }
        });
        ASSERT_FALSE(err) << a.name() << ": " << err->text();
      }
    }
  }
  auto bad = platform::isLocalAddress(std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "route to an address of 3 bytes");
}

TEST(IsLocalAddress, TheInterfaceListHoldsOnlyTheInterfacesAddresses) {
  TALMYR_REQUIRE_NETNS();
  auto err = testsupport::onOwnThread([] { return routedNamespace({}); }, [] {
    auto listed = platform::interfaceAddresses();
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_NE(std::find(listed->begin(), listed->end(), ipBytes("203.0.113.7")), listed->end());
    for (const char* a : {"198.51.100.5", "192.0.2.9", "198.51.100.79", "2001:db8:1::5", "2001:db8:a::5"}) {
      EXPECT_EQ(std::find(listed->begin(), listed->end(), ipBytes(a)), listed->end()) << a;
    }
  });
  ASSERT_FALSE(err) << err->text();
}

TEST(IsLocalAddress, SaysWhyWhenItCannotAsk) {
  // Without netlink the IPv4 question takes a socket of its own while binding is trusted; the
  // IPv6 one needs none.
  TALMYR_REQUIRE_NETNS();
  auto setup = []() -> std::optional<core::Error> {
    if (auto err = routedNamespace({.netlink = false})) return err;
    return testsupport::refuseSocketFamilies({AF_INET, AF_INET6});
  };
  auto err = testsupport::onOwnThread(setup, [] {
    auto local = platform::isLocalAddress(ipBytes("198.51.100.5"));
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().text(), "route to 198.51.100.5: address family not supported by protocol");
    local = platform::isLocalAddress(ipBytes("2001:db8:1::5"));
    ASSERT_TRUE(local) << local.error().text();
    EXPECT_TRUE(*local);
  });
  ASSERT_FALSE(err) << err->text();
}

TEST(InterfaceAddresses, ListsLoopbackAndEveryAddressTheKernelShows) {
  auto addrs = platform::interfaceAddresses();
  ASSERT_TRUE(addrs) << addrs.error().text();
  for (const auto& a : *addrs) EXPECT_TRUE(a.size() == 4 || a.size() == 16) << a.size();
  auto has = [&](const std::vector<std::uint8_t>& want) {
    return std::find(addrs->begin(), addrs->end(), want) != addrs->end();
  };
  EXPECT_TRUE(has({127, 0, 0, 1}));
  for (const auto& v6 : procIPv6()) EXPECT_TRUE(has(v6));
}
