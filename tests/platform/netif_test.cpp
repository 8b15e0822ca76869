#include "platform/netif.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/netif_internal.h"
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
    // Only a listing read in part carries that mark.
    EXPECT_FALSE(core::is(local.error(), platform::errRouteListingPartial));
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

namespace {

// A clock that stands still until a test moves it.
class StillClock final : public core::Clock {
 public:
  core::WallTime now() const override { return core::WallTime{} + offset; }
  core::SteadyTime monotonic() const override { return core::SteadyTime{} + offset; }
  core::Duration offset{std::chrono::hours(1)};
};

// Puts the listing seams back at the end of a test.
struct ListingSeams {
  explicit ListingSeams(const platform::RouteListingTesting& t) { platform::setRouteListingTesting(t); }
  ~ListingSeams() { platform::setRouteListingTesting({}); }
  ListingSeams(const ListingSeams&) = delete;
  ListingSeams& operator=(const ListingSeams&) = delete;
};

std::uint64_t listingSize(const std::string& name) {
  std::ifstream in("/proc/thread-self/net/" + name, std::ios::binary);
  std::uint64_t size = 0;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) size += static_cast<std::uint64_t>(in.gcount());
  return size;
}

}  // namespace

TEST(IsLocalAddress, AListingThatCannotBeReadWholeGivesNoAnswer) {
  // A set read from part of a listing would miss the routes past the cut: the question fails
  // with an error of its own, for own addresses and neighbours alike. IPv4 asked by bind needs
  // no listing and still answers.
  TALMYR_REQUIRE_NETNS();
  struct Case {
    std::string name;
    std::size_t ipv6Routes = 0;  // routes added to the main table
    std::size_t cap = 0;         // a lowered cap; 0 keeps the real one
    bool anyIPv4Bind = false;
    std::string ipv6Error;  // the error's text past "route to <address>: "
    std::string ipv4Error;  // empty: IPv4 is answered
  };
  const std::string ipv6Route = "/proc/thread-self/net/ipv6_route";
  const std::vector<Case> cases = {
      {"120,000 IPv6 routes: past the real cap", 120'000, 0, false, ipv6Route + " is larger than 16777216 bytes (", ""},
      {"IPv6 listing past a lowered cap", 0, 1024, false, ipv6Route + " is larger than 1024 bytes", ""},
      {"both listings past a lowered cap, any IPv4 bind", 0, 1024, true, ipv6Route + " is larger than 1024 bytes",
       "/proc/thread-self/net/fib_trie is larger than 1024 bytes"},
  };
  for (const auto& c : cases) {
    ListingSeams seams({.cap = c.cap});
    auto setup = [&]() -> std::optional<core::Error> {
      if (auto err = routedNamespace({.anyIPv4Bind = c.anyIPv4Bind})) return err;
      if (c.ipv6Routes > 0) {
        if (auto err = testsupport::addRoutes(testsupport::manyRoutes(AF_INET6, c.ipv6Routes, "v0"))) return err;
      }
      return testsupport::refuseSocketFamilies({AF_NETLINK});
    };
    auto err = testsupport::onOwnThread(setup, [&] {
      for (const std::string addr : {"2001:db8:1::5", "2001:db8:2::7", "2001:db8:2::8", "2606:4700::1111"}) {
        auto local = platform::isLocalAddress(ipBytes(addr));
        ASSERT_FALSE(local) << c.name << ": " << addr << " answered " << *local;
        EXPECT_TRUE(core::is(local.error(), platform::errRouteListingPartial)) << c.name << ": " << local.error().text();
        EXPECT_TRUE(local.error().text().starts_with("route to " + addr + ": " + c.ipv6Error))
            << c.name << ": " << local.error().text();
      }
      for (const auto& [addr, own] : {std::pair{"198.51.100.5", true}, std::pair{"203.0.113.8", false}}) {
        auto local = platform::isLocalAddress(ipBytes(addr));
        if (c.ipv4Error.empty()) {
          ASSERT_TRUE(local) << c.name << ": " << addr << ": " << local.error().text();
          EXPECT_EQ(*local, own) << c.name << ": " << addr;
        } else {
          ASSERT_FALSE(local) << c.name << ": " << addr;
          EXPECT_TRUE(core::is(local.error(), platform::errRouteListingPartial)) << c.name;
          EXPECT_EQ(local.error().text(), "route to " + std::string(addr) + ": " + c.ipv4Error) << c.name;
        }
      }
    });
    ASSERT_FALSE(err) << c.name << ": " << err->text();
  }
}

TEST(IsLocalAddress, QuestionsWithinTwoSecondsShareOneReadOfEachListing) {
  TALMYR_REQUIRE_NETNS();
  StillClock clock;
  ListingSeams seams({.clock = &clock});
  auto err = testsupport::onOwnThread([] { return routedNamespace({.netlink = false, .anyIPv4Bind = true}); }, [&] {
    const std::uint64_t ipv6Size = listingSize("ipv6_route");
    const std::uint64_t ipv4Size = listingSize("fib_trie");
    ASSERT_GT(ipv6Size, 0u);
    ASSERT_GT(ipv4Size, 0u);
    // What one question of each family reads besides its listing (settings, route counts).
    constexpr std::uint64_t kSmallReads = 1024;
    auto ask = [&](const char* addr, bool want) {
      auto local = platform::isLocalAddress(ipBytes(addr));
      ASSERT_TRUE(local) << addr << ": " << local.error().text();
      EXPECT_EQ(*local, want) << addr;
    };
    auto askAll = [&] {
      for (int round = 0; round < 3; ++round) {
        ask("2001:db8:1::5", true);
        ask("2001:db8:2::", true);
        ask("2001:db8:2::8", false);
        ask("198.51.100.5", true);
        ask("198.51.101.5", false);
        ask("203.0.113.7", true);
      }
    };
    struct Step {
      std::string name;
      core::Duration advance;
      bool readsAgain;
      int threads = 1;  // asking at once (each in this namespace), their reads added up
    };
    for (const auto& s : std::vector<Step>{
             {"the first questions", {}, true},
             {"1.9 s later", std::chrono::milliseconds(1900), false},
             {"2 s after the read", std::chrono::milliseconds(100), true},
             {"2 s later, four threads at once", std::chrono::seconds(2), true, 4},
         }) {
      clock.offset += s.advance;
      std::atomic<std::uint64_t> read{0};
      auto asker = [&] {
        const std::uint64_t before = testsupport::bytesReadByThisThread();
        askAll();
        read += testsupport::bytesReadByThisThread() - before;
      };
      std::vector<std::thread> others;
      for (int i = 1; i < s.threads; ++i) others.emplace_back(asker);
      asker();
      for (auto& t : others) t.join();
      // (A listing may change by a line or two meanwhile, as the links' own addresses come.)
      if (s.readsAgain) {
        EXPECT_GT(read, ipv6Size + ipv4Size - 2 * kSmallReads) << s.name;
        EXPECT_LT(read, ipv6Size + ipv4Size + 18 * s.threads * kSmallReads) << s.name << ": one read of each listing";
      } else {
        EXPECT_LT(read, 18 * kSmallReads) << s.name << ": no listing read again";
      }
    }
  });
  ASSERT_FALSE(err) << err->text();
}

TEST(RouteReply, OnlyTheKernelsAnswerToThisQuestionWithinTheBytesReceived) {
  constexpr std::uint32_t kSeq = 1;
  // Messages laid out one after another, as a receive puts them; `claim` overrides a header's
  // length.
  struct Msg {
    std::uint16_t type = RTM_NEWROUTE;
    std::uint32_t seq = kSeq;
    unsigned char routeType = RTN_LOCAL;
    int error = 0;  // for NLMSG_ERROR
    std::uint32_t claim = 0;
  };
  struct Case {
    std::string name;
    std::vector<Msg> msgs;
    std::uint32_t sender = 0;
    std::size_t received = 0;  // 0: all the bytes laid out
    int family = AF_INET6;
    platform::RouteReply want;
  };
  using R = platform::RouteReply;
  const std::vector<Case> cases = {
      {"a local route", {{}}, 0, 0, AF_INET6, R::Local},
      {"an IPv6 anycast route", {{.routeType = RTN_ANYCAST}}, 0, 0, AF_INET6, R::Local},
      {"an IPv4 anycast route is not the machine", {{.routeType = RTN_ANYCAST}}, 0, 0, AF_INET, R::NotLocal},
      {"a unicast route", {{.routeType = RTN_UNICAST}}, 0, 0, AF_INET6, R::NotLocal},
      {"unreachable", {{.type = NLMSG_ERROR, .error = -ENETUNREACH}}, 0, 0, AF_INET6, R::NotLocal},
      {"another error", {{.type = NLMSG_ERROR, .error = -EINVAL}}, 0, 0, AF_INET6, R::Unknown},
      {"another question's answer, then this one's", {{.seq = 7, .routeType = RTN_UNICAST}, {}}, 0, 0, AF_INET6,
       R::Local},
      {"only another question's answer", {{.seq = 7}}, 0, 0, AF_INET6, R::Wait},
      {"a local answer from a port that is not the kernel's", {{}}, 4242, 0, AF_INET6, R::Wait},
      // The first header claims one byte past what was received: its aligned length takes the
      // rest of the bytes and more, and the answer laid out after the received bytes (as an
      // earlier, longer receive may have left in the buffer) is never read.
      {"a header longer than the bytes left", {{.seq = 7, .claim = 1}, {}}, 0, 0, AF_INET6, R::Wait},
      {"a header longer than the bytes received", {{.claim = 4096}}, 0, 0, AF_INET6, R::Wait},
      {"a truncated header", {{}}, 0, 10, AF_INET6, R::Wait},
  };
  for (const auto& c : cases) {
    alignas(nlmsghdr) std::array<char, 1024> buf{};
    std::size_t at = 0;
    std::vector<std::size_t> starts;
    for (const auto& m : c.msgs) {
      starts.push_back(at);
      auto* h = reinterpret_cast<nlmsghdr*>(buf.data() + at);
      h->nlmsg_type = m.type;
      h->nlmsg_seq = m.seq;
      if (m.type == NLMSG_ERROR) {
        h->nlmsg_len = NLMSG_LENGTH(sizeof(nlmsgerr));
        static_cast<nlmsgerr*>(NLMSG_DATA(h))->error = m.error;
      } else {
        h->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
        static_cast<rtmsg*>(NLMSG_DATA(h))->rtm_type = m.routeType;
      }
      at += NLMSG_ALIGN(h->nlmsg_len);
    }
    std::size_t received = c.received > 0 ? c.received : at;
    for (std::size_t i = 0; i < c.msgs.size(); ++i) {
      if (c.msgs[i].claim == 0) continue;
      auto* h = reinterpret_cast<nlmsghdr*>(buf.data() + starts[i]);
      if (c.msgs[i].claim == 1) {
        // All of the first message's bytes and one short of the next: the length claims one
        // byte past them, so its aligned length passes the end.
        received = starts[i + 1] - 1;
        h->nlmsg_len = static_cast<std::uint32_t>(received - starts[i]);
      } else {
        h->nlmsg_len = c.msgs[i].claim;
      }
    }
    auto said = [](R r) {
      return r == R::Wait ? "wait" : r == R::Local ? "local" : r == R::NotLocal ? "not local" : "unknown";
    };
    EXPECT_EQ(said(platform::routeReplySays(std::span(buf.data(), received), c.sender, kSeq, c.family)), said(c.want))
        << c.name;
  }
}
