#include "runner/egress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/netif.h"

namespace talmyr::runner {

namespace http = core::http;
namespace text = core::text;
using core::Error;
using core::fail;

namespace {

using Bytes = std::vector<std::uint8_t>;

using ipv4 = std::array<std::uint8_t, 4>;

using core::url::parseIP;

// The IPv4 address an address stands for: itself, or the one an IPv4-mapped IPv6 carries.
std::optional<ipv4> asIPv4(std::span<const std::uint8_t> ip) {
  if (ip.size() == 4) return ipv4{ip[0], ip[1], ip[2], ip[3]};
  if (ip.size() != 16) return std::nullopt;
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return std::nullopt;
  }
  if (ip[10] != 0xff || ip[11] != 0xff) return std::nullopt;
  return ipv4{ip[12], ip[13], ip[14], ip[15]};
}

bool blockedIPv4(const ipv4& a) {
  if (a[0] == 127) return true;                         // loopback
  if (a[0] == 10) return true;                          // private
  if (a[0] == 172 && (a[1] & 0xf0) == 16) return true;  // private
  if (a[0] == 192 && a[1] == 168) return true;          // private
  if (a[0] == 169 && a[1] == 254) return true;          // link-local unicast
  if ((a[0] & 0xf0) == 224) return true;                // multicast
  if (a[0] == 0) return true;                           // "this network", 0.0.0.0 included
  return false;
}

bool allZero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// The IPv4 addresses an IPv6 address leads to through a translator or a relay, for the forms
// that carry one (Teredo carries two).
struct embeddedIPv4 {
  bool unreadable = false;  // a form whose IPv4 address cannot be told: refused
  std::array<ipv4, 2> addrs{};
  std::size_t count = 0;

  std::span<const ipv4> list() const { return {addrs.data(), count}; }
};

embeddedIPv4 embeddedIn(std::span<const std::uint8_t> ip) {
  if (ip.size() != 16) return {};
  auto read = [&](std::size_t i, std::uint8_t flip = 0) {
    return ipv4{static_cast<std::uint8_t>(ip[i] ^ flip), static_cast<std::uint8_t>(ip[i + 1] ^ flip),
                static_cast<std::uint8_t>(ip[i + 2] ^ flip), static_cast<std::uint8_t>(ip[i + 3] ^ flip)};
  };
  auto one = [&](std::size_t i) { return embeddedIPv4{false, {read(i)}, 1}; };
  const auto head = ip.first(12);
  // IPv4-compatible (::a.b.c.d, :: and ::1 included) and NAT64's well-known 64:ff9b::/96.
  if (allZero(head)) return one(12);
  static constexpr std::array<std::uint8_t, 12> nat64{0x00, 0x64, 0xff, 0x9b};
  if (std::equal(head.begin(), head.end(), nat64.begin())) return one(12);
  // 64:ff9b:1::/48 is a local translator's: where its IPv4 address sits depends on the prefix
  // length the translator was given. Only 64:ff9b:1::/96 reads the same under every length
  // (every other position holds 0.0.0.0 then); any other address of the range is refused.
  if (ip[0] == 0x00 && ip[1] == 0x64 && ip[2] == 0xff && ip[3] == 0x9b && ip[4] == 0x00 && ip[5] == 0x01) {
    return allZero(ip.subspan(6, 6)) ? one(12) : embeddedIPv4{true, {}, 0};
  }
  // IPv4-translated, ::ffff:0:a.b.c.d.
  if (allZero(ip.first(8)) && ip[8] == 0xff && ip[9] == 0xff && ip[10] == 0 && ip[11] == 0) return one(12);
  // 6to4 (2002::/16): the relay's IPv4 address follows the prefix.
  if (ip[0] == 0x20 && ip[1] == 0x02) return one(2);
  // Teredo (2001::/32): the server's address, then (past flags and port) the client's,
  // every bit inverted.
  if (ip[0] == 0x20 && ip[1] == 0x01 && ip[2] == 0x00 && ip[3] == 0x00) return {false, {read(4), read(12, 0xff)}, 2};
  return {};
}

// The IPv4 addresses an address is judged by: itself or the one an IPv4-mapped address
// carries, else those of embeddedIn. None for an ordinary IPv6 address.
embeddedIPv4 judgedIPv4(std::span<const std::uint8_t> ip) {
  if (auto v4 = asIPv4(ip)) return {false, {*v4}, 1};
  return embeddedIn(ip);
}

bool blockedIPv6(std::span<const std::uint8_t> ip) {
  bool zero = true;
  for (int i = 0; i < 15; ++i) zero = zero && ip[i] == 0;
  if (zero && (ip[15] == 0 || ip[15] == 1)) return true;     // unspecified, loopback
  if ((ip[0] & 0xfe) == 0xfc) return true;                   // unique local (private)
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return true;  // link-local unicast
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0xc0) return true;  // site-local (deprecated, still local)
  if (ip[0] == 0xff) return true;                            // multicast
  return false;
}

