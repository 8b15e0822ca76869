/*
 * Tests the egress checks a downloader runs before and during a fetch. validatePublicIP judges raw
 * address bytes against a fixed table of refused ranges, including IPv4 carried inside IPv6 forms.
 * validateOutboundIP adds the machine's own addresses, from the isLocal and ownAddresses hooks in
 * egressOptions. validateDownloadURL and validateRedirectURL parse a URL, check its scheme and
 * judge every address its host resolves to, and restrictedHTTPClient applies the same checks to
 * each connection and redirect. Tests inject resolvers and address sources through egressOptions,
 * or build real network namespaces run through onOwnThread so the kernel's routes and interface
 * listing are genuine.
 */
#include "runner/egress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>

#include "platform/netif.h"
#include "support/hang_guard.h"
#include "support/ip_bytes.h"
#include "support/log_capture.h"
#include "support/net_sandbox.h"
#include "support/silent_listener.h"
#include "support/test_server.h"

using namespace talmyr;
using namespace talmyr::runner;
using namespace std::chrono_literals;

namespace {

using testsupport::ipBytes;

// A resolver over a fixed table; names not in it fail to resolve.
egressOptions fakeDNS(std::map<std::string, std::vector<std::string>> table, std::vector<std::string>* asked = nullptr) {
  // Every other field keeps its default, so a test that needs own-address hooks or plain http sets
  // them on the returned options afterwards.
  egressOptions o;
  // The table is captured by value, so the options stay usable after the caller's map is gone;
  // asked is a raw pointer and must outlive every call made through these options.
  o.resolve = [table, asked](const core::Context&, const std::string& host)
      -> core::Result<std::vector<std::vector<std::uint8_t>>> {
    // The host is recorded before the lookup, so names that fail to resolve are listed too.
    if (asked) asked->push_back(host);
    auto it = table.find(host);
    // A name missing from the table is a failed lookup, which URLTable expects validateDownloadURL
    // to report as "host lookup failed" (see nowhere.example).
    if (it == table.end()) return core::fail(core::Error("no such host"));
    std::vector<std::vector<std::uint8_t>> out;
    // A name mapped to an empty list yields a successful, empty answer, which is how empty.example
    // reaches the "no addresses" refusal.
    for (const auto& a : it->second) out.push_back(ipBytes(a));
    return out;
  };
  return o;
}

// Turns an empty optional into "ok", so a pass and each refusal compare as one string in a single
// EXPECT_EQ.
std::string egressErrText(const std::optional<core::Error>& e) { return e ? e->text() : "ok"; }

// One row for expectURLs: a URL, the loopback switch to check it with, and the expected text.
struct URLCase {
  std::string url;
  bool allowLoopback;
  std::string want;  // the refusal's text, "ok" when the URL passes
};

// All rows share one egressOptions; a failure prints the URL and the switch so the row can be
// found.
void expectURLs(const std::vector<URLCase>& cases, const egressOptions& opts) {
  for (const auto& c : cases) {
    EXPECT_EQ(egressErrText(validateDownloadURL(c.url, c.allowLoopback, opts)), c.want) << c.url << " " << c.allowLoopback;
  }
}

// A handler that answers 302 to `to`.
testsupport::TestServer::Handler redirectTo(std::string to) {
  // The Location value is sent exactly as given, so a relative path such as "/ok" leaves
  // resolution to the client, against the URL it requested.
  return [to](const testsupport::RecordedRequest&) {
    auto r = testsupport::Reply::empty(302);
    r.headers.push_back({"Location", to});
    return r;
  };
}

}  // namespace

TEST(Egress, AddressTable) {
  struct Case {
    std::string addr;
    bool passes;          // with loopback not allowed
    bool passesLoopback;  // with loopback allowed
  };
  std::vector<Case> cases = {
      {"8.8.8.8", true, true},           {"2001:4860::8888", true, true},  {"240.0.0.1", true, true},
      {"255.255.255.255", true, true},   {"100.128.0.1", true, true},      {"198.20.0.1", true, true},
      {"127.0.0.1", false, true},        {"127.9.9.9", false, true},       {"::1", false, true},
      {"::ffff:127.0.0.1", false, true}, {"10.1.2.3", false, false},       {"172.16.0.1", false, false},
      {"172.31.255.255", false, false},  {"172.32.0.1", true, true},       {"192.168.1.5", false, false},
      {"::ffff:192.168.1.5", false, false}, {"fc00::1", false, false},     {"fdff::1", false, false},
      {"169.254.169.254", false, false}, {"fe80::1", false, false},        {"224.0.0.1", false, false},
      {"239.1.2.3", false, false},       {"ff02::1", false, false},        {"ff0e::1", false, false},
      {"0.0.0.0", false, false},         {"::", false, false},             {"100.64.0.1", false, false},
      {"100.127.255.255", false, false}, {"198.18.0.1", false, false},     {"198.19.255.255", false, false},
      {"::ffff:100.64.0.1", false, false},
  };
  for (const auto& c : cases) {
    auto a = ipBytes(c.addr);
    // An empty optional means the address passes, so !err is compared with the expected pass flag.
    EXPECT_EQ(!validatePublicIP(a, false), c.passes) << c.addr;
    EXPECT_EQ(!validatePublicIP(a, true), c.passesLoopback) << c.addr << " (loopback allowed)";
    // Every refusal the table gives must carry errPrivateAddress, the sentinel callers match with
    // core::is.
    if (auto err = validatePublicIP(a, false)) {
      EXPECT_TRUE(core::is(*err, errPrivateAddress));
    }
  }
  // Empty address bytes are refused, even with loopback allowed, with the same text as a private
  // address rather than a separate parse error.
  EXPECT_EQ(egressErrText(validatePublicIP({}, true)), "host resolves to local/private address");
}

