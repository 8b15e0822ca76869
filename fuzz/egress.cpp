// The download egress policy on URLs and addresses from a job spec: the URL reader, host
// normalisation, the loopback test, the address check, network ranges (and their text form),
// and the whole URL check with a fake resolver that answers with addresses from the input.
//
// Input: the first byte holds switches (bit 0: loopback downloads allowed, bit 1: the look-up
// fails, bit 2: the first resolver record is also one of the machine's own addresses in the
// interface list, bit 3: plain http allowed, bit 4: the kernel routes the second record to the
// machine itself, bit 5: the kernel cannot be asked, bit 6: the interface list cannot be
// read). Then the URL up to the first newline; after it, the resolver's answer as records of
// one length byte (even: 4 address bytes, odd: 16) and the address. The last record also
// serves as a network (its length byte's upper bits give the prefix length).
//
// Properties: the address check agrees with an independent list of refused ranges (IPv4
// 0/8, 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16, 224/4, 100.64/10, 198.18/15; IPv6 ::,
// ::1, fc00::/7, fe80::/10, fec0::/10, ff00::/8; IPv4-mapped, IPv4-translated,
// IPv4-compatible, NAT64, 6to4 and Teredo (both addresses) judged as the IPv4 addresses they
// carry; loopback let through only when allowed); beyond it, an address is refused exactly
// when it is, or leads to, an address the kernel calls the machine's or one in the interface
// list (a source that cannot be read says nothing; with neither, the table alone judges); an
// accepted URL uses https, or http only to a loopback host while loopback is allowed (any
// host when plain http is allowed), none of the addresses it resolved to or names literally
// is refused by the independent list, and none is or leads to the machine's own address; a
// URL refused for a hierarchical scheme other than http and https names that scheme; a
// redirect from an https URL to an http one is never accepted; a loopback host never passes
// when loopback is not allowed; a network contains exactly the addresses that share its
// prefix, and its text form reads back to the same network.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "core/context.h"
#include "core/text.h"
#include "core/url.h"
#include "runner/egress.h"

namespace runner = talmyr::runner;
namespace text = talmyr::core::text;
using talmyr::fuzz::check;
using Bytes = std::vector<uint8_t>;

namespace {

// The IPv4 address an address stands for (itself or the one an IPv4-mapped IPv6 carries).
std::optional<std::array<uint8_t, 4>> v4Of(const Bytes& ip) {
  if (ip.size() == 4) return std::array<uint8_t, 4>{ip[0], ip[1], ip[2], ip[3]};
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::memcmp(ip.data(), mapped, 12) == 0) {
    return std::array<uint8_t, 4>{ip[12], ip[13], ip[14], ip[15]};
  }
  return std::nullopt;
}

bool loopback(const Bytes& ip) {
  if (auto v4 = v4Of(ip)) return (*v4)[0] == 127;
  static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.size() == 16 && std::memcmp(ip.data(), one, 16) == 0;
}

// The IPv4 addresses an address is judged by; `unreadable` for a form whose address cannot
// be told.
std::vector<std::array<uint8_t, 4>> targets(const Bytes& ip, bool& unreadable) {
  unreadable = false;
  if (auto v4 = v4Of(ip)) return {*v4};
  if (ip.size() != 16) return {};
  auto zeros = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      if (ip[i] != 0) return false;
    }
    return true;
  };
  auto at = [&](int i, uint8_t flip = 0) {
    return std::array<uint8_t, 4>{uint8_t(ip[i] ^ flip), uint8_t(ip[i + 1] ^ flip), uint8_t(ip[i + 2] ^ flip),
                                  uint8_t(ip[i + 3] ^ flip)};
  };
  const bool nat64 = ip[0] == 0 && ip[1] == 0x64 && ip[2] == 0xff && ip[3] == 0x9b;
  if (zeros(0, 12) || (nat64 && zeros(4, 12))) return {at(12)};
  if (nat64 && ip[4] == 0 && ip[5] == 1) {
    if (!zeros(6, 12)) unreadable = true;
    return unreadable ? std::vector<std::array<uint8_t, 4>>{} : std::vector<std::array<uint8_t, 4>>{at(12)};
  }
  if (zeros(0, 8) && ip[8] == 0xff && ip[9] == 0xff && ip[10] == 0 && ip[11] == 0) return {at(12)};
  if (ip[0] == 0x20 && ip[1] == 0x02) return {at(2)};
  if (ip[0] == 0x20 && ip[1] == 0x01 && ip[2] == 0 && ip[3] == 0) return {at(4), at(12, 0xff)};
  return {};
}

// Whether the policy must refuse the address (the independent list).
bool refused(const Bytes& ip, bool allowLoopback) {
  if (ip.size() != 4 && ip.size() != 16) return true;
  if (allowLoopback && loopback(ip)) return false;
  if (!v4Of(ip)) {
    bool zero = true;
    for (int i = 0; i < 15; ++i) zero = zero && ip[i] == 0;
    if ((zero && ip[15] <= 1) || ip[0] == 0xfc || ip[0] == 0xfd || (ip[0] == 0xfe && ip[1] >= 0x80) ||
        ip[0] == 0xff) {
      return true;
    }
  }
  bool unreadable = false;
  for (const auto& [a, b, c, d] : targets(ip, unreadable)) {
    (void)c;
    (void)d;
    if (a == 0 || a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) ||
        (a == 192 && b == 168) || (a >= 224 && a <= 239) || (a == 100 && b >= 64 && b <= 127) ||
        (a == 198 && (b == 18 || b == 19))) {
      return true;
    }
  }
  return unreadable;
}

