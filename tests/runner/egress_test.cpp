#include "runner/egress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>

#include "platform/netif.h"
#include "support/silent_listener.h"
#include "support/test_server.h"

using namespace talmyr;
using namespace talmyr::runner;
using namespace std::chrono_literals;

namespace {

std::vector<std::uint8_t> ip(const std::string& s) {
  std::vector<std::uint8_t> b(16);
  if (inet_pton(AF_INET, s.c_str(), b.data()) == 1) {
    b.resize(4);
    return b;
  }
  if (inet_pton(AF_INET6, s.c_str(), b.data()) == 1) return b;
  ADD_FAILURE() << "bad address " << s;
  return {};
}

// A resolver over a fixed table; names not in it fail to resolve.
egressOptions fakeDNS(std::map<std::string, std::vector<std::string>> table, std::vector<std::string>* asked = nullptr) {
  egressOptions o;
  o.resolve = [table, asked](const core::Context&, const std::string& host)
      -> core::Result<std::vector<std::vector<std::uint8_t>>> {
    if (asked) asked->push_back(host);
    auto it = table.find(host);
    if (it == table.end()) return core::fail(core::Error("no such host"));
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& a : it->second) out.push_back(ip(a));
    return out;
  };
  return o;
}

std::string egressErrText(const std::optional<core::Error>& e) { return e ? e->text() : "ok"; }

struct URLCase {
  std::string url;
  bool allowLoopback;
  std::string want;  // the refusal's text, "ok" when the URL passes
};

void expectURLs(const std::vector<URLCase>& cases, const egressOptions& opts) {
  for (const auto& c : cases) {
    EXPECT_EQ(egressErrText(validateDownloadURL(c.url, c.allowLoopback, opts)), c.want) << c.url << " " << c.allowLoopback;
  }
}

// A handler that answers 302 to `to`.
testsupport::TestServer::Handler redirectTo(std::string to) {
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
    auto a = ip(c.addr);
    EXPECT_EQ(!validatePublicIP(a, false), c.passes) << c.addr;
    EXPECT_EQ(!validatePublicIP(a, true), c.passesLoopback) << c.addr << " (loopback allowed)";
    if (auto err = validatePublicIP(a, false)) {
      EXPECT_TRUE(core::is(*err, errPrivateAddress));
    }
  }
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
    auto a = ip(c.addr);
    EXPECT_EQ(!validatePublicIP(a, false), c.passes) << c.addr;
    EXPECT_EQ(!validatePublicIP(a, true), c.passes) << c.addr << " (loopback allowed: only ::1 and 127/8 pass)";
  }
  EXPECT_EQ(egressErrText(validateDownloadURL("https://[64:ff9b::a00:1]/m.gguf", false)),
            "host resolves to local/private address");
  auto dns = fakeDNS({{"nat64.test", {"64:ff9b::8.8.4.4", "64:ff9b::c0a8:101"}}, {"relay.test", {"2002:808:808::1"}}});
  EXPECT_EQ(egressErrText(validateDownloadURL("https://nat64.test/m.gguf", false, dns)),
            "host resolves to local/private address");
  EXPECT_EQ(egressErrText(validateDownloadURL("https://relay.test/m.gguf", false, dns)), "ok");
  EXPECT_EQ(egressErrText(validateDownloadURL("https://[::ffff:0:a00:1]/m.gguf", false)),
            "host resolves to local/private address");
  dns = fakeDNS({{"teredo.test", {"2001:0:4136:e378:8000:63bf:3f57:fefa"}}});
  EXPECT_EQ(egressErrText(validateDownloadURL("https://teredo.test/m.gguf", false, dns)),
            "host resolves to local/private address");
}