TEST(Egress, AddressesThatLeadToAnIPv4HostAreJudgedByIt) {
  // Each form with a public and non-public IPv4 address inside; the same rules hold for a
  // literal host and for every address a name resolves to.
  struct Case {
    std::string addr;
    bool passes;
  };
  const std::vector<Case> cases = {
      // 0.0.0.0/8, whole
      {"0.0.0.1", false}, {"0.255.255.255", false}, {"1.0.0.0", true},
      // IPv4-compatible ::a.b.c.d
      {"::8.8.8.8", true}, {"::10.0.0.1", false}, {"::127.0.0.1", false}, {"::192.168.1.5", false},
      {"::100.64.0.1", false}, {"::0.0.0.2", false},
      // IPv4-mapped
      {"::ffff:8.8.8.8", true}, {"::ffff:0.1.2.3", false},
      // NAT64, well-known prefix 64:ff9b::/96
      {"64:ff9b::8.8.8.8", true}, {"64:ff9b::10.1.2.3", false}, {"64:ff9b::127.0.0.1", false},
      {"64:ff9b::169.254.169.254", false}, {"64:ff9b::198.18.0.1", false}, {"64:ff9b::", false},
      {"64:ff9b:0:0:1::", true},  // outside the /96: an ordinary IPv6 address
      // NAT64, local-use 64:ff9b:1::/48: /96 layout read, any other refused
      {"64:ff9b:1::8.8.8.8", true}, {"64:ff9b:1::172.16.0.1", false}, {"64:ff9b:1::224.0.0.1", false},
      {"64:ff9b:1:a00:1::", false}, {"64:ff9b:1:0:0:1:808:808", false},
      // 6to4, 2002::/16: the relay's IPv4 address
      {"2002:808:808::1", true}, {"2002:a00:1::1", false}, {"2002:7f00:1::", false},
      {"2002:c0a8:105:1::1", false}, {"2002:6440:1::1", false}, {"2002::1", false},
      // IPv4-translated ::ffff:0:a.b.c.d
      {"::ffff:0:8.8.8.8", true}, {"::ffff:0:10.0.0.1", false}, {"::ffff:0:127.0.0.1", false},
      {"::ffff:0:169.254.169.254", false}, {"::ffff:0:100.64.0.1", false}, {"::ffff:0:0.0.0.0", false},
      // Teredo 2001::/32, judged by both its server's address (bits 32-63) and its client's
      // (the last 32 bits, inverted): 2001:0:4136:e378:8000:63bf:3fff:fdd2 is server
      // 65.54.227.120, client 192.0.2.45
      {"2001:0:4136:e378:8000:63bf:3fff:fdd2", true},
      {"2001:0:a00:1:8000:63bf:3fff:fdd2", false},      // server 10.0.0.1
      {"2001:0:4136:e378:8000:63bf:3f57:fefa", false},  // client 192.168.1.5
      {"2001:0:4136:e378:8000:63bf:80ff:fffe", false},  // client 127.0.0.1
      {"2001:0:4136:e378:8000:63bf:5601:5645", false},  // client 169.254.169.186
      {"2001:0:6440:1::", false},                       // server 100.64.0.1
      {"2001::1", false},                               // server 0.0.0.0
      {"2001:1::1", true},                              // outside 2001::/32
      // Not a carrier of IPv4, but local all the same: site-local fec0::/10
      {"fec0::1", false}, {"feff:ffff::1", false}, {"febf::1", false},
  };
  for (const auto& c : cases) {
    auto a = ipBytes(c.addr);
    EXPECT_EQ(!validatePublicIP(a, false), c.passes) << c.addr;
    EXPECT_EQ(!validatePublicIP(a, true), c.passes) << c.addr << " (loopback allowed: only ::1 and 127/8 pass)";
  }
  EXPECT_EQ(egressErrText(validateDownloadURL("https://[64:ff9b::a00:1]/m.gguf", false)),
            "host resolves to local/private address");
  auto dns = fakeDNS({{"nat64.test", {"64:ff9b::8.8.4.4", "64:ff9b::c0a8:101"}}, {"relay.test", {"2002:808:808::1"}}});
  EXPECT_EQ(egressErrText(validateDownloadURL("https://nat64.test/m.gguf", false, dns)),
            "host resolves to local/private address");
  // A 6to4 address whose relay is public passes as a resolved name just as it does as raw bytes.
  EXPECT_EQ(egressErrText(validateDownloadURL("https://relay.test/m.gguf", false, dns)), "ok");
  EXPECT_EQ(egressErrText(validateDownloadURL("https://[::ffff:0:a00:1]/m.gguf", false)),
            "host resolves to local/private address");
  dns = fakeDNS({{"teredo.test", {"2001:0:4136:e378:8000:63bf:3f57:fefa"}}});
  EXPECT_EQ(egressErrText(validateDownloadURL("https://teredo.test/m.gguf", false, dns)),
            "host resolves to local/private address");
}

TEST(Egress, TheMachinesOwnAddressesAreRefusedInEveryForm) {
  using AddressList = std::vector<std::vector<std::uint8_t>>;
  AddressList own = {ipBytes("203.0.113.7"), ipBytes("2001:db8::7"), ipBytes("127.0.0.1"), ipBytes("::1")};
  struct Case {
    std::string addr;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"203.0.113.7", false},
      {"::ffff:203.0.113.7", false},
      {"::ffff:0:203.0.113.7", false},
      {"64:ff9b::cb00:7107", false},                     // NAT64
      {"2002:cb00:7107::1", false},                      // 6to4 relay
      {"2001:0:cb00:7107::", false},                     // Teredo server
      {"2001:0:4136:e378:8000:63bf:34ff:8ef8", false},   // Teredo client 203.0.113.7
      {"2001:db8::7", false},
      {"203.0.113.8", true},
      {"2001:db8::8", true},
  };
  // Either source alone knows the machine's addresses (the other one knows none): the kernel,
  // asked about every form an address takes, or the interface list.
  for (const bool kernelKnows : {true, false}) {
    SCOPED_TRACE(kernelKnows ? "the kernel knows" : "the list knows");
    int asked = 0;
    egressOptions o;
    // Both hooks capture own by reference, so the push_back further down is seen by the next
    // check. asked counts calls to either source, so it shows whether they were consulted at all.
    o.isLocal = [&](std::span<const std::uint8_t> a) -> core::Result<bool> {
      ++asked;
      // Only in the kernelKnows round does the kernel hook report a match; the list hook then
      // returns nothing, and the roles swap in the other round.
      return kernelKnows && std::find(own.begin(), own.end(), std::vector(a.begin(), a.end())) != own.end();
    };
    o.ownAddresses = [&]() -> core::Result<AddressList> {
      ++asked;
      return kernelKnows ? AddressList{} : own;
    };
    for (const auto& c : cases) {
      for (bool loopback : {false, true}) {
        // None of these addresses is loopback, so the result must not depend on the switch; each
        // row runs with it off and on.
        auto err = validateOutboundIP(ipBytes(c.addr), loopback, o);
        EXPECT_EQ(!err, c.passes) << c.addr << " loopback " << loopback;
        if (err) {
          EXPECT_TRUE(core::is(*err, errPrivateAddress)) << c.addr;
        }
        // The table alone knows nothing of the machine.
        EXPECT_FALSE(validatePublicIP(ipBytes(c.addr), loopback)) << c.addr;
      }
    }

    // Loopback the switch lets through is not compared (neither source is even asked);
    // without the switch the table refuses it first.
    asked = 0;
    // asked was just reset, so the count that follows covers only these two loopback checks.
    EXPECT_FALSE(validateOutboundIP(ipBytes("127.0.0.1"), true, o));
    EXPECT_FALSE(validateOutboundIP(ipBytes("::1"), true, o));
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(validateOutboundIP(ipBytes("127.0.0.1"), false, o));

    // Names and literal hosts: one own address among the answers refuses; both sources are
    // asked on every check, so an address the machine gains counts at once.
    auto dns = fakeDNS({{"own.test", {"8.8.8.8", "203.0.113.7"}}, {"new.test", {"198.51.100.9"}}});
    // fakeDNS leaves both hooks at their defaults, so the test's hooks are copied in for the URL
    // checks.
    dns.isLocal = o.isLocal;
    dns.ownAddresses = o.ownAddresses;
    EXPECT_EQ(egressErrText(validateDownloadURL("https://own.test/m.gguf", false, dns)),
              "host resolves to local/private address");
    // A literal IPv4-mapped host with an explicit port is still compared as the plain IPv4 address
    // 203.0.113.7.
    EXPECT_EQ(egressErrText(validateDownloadURL("https://[::ffff:203.0.113.7]:8443/m.gguf", false, dns)),
              "host resolves to local/private address");
    EXPECT_EQ(egressErrText(validateDownloadURL("https://new.test/m.gguf", false, dns)), "ok");
    // new.test passed a moment ago; once its address joins own, the same URL is refused, showing
    // that no earlier answer from either source is reused.
    own.push_back(ipBytes("198.51.100.9"));
    EXPECT_EQ(egressErrText(validateDownloadURL("https://new.test/m.gguf", false, dns)),
              "host resolves to local/private address");
    // Restores own so the next round of the outer loop starts from the same four addresses.
    own.pop_back();
  }
}