// Whether the address is, or leads to, the machine's own address `own`.
bool leadsTo(const Bytes& ip, const Bytes& own) {
  auto plain = [](const Bytes& b) {
    if (auto v4 = v4Of(b)) return Bytes(v4->begin(), v4->end());
    return b;
  };
  const Bytes mine = plain(own);
  if (plain(ip) == mine) return true;
  bool unreadable = false;
  for (const auto& t : targets(ip, unreadable)) {
    if (Bytes(t.begin(), t.end()) == mine) return true;
  }
  return false;
}

// The address a host text names literally (the whole text, no NUL inside), if any.
std::optional<Bytes> literal(std::string_view host) {
  if (host.find('\0') != std::string_view::npos) return std::nullopt;
  std::string z(host);
  Bytes b(16);
  if (inet_pton(AF_INET, z.c_str(), b.data()) == 1) return Bytes(b.begin(), b.begin() + 4);
  if (inet_pton(AF_INET6, z.c_str(), b.data()) == 1) return b;
  return std::nullopt;
}

bool samePrefix(const Bytes& a, const uint8_t* net, int prefix) {
  for (int bit = 0; bit < prefix; ++bit) {
    const int byte = bit / 8, shift = 7 - bit % 8;
    if (((a[byte] >> shift) & 1) != ((net[byte] >> shift) & 1)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool allowLoopback = data[0] & 1;
  const bool lookupFails = data[0] & 2;
  const bool firstIsOwn = data[0] & 4;
  const bool plainHTTP = data[0] & 8;
  const bool kernelSaysSecond = data[0] & 16;
  const bool kernelUnreadable = data[0] & 32;
  const bool listUnreadable = data[0] & 64;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  auto nl = in.find('\n');
  const std::string_view url = in.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  std::vector<Bytes> addrs;
  uint8_t lastLen = 0;
  while (!rest.empty()) {
    const uint8_t len = static_cast<uint8_t>(rest[0]);
    const size_t n = (len & 1) ? 16 : 4;
    if (rest.size() < 1 + n) break;
    addrs.emplace_back(rest.begin() + 1, rest.begin() + 1 + n);
    lastLen = len;
    rest.remove_prefix(1 + n);
  }
  // Odd sizes too: anything but 4 or 16 bytes is refused.
  if (!rest.empty()) addrs.emplace_back(rest.begin() + 1, rest.end());

  // The machine's own addresses as the checks are told them: the interface list's, and the
  // one the kernel routes to the machine itself.
  std::vector<Bytes> own;
  if (firstIsOwn && !addrs.empty()) own.push_back(addrs.front());
  std::vector<Bytes> routedHere;
  if (kernelSaysSecond && addrs.size() >= 2) routedHere.push_back(addrs[1]);
  runner::egressOptions opts;
  opts.allowPlainHTTP = plainHTTP;
  opts.ownAddresses = [&]() -> talmyr::core::Result<std::vector<Bytes>> {
    if (listUnreadable) return talmyr::core::fail(talmyr::core::Error("fuzz: no interface list"));
    return own;
  };
  opts.isLocal = [&](std::span<const uint8_t> ip) -> talmyr::core::Result<bool> {
    if (kernelUnreadable) return talmyr::core::fail(talmyr::core::Error("fuzz: no route answer"));
    // It is asked about each form an address takes, and knows the routed address as itself.
    auto plain = [](const Bytes& b) {
      if (auto v4 = v4Of(b)) return Bytes(v4->begin(), v4->end());
      return b;
    };
    for (const auto& r : routedHere) {
      if (plain(Bytes(ip.begin(), ip.end())) == plain(r)) return true;
    }
    return false;
  };
  // Whether an address is, or leads to, one of them (loopback the switch lets through aside).
  auto isOwn = [&](const Bytes& a, bool allow) {
    if (allow && loopback(a)) return false;
    if (!listUnreadable) {
      for (const auto& o : own) {
        if (leadsTo(a, o)) return true;
      }
    }
    if (!kernelUnreadable) {
      for (const auto& r : routedHere) {
        if (leadsTo(a, r)) return true;
      }
    }
    return false;
  };

  // The address checks against the independent list, both ways.
  for (const auto& a : addrs) {
    for (bool allow : {false, true}) {
      const bool got = runner::validatePublicIP(a, allow).has_value();
      check(got == refused(a, allow), got ? "a public address was refused" : "a refused address passed", in);
      const bool outbound = runner::validateOutboundIP(a, allow, opts).has_value();
      check(outbound == (refused(a, allow) || isOwn(a, allow)),
            outbound ? "an address of no one's machine was refused" : "the machine's own address passed", in);
    }
  }

  // A network from the last full record: membership by prefix, and its text form.
  if (!addrs.empty() && (addrs.back().size() == 4 || addrs.back().size() == 16)) {
    const Bytes& net = addrs.back();
    runner::ipNetwork n;
    std::copy(net.begin(), net.end(), n.addr.begin());
    n.size = net.size();
    n.prefix = (lastLen >> 1) % static_cast<int>(n.size * 8 + 1);
    for (const auto& a : addrs) {
      std::optional<Bytes> cmp;
      if (n.size == 4) {
        if (auto v4 = v4Of(a)) cmp = Bytes(v4->begin(), v4->end());
      } else if (a.size() == 16) {
        cmp = a;
      }
      const bool want = cmp && samePrefix(*cmp, n.addr.data(), n.prefix);
      check(n.contains(a) == want, "a network's membership is wrong", in);
    }
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(n.size == 4 ? AF_INET : AF_INET6, net.data(), buf, sizeof buf);
    const std::string cidr = std::string(buf) + "/" + std::to_string(n.prefix);
    auto parsed = runner::mustParseCIDRs({cidr});
    check(parsed.size() == 1 && parsed[0].size == n.size && parsed[0].prefix == n.prefix &&
              std::memcmp(parsed[0].addr.data(), net.data(), n.size) == 0,
          "a network's text does not read back", in);
  }

  // Hosts: normalisation and the loopback test.
  const std::string host = runner::normalizeHost(url);
  check(text::toLower(host) == host, "a normalised host has upper case", in);
  if (auto lit = literal(host)) {
    check(runner::isLoopbackHost(url) == loopback(*lit), "the loopback test disagrees on an address", in);
  }

  // The whole URL check with the fake resolver.
  bool resolved = false;
  opts.resolve = [&](const talmyr::core::Context&,
                     const std::string&) -> talmyr::core::Result<std::vector<std::vector<uint8_t>>> {
    resolved = true;
    if (lookupFails) return talmyr::core::fail(talmyr::core::Error("fuzz: no such host"));
    return addrs;
  };
  const auto err = runner::validateDownloadURL(url, allowLoopback, opts);
  auto parsedURL = talmyr::core::url::parse(text::trimSpace(url));
  if (!err && !text::trimSpace(url).empty()) {
    check(parsedURL.has_value(), "an accepted URL does not parse", in);
    const std::string scheme = text::toLower(text::trimSpace(parsedURL->scheme));
    check(scheme == "https" ||
              (scheme == "http" && (plainHTTP || (allowLoopback && runner::isLoopbackHost(parsedURL->hostname)))),
          "an accepted URL is neither https nor loopback http", in);
    const std::string h = runner::normalizeHost(parsedURL->hostname);
    check(allowLoopback || (h != "localhost" && !runner::isLoopbackHost(parsedURL->hostname)),
          "a loopback host passed while loopback is not allowed", in);
    if (auto lit = literal(h)) {
      check(!refused(*lit, allowLoopback), "an accepted URL names a refused address", in);
      check(!isOwn(*lit, allowLoopback), "an accepted URL names the machine's own address", in);
    }
    if (resolved) {
      check(!lookupFails && !addrs.empty(), "a URL passed on a failed or empty look-up", in);
      for (const auto& a : addrs) {
        check(!refused(a, allowLoopback), "an accepted URL resolves to a refused address", in);
        check(!isOwn(a, allowLoopback), "an accepted URL resolves to the machine's own address", in);
      }
    }
  }
  if (err && parsedURL) {
    const std::string scheme = text::toLower(text::trimSpace(parsedURL->scheme));
    const std::string_view trimmed = text::trimSpace(url);
    if (!parsedURL->scheme.empty() && scheme != "http" && scheme != "https" &&
        trimmed.substr(parsedURL->scheme.size() + 1).starts_with('/')) {
      check(err->text() == "download url scheme " + scheme + " not allowed" &&
                talmyr::core::is(*err, runner::errDownloadHTTPS),
            "a refused scheme is not named", in);
    }
  }

  // Redirects: from http, the same verdict as a first URL; from https, never down to http,
  // and otherwise the same verdict.
  const auto fromHTTP = runner::validateRedirectURL("http://origin.test/", url, allowLoopback, opts);
  check(fromHTTP.has_value() == err.has_value() && (!err || fromHTTP->text() == err->text()),
        "a redirect from http is judged unlike a first URL", in);
  const auto fromHTTPS = runner::validateRedirectURL("https://origin.test/", url, allowLoopback, opts);
  const bool toHTTP = parsedURL && text::toLower(text::trimSpace(parsedURL->scheme)) == "http";
  if (toHTTP) {
    check(fromHTTPS.has_value(), "a redirect from https to http was accepted", in);
  } else {
    check(fromHTTPS.has_value() == err.has_value() && (!err || fromHTTPS->text() == err->text()),
          "a redirect from https is judged unlike a first URL", in);
  }

  if (parsedURL) (void)runner::validateRemoteHost(talmyr::core::Context::background(), parsedURL->hostname,
                                                  allowLoopback, opts);
  return 0;
}
