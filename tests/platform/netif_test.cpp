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

// A namespace with a link out (v0: 203.0.113.7/24 and 2001:db8:2::7/64, an IPv4 default route,
// no IPv6 one) and addresses that are the machine's only through local routes.
std::optional<core::Error> routedNamespace() {
  using testsupport::RouteSpec;
  if (auto err = testsupport::enterNewNetworkNamespace()) return err;
  if (auto err = testsupport::addVethPair("v0", "v1")) return err;
  for (const char* cidr : {"203.0.113.7/24", "2001:db8:2::7/64"}) {
    if (auto err = testsupport::addAddress("v0", cidr)) return err;
  }
  for (const auto& r : {
           RouteSpec{.dest = "0.0.0.0/0", .dev = "v0", .via = "203.0.113.1"},
           RouteSpec{.dest = "198.51.100.0/24", .local = true, .dev = "lo"},
           // A local route whose preferred source is another address of the machine.
           RouteSpec{.dest = "192.0.2.0/24", .local = true, .dev = "lo", .source = "203.0.113.7"},
           RouteSpec{.dest = "2001:db8:1::/64", .local = true, .dev = "lo"},
           RouteSpec{.dest = "2001:db8:3::/64", .local = true, .dev = "v0"},
       }) {
    if (auto err = testsupport::addRoute(r)) return err;
  }
  // Binding to any address is allowed here: that must not make every address local.
  for (const char* knob : {"/proc/sys/net/ipv4/ip_nonlocal_bind", "/proc/sys/net/ipv6/ip_nonlocal_bind"}) {
    std::ofstream f(knob);
    f << "1\n";
    if (!f.flush()) return core::Error(std::string("write ") + knob);
  }
  return std::nullopt;
}

}  // namespace

TEST(IsLocalAddress, AsksTheKernelsRoutesNotTheInterfaceList) {
  TALMYR_REQUIRE_NETNS();
  auto err = testsupport::onOwnThread(routedNamespace, [] {
    struct Case {
      std::string addr;
      bool local;
      std::string why;
    };
    const std::vector<Case> cases = {
        {"198.51.100.5", true, "local route: the source is the address itself"},
        {"::ffff:198.51.100.5", true, "IPv4-mapped: asked as its IPv4 address"},
        {"192.0.2.9", true, "local route with another preferred source: through the loopback device"},
        {"203.0.113.7", true, "an interface's address"},
        {"127.0.0.1", true, "loopback"},
        {"127.8.9.10", true, "loopback, another source"},
        {"203.0.113.8", false, "a neighbour on the link"},
        {"203.0.113.255", false, "the link's broadcast address"},
        {"8.8.8.8", false, "the default route out"},
        {"2001:db8:1::5", true, "IPv6 local route: the source is the link's address"},
        {"2001:db8:3::8", true, "IPv6 local route on another device"},
        {"2001:db8:2::7", true, "an interface's address"},
        {"::1", true, "loopback"},
        {"2001:db8:2::8", false, "a neighbour on the link"},
        {"2606:4700::1111", false, "no route"},
    };
    // Binding to an address that is not the machine's works here (the premise of the "no"
    // rows below).
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ::inet_pton(AF_INET, "8.8.8.8", &any.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << std::strerror(errno);
    ::close(fd);

    for (const auto& c : cases) {
      auto local = platform::isLocalAddress(ipBytes(c.addr));
      ASSERT_TRUE(local) << c.addr << ": " << local.error().text();
      EXPECT_EQ(*local, c.local) << c.addr << " (" << c.why << ")";
    }
    auto bad = platform::isLocalAddress(std::vector<std::uint8_t>{1, 2, 3});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "route to an address of 3 bytes");

    // The interface list holds the interfaces' addresses only.
    auto listed = platform::interfaceAddresses();
    ASSERT_TRUE(listed) << listed.error().text();
    for (const char* a : {"198.51.100.5", "192.0.2.9", "2001:db8:1::5"}) {
      EXPECT_EQ(std::find(listed->begin(), listed->end(), ipBytes(a)), listed->end()) << a;
    }
  });
  ASSERT_FALSE(err) << err->text();
}

TEST(IsLocalAddress, NeedsNoNetlinkAndSaysWhyWhenItCannotAsk) {
  TALMYR_REQUIRE_NETNS();
  auto setup = []() -> std::optional<core::Error> {
    if (auto err = routedNamespace()) return err;
    return testsupport::refuseSocketFamilies({AF_NETLINK, AF_INET6});
  };
  auto err = testsupport::onOwnThread(setup, [] {
    EXPECT_FALSE(platform::interfaceAddresses());
    auto local = platform::isLocalAddress(ipBytes("198.51.100.5"));
    ASSERT_TRUE(local) << local.error().text();
    EXPECT_TRUE(*local);
    local = platform::isLocalAddress(ipBytes("8.8.8.8"));
    ASSERT_TRUE(local) << local.error().text();
    EXPECT_FALSE(*local);
    local = platform::isLocalAddress(ipBytes("2001:db8:1::5"));
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().text(), "route to 2001:db8:1::5: address family not supported by protocol");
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
