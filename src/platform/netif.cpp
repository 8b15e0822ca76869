#include "platform/netif.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs.h"

namespace talmyr::platform {

namespace {

// The most of a route listing under /proc that a question reads (a full Internet table does
// not fit; a machine's own routes take a few kilobytes).
constexpr std::size_t kMaxRouteListing = 16u << 20;

// Route flags of /proc/net/ipv6_route (include/uapi/linux/ipv6_route.h and route.h).
constexpr unsigned long kRTFReject = 0x0200;
constexpr unsigned long kRTFAnycast = 0x00100000;
constexpr unsigned long kRTFLocal = 0x80000000;

std::string addressText(int family, const void* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, addr, buf, sizeof buf);
  return buf;
}

// Whether the first `bits` bits of a and b agree.
bool samePrefix(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, unsigned bits) {
  for (std::size_t i = 0; bits > 0; ++i, bits -= std::min(bits, 8u)) {
    const unsigned n = std::min(bits, 8u);
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - n));
    if (((a[i] ^ b[i]) & mask) != 0) return false;
  }
  return true;
}

// The kernel's own answer over rtnetlink: the type of the route it would take to ip (as
// `ip route get` asks). A local route (and an IPv6 anycast one, which the kernel delivers to
// itself over the loopback device) leads to the machine itself; no route, an unreachable or a
// prohibited one lead nowhere. Nothing when the question cannot be put this
// way (no netlink socket, as for a service barred from AF_NETLINK) or the answer is not one
// of those.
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
    const ssize_t n = ::recv(nl.get(), reply.data(), reply.size(), MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || static_cast<std::size_t>(n) > reply.size()) return std::nullopt;
    auto left = static_cast<unsigned>(n);
    for (auto* m = reinterpret_cast<nlmsghdr*>(reply.data()); NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
      if (m->nlmsg_seq != seq) continue;
      if (m->nlmsg_type == NLMSG_ERROR) {
        if (m->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::nullopt;
        const int e = -static_cast<const nlmsgerr*>(NLMSG_DATA(m))->error;
        if (e == ENETUNREACH || e == EHOSTUNREACH || e == EACCES) return false;
        return std::nullopt;
      }
      if (m->nlmsg_type != RTM_NEWROUTE || m->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return std::nullopt;
      const auto type = static_cast<const rtmsg*>(NLMSG_DATA(m))->rtm_type;
      return type == RTN_LOCAL || (family == AF_INET6 && type == RTN_ANYCAST);
    }
  }
}

// Calls line for each line of a listing under /proc, until it returns false. Errors: "open
// <path>: <reason>", "read <path>: <reason>", "<path> is larger than <n> bytes".
std::optional<core::Error> eachLine(const std::string& path, const std::function<bool(std::string_view)>& line) {
  core::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return core::fs::sysError("open", path, errno);
  std::string pending;
  std::size_t total = 0;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fs::sysError("read", path, errno);
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total > kMaxRouteListing) {
      return core::Error(path + " is larger than " + std::to_string(kMaxRouteListing) + " bytes");
    }
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (!line(std::string_view(pending).substr(start, nl - start))) return std::nullopt;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) line(pending);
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

// IPv6 without netlink: the local and anycast routes of /proc/net/ipv6_route. They sit in the
// local table, which the kernel asks before any other, so one that covers the address decides,
// whatever longer route the main table holds. (Which table a route is in is not listed; a
// route of another type that an administrator put into the local table is not told apart.)
core::Result<bool> ipv6LocalRoute(std::span<const std::uint8_t> ip) {
  bool local = false;
  const std::string path = netListing("ipv6_route");
  auto err = eachLine(path, [&](std::string_view line) {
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
    local = samePrefix(dest, ip, prefix);
    return !local;
  });
  if (err) return core::fail(*err);
  return local;
}

// IPv4 without netlink, from /proc/net/fib_trie: the type of the longest prefix of the local
// table that holds the address (what bind asks). Its listing is headed "Local:"; while no
// policy rules are set the kernel keeps the main table in the same tree, shown there too.
core::Result<bool> ipv4LocalInFibTrie(std::span<const std::uint8_t> ip) {
  bool inLocal = false;
  bool seenLocal = false;
  std::optional<std::array<std::uint8_t, 4>> leaf;
  int best = -1;
  bool bestLocal = false;
  const std::string path = netListing("fib_trie");
  auto err = eachLine(path, [&](std::string_view line) {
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
    if (!samePrefix(*leaf, ip, static_cast<unsigned>(length))) return true;
    if (length > best) {
      best = length;
      bestLocal = false;
    }
    if (length == best) bestLocal = bestLocal || type == "LOCAL";
    return true;
  });
  if (err) return core::fail(*err);
  if (!seenLocal) return core::fail(core::Error(path + " lists no local table"));
  return bestLocal;
}

// IPv4 without netlink: bind takes an address of the local table (a local, broadcast or
// multicast one) only, while binding to any address is not allowed; a broadcast address then
// refuses a connection from a socket that did not ask for broadcasts. Where binding to any
// address is allowed (or that cannot be read) the local table is read instead.
core::Result<bool> ipv4LocalWithoutNetlink(std::span<const std::uint8_t> ip) {
  auto failed = [](int e) { return core::fail(core::Error(core::fs::errnoText(e))); };
  if ((ip[0] & 0xf0) == 224) return false;  // multicast
  std::string anyBind;
  eachLine("/proc/sys/net/ipv4/ip_nonlocal_bind", [&](std::string_view line) {
    anyBind = line;
    return false;
  });
  if (anyBind != "0") {
    // The kernel sends to 0.0.0.0 over the loopback device, to itself.
    if (std::all_of(ip.begin(), ip.end(), [](std::uint8_t b) { return b == 0; })) return true;
    return ipv4LocalInFibTrie(ip);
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

  auto local = family == AF_INET ? ipv4LocalWithoutNetlink(ip) : ipv6LocalRoute(ip);
  if (!local) return core::fail(core::wrap("route to " + addressText(family, ip.data()), local.error()));
  return local;
}

}  // namespace talmyr::platform
