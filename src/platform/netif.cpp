#include "platform/netif.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.h"
#include "core/windowed.h"
#include "platform/netif_internal.h"

#ifndef SO_NETNS_COOKIE
#define SO_NETNS_COOKIE 71
#endif

namespace talmyr::platform {

namespace {

// The most of a route listing under /proc that a question reads (a full Internet table does
// not fit; a machine's own routes take a few kilobytes).
constexpr std::size_t kMaxRouteListing = 16u << 20;
// Every line of /proc/net/ipv6_route takes at least this many bytes (the device's name is
// padded to 8 characters).
constexpr std::uint64_t kMinIPv6RouteLine = 150;
// How long a listing's set answers questions once read, and when a namespace's kept set is
// dropped for not being asked about.
constexpr core::Duration kListingWindow = std::chrono::seconds(2);
constexpr core::Duration kListingForgottenAfter = std::chrono::minutes(1);

// Route flags of /proc/net/ipv6_route (include/uapi/linux/ipv6_route.h and route.h).
constexpr unsigned long kRTFReject = 0x0200;
constexpr unsigned long kRTFAnycast = 0x00100000;
constexpr unsigned long kRTFLocal = 0x80000000;

std::string addressText(int family, const void* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, addr, buf, sizeof buf);
  return buf;
}

// The first `bits` bits of ip (4 or 16 bytes), the rest zero.
std::array<std::uint8_t, 16> masked(std::span<const std::uint8_t> ip, unsigned bits) {
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < ip.size() && bits > 0; ++i, bits -= std::min(bits, 8u)) {
    const unsigned n = std::min(bits, 8u);
    out[i] = static_cast<std::uint8_t>(ip[i] & (0xff << (8 - n)));
  }
  return out;
}

// The kernel's own answer over rtnetlink: the type of the route it would take to ip (as
// `ip route get` asks). Nothing when the question cannot be put this way (no netlink socket,
// as for a service barred from AF_NETLINK) or the answer is not one routeReplySays can use.
std::optional<bool> routeTypeSaysLocal(int family, std::span<const std::uint8_t> ip) {
  core::fs::Fd nl(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (nl.get() < 0) return std::nullopt;
  // The kernel answers within the request; the limit only guards against one that does not.
  const timeval limit{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  constexpr std::uint32_t seq = 1;
  alignas(nlmsghdr) std::array<char, NLMSG_SPACE(sizeof(rtmsg)) + RTA_SPACE(16)> req{};
  auto* h = reinterpret_cast<nlmsghdr*>(req.data());
  h->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  h->nlmsg_type = RTM_GETROUTE;
  h->nlmsg_flags = NLM_F_REQUEST;
  h->nlmsg_seq = seq;
  auto* r = static_cast<rtmsg*>(NLMSG_DATA(h));
  r->rtm_family = static_cast<unsigned char>(family);
  r->rtm_dst_len = static_cast<unsigned char>(ip.size() * 8);
  auto* dst = reinterpret_cast<rtattr*>(req.data() + NLMSG_ALIGN(h->nlmsg_len));
  dst->rta_type = RTA_DST;
  dst->rta_len = static_cast<unsigned short>(RTA_LENGTH(ip.size()));
  std::memcpy(RTA_DATA(dst), ip.data(), ip.size());
  h->nlmsg_len = NLMSG_ALIGN(h->nlmsg_len) + RTA_LENGTH(ip.size());

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), req.data(), h->nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(h->nlmsg_len)) {
    return std::nullopt;
  }
  alignas(nlmsghdr) std::array<char, 8192> reply;
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n =
        ::recvfrom(nl.get(), reply.data(), reply.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || static_cast<std::size_t>(n) > reply.size()) return std::nullopt;
    // A sender the kernel could not name is taken for one that is not the kernel.
    const std::uint32_t sender = fromLen >= sizeof from && from.nl_family == AF_NETLINK ? from.nl_pid : ~0u;
    switch (routeReplySays(std::span(reply.data(), static_cast<std::size_t>(n)), sender, seq, family)) {
      case RouteReply::Wait: continue;
      case RouteReply::Local: return true;
      case RouteReply::NotLocal: return false;
      case RouteReply::Unknown: return std::nullopt;
    }
  }
}

// The most of a listing read: kMaxRouteListing unless a test lowered it.
std::atomic<std::size_t> routeListingCap{kMaxRouteListing};

core::Error partialListing(std::string text, std::vector<core::Error> causes = {}) {
  causes.push_back(errRouteListingPartial);
  return core::Error::wrapping(std::move(text), std::move(causes));
}