// An address as the own-address comparison sees it: an IPv4-mapped address as its IPv4.
Bytes comparable(std::span<const std::uint8_t> ip) {
  if (auto v4 = asIPv4(ip)) return Bytes(v4->begin(), v4->end());
  return Bytes(ip.begin(), ip.end());
}

// Logs, once per process, that the machine's own addresses could be had from neither source.
void warnOwnAddressesUnknown(const Error& route, const Error& list) {
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  core::log::warn(errOwnAddressesUnknown.text() + ", judging download addresses by the address table alone",
                  {{"route_error", route}, {"list_error", list}});
}

// Logs, once per process, that a route listing could be read only in part, so addresses that
// needed it are refused.
void warnOwnAddressesPartial(const Error& route) {
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  core::log::warn(errOwnAddressesPartial.text() + ", refusing download addresses that need it", {{"route_error", route}});
}

// Refuses any address that is, or leads to, one of the machine's own: the kernel is asked
// about every form, then the interface list is compared with all of them. Loopback addresses
// that the switch lets through are not compared. A form the kernel's routes could be read for
// only in part refuses the addresses at once, whatever the list says.
std::optional<Error> checkNotOwn(std::span<const Bytes> addrs, bool allowLoopback, const egressOptions& opts) {
  std::vector<Bytes> forms;
  auto add = [&](Bytes form) {
    if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  };
  for (const auto& a : addrs) {
    if (allowLoopback && core::url::isLoopbackIP(a)) continue;
    add(comparable(a));
    const embeddedIPv4 v4s = judgedIPv4(a);
    for (const auto& v4 : v4s.list()) add(Bytes(v4.begin(), v4.end()));
  }
  if (forms.empty()) return std::nullopt;
  std::optional<Error> routeErr;
  for (const auto& f : forms) {
    auto local = opts.isLocal ? opts.isLocal(f) : platform::isLocalAddress(f);
    if (!local) {
      if (core::is(local.error(), platform::errRouteListingPartial)) {
        warnOwnAddressesPartial(local.error());
        return errPrivateAddress;
      }
      if (!routeErr) routeErr = local.error();
    } else if (*local) {
      return errPrivateAddress;
    }
  }
  auto own = opts.ownAddresses ? opts.ownAddresses() : platform::interfaceAddresses();
  if (!own) {
    if (routeErr) warnOwnAddressesUnknown(*routeErr, own.error());
    return std::nullopt;
  }
  for (const auto& o : *own) {
    const Bytes mine = comparable(o);
    if (std::find(forms.begin(), forms.end(), mine) != forms.end()) return errPrivateAddress;
  }
  return std::nullopt;
}

// The table for each address, then the own-address check for all of them.
std::optional<Error> checkAddresses(std::span<const Bytes> addrs, bool allowLoopback, const egressOptions& opts) {
  for (const auto& a : addrs) {
    if (auto err = validatePublicIP(a, allowLoopback)) return err;
  }
  return checkNotOwn(addrs, allowLoopback, opts);
}

// Go's net.SplitHostPort: "host:port", "[v6]:port"; nullopt when the text does not split.
std::optional<std::string> splitHost(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    auto end = s.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 >= s.size() || s[end + 1] != ':') return std::nullopt;
    auto host = s.substr(1, end - 1);
    if (s.substr(end + 2).find_first_of("[]:") != std::string_view::npos) return std::nullopt;
    return std::string(host);
  }
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = s.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::string(host);
}

// The host check after the host has been normalised.
std::optional<Error> checkNormalizedHost(const core::Context& ctx, const std::string& host, bool allowLoopback,
                                         const egressOptions& opts) {
  if (host.empty()) return errHostRequired;
  if (host == "localhost") {
    if (allowLoopback) return std::nullopt;
    return errPrivateAddress;
  }
  if (auto ip = parseIP(host)) return checkAddresses(std::span(&*ip, 1), allowLoopback, opts);

  auto [lookupCtx, cancel] = core::withTimeout(ctx, opts.lookupTimeout);
  core::CancelGuard guard(cancel);
  const HostResolver& resolve = opts.resolve ? opts.resolve : systemResolver();
  auto addrs = resolve(lookupCtx, host);
  if (!addrs || lookupCtx.done()) return errHostLookupFailed;
  if (addrs->empty()) return errHostLookupEmpty;
  return checkAddresses(*addrs, allowLoopback, opts);
}

std::string schemeOf(const core::url::URL& u) { return text::toLower(text::trimSpace(u.scheme)); }