TEST(Egress, OwnAddressesFromTheKernelAndTheListWithEitherUnreadable) {
  // The only test of this program that finds both sources unreadable: the warning is once per
  // process, so it is seen here exactly once however often the checks find them so.
  using AddressList = std::vector<std::vector<std::uint8_t>>;
  enum class Says { Own, NotOwn, Unreadable };
  struct Case {
    std::string name;
    Says kernel;
    Says list;
    bool refused;
  };
  // A refusal needs either source to say "own"; an unreadable source counts as "not own", so two
  // unreadable sources leave only the table, which passes 203.0.113.9.
  const std::vector<Case> cases = {
      {"kernel local, list own", Says::Own, Says::Own, true},
      {"kernel local, list not own", Says::Own, Says::NotOwn, true},
      {"kernel local, list unreadable", Says::Own, Says::Unreadable, true},
      {"kernel not local, list own", Says::NotOwn, Says::Own, true},
      {"kernel not local, list not own", Says::NotOwn, Says::NotOwn, false},
      {"kernel not local, list unreadable", Says::NotOwn, Says::Unreadable, false},
      {"kernel unreadable, list own", Says::Unreadable, Says::Own, true},
      {"kernel unreadable, list not own", Says::Unreadable, Says::NotOwn, false},
      {"both unreadable: the table alone", Says::Unreadable, Says::Unreadable, false},
  };
  const std::string warning = "own interface addresses unknown, judging download addresses by the address table alone";
  testsupport::LogCapture logs;
  for (const auto& c : cases) {
    egressOptions o;
    // Both hooks capture c by reference; c lives for the whole iteration, and the hooks are used
    // only inside it.
    o.isLocal = [&](std::span<const std::uint8_t>) -> core::Result<bool> {
      if (c.kernel == Says::Unreadable) return core::fail(core::Error("route to 203.0.113.9: address family not supported"));
      return c.kernel == Says::Own;
    };
    o.ownAddresses = [&]() -> core::Result<AddressList> {
      if (c.list == Says::Unreadable) return core::fail(core::Error("list interface addresses: address family not supported"));
      // "Not own" is a readable list holding a different address, so the list really is consulted
      // and lacks 203.0.113.9.
      return c.list == Says::Own ? AddressList{ipBytes("203.0.113.9")} : AddressList{ipBytes("203.0.113.10")};
    };
    // Three attempts per row: a warning that was not once per process would show up here more than
    // once.
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto err = validateOutboundIP(ipBytes("203.0.113.9"), false, o);
      EXPECT_EQ(egressErrText(err), c.refused ? "host resolves to local/private address" : "ok") << c.name;
      // The table still refuses what it refuses, whatever the sources say.
      EXPECT_EQ(egressErrText(validateOutboundIP(ipBytes("10.0.0.1"), false, o)), "host resolves to local/private address")
          << c.name;
    }
    // The capture collects across all rows, so this count is cumulative. It is 0 before the last
    // row and 1 at it only because the both-unreadable row comes last; moving it earlier would
    // break the later rows' expectations.
    const auto warned = logs.withMessage(warning);
    EXPECT_EQ(warned.size(), c.kernel == Says::Unreadable && c.list == Says::Unreadable ? 1u : 0u) << c.name;
  }
  const auto warned = logs.withMessage(warning);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, core::log::Level::Warn);
  // The warning carries each source's error verbatim as attributes, so the reason can be read from
  // the log.
  EXPECT_EQ(warned[0].attr("route_error"), "route to 203.0.113.9: address family not supported");
  EXPECT_EQ(warned[0].attr("list_error"), "list interface addresses: address family not supported");
}

// A new network namespace with a link out and addresses that are the machine's only through a
// local route: 198.51.100.0/24 and 2001:db8:1::/64 on the loopback device, as anycast set-ups
// add them. The link v0 holds 203.0.113.7/24 and 2001:db8:2::7/64, with a default route out.
std::optional<core::Error> anycastNamespace() {
  using testsupport::addRoute;
  // Each step returns the first error it meets and leaves the rest undone. Callers pass this
  // function as the setup step of testsupport::onOwnThread.
  if (auto err = testsupport::enterNewNetworkNamespace()) return err;
  if (auto err = testsupport::addVethPair("v0", "v1")) return err;
  for (const char* cidr : {"203.0.113.7/24", "2001:db8:2::7/64"}) {
    if (auto err = testsupport::addAddress("v0", cidr)) return err;
  }
  for (const auto& r : {testsupport::RouteSpec{.dest = "0.0.0.0/0", .dev = "v0", .via = "203.0.113.1"},
                        testsupport::RouteSpec{.dest = "::/0", .dev = "v0", .via = "2001:db8:2::1"},
                        testsupport::RouteSpec{.dest = "198.51.100.0/24", .local = true, .dev = "lo"},
                        testsupport::RouteSpec{.dest = "2001:db8:1::/64", .local = true, .dev = "lo"}}) {
    if (auto err = addRoute(r)) return err;
  }
  return std::nullopt;
}

TEST(Egress, AnAddressLocalOnlyThroughARouteIsRefused) {
  // Skips unless network namespaces can be created here.
  TALMYR_REQUIRE_NETNS();
  auto err = testsupport::onOwnThread(anycastNamespace, [] {
    // What the interface list cannot see.
    auto listed = platform::interfaceAddresses();
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(std::find(listed->begin(), listed->end(), ipBytes("198.51.100.5")), listed->end());

    expectURLs({
        {"https://198.51.100.5/m.gguf", false, "host resolves to local/private address"},
        {"https://198.51.100.5/m.gguf", true, "host resolves to local/private address"},
        {"https://[::ffff:198.51.100.5]/m.gguf", false, "host resolves to local/private address"},
        {"https://[64:ff9b::c633:6405]/m.gguf", false, "host resolves to local/private address"},  // NAT64
        {"https://[2002:c633:6405::1]/m.gguf", false, "host resolves to local/private address"},   // 6to4
        {"https://[2001:db8:1::5]/m.gguf", false, "host resolves to local/private address"},
        {"https://203.0.113.7/m.gguf", false, "host resolves to local/private address"},
        {"https://8.8.8.8/m.gguf", false, "ok"},
        {"https://203.0.113.8/m.gguf", false, "ok"},
        {"https://[2001:db8:2::8]/m.gguf", false, "ok"},
    }, {});

    // Whatever listens there is never reached, not even by a client that allows plain http.
    auto listener = testsupport::SilentListener::open("198.51.100.5");
    ASSERT_TRUE(listener) << listener.error().text();
    core::http::Request req;
    req.url = "http://198.51.100.5:" + std::to_string(listener->port()) + "/m.gguf";
    // The second argument turns the loopback switch on, and allowPlainHTTP rules out a scheme
    // refusal, so only the address check can stop this request.
    auto r = restrictedHTTPClient(5s, true, egressOptions{.allowPlainHTTP = true})->send(core::Context::background(), req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::is(r.error(), errPrivateAddress)) << r.error().text();
    // Zero connections shows that the refusal came before any connect reached the listener.
    EXPECT_EQ(listener->connections(), 0);
  });
  ASSERT_FALSE(err) << err->text();
}