// Calls line for each line of a listing under /proc, read front to back in one pass, until it
// returns false. Errors: "open <path>: <reason>", "read <path>: <reason>" before any byte;
// then, carrying errRouteListingPartial, "read <path>: <reason>" and "<path> is larger than
// <cap> bytes".
template <class Line>
std::optional<core::Error> eachLine(const std::string& path, std::size_t cap, Line&& line) {
  core::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return core::fs::sysError("open", path, errno);
  std::string pending;
  std::size_t total = 0;
  // A listing of this kind gives at most a page per read, whatever the buffer.
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto err = core::fs::sysError("read", path, errno);
      if (total == 0) return err;
      return partialListing(err.text(), {err});
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total > cap) return partialListing(path + " is larger than " + std::to_string(cap) + " bytes");
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (!line(std::string_view(pending).substr(start, nl - start))) return std::nullopt;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) line(std::string_view(pending));
  return std::nullopt;
}

// A network listing of this thread's namespace (a thread may be in one of its own; /proc/net
// shows the process's first thread's).
std::string netListing(const std::string& name) {
  const std::string own = "/proc/thread-self/net/" + name;
  return ::access("/proc/thread-self", F_OK) == 0 ? own : "/proc/net/" + name;
}

template <typename T>
bool parseHex(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && end == s.data() + s.size();
}

// The prefixes a listing was read into, looked up by longest prefix; or why it could not be
// read.
struct RouteSet {
  struct Prefix {
    std::uint8_t length = 0;
    std::array<std::uint8_t, 16> key{};  // the address's first `length` bits, the rest zero
    bool local = false;

    bool operator<(const Prefix& o) const { return length != o.length ? length > o.length : key < o.key; }
  };
  std::vector<Prefix> prefixes;        // longest first, each once
  std::vector<std::uint8_t> lengths;   // the lengths that occur, longest first
  std::optional<core::Error> err;

  void add(std::span<const std::uint8_t> addr, unsigned length, bool local) {
    prefixes.push_back({static_cast<std::uint8_t>(length), masked(addr, length), local});
  }
  // Sorts the prefixes; one listed more than once is local when any of its entries is.
  void seal() {
    std::sort(prefixes.begin(), prefixes.end());
    std::vector<Prefix> merged;
    merged.reserve(prefixes.size());
    for (const auto& p : prefixes) {
      if (!merged.empty() && merged.back().length == p.length && merged.back().key == p.key) {
        merged.back().local = merged.back().local || p.local;
        continue;
      }
      if (merged.empty() || merged.back().length != p.length) lengths.push_back(p.length);
      merged.push_back(p);
    }
    prefixes = std::move(merged);
  }
  // Whether the longest prefix that holds ip is local; false when none holds it.
  bool localFor(std::span<const std::uint8_t> ip) const {
    for (const std::uint8_t length : lengths) {
      const Prefix want{length, masked(ip, length), false};
      auto it = std::lower_bound(prefixes.begin(), prefixes.end(), want);
      if (it != prefixes.end() && it->length == length && it->key == want.key) return it->local;
    }
    return false;
  }
};
using RouteSetPtr = std::shared_ptr<const RouteSet>;

RouteSetPtr failedSet(core::Error err) {
  auto set = std::make_shared<RouteSet>();
  set->err = std::move(err);
  return set;
}

// The routes /proc/net/rt6_stats counts (its fourth field); nothing when it cannot be read.
// The listing shows each of them on a line of its own.
std::optional<std::uint64_t> countedIPv6Routes() {
  std::optional<std::uint64_t> count;
  eachLine(netListing("rt6_stats"), 4096, [&](std::string_view line) {
    std::size_t at = 0;
    for (int field = 0; field < 3 && at != std::string_view::npos; ++field) {
      at = line.find(' ', at);
      if (at != std::string_view::npos) ++at;
    }
    std::uint64_t n = 0;
    if (at != std::string_view::npos && parseHex(line.substr(at, line.find(' ', at) - at), n)) count = n;
    return false;
  });
  return count;
}

// IPv6 without netlink: the local and anycast routes of /proc/net/ipv6_route. They sit in the
// local table, which the kernel asks before any other, so one that covers the address decides,
// whatever longer route the main table holds. (Which table a route is in is not listed; a
// route of another type that an administrator put into the local table is not told apart.)
// A table whose count of routes already puts the listing past the cap is not read at all.
RouteSetPtr readIPv6LocalRoutes() {
  const std::string path = netListing("ipv6_route");
  if (auto routes = countedIPv6Routes(); routes && *routes > kMaxRouteListing / kMinIPv6RouteLine) {
    return failedSet(partialListing(path + " is larger than " + std::to_string(kMaxRouteListing) + " bytes (" +
                                    std::to_string(*routes) + " routes)"));
  }
  auto set = std::make_shared<RouteSet>();
  auto err = eachLine(path, routeListingCap.load(), [&](std::string_view line) {
    // destination (32 hex digits), its prefix length, source and its length, next hop,
    // metric, references, use, flags, device.
    std::array<std::string_view, 9> f;
    std::size_t n = 0;
    for (std::size_t at = 0; n < f.size();) {
      at = line.find_first_not_of(' ', at);
      if (at == std::string_view::npos) break;
      const std::size_t end = std::min(line.find(' ', at), line.size());
      f[n++] = line.substr(at, end - at);
      at = end;
    }
    unsigned prefix = 0;
    unsigned long flags = 0;
    if (n < f.size() || f[0].size() != 32 || !parseHex(f[1], prefix) || prefix > 128 || !parseHex(f[8], flags)) {
      return true;
    }
    if ((flags & (kRTFLocal | kRTFAnycast)) == 0 || (flags & kRTFReject) != 0) return true;
    std::array<std::uint8_t, 16> dest{};
    for (std::size_t i = 0; i < 16; ++i) {
      if (!parseHex(f[0].substr(i * 2, 2), dest[i])) return true;
    }
    set->add(dest, prefix, true);
    return true;
  });
  if (err) return failedSet(*err);
  set->seal();
  return set;
}