// The URL check; `from` is the scheme of the URL a redirect leaves (empty for a first URL).
std::optional<Error> checkURL(const core::Context& ctx, std::string_view url, bool allowLoopback,
                              const egressOptions& opts, std::string_view from = {}) {
  auto trimmed = text::trimSpace(url);
  if (trimmed.empty()) return std::nullopt;
  auto u = core::url::parse(trimmed);
  if (!u) return errInvalidDownloadURL;
  const std::string scheme = schemeOf(*u);
  const bool http = scheme == "http";
  // A scheme with a path after it ("ftp://...", "file:/..."); "host:8080/x" is no such URL.
  const bool hierarchical = !u->scheme.empty() && trimmed.substr(u->scheme.size() + 1).starts_with('/');
  if (hierarchical && !http && scheme != "https") {
    return Error::wrapping("download url scheme " + scheme + " not allowed", {errDownloadScheme, errDownloadHTTPS});
  }
  if (text::trimSpace(u->hostname).empty()) return errInvalidDownloadURL;
  bool ok = scheme == "https" || (http && (opts.allowPlainHTTP || (allowLoopback && isLoopbackHost(u->hostname))));
  if (!ok) return errDownloadHTTPS;
  if (http && from == "https") return Error::wrapping(errDownloadDowngrade.text(), {errDownloadDowngrade, errDownloadHTTPS});
  return checkNormalizedHost(ctx, normalizeHost(u->hostname), allowLoopback, opts);
}

std::string schemeOf(std::string_view url) {
  auto u = core::url::parse(text::trimSpace(url));
  return u ? schemeOf(*u) : std::string();
}

class restrictedTransport final : public http::Transport {
 public:
  restrictedTransport(core::Duration timeout, bool allowLoopback, egressOptions opts)
      : timeout_(timeout),
        allowLoopback_(allowLoopback),
        opts_(std::move(opts)),
        client_(http::ClientOptions{
            .connectHook = [allowLoopback, opts](const http::PeerAddress& peer) -> std::optional<Error> {
              return validateOutboundIP(peer.address(), allowLoopback, opts);
            },
            .connectTimeout = std::chrono::seconds(10),
            .maxIdleSlots = 4}) {}

  core::Result<http::Response> send(const core::Context& ctx, const http::Request& req) override {
    http::Request r = req;
    if (r.timeout.count() == 0) r.timeout = timeout_;
    auto previous = r.checkRedirect;
    // The scheme of the URL each redirect leaves: the request's, then each target followed.
    auto from = std::make_shared<std::string>(schemeOf(r.url));
    r.checkRedirect = [this, ctx, previous, from](std::string_view next) -> std::optional<Error> {
      if (auto err = checkURL(ctx, next, allowLoopback_, opts_, *from)) return err;
      if (previous) {
        if (auto err = previous(next)) return err;
      }
      *from = schemeOf(next);
      return std::nullopt;
    };
    return client_.send(ctx, r);
  }

 private:
  core::Duration timeout_;
  bool allowLoopback_;
  egressOptions opts_;
  http::Client client_;
};

}  // namespace

bool ipNetwork::contains(std::span<const std::uint8_t> ip) const {
  std::span<const std::uint8_t> a = ip;
  std::array<std::uint8_t, 4> v4{};
  if (size == 4) {
    auto m = asIPv4(ip);
    if (!m) return false;
    v4 = *m;
    a = v4;
  } else if (ip.size() != 16) {
    return false;
  }
  int bits = prefix;
  for (std::size_t i = 0; i < size && bits > 0; ++i, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (addr[i] & mask)) return false;
  }
  return true;
}

std::vector<ipNetwork> mustParseCIDRs(std::initializer_list<std::string_view> cidrs) {
  std::vector<ipNetwork> out;
  for (auto c : cidrs) {
    auto slash = c.find('/');
    std::optional<Bytes> ip;
    std::optional<int64_t> bits;
    if (slash != std::string_view::npos) {
      ip = parseIP(c.substr(0, slash));
      if (auto b = text::parseInt(c.substr(slash + 1))) bits = *b;
    }
    if (!ip || !bits || *bits < 0 || *bits > static_cast<int64_t>(ip->size() * 8)) {
      std::fprintf(stderr, "invalid built-in CIDR %.*s\n", static_cast<int>(c.size()), c.data());
      std::abort();
    }
    ipNetwork n;
    std::copy(ip->begin(), ip->end(), n.addr.begin());
    n.size = ip->size();
    n.prefix = static_cast<int>(*bits);
    out.push_back(n);
  }
  return out;
}

const std::vector<ipNetwork>& blockedExtraRanges() {
  static const std::vector<ipNetwork> ranges = mustParseCIDRs({"100.64.0.0/10", "198.18.0.0/15"});
  return ranges;
}