TEST(Egress, WithoutNetlinkTheKernelJudgesAlone) {
  // A service whose RestrictAddressFamilies leaves out AF_NETLINK cannot list its interfaces.
  TALMYR_REQUIRE_NETNS();
  testsupport::LogCapture logs;
  // Netlink sockets are refused after the namespace is built, so the address and route setup above
  // still completes.
  auto setup = []() -> std::optional<core::Error> {
    if (auto err = anycastNamespace()) return err;
    return testsupport::refuseSocketFamilies({AF_NETLINK});
  };
  auto err = testsupport::onOwnThread(setup, [] {
    auto listed = platform::interfaceAddresses();
    ASSERT_FALSE(listed);
    // The exact text is pinned so the unreadable listing is known to be the netlink refusal, not
    // some other failure.
    EXPECT_EQ(listed.error().text(), "list interface addresses: address family not supported by protocol");
    // With the listing gone, the kernel's route lookup alone still refuses both the route-local
    // addresses and v0's own addresses.
    expectURLs({
        {"https://8.8.8.8/m.gguf", false, "ok"},
        {"https://[2001:db8:2::8]/m.gguf", false, "ok"},
        {"https://198.51.100.5/m.gguf", false, "host resolves to local/private address"},
        {"https://203.0.113.7/m.gguf", false, "host resolves to local/private address"},
        {"https://[2001:db8:2::7]/m.gguf", false, "host resolves to local/private address"},
        {"https://[2001:db8:1::5]/m.gguf", false, "host resolves to local/private address"},
    }, {});
  });
  ASSERT_FALSE(err) << err->text();
  // A readable kernel source is enough, so the table-alone warning must not be given.
  EXPECT_EQ(logs.withMessage("own interface addresses unknown, judging download addresses by the address table alone")
                .size(),
            0u);
}

// A namespace with addresses that are the machine's only through local routes that have
// another preferred source and an MTU of their own (198.51.100.79 from 192.0.2.2, an address
// of lo; 2001:db8:a::/64), beside a neighbour (203.0.113.8, 2001:db8:2::8) on a link of MTU
// 65535, v0, which holds 203.0.113.7/24 and 2001:db8:2::7/64 and the default routes out.
// Binding to any IPv6 address is allowed, for a listener on 2001:db8:a::5.
std::optional<core::Error> ownRoutesNamespace(bool netlink, int loopbackMTU) {
  using testsupport::RouteSpec;
  // Every step returns the first error, leaving the namespace partly built.
  if (auto err = testsupport::enterNewNetworkNamespace()) return err;
  // A loopbackMTU of 0 keeps lo's default MTU; only a positive value is applied.
  if (loopbackMTU > 0) {
    if (auto err = testsupport::setLinkMTU("lo", loopbackMTU)) return err;
  }
  // The third argument sets the veth pair's MTU to 65535, the same value the lo variant uses, so a
  // large MTU alone cannot mark an address as local.
  if (auto err = testsupport::addVethPair("v0", "v1", 65535)) return err;
  for (const auto& [dev, cidr] : {std::pair{"v0", "203.0.113.7/24"}, std::pair{"v0", "2001:db8:2::7/64"},
                                  std::pair{"lo", "192.0.2.2/32"}}) {
    if (auto err = testsupport::addAddress(dev, cidr)) return err;
  }
  for (const auto& r : {
           RouteSpec{.dest = "0.0.0.0/0", .dev = "v0", .via = "203.0.113.1"},
           RouteSpec{.dest = "::/0", .dev = "v0", .via = "2001:db8:2::1"},
           RouteSpec{.dest = "198.51.100.79/32", .local = true, .dev = "lo", .source = "192.0.2.2", .mtu = 1500},
           RouteSpec{.dest = "2001:db8:a::/64", .local = true, .dev = "lo", .mtu = 1500},
       }) {
    if (auto err = testsupport::addRoute(r)) return err;
  }
  // Lets a listener bind 2001:db8:a::5, which no interface holds.
  if (auto err = testsupport::setNetSetting("ipv6/ip_nonlocal_bind", "1")) return err;
  // Netlink is refused last, after every address and route change has been made.
  if (!netlink) return testsupport::refuseSocketFamilies({AF_NETLINK});
  return std::nullopt;
}

TEST(Egress, LocalRoutesAreRefusedWhateverTheirSourceAndMTU) {
  TALMYR_REQUIRE_NETNS();
  const std::string refused = "host resolves to local/private address";
  // Four combinations: with and without netlink, each with the default and a 65535 lo MTU.
  for (bool netlink : {true, false}) {
    for (int loopbackMTU : {0, 65535}) {
      const std::string name =
          std::string(netlink ? "netlink" : "no netlink") + ", lo mtu " + (loopbackMTU > 0 ? "65535" : "default");
      // The setup lambda captures the loop variables by reference and is used only inside this
      // call, while they are still alive.
      auto err = testsupport::onOwnThread([&] { return ownRoutesNamespace(netlink, loopbackMTU); }, [&] {
        for (const auto& c : std::vector<URLCase>{
                 {"https://198.51.100.79/m.gguf", false, refused},
                 {"https://198.51.100.79/m.gguf", true, refused},
                 {"https://[::ffff:198.51.100.79]/m.gguf", false, refused},
                 {"https://[2001:db8:a::5]/m.gguf", false, refused},
                 {"https://[2001:db8:a::5]/m.gguf", true, refused},
                 // The neighbour is not the machine, whatever its link's MTU.
                 {"https://203.0.113.8/m.gguf", false, "ok"},
                 {"https://[2001:db8:2::8]/m.gguf", false, "ok"},
             }) {
          EXPECT_EQ(egressErrText(validateDownloadURL(c.url, c.allowLoopback)), c.want)
              << name << ": " << c.url << " " << c.allowLoopback;
        }

        // Whatever listens there is never reached: not by a plain GET with its query, not by a
        // TLS handshake.
        for (const std::string addr : {"198.51.100.79", "2001:db8:a::5"}) {
          auto listener = testsupport::SilentListener::open(addr);
          ASSERT_TRUE(listener) << name << ": " << listener.error().text();
          // IPv6 literals are bracketed for the URL; the bare form is what the listener binds.
          const std::string host = addr.find(':') == std::string::npos ? addr : "[" + addr + "]";
          for (const std::string scheme : {"http", "https"}) {
            core::http::Request req;
            // The path carries a query so a refused request is shown to send nothing at all, query
            // included; the https round checks that no handshake is begun either.
            req.url = scheme + "://" + host + ":" + std::to_string(listener->port()) + "/models/m.gguf?token=abc";
            auto r = restrictedHTTPClient(5s, true, egressOptions{.allowPlainHTTP = true})
                         ->send(core::Context::background(), req);
            ASSERT_FALSE(r) << name << ": " << req.url;
            EXPECT_TRUE(core::is(r.error(), errPrivateAddress)) << name << ": " << r.error().text();
          }
          // Counted once per address, after both schemes have been tried.
          EXPECT_EQ(listener->connections(), 0) << name << ": " << addr;
        }
      });
      ASSERT_FALSE(err) << name << ": " << err->text();
    }
  }
}