// IPv4 without netlink, from /proc/net/fib_trie: the prefixes of the local table, each with
// whether it is LOCAL, for the type of the longest one that holds an address (what bind asks).
// Its listing is headed "Local:"; while no policy rules are set the kernel keeps the main table
// in the same tree, shown there too.
RouteSetPtr readIPv4LocalTable() {
  const std::string path = netListing("fib_trie");
  auto set = std::make_shared<RouteSet>();
  bool inLocal = false;
  bool seenLocal = false;
  std::optional<std::array<std::uint8_t, 4>> leaf;
  auto err = eachLine(path, routeListingCap.load(), [&](std::string_view line) {
    if (!line.empty() && line.front() != ' ') {  // a table's heading
      if (inLocal) return false;
      inLocal = line == "Local:";
      seenLocal = seenLocal || inLocal;
      leaf.reset();
      return true;
    }
    if (!inLocal) return true;
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    if (line.starts_with("|-- ")) {  // a leaf: the key its prefixes below share
      std::array<std::uint8_t, 4> key{};
      const std::string text(line.substr(4));
      leaf.reset();
      if (::inet_pton(AF_INET, text.c_str(), key.data()) == 1) leaf = key;
      return true;
    }
    if (!leaf || !line.starts_with('/')) return true;
    // "/<length> <scope> <TYPE>[ tos <n>]"
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return true;
    int length = -1;
    auto [end, ec] = std::from_chars(line.data() + 1, line.data() + space, length);
    if (ec != std::errc() || end != line.data() + space || length < 0 || length > 32) return true;
    std::string_view rest = line.substr(space + 1);
    rest.remove_prefix(std::min(rest.find(' ') + 1, rest.size()));  // the scope
    const std::string_view type = rest.substr(0, rest.find(' '));
    set->add(*leaf, static_cast<unsigned>(length), type == "LOCAL");
    return true;
  });
  if (err) return failedSet(*err);
  if (!seenLocal) return failedSet(core::Error(path + " lists no local table"));
  set->seal();
  return set;
}

enum class Listing { IPv6Routes, IPv4LocalTable };

// The sets read from the listings, one per listing and network namespace, each kept for
// kListingWindow so that the questions of one check (every form of every address, a redirect's
// too) share one read; concurrent questions share the read under way.
class ListingCache {
 public:
  RouteSetPtr get(Listing which) {
    auto read = [which] { return which == Listing::IPv6Routes ? readIPv6LocalRoutes() : readIPv4LocalTable(); };
    const auto key = keyFor(which);
    if (!key) return read();  // the namespace cannot be told: nothing is shared
    std::shared_ptr<core::WindowedValue<RouteSetPtr>> value;
    {
      std::lock_guard lk(mu_);
      const auto now = clock_->monotonic();
      std::erase_if(entries_, [&](const auto& e) { return now - e.second.lastUsed > kListingForgottenAfter; });
      auto& entry = entries_[*key];
      if (!entry.value) entry.value = std::make_shared<core::WindowedValue<RouteSetPtr>>(kListingWindow, *clock_);
      entry.lastUsed = now;
      value = entry.value;
    }
    auto set = value->get(core::Context::background(), read);
    return set ? *set : failedSet(set.error());
  }

  void reset(const core::Clock* clock) {
    std::lock_guard lk(mu_);
    entries_.clear();
    clock_ = clock ? clock : &core::systemClock();
  }

 private:
  // A namespace is told by its inode and, where the kernel gives it, its cookie (an inode
  // number may come back for a namespace made after the last one went; a cookie never does).
  struct Key {
    std::uint64_t dev = 0;
    std::uint64_t inode = 0;
    std::uint64_t cookie = 0;
    Listing listing = Listing::IPv6Routes;
    auto operator<=>(const Key&) const = default;
  };
  struct Entry {
    std::shared_ptr<core::WindowedValue<RouteSetPtr>> value;
    core::SteadyTime lastUsed{};
  };