TEST(Egress, TheMachinesOwnAddressesAreRefusedInEveryForm) {
  std::vector<std::vector<std::uint8_t>> own = {ip("203.0.113.7"), ip("2001:db8::7"), ip("127.0.0.1"), ip("::1")};
  int asked = 0;
  egressOptions o;
  o.ownAddresses = [&]() -> core::Result<std::vector<std::vector<std::uint8_t>>> {
    ++asked;
    return own;
  };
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
  for (const auto& c : cases) {
    for (bool loopback : {false, true}) {
      auto err = validateOutboundIP(ip(c.addr), loopback, o);
      EXPECT_EQ(!err, c.passes) << c.addr << " loopback " << loopback;
      if (err) {
        EXPECT_TRUE(core::is(*err, errPrivateAddress)) << c.addr;
      }
      // The table alone knows nothing of the machine.
      EXPECT_FALSE(validatePublicIP(ip(c.addr), loopback)) << c.addr;
    }
  }

  // Loopback the switch lets through is not compared (the list is not even asked); without the
  // switch the table refuses it first.
  asked = 0;
  EXPECT_FALSE(validateOutboundIP(ip("127.0.0.1"), true, o));
  EXPECT_FALSE(validateOutboundIP(ip("::1"), true, o));
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(validateOutboundIP(ip("127.0.0.1"), false, o));

  // Names and literal hosts: one own address among the answers refuses; the list is asked on
  // every check, so an address the machine gains counts at once.
  auto dns = fakeDNS({{"own.test", {"8.8.8.8", "203.0.113.7"}}, {"new.test", {"198.51.100.9"}}});
  dns.ownAddresses = o.ownAddresses;
  EXPECT_EQ(egressErrText(validateDownloadURL("https://own.test/m.gguf", false, dns)),
            "host resolves to local/private address");
  EXPECT_EQ(egressErrText(validateDownloadURL("https://[::ffff:203.0.113.7]:8443/m.gguf", false, dns)),
            "host resolves to local/private address");
  EXPECT_EQ(egressErrText(validateDownloadURL("https://new.test/m.gguf", false, dns)), "ok");
  own.push_back(ip("198.51.100.9"));
  EXPECT_EQ(egressErrText(validateDownloadURL("https://new.test/m.gguf", false, dns)),
            "host resolves to local/private address");

  // No list, no download.
  o.ownAddresses = []() -> core::Result<std::vector<std::vector<std::uint8_t>>> {
    return core::fail(core::Error("list interface addresses: no buffer space"));
  };
  auto err = validateOutboundIP(ip("8.8.8.8"), false, o);
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::is(*err, errOwnAddressesUnknown));
  EXPECT_EQ(err->text(), "own interface addresses unknown: list interface addresses: no buffer space");
  EXPECT_FALSE(validateOutboundIP(ip("127.0.0.1"), true, o));
}

TEST(Egress, HostNormalisation) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {" Example.COM. ", "example.com"}, {"example.com:443", "example.com"}, {"[::1]", "::1"},
      {"[::1]:8080", "::1"},             {"1.2.3.4:80", "1.2.3.4"},          {"::1", "::1"},
      {"LOCALHOST", "localhost"},        {"a.b..", "a.b."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeHost(in), want) << in;
  EXPECT_TRUE(isLoopbackHost("LOCALHOST"));
  EXPECT_TRUE(isLoopbackHost("127.0.0.1:8080"));
  EXPECT_TRUE(isLoopbackHost("[::1]"));
  EXPECT_FALSE(isLoopbackHost("loopback.example"));
  EXPECT_FALSE(isLoopbackHost("10.0.0.1"));
}

TEST(Egress, URLTable) {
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
      {"ftp://public.example/x", false, "download url must use https"},
      {"file://public.example/etc/passwd", false, "download url must use https"},
      {"file:///etc/passwd", false, "invalid download url"},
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
  dns.allowPlainHTTP = true;
  expectURLs({
      {"http://public.example/x", false, "ok"},
      {"HTTP://Public.Example:8080/x", false, "ok"},
      {"https://public.example/x", false, "ok"},
      {"http://mixed.example/x", false, "host resolves to local/private address"},
      {"http://10.1.2.3/x", false, "host resolves to local/private address"},
      {"http://127.0.0.1:8080/x", false, "host resolves to local/private address"},
      {"http://127.0.0.1:8080/x", true, "ok"},
      {"ftp://public.example/x", false, "download url must use https"},
      {"file:///etc/passwd", false, "invalid download url"},
  }, dns);
}

TEST(Egress, RestrictedClientRefusesRedirectsToTheMachineItself) {
  testsupport::TestServer srv;
  ASSERT_TRUE(srv.start());
  srv.on("GET", "/to-own", redirectTo("https://203.0.113.7/x"));
  srv.on("GET", "/to-own-http", redirectTo("http://[::ffff:203.0.113.7]/x"));
  egressOptions o;
  o.ownAddresses = []() -> core::Result<std::vector<std::vector<std::uint8_t>>> {
    return std::vector<std::vector<std::uint8_t>>{ip("203.0.113.7")};
  };
  o.allowPlainHTTP = true;
  auto client = restrictedHTTPClient(5s, true, o);
  for (std::string path : {"/to-own", "/to-own-http"}) {
    core::http::Request req;
    req.url = srv.baseUrl() + path;
    auto r = client->send(core::Context::background(), req);
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(core::is(r.error(), errPrivateAddress)) << path << ": " << r.error().text();
  }
}