TEST(Egress, HostNormalisation) {
  // Normalising trims spaces, lowercases, drops a port, strips IPv6 brackets and removes one
  // trailing dot: "a.b.." keeps one dot and becomes "a.b.".
  std::vector<std::pair<std::string, std::string>> cases = {
      {" Example.COM. ", "example.com"}, {"example.com:443", "example.com"}, {"[::1]", "::1"},
      {"[::1]:8080", "::1"},             {"1.2.3.4:80", "1.2.3.4"},          {"::1", "::1"},
      {"LOCALHOST", "localhost"},        {"a.b..", "a.b."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeHost(in), want) << in;
  // Loopback hosts are recognised by name in any case, or by a loopback address with or without
  // port and brackets; a name that merely contains "loopback" is not one.
  EXPECT_TRUE(isLoopbackHost("LOCALHOST"));
  EXPECT_TRUE(isLoopbackHost("127.0.0.1:8080"));
  EXPECT_TRUE(isLoopbackHost("[::1]"));
  EXPECT_FALSE(isLoopbackHost("loopback.example"));
  EXPECT_FALSE(isLoopbackHost("10.0.0.1"));
}

TEST(Egress, URLTable) {
  // Each name here serves one or more rows below; mixed.example shows that one private answer
  // refuses a name whose other answer is public.
  auto dns = fakeDNS({{"public.example", {"93.184.216.34"}},
                      {"mixed.example", {"93.184.216.34", "10.0.0.7"}},
                      {"v6.example", {"2606:2800:220:1::1"}},
                      {"empty.example", {}},
                      {"dotted.example", {"93.184.216.34"}}});
  expectURLs({
      {"", false, "ok"},
      {"   ", false, "ok"},
      {"https://public.example/x.bin", false, "ok"},
      {"HTTPS://Public.Example:8443/x", false, "ok"},
      {"https://v6.example/", false, "ok"},
      {"https://dotted.example./x", false, "ok"},
      {"https://93.184.216.34/x", false, "ok"},
      {"https://10.1.2.3/x", false, "host resolves to local/private address"},
      {"https://[::ffff:192.168.1.5]/x", false, "host resolves to local/private address"},
      {"https://mixed.example/x", false, "host resolves to local/private address"},
      {"https://nowhere.example/x", false, "host lookup failed"},
      {"https://empty.example/x", false, "host lookup returned no addresses"},
      {"http://public.example/x", false, "download url must use https"},
      {"http://public.example/x", true, "download url must use https"},
      {"http://127.0.0.1:8080/x", false, "download url must use https"},
      {"http://127.0.0.1:8080/x", true, "ok"},
      {"http://localhost:8080/x", true, "ok"},
      {"https://localhost/x", true, "ok"},
      {"https://LOCALHOST/x", false, "host resolves to local/private address"},
      {"https://192.168.1.1/x", true, "host resolves to local/private address"},
      {"ftp://public.example/x", false, "download url scheme ftp not allowed"},
      {"FTP://public.example/x", false, "download url scheme ftp not allowed"},
      {"file://public.example/etc/passwd", false, "download url scheme file not allowed"},
      {"file:///etc/passwd", false, "download url scheme file not allowed"},
      {"gopher:/x", false, "download url scheme gopher not allowed"},
      {"public.example:8443/x", false, "invalid download url"},
      {"//public.example/x", false, "download url must use https"},
      {"https:///x", false, "invalid download url"},
      {"https://:443/x", false, "invalid download url"},
      {"public.example/x", false, "invalid download url"},
      {"https://public.example:port/x", false, "invalid download url"},
      {"https://pub lic.example/x", false, "invalid download url"},
      {"https://[::1/x", false, "invalid download url"},
      {"https://user:pw@10.0.0.1/x", false, "host resolves to local/private address"},
  }, dns);
}

TEST(Egress, PlainHTTPForACallerThatAllowsIt) {
  auto dns = fakeDNS({{"public.example", {"93.184.216.34"}}, {"mixed.example", {"93.184.216.34", "10.0.0.7"}}});
  // With plain http allowed, http passes for any host whose addresses pass; addresses are still
  // judged, loopback still needs the switch, and other schemes stay refused.
  dns.allowPlainHTTP = true;
  expectURLs({
      {"http://public.example/x", false, "ok"},
      {"HTTP://Public.Example:8080/x", false, "ok"},
      {"https://public.example/x", false, "ok"},
      {"http://mixed.example/x", false, "host resolves to local/private address"},
      {"http://10.1.2.3/x", false, "host resolves to local/private address"},
      {"http://127.0.0.1:8080/x", false, "host resolves to local/private address"},
      {"http://127.0.0.1:8080/x", true, "ok"},
      {"ftp://public.example/x", false, "download url scheme ftp not allowed"},
      {"file:///etc/passwd", false, "download url scheme file not allowed"},
  }, dns);
}

TEST(Egress, RestrictedClientRefusesRedirectsToTheMachineItself) {
  testsupport::TestServer srv;
  ASSERT_TRUE(srv.start());
  srv.on("GET", "/to-own", redirectTo("https://203.0.113.7/x"));
  srv.on("GET", "/to-own-http", redirectTo("http://[::ffff:203.0.113.7]/x"));
  egressOptions o;
  o.ownAddresses = []() -> core::Result<std::vector<std::vector<std::uint8_t>>> {
    return std::vector<std::vector<std::uint8_t>>{ipBytes("203.0.113.7")};
  };
  // Plain http is allowed so the http redirect can fail only on its address, not its scheme.
  o.allowPlainHTTP = true;
  // The loopback switch is on, so the first request to the test server goes through and only the
  // redirect is judged.
  auto client = restrictedHTTPClient(5s, true, o);
  for (std::string path : {"/to-own", "/to-own-http"}) {
    core::http::Request req;
    req.url = srv.baseUrl() + path;
    auto r = client->send(core::Context::background(), req);
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(core::is(r.error(), errPrivateAddress)) << path << ": " << r.error().text();
  }
}

TEST(Egress, RedirectsNeverStepDownFromHTTPSAndNameARefusedScheme) {
  auto dns = fakeDNS({{"public.example", {"93.184.216.34"}}, {"mirror.example", {"93.184.216.35"}}});
  struct Case {
    std::string name;
    std::string from, to;
    bool plainHTTP;
    bool allowLoopback;
    std::string want;
  };
  // The downgrade refusal has its own text, so it can be told apart from the https-only refusal
  // below.
  const std::string downgrade = "redirect from https to http refused";
  // An https URL never redirects to http, not even with plain http allowed or with the switch for
  // a loopback target. Without plain http, the https-only refusal is given instead; http to https,
  // http to http and https to https pass when the target's addresses pass.
  const std::vector<Case> cases = {
      {"https to http, plain http allowed", "https://public.example/m.gguf", "http://mirror.example/m.gguf", true, false,
       downgrade},
      {"any letter case", "HTTPS://public.example/m.gguf", "Http://mirror.example/m.gguf", true, false, downgrade},
      {"https to loopback http with the switch", "https://localhost/m.gguf", "http://127.0.0.1:8080/m.gguf", false,
       true, downgrade},
      {"https to http, https only: as before", "https://public.example/m.gguf", "http://mirror.example/m.gguf", false,
       false, "download url must use https"},
      {"http to http stays", "http://public.example/m.gguf", "http://mirror.example/m.gguf", true, false, "ok"},
      {"http to https", "http://public.example/m.gguf", "https://mirror.example/m.gguf", true, false, "ok"},
      {"https to https", "https://public.example/m.gguf", "https://mirror.example/m.gguf", false, false, "ok"},
      {"http to a private host", "http://public.example/m.gguf", "http://10.0.0.1/m.gguf", true, false,
       "host resolves to local/private address"},
      {"to ftp", "https://public.example/m.gguf", "ftp://mirror.example/m.gguf", true, false,
       "download url scheme ftp not allowed"},
      {"to file", "http://public.example/m.gguf", "file:///etc/passwd", true, false,
       "download url scheme file not allowed"},
      {"to file, https only", "https://public.example/m.gguf", "file:///etc/passwd", false, false,
       "download url scheme file not allowed"},
  };
  for (const auto& c : cases) {
    // Each row copies the resolver options and sets its own plain-http choice, so rows do not
    // affect one another.
    auto o = dns;
    o.allowPlainHTTP = c.plainHTTP;
    auto err = validateRedirectURL(c.from, c.to, c.allowLoopback, o);
    EXPECT_EQ(egressErrText(err), c.want) << c.name;
    // Address refusals carry errPrivateAddress instead of the scheme sentinels, so only scheme
    // refusals are checked further.
    if (!err || core::is(*err, errPrivateAddress)) continue;
    // Every refused scheme keeps the one sentinel callers match on.
    EXPECT_TRUE(core::is(*err, errDownloadHTTPS)) << c.name;
    // errDownloadDowngrade is matched only by the downgrade refusal, and errDownloadScheme only by
    // refusals that name a scheme.
    EXPECT_EQ(core::is(*err, errDownloadDowngrade), c.want == downgrade) << c.name;
    EXPECT_EQ(core::is(*err, errDownloadScheme), c.want.starts_with("download url scheme")) << c.name;
  }
}

TEST(Egress, RestrictedClientFollowsPlainHTTPAndNamesTheSchemeOfARefusedRedirect) {
  testsupport::TestServer srv;
  ASSERT_TRUE(srv.start());
  srv.on("GET", "/m.gguf", [](const testsupport::RecordedRequest&) { return testsupport::Reply::text(200, "GGUF"); });
  // The redirect points at the server's own base URL, so following it depends on both plain http
  // and the loopback switch being allowed.
  srv.on("GET", "/to-http", redirectTo(srv.baseUrl() + "/m.gguf"));
  srv.on("GET", "/to-ftp", redirectTo("ftp://127.0.0.1/m.gguf"));
  srv.on("GET", "/to-file", redirectTo("file:///etc/passwd"));
  // A relative redirect to /to-ftp, so the refused scheme appears only at the second hop.
  srv.on("GET", "/hop", redirectTo("/to-ftp"));
  auto client = restrictedHTTPClient(5s, true, egressOptions{.allowPlainHTTP = true});
  auto get = [&](const std::string& path) {
    core::http::Request req;
    req.url = srv.baseUrl() + path;
    return client->send(core::Context::background(), req);
  };
  auto r = get("/to-http");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "GGUF");
  // The error must name the scheme of the redirect that was refused, even two hops in, and keep
  // errDownloadHTTPS, without claiming the URL must use https.
  for (auto [path, scheme] : std::vector<std::pair<std::string, std::string>>{
           {"/to-ftp", "ftp"}, {"/to-file", "file"}, {"/hop", "ftp"}}) {
    r = get(path);
    ASSERT_FALSE(r) << path;
    EXPECT_NE(r.error().text().find("download url scheme " + scheme + " not allowed"), std::string::npos)
        << r.error().text();
    EXPECT_TRUE(core::is(r.error(), errDownloadHTTPS)) << r.error().text();
    EXPECT_EQ(r.error().text().find("must use https"), std::string::npos) << r.error().text();
  }
}