  static std::optional<Key> keyFor(Listing which) {
    struct stat ns{};
    if (::stat("/proc/thread-self/ns/net", &ns) != 0 && ::stat("/proc/self/ns/net", &ns) != 0) return std::nullopt;
    Key key{.dev = ns.st_dev, .inode = ns.st_ino, .listing = which};
    core::fs::Fd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    socklen_t len = sizeof key.cookie;
    if (probe.get() < 0 || ::getsockopt(probe.get(), SOL_SOCKET, SO_NETNS_COOKIE, &key.cookie, &len) != 0) {
      key.cookie = 0;
    }
    return key;
  }

  std::mutex mu_;
  const core::Clock* clock_ = &core::systemClock();
  std::map<Key, Entry> entries_;
};

ListingCache& listingCache() {
  static auto* cache = new ListingCache();  // never destroyed: threads may ask while the process ends
  return *cache;
}

core::Result<bool> fromListing(Listing which, std::span<const std::uint8_t> ip) {
  const RouteSetPtr set = listingCache().get(which);
  if (set->err) return core::fail(*set->err);
  return set->localFor(ip);
}

// IPv4 without netlink: bind takes an address of the local table (a local, broadcast or
// multicast one) only, while binding to any address is not allowed; a broadcast address then
// refuses a connection from a socket that did not ask for broadcasts. Where binding to any
// address is allowed (or that cannot be read) the local table is read instead.
core::Result<bool> ipv4LocalWithoutNetlink(std::span<const std::uint8_t> ip) {
  auto failed = [](int e) { return core::fail(core::Error(core::fs::errnoText(e))); };
  if ((ip[0] & 0xf0) == 224) return false;  // multicast
  std::string anyBind;
  eachLine("/proc/sys/net/ipv4/ip_nonlocal_bind", 4096, [&](std::string_view line) {
    anyBind = line;
    return false;
  });
  if (anyBind != "0") {
    // The kernel sends to 0.0.0.0 over the loopback device, to itself.
    if (std::all_of(ip.begin(), ip.end(), [](std::uint8_t b) { return b == 0; })) return true;
    return fromListing(Listing::IPv4LocalTable, ip);
  }
  core::fs::Fd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (probe.get() < 0) return failed(errno);
  const int one = 1;
  ::setsockopt(probe.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::memcpy(&sa.sin_addr, ip.data(), 4);
  if (::bind(probe.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno == EADDRNOTAVAIL) return false;
    return failed(errno);
  }
  sa.sin_port = htons(9);
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return true;
  const int e = errno;
  if (e == EACCES || e == ENETUNREACH || e == EHOSTUNREACH) return false;
  return failed(e);
}

}  // namespace

RouteReply routeReplySays(std::span<const char> bytes, std::uint32_t sender, std::uint32_t seq, int family) {
  if (sender != 0) return RouteReply::Wait;
  // Signed, so that a header claiming more than the bytes left ends the walk.
  int left = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
  for (auto* m = reinterpret_cast<const nlmsghdr*>(bytes.data()); NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
    if (m->nlmsg_seq != seq) continue;
    if (m->nlmsg_type == NLMSG_ERROR) {
      if (m->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return RouteReply::Unknown;
      const int e = -static_cast<const nlmsgerr*>(NLMSG_DATA(m))->error;
      if (e == ENETUNREACH || e == EHOSTUNREACH || e == EACCES) return RouteReply::NotLocal;
      return RouteReply::Unknown;
    }
    if (m->nlmsg_type != RTM_NEWROUTE || m->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return RouteReply::Unknown;
    const auto type = static_cast<const rtmsg*>(NLMSG_DATA(m))->rtm_type;
    return type == RTN_LOCAL || (family == AF_INET6 && type == RTN_ANYCAST) ? RouteReply::Local : RouteReply::NotLocal;
  }
  return RouteReply::Wait;
}

void setRouteListingTesting(const RouteListingTesting& testing) {
  routeListingCap = testing.cap > 0 ? testing.cap : kMaxRouteListing;
  listingCache().reset(testing.clock);
}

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
  if (ip.size() != 4 && ip.size() != 16) {
    return core::fail(core::Error("route to an address of " + std::to_string(ip.size()) + " bytes"));
  }
  const int family = ip.size() == 4 ? AF_INET : AF_INET6;
  if (auto answer = routeTypeSaysLocal(family, ip)) return *answer;

  auto local = family == AF_INET ? ipv4LocalWithoutNetlink(ip) : fromListing(Listing::IPv6Routes, ip);
  if (!local) return core::fail(core::wrap("route to " + addressText(family, ip.data()), local.error()));
  return local;
}

}  // namespace talmyr::platform