std::optional<Error> validatePublicIP(std::span<const std::uint8_t> ip, bool allowLoopback) {
  if (ip.size() != 4 && ip.size() != 16) return errPrivateAddress;
  if (allowLoopback && core::url::isLoopbackIP(ip)) return std::nullopt;
  if (ip.size() == 16 && !asIPv4(ip) && blockedIPv6(ip)) return errPrivateAddress;
  const embeddedIPv4 v4s = judgedIPv4(ip);
  if (v4s.unreadable) return errPrivateAddress;
  for (const auto& v4 : v4s.list()) {
    if (blockedIPv4(v4)) return errPrivateAddress;
  }
  for (const auto& n : blockedExtraRanges()) {
    if (n.contains(ip)) return errPrivateAddress;
    for (const auto& v4 : v4s.list()) {
      if (n.contains(v4)) return errPrivateAddress;
    }
  }
  return std::nullopt;
}

std::optional<Error> validateOutboundIP(std::span<const std::uint8_t> ip, bool allowLoopback,
                                        const egressOptions& opts) {
  const Bytes one(ip.begin(), ip.end());
  return checkAddresses(std::span(&one, 1), allowLoopback, opts);
}

std::string normalizeHost(std::string_view host) {
  std::string h = text::toLower(text::trimSpace(host));
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (auto split = splitHost(h)) h = *split;
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

bool isLoopbackHost(std::string_view host) {
  auto h = normalizeHost(host);
  if (h == "localhost") return true;
  auto ip = parseIP(h);
  return ip && core::url::isLoopbackIP(*ip);
}

namespace {

// Both families' addresses of a name, from the system resolver.
core::Result<std::vector<Bytes>> lookUpAddresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return fail(Error(gai_strerror(rc)));
  std::vector<Bytes> addrs;
  for (auto* p = res; p != nullptr; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(p->ai_addr);
      Bytes b(4);
      std::memcpy(b.data(), &sa->sin_addr, 4);
      addrs.push_back(std::move(b));
    } else if (p->ai_family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(p->ai_addr);
      Bytes b(16);
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      addrs.push_back(std::move(b));
    }
  }
  freeaddrinfo(res);
  return addrs;
}

}  // namespace

HostResolver resolverOnThread(BlockingLookup lookup) {
  return [lookup = std::move(lookup)](const core::Context& ctx, const std::string& host) -> core::Result<std::vector<Bytes>> {
    // The look-up runs on a thread of its own and is abandoned (left to finish in the
    // background) when the context ends first.
    struct State {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<core::Result<std::vector<Bytes>>> answer;
    };
    auto st = std::make_shared<State>();
    std::thread([st, lookup, host] {
      core::Result<std::vector<Bytes>> answer = fail(Error("look-up failed"));
      try {
        answer = lookup(host);
      } catch (const std::exception& e) {
        answer = fail(Error(std::string("look-up failed: ") + e.what()));
      } catch (...) {
      }
      std::lock_guard lk(st->mu);
      st->answer = std::move(answer);
      st->cv.notify_all();
    }).detach();

    auto sub = ctx.onDone([st] {
      std::lock_guard lk(st->mu);
      st->cv.notify_all();
    });
    // Asking ctx.done() under st->mu is safe: asking never runs the callback above.
    std::unique_lock lk(st->mu);
    st->cv.wait(lk, [&] { return st->answer.has_value() || ctx.done(); });
    if (!st->answer) return fail(*ctx.err());
    return std::move(*st->answer);
  };
}

HostResolver systemResolver() { return resolverOnThread(lookUpAddresses); }

std::optional<Error> validateRemoteHost(const core::Context& ctx, std::string_view host, bool allowLoopback,
                                        const egressOptions& opts) {
  return checkNormalizedHost(ctx, normalizeHost(host), allowLoopback, opts);
}

std::optional<Error> validateDownloadURL(std::string_view url, bool allowLoopback, const egressOptions& opts) {
  return checkURL(core::Context::background(), url, allowLoopback, opts);
}

std::optional<Error> validateRedirectURL(std::string_view from, std::string_view to, bool allowLoopback,
                                        const egressOptions& opts) {
  return checkURL(core::Context::background(), to, allowLoopback, opts, schemeOf(from));
}

std::shared_ptr<http::Transport> restrictedHTTPClient(core::Duration timeout, bool allowLoopback, egressOptions opts) {
  return std::make_shared<restrictedTransport>(timeout, allowLoopback, std::move(opts));
}

bool allowLoopbackDownloads(const core::Getenv& getenv) {
  auto v = text::toLower(core::envTrimmed(core::orProcessEnv(getenv), "TLM_ALLOW_LOOPBACK_DOWNLOADS"));
  return v == "1" || v == "true";
}

bool isTruthyEnv(std::string_view value) { return core::switchOn(value); }

}  // namespace talmyr::runner