// Only interface addresses the table lets through are tested; the others are already covered by
// the table tests.
TEST(Egress, NoConnectionToAnAddressOfThisMachine) {
  // An address of one of this machine's interfaces that the table alone lets through (a test
  // network or public address on the machine's own interface).
  auto own = platform::interfaceAddresses();
  ASSERT_TRUE(own) << own.error().text();
  std::string addr;
  for (const auto& a : *own) {
    // A refused address is skipped, since its refusal would not show the own-address check at
    // work.
    if (validatePublicIP(a, false)) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    // A 4-byte address is IPv4; anything else is formatted as IPv6. buf stays unbracketed for the
    // listener, while addr is bracketed for the URL.
    inet_ntop(a.size() == 4 ? AF_INET : AF_INET6, a.data(), buf, sizeof buf);
    addr = a.size() == 4 ? std::string(buf) : "[" + std::string(buf) + "]";
    auto listener = testsupport::SilentListener::open(buf);
    ASSERT_TRUE(listener) << listener.error().text();
    const std::string url = "https://" + addr + ":" + std::to_string(listener->port()) + "/m.gguf";

    // The loopback switch does not help an own address that is not loopback.
    EXPECT_EQ(egressErrText(validateDownloadURL(url, false)), "host resolves to local/private address") << url;
    EXPECT_EQ(egressErrText(validateDownloadURL(url, true)), "host resolves to local/private address") << url;
    core::http::Request req;
    req.url = url;
    // Default options here: the real resolver and own-address sources.
    auto r = restrictedHTTPClient(5s, true)->send(core::Context::background(), req);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(core::is(r.error(), errPrivateAddress)) << r.error().text();
    EXPECT_EQ(listener->connections(), 0) << url;
  }
  // addr is set only when some address was tested, so an empty addr means every interface address
  // was refused by the table and nothing was checked.
  if (addr.empty()) GTEST_SKIP() << "every interface address of this machine is in a refused range";
}

TEST(Egress, SlowLookupFailsAfterItsLimit) {
  egressOptions o;
  // The resolver below never answers, so it ends only when its context does; the 50 ms limit is
  // what ends it.
  o.lookupTimeout = 50ms;
  o.resolve = [](const core::Context& ctx, const std::string&) -> core::Result<std::vector<std::vector<std::uint8_t>>> {
    ctx.waitDone();
    // Returns the context's own error once it is done, so the check must turn a deadline into a
    // lookup failure.
    return core::fail(*ctx.err());
  };
  // A timed-out lookup is reported like any other failed lookup.
  EXPECT_EQ(egressErrText(validateDownloadURL("https://slow.example/x", false, o)), "host lookup failed");
  // An empty host is refused with its own text before any lookup.
  EXPECT_EQ(egressErrText(validateRemoteHost(core::Context::background(), "", false, o)), "host required");
}