TEST(Egress, NoConnectionToAnAddressOfThisMachine) {
  // An address of one of this machine's interfaces that the table alone lets through (a test
  // network or public address on the machine's own interface).
  auto own = platform::interfaceAddresses();
  ASSERT_TRUE(own) << own.error().text();
  std::string addr;
  for (const auto& a : *own) {
    if (validatePublicIP(a, false)) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(a.size() == 4 ? AF_INET : AF_INET6, a.data(), buf, sizeof buf);
    addr = a.size() == 4 ? std::string(buf) : "[" + std::string(buf) + "]";
    auto listener = testsupport::SilentListener::open(buf);
    ASSERT_TRUE(listener) << listener.error().text();
    const std::string url = "https://" + addr + ":" + std::to_string(listener->port()) + "/m.gguf";

    EXPECT_EQ(egressErrText(validateDownloadURL(url, false)), "host resolves to local/private address") << url;
    EXPECT_EQ(egressErrText(validateDownloadURL(url, true)), "host resolves to local/private address") << url;
    core::http::Request req;
    req.url = url;
    auto r = restrictedHTTPClient(5s, true)->send(core::Context::background(), req);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(core::is(r.error(), errPrivateAddress)) << r.error().text();
    EXPECT_EQ(listener->connections(), 0) << url;
  }
  if (addr.empty()) GTEST_SKIP() << "every interface address of this machine is in a refused range";
}

TEST(Egress, SlowLookupFailsAfterItsLimit) {
  egressOptions o;
  o.lookupTimeout = 50ms;
  o.resolve = [](const core::Context& ctx, const std::string&) -> core::Result<std::vector<std::vector<std::uint8_t>>> {
    ctx.waitDone();
    return core::fail(*ctx.err());
  };
  EXPECT_EQ(egressErrText(validateDownloadURL("https://slow.example/x", false, o)), "host lookup failed");
  EXPECT_EQ(egressErrText(validateRemoteHost(core::Context::background(), "", false, o)), "host required");
}

TEST(Egress, SystemResolverAnswersLiteralNames) {
  // localhost is answered from the hosts file, without a network.
  auto addrs = systemResolver()(core::Context::background(), "localhost");
  ASSERT_TRUE(addrs) << addrs.error().text();
  ASSERT_FALSE(addrs->empty());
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

  auto allowed = restrictedHTTPClient(5s, true, dns);
  auto get = [&](core::http::Transport& t, const std::string& path) {
    core::http::Request req;
    req.url = srv.baseUrl() + path;
    return t.send(ctx, req);
  };
  auto r = get(*allowed, "/to-ok");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "fine");

  r = get(*allowed, "/to-private");
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), errPrivateAddress)) << r.error().text();
  r = get(*allowed, "/to-http");
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), errDownloadHTTPS)) << r.error().text();

  // Without the loopback switch the connection itself is refused, even when the URL check
  // was never asked (a name that resolves differently at connect time ends the same way).
  auto strict = restrictedHTTPClient(5s, false, dns);
  r = get(*strict, "/ok");
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), errPrivateAddress)) << r.error().text();
  EXPECT_NE(r.error().text().find("host resolves to local/private address"), std::string::npos);
  EXPECT_EQ(srv.requests("/ok").size(), 1u);  // only the allowed client's redirected request arrived
}

TEST(Egress, Switches) {
  for (auto [v, want] : std::vector<std::pair<std::string, bool>>{
           {"1", true}, {" TRUE ", true}, {"true", true}, {"on", false}, {"yes", false}, {"0", false}, {"", false}}) {
    EXPECT_EQ(allowLoopbackDownloads(core::mapGetenv({{"TLM_ALLOW_LOOPBACK_DOWNLOADS", v}})), want) << v;
  }
  EXPECT_FALSE(allowLoopbackDownloads(core::mapGetenv({})));
  for (auto [v, want] : std::vector<std::pair<std::string, bool>>{
           {"1", true}, {" On", true}, {"YES", true}, {"true", true}, {"2", false}, {"", false}}) {
    EXPECT_EQ(isTruthyEnv(v), want) << v;
  }
}