// The wait for a look-up that never answers, by callers whose contexts pass one deadline
// together, the deadline passing at many moments around the start of the wait: each leaves
// with the deadline's error (none ends its context on its own thread while holding the wait's
// lock, which its wake-up takes), and the process's deadlines go on firing.
TEST(Egress, AResolverThatNeverAnswersIsLeftAtTheDeadline) {
  using testsupport::finishesWithin;
  finishesWithin(120s, "waits for a look-up that never answers", [] {
    for (int waiters : {1, 2, 8}) {
      for (int round = 0; round < 100; ++round) {
        std::promise<void> releaseSignal;
        auto release = releaseSignal.get_future().share();
        // The wrapped function blocks until release is set, so each waiter can leave only through
        // its context's deadline.
        auto resolve = resolverOnThread([release](const std::string&) -> core::Result<std::vector<std::vector<std::uint8_t>>> {
          release.wait();
          return core::fail(core::Error("answered after all"));
        });
        // The delay cycles every 20 rounds: (round % 20) * 25 µs gives 0, 25, ... up to 475 µs, so
        // the deadline falls at many moments around the start of the wait.
        const auto after = std::chrono::microseconds(round % 20 * 25);
        auto answers = testsupport::waitersAtOneDeadline(waiters, after, [&](const core::Context& ctx) -> std::optional<core::Error> {
          auto r = resolve(ctx, "never.example");
          // A success is turned into an error with its own text, so it fails the expectation below
          // instead of passing as "ok".
          return r ? core::Error("resolved") : r.error();
        });
        for (const auto& a : answers) {
          EXPECT_EQ(egressErrText(a), "context deadline exceeded") << waiters << " waiters, round " << round;
        }
        releaseSignal.set_value();  // the abandoned look-ups end in the background
      }
    }
    // After all rounds, a fresh 1 ms deadline must still fire its onDone callback. If the deadline
    // machinery were stuck, this wait would never end and finishesWithin would report the hang
    // after 120 s.
    auto [ctx, cancel] = core::withTimeout(core::Context::background(), 1ms);
    std::promise<void> fired;
    // sub keeps the callback registered until fired is set; it lives until the lambda returns.
    auto sub = ctx.onDone([&] { fired.set_value(); });
    fired.get_future().wait();
  });
}

TEST(Egress, SystemResolverAnswersLiteralNames) {
  // localhost is answered from the hosts file, without a network.
  auto addrs = systemResolver()(core::Context::background(), "localhost");
  ASSERT_TRUE(addrs) << addrs.error().text();
  ASSERT_FALSE(addrs->empty());
  // Each localhost answer must pass the table with the switch on, i.e. be loopback.
  for (const auto& a : *addrs) EXPECT_FALSE(validatePublicIP(a, true));
}

TEST(Egress, RestrictedClientChecksConnectionsAndRedirects) {
  testsupport::TestServer srv;
  ASSERT_TRUE(srv.start());
  srv.on("GET", "/ok", [](const testsupport::RecordedRequest&) { return testsupport::Reply::text(200, "fine"); });
  srv.on("GET", "/to-private", redirectTo("https://10.255.255.1/x"));
  srv.on("GET", "/to-http", redirectTo("http://public.example/x"));
  srv.on("GET", "/to-ok", redirectTo("/ok"));
  auto dns = fakeDNS({{"public.example", {"93.184.216.34"}}});
  auto ctx = core::Context::background();

  // The loopback switch is on, so requests to the test server itself are allowed and only
  // redirects are judged.
  auto allowed = restrictedHTTPClient(5s, true, dns);
  auto get = [&](core::http::Transport& t, const std::string& path) {
    core::http::Request req;
    req.url = srv.baseUrl() + path;
    return t.send(ctx, req);
  };
  // A relative redirect to /ok is followed, and the body shows it reached the server.
  auto r = get(*allowed, "/to-ok");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "fine");

  r = get(*allowed, "/to-private");
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), errPrivateAddress)) << r.error().text();
  // Plain http is not allowed in these options, so a redirect to http fails on its scheme with
  // errDownloadHTTPS.
  r = get(*allowed, "/to-http");
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), errDownloadHTTPS)) << r.error().text();

  // Without the loopback switch the connection itself is refused, even when the URL check
  // was never asked (a name that resolves differently at connect time ends the same way).
  auto strict = restrictedHTTPClient(5s, false, dns);
  // The strict client's first connection to the test server is refused as private.
  r = get(*strict, "/ok");
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), errPrivateAddress)) << r.error().text();
  EXPECT_NE(r.error().text().find("host resolves to local/private address"), std::string::npos);
  // The one request /ok received came from the allowed client's redirect; the strict client's
  // request never reached the server.
  EXPECT_EQ(srv.requests("/ok").size(), 1u);  // only the allowed client's redirected request arrived
}

TEST(Egress, Switches) {
  // The loopback switch takes only "1" or "true", in any case and with spaces trimmed; "on" and
  // "yes" are not enough.
  for (auto [v, want] : std::vector<std::pair<std::string, bool>>{
           {"1", true}, {" TRUE ", true}, {"true", true}, {"on", false}, {"yes", false}, {"0", false}, {"", false}}) {
    EXPECT_EQ(allowLoopbackDownloads(core::mapGetenv({{"TLM_ALLOW_LOOPBACK_DOWNLOADS", v}})), want) << v;
  }
  // An unset variable is the same as a false one.
  EXPECT_FALSE(allowLoopbackDownloads(core::mapGetenv({})));
  // isTruthyEnv also accepts "on" and "yes", in any case and with leading space; any other number
  // such as "2" is false.
  for (auto [v, want] : std::vector<std::pair<std::string, bool>>{
           {"1", true}, {" On", true}, {"YES", true}, {"true", true}, {"2", false}, {"", false}}) {
    EXPECT_EQ(isTruthyEnv(v), want) << v;
  }
}

TEST(Egress, WithoutNetlinkAListingPastItsCapRefusesWhatItWouldJudge) {
  // The kernel's answer for one family comes from a listing past its cap: every address of that
  // family is refused (the machine's own among them, which neither the part read nor the
  // interface list, which needs netlink, could show), and its listener gets no connection;
  // the other family, asked another way, is judged as ever.
  TALMYR_REQUIRE_NETNS();
  const std::string refused = "host resolves to local/private address";
  struct Case {
    std::string name;
    int family;          // of the large table
    std::size_t routes;  // its size: past 16 MiB of listing
    std::string listenOn;
    std::vector<URLCase> urls;
  };
  const std::vector<Case> cases = {
      {"120,000 IPv6 routes",
       AF_INET6,
       120'000,
       "2001:db8:1::5",
       {
           {"https://[2001:db8:1::5]/m.gguf", false, refused},  // a local route's
           {"https://[2001:db8:2::7]/m.gguf", false, refused},  // an interface's
           {"https://[2001:db8:2::8]/m.gguf", false, refused},  // a neighbour: cannot be told
           {"https://198.51.100.5/m.gguf", false, refused},
           {"https://203.0.113.7/m.gguf", false, refused},
           {"https://203.0.113.8/m.gguf", false, "ok"},
           {"https://8.8.8.8/m.gguf", false, "ok"},
       }},
      {"170,000 IPv4 routes, any IPv4 bind",
       AF_INET,
       170'000,
       "198.51.100.5",
       {
           {"https://198.51.100.5/m.gguf", false, refused},
           {"https://203.0.113.7/m.gguf", false, refused},
           {"https://[::ffff:198.51.100.5]/m.gguf", false, refused},
           {"https://8.8.8.8/m.gguf", false, refused},  // cannot be told
           {"https://[2001:db8:1::5]/m.gguf", false, refused},
           {"https://[2001:db8:2::7]/m.gguf", false, refused},
           {"https://[2001:db8:2::8]/m.gguf", false, "ok"},
       }},
  };
  const std::string partialWarning =
      "own addresses known only in part: a route listing cannot be read whole, refusing download addresses that need it";
  testsupport::LogCapture logs;
  // Whatever the interface list says: it is not even asked.
  {
    using AddressList = std::vector<std::vector<std::uint8_t>>;
    // listed counts calls to the interface-list hook; the hook would answer with an address other
    // than 203.0.113.9.
    int listed = 0;
    egressOptions o;
    o.isLocal = [](std::span<const std::uint8_t>) -> core::Result<bool> {
      // The kernel hook fails with an error wrapping platform::errRouteListingPartial, the
      // sentinel that marks a listing read only in part.
      return core::fail(core::wrap("route to 203.0.113.9", core::Error::wrapping("ipv6_route is larger than 16777216 bytes",
                                                                                  {platform::errRouteListingPartial})));
    };
    o.ownAddresses = [&]() -> core::Result<AddressList> {
      ++listed;
      return AddressList{ipBytes("203.0.113.10")};
    };
    // This first block runs before any namespace, so its failure is what gives the
    // once-per-process warning checked at the end.
    auto err = validateOutboundIP(ipBytes("203.0.113.9"), false, o);
    ASSERT_TRUE(err);
    EXPECT_TRUE(core::is(*err, errPrivateAddress)) << err->text();
    // The refusal text is the same as for a private address, so callers see no difference.
    EXPECT_EQ(err->text(), refused);
    // A partial listing refuses without asking the list, unlike an unreadable kernel source, after
    // which the list is consulted.
    EXPECT_EQ(listed, 0);
  }
  for (const auto& c : cases) {
    auto setup = [&]() -> std::optional<core::Error> {
      if (auto err = anycastNamespace()) return err;
      // For a listener on an address that is the machine's only through a local route.
      if (auto err = testsupport::setNetSetting("ipv6/ip_nonlocal_bind", "1")) return err;
      // The IPv4 case also needs IPv4 non-local bind for its listener on 198.51.100.5.
      if (c.family == AF_INET) {
        if (auto err = testsupport::setNetSetting("ipv4/ip_nonlocal_bind", "1")) return err;
      }
      // The routes go out through v0, so they add no local addresses; only their number makes the
      // listing large.
      if (auto err = testsupport::addRoutes(testsupport::manyRoutes(c.family, c.routes, "v0"))) return err;
      // Netlink is refused last, so the route setup above still completes.
      return testsupport::refuseSocketFamilies({AF_NETLINK});
    };
    auto err = testsupport::onOwnThread(setup, [&] {
      // With netlink refused, the interface list is unavailable.
      ASSERT_FALSE(platform::interfaceAddresses()) << c.name;
      for (const auto& u : c.urls) {
        EXPECT_EQ(egressErrText(validateDownloadURL(u.url, u.allowLoopback)), u.want) << c.name << ": " << u.url;
      }
      auto listener = testsupport::SilentListener::open(c.listenOn);
      ASSERT_TRUE(listener) << c.name << ": " << listener.error().text();
      // The listener address is bracketed only for the IPv6 case.
      const std::string host = c.family == AF_INET6 ? "[" + c.listenOn + "]" : c.listenOn;
      core::http::Request req;
      req.url = "http://" + host + ":" + std::to_string(listener->port()) + "/m.gguf";
      // Plain http with the loopback switch on, so only the address check can stop the request.
      auto r = restrictedHTTPClient(5s, true, egressOptions{.allowPlainHTTP = true})->send(core::Context::background(), req);
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(core::is(r.error(), errPrivateAddress)) << c.name << ": " << r.error().text();
      EXPECT_EQ(listener->connections(), 0) << c.name;
    });
    ASSERT_FALSE(err) << c.name << ": " << err->text();
  }
  // Once per process (the first, above), naming why; the table-alone warning is not given for
  // these.
  const auto warned = logs.withMessage(partialWarning);
  // The count is one for the whole test, though every namespace row also meets a partial listing:
  // the warning is once per process.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, core::log::Level::Warn);
  // The route_error attribute comes from the first block's hook, not from a namespace run.
  EXPECT_EQ(warned[0].attr("route_error"), "route to 203.0.113.9: ipv6_route is larger than 16777216 bytes");
  // A partial listing is a separate case from two unreadable sources, so the table-alone warning
  // must not appear.
  EXPECT_EQ(logs.withMessage("own interface addresses unknown, judging download addresses by the address table alone").size(),
            0u);
}

TEST(Egress, TheChecksOfOneDownloadShareOneReadOfTheRouteListing) {
  // 30,000 IPv6 routes: the kernel alone takes a second or more to write the listing, so
  // every form of every address, the redirect and each connection must not read it again.
  TALMYR_REQUIRE_NETNS();
  auto setup = []() -> std::optional<core::Error> {
    if (auto err = anycastNamespace()) return err;
    // 30,000 IPv6 routes through v0 make a listing that is slow to read, while adding no local
    // addresses.
    if (auto err = testsupport::addRoutes(testsupport::manyRoutes(AF_INET6, 30'000, "v0"))) return err;
    return testsupport::refuseSocketFamilies({AF_NETLINK});
  };
  auto err = testsupport::onOwnThread(setup, [] {
    // A name with a neighbour's address in three IPv6 forms (plain, 6to4 and NAT64 ones that
    // carry 203.0.113.8), asked for the URL, its redirect and each connection.
    auto opts = fakeDNS({{"mirror.test", {"2001:db8:2::8", "2002:cb00:7108::1", "64:ff9b::cb00:7108"}}});
    // Bytes read by this thread are compared before and after the checks, to count how many times
    // the route listing was read.
    const std::uint64_t before = testsupport::bytesReadByThisThread();
    EXPECT_EQ(egressErrText(validateDownloadURL("https://mirror.test/m.gguf", false, opts)), "ok");
    EXPECT_EQ(egressErrText(validateRedirectURL("https://mirror.test/m.gguf", "https://mirror.test/m2.gguf", false, opts)),
              "ok");
    for (const char* a : {"2001:db8:2::8", "2002:cb00:7108::1", "64:ff9b::cb00:7108"}) {
      // Each carried form is checked as a separate connection, as the client would do for each
      // address it dials.
      EXPECT_EQ(egressErrText(validateOutboundIP(ipBytes(a), false, opts)), "ok") << a;
    }
    // An own address among them is still refused, from the same read.
    EXPECT_EQ(egressErrText(validateOutboundIP(ipBytes("2001:db8:1::5"), false, opts)),
              "host resolves to local/private address");
    const std::uint64_t read = testsupport::bytesReadByThisThread() - before;

    // /proc/thread-self shows this thread's namespace, so the size read is that of the listing the
    // checks saw.
    std::ifstream in("/proc/thread-self/net/ipv6_route", std::ios::binary);
    std::uint64_t listing = 0;
    char buf[65536];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) listing += static_cast<std::uint64_t>(in.gcount());
    // Keeps the test's premise honest: 30,000 routes at 150 bytes each is 4,500,000 bytes, far
    // more than the other reads the checks make.
    ASSERT_GT(listing, 30'000u * 150);
    // (The listing may change by a line or two between reads.)
    EXPECT_GT(read, listing - 64 * 1024) << "no read of the listing (" << listing << " bytes)";
    EXPECT_LT(read, listing + 64 * 1024) << "more than one read of the listing (" << listing << " bytes)";
  });
  ASSERT_FALSE(err) << err->text();
}
