/*
 * Builds network setups for tests on Linux from the calling thread: new network namespaces, veth
 * pairs, addresses, routes, per-namespace sysctl settings and a seccomp filter that refuses chosen
 * socket families. Link, address and route changes go to the kernel as rtnetlink requests
 * assembled by rtRequest, each asking for an acknowledgement. Link state and MTU go through
 * interface ioctls instead. Namespace and seccomp changes hold for the thread that makes them,
 * which is why onOwnThread runs a setup and a body together on a fresh thread. IPv6 addresses are
 * added without duplicate-address detection and then waited for until their local route appears.
 */
#include "support/net_sandbox.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/seccomp.h>
#include <linux/veth.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/fs.h"

namespace talmyr::testsupport {

using namespace std::chrono_literals;

namespace {

// Joins the step's description with the text for errno value e; netlink failures pass their
// negated error code here.
core::Error sysFailure(const std::string& what, int e) { return core::Error(what + ": " + std::strerror(e)); }

// An rtnetlink request: the header, a fixed body, then attributes (nested ones too).
class rtRequest {
 public:
  // Lays out the header at its aligned size, followed by the body. NLM_F_ACK makes the kernel
  // answer with an NLMSG_ERROR message whose code is 0 on success, which send() relies on. Every
  // request carries sequence number 1.
  rtRequest(std::uint16_t type, std::uint16_t flags, const void* body, std::size_t len) {
    buf_.resize(NLMSG_ALIGN(sizeof(nlmsghdr)));
    auto* h = header();
    h->nlmsg_type = type;
    h->nlmsg_flags = static_cast<std::uint16_t>(flags | NLM_F_REQUEST | NLM_F_ACK);
    h->nlmsg_seq = 1;
    append(body, len);
  }
  void attr(std::uint16_t type, const void* data, std::size_t len) {
    rtattr a{};
    a.rta_type = type;
    // The length counts the attribute header and payload but not the padding that append adds.
    a.rta_len = static_cast<std::uint16_t>(RTA_LENGTH(len));
    append(&a, sizeof a);  // four bytes: the payload follows at once
    append(data, len);
  }
  // Strings are sent with their terminating NUL.
  void attr(std::uint16_t type, const std::string& s) { attr(type, s.c_str(), s.size() + 1); }
  void attr(std::uint16_t type, std::uint32_t v) { attr(type, &v, sizeof v); }
  // Opens a nested attribute; close it with end(the returned offset).
  std::size_t begin(std::uint16_t type) {
    // An empty header holds the place until end() patches its length.
    const std::size_t at = buf_.size();
    attr(type, nullptr, 0);
    return at;
  }
  void append(const void* data, std::size_t len) {
    const std::size_t at = buf_.size();
    // Each piece is padded to the 4-byte netlink alignment. The header's total length is refreshed
    // after every piece, so the buffer is always a complete request.
    buf_.resize(at + NLMSG_ALIGN(len));
    if (len > 0) std::memcpy(buf_.data() + at, data, len);
    header()->nlmsg_len = static_cast<std::uint32_t>(buf_.size());
  }
  void end(std::size_t at) {
    auto* a = reinterpret_cast<rtattr*>(buf_.data() + at);
    // The nested attribute's length covers its own header and everything appended since begin(),
    // padding included. Opened at offset 40 with 12 bytes appended after its 4-byte header, it
    // gets a length of 16.
    a->rta_len = static_cast<std::uint16_t>(buf_.size() - at);
  }

  const std::vector<char>& bytes() const { return buf_; }

  // Sends the request and reads the kernel's acknowledgement.
  std::optional<core::Error> send(const std::string& what) {
    // Each request gets a fresh socket, so the reply read here answers this request alone.
    core::fs::Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (fd.get() < 0) return sysFailure(what + ": netlink socket", errno);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), buf_.data(), buf_.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      return sysFailure(what + ": send", errno);
    }
    alignas(nlmsghdr) char reply[8192];
    const ssize_t n = ::recv(fd.get(), reply, sizeof reply, 0);
    if (n < 0) return sysFailure(what + ": receive", errno);
    auto left = static_cast<unsigned>(n);
    // The first NLMSG_ERROR message decides the result: its code is a negated errno, and 0 means
    // success.
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type != NLMSG_ERROR) continue;
      const int err = reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
      if (err != 0) return sysFailure(what, -err);
      return std::nullopt;
    }
    return core::Error(what + ": no acknowledgement");
  }

 private:
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  std::vector<char> buf_;
};

// A CIDR text as family, address bytes and prefix length.
struct cidrParts {
  int family = 0;
  unsigned char addr[16] = {};
  std::size_t size = 0;
  int prefix = 0;
};

// Tries IPv4 before IPv6. Without a slash, the prefix is the full address length, 32 or 128 bits.
std::optional<cidrParts> parseCIDR(const std::string& text) {
  cidrParts c;
  const auto slash = text.find('/');
  const std::string addr = text.substr(0, slash);
  if (::inet_pton(AF_INET, addr.c_str(), c.addr) == 1) {
    c.family = AF_INET;
    c.size = 4;
  } else if (::inet_pton(AF_INET6, addr.c_str(), c.addr) == 1) {
    c.family = AF_INET6;
    c.size = 16;
  } else {
    return std::nullopt;
  }
  c.prefix = slash == std::string::npos ? static_cast<int>(c.size * 8) : std::stoi(text.substr(slash + 1));
  return c;
}

std::optional<core::Error> setLinkUp(const std::string& name, int mtu) {
  core::fs::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return sysFailure("socket", errno);
  ifreq req{};
  // The request is zeroed, so copying at most IFNAMSIZ-1 bytes keeps the name terminated.
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  // In ifreq, the MTU and the flags share a union, so the MTU is set before reading the flags
  // overwrites it. An mtu of 0 or below leaves the link's MTU as it is.
  if (mtu > 0) {
    req.ifr_mtu = mtu;
    if (::ioctl(fd.get(), SIOCSIFMTU, &req) != 0) return sysFailure("set the mtu of " + name, errno);
  }
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &req) != 0) return sysFailure("flags of " + name, errno);
  // Adds IFF_UP to the flags just read, so the link's other flags stay as they were.
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  if (::ioctl(fd.get(), SIOCSIFFLAGS, &req) != 0) return sysFailure("bring " + name + " up", errno);
  return std::nullopt;
}

// The kernel puts an IPv6 address's local route in place a moment after the address is added
// (in its address-checking work, even without the check): waits for it in the thread's
// namespace's route listing.
std::optional<core::Error> waitForIPv6LocalRoute(const unsigned char (&addr)[16], const std::string& cidr) {
  char hex[33] = {};
  // Each snprintf writes two hex digits and a NUL that the next call overwrites, giving the 32
  // digits in which the route listing writes a destination.
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", addr[i]);
  const std::string route = std::string(hex) + " 80 ";
  // Polls once a millisecond for up to 10 seconds.
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < giveUp) {
    // Reading through thread-self gives the listing of the calling thread's namespace.
    std::ifstream in("/proc/thread-self/net/ipv6_route");
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with(route)) continue;
      // The flags, the ninth field, include the local one (0x80000000).
      std::istringstream fields(line);
      std::string field;
      for (int i = 0; i < 9; ++i) fields >> field;
      if (fields && (std::stoul(field, nullptr, 16) & 0x80000000ul) != 0) return std::nullopt;
    }
    std::this_thread::sleep_for(1ms);
  }
  return core::Error("add address " + cidr + ": its local route did not appear");
}

}  // namespace

std::optional<core::Error> onOwnThread(const std::function<std::optional<core::Error>()>& setup,
                                       const std::function<void()>& body) {
  std::optional<core::Error> err;
  // A fresh thread takes the namespace and filter changes, so the caller's thread stays as it was.
  // body runs only when setup succeeded, and the join makes err safe to read afterwards.
  std::thread t([&] {
    err = setup();
    if (!err) body();
  });
  t.join();
  return err;
}

std::optional<core::Error> enterNewNetworkNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return sysFailure("new network namespace", errno);
  // A new namespace's loopback link starts down; the 0 leaves its MTU unchanged.
  return setLinkUp("lo", 0);
}

bool networkNamespacesUsable() {
  // Tries it on a throwaway thread so the caller's namespace is untouched.
  return !onOwnThread(enterNewNetworkNamespace, [] {});
}

std::optional<core::Error> refuseSocketFamilies(std::initializer_list<int> families) {
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
  return core::Error("seccomp filter: unknown architecture");
#endif
  // Any other architecture, and any system call other than socket, is allowed. For socket, the low
  // 32 bits of the first argument hold the family.
  std::vector<sock_filter> prog = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // The family: the low half of the first argument (little-endian).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
  };
  // With families {A, B}, A's test jumps 2 (over B's test and the allowing return) and B's test
  // jumps 1, both landing on the refusal.
  auto left = static_cast<unsigned char>(families.size());
  for (int family : families) {
    --left;
    // Matched: jump past the remaining tests and the allowing return, to the refusal.
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(family),
                            static_cast<unsigned char>(left + 1), 0));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  // Refused socket calls fail with EAFNOSUPPORT instead of ending the thread.
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)));
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  // No-new-privileges lets a process without CAP_SYS_ADMIN install the filter. Flags 0 apply the
  // filter to the calling thread only, and threads and processes it creates afterwards inherit it.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return sysFailure("no_new_privs", errno);
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) != 0) return sysFailure("seccomp filter", errno);
  return std::nullopt;
}

std::optional<core::Error> addVethPair(const std::string& name, const std::string& peer, int mtu) {
  ifinfomsg link{};
  link.ifi_family = AF_UNSPEC;
  // NLM_F_EXCL makes the request fail when a link of that name already exists.
  rtRequest req(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, &link, sizeof link);
  req.attr(IFLA_IFNAME, name);
  // The nesting is: link info holds the kind and the kind data, and the kind data holds the peer's
  // own ifinfomsg and name. The nested attributes are closed innermost first.
  const auto info = req.begin(IFLA_LINKINFO);
  req.attr(IFLA_INFO_KIND, std::string("veth"));
  const auto data = req.begin(IFLA_INFO_DATA);
  const auto peerInfo = req.begin(VETH_INFO_PEER);
  req.append(&link, sizeof link);
  req.attr(IFLA_IFNAME, peer);
  req.end(peerInfo);
  req.end(data);
  req.end(info);
  if (auto err = req.send("add veth " + name)) return err;
  // Both ends are brought up, each taking the MTU when it is positive.
  if (auto err = setLinkUp(name, mtu)) return err;
  return setLinkUp(peer, mtu);
}

// Also brings the link up.
std::optional<core::Error> setLinkMTU(const std::string& name, int mtu) { return setLinkUp(name, mtu); }

std::optional<core::Error> setNetSetting(const std::string& name, const std::string& value) {
  // Opened by the calling thread, so the setting is its namespace's.
  const std::string path = "/proc/sys/net/" + name;
  core::fs::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return sysFailure("open " + path, errno);
  // The value is written with a trailing newline.
  return core::fs::writeAll(fd.get(), value + "\n", path);
}

std::optional<core::Error> addAddress(const std::string& dev, const std::string& cidr) {
  auto c = parseCIDR(cidr);
  if (!c) return core::Error("not a network: " + cidr);
  ifaddrmsg a{};
  a.ifa_family = static_cast<unsigned char>(c->family);
  a.ifa_prefixlen = static_cast<unsigned char>(c->prefix);
  // IPv6 addresses skip duplicate-address detection so they can be used at once.
  a.ifa_flags = c->family == AF_INET6 ? IFA_F_NODAD : 0;
  a.ifa_index = ::if_nametoindex(dev.c_str());
  // if_nametoindex returns 0 for an unknown link, and that failure is reported with errno.
  if (a.ifa_index == 0) return sysFailure("no link " + dev, errno);
  rtRequest req(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, &a, sizeof a);
  // The local and peer addresses are the same, as for a link that is not point-to-point.
  req.attr(IFA_LOCAL, c->addr, c->size);
  req.attr(IFA_ADDRESS, c->addr, c->size);
  if (auto err = req.send("add address " + cidr)) return err;
  if (c->family == AF_INET6) return waitForIPv6LocalRoute(c->addr, cidr);
  return std::nullopt;
}

namespace {

core::Result<rtRequest> routeRequest(const RouteSpec& route) {
  auto c = parseCIDR(route.dest);
  if (!c) return core::fail(core::Error("not a network: " + route.dest));
  rtmsg r{};
  r.rtm_family = static_cast<unsigned char>(c->family);
  r.rtm_dst_len = static_cast<unsigned char>(c->prefix);
  // A local route goes to the local table with host scope. Any other route goes to the main table,
  // with link scope when it has no gateway and universe scope when it has one.
  r.rtm_table = route.local ? RT_TABLE_LOCAL : RT_TABLE_MAIN;
  r.rtm_protocol = RTPROT_BOOT;
  r.rtm_scope = route.local ? RT_SCOPE_HOST : (route.via.empty() ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE);
  r.rtm_type = route.local ? RTN_LOCAL : RTN_UNICAST;
  rtRequest req(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, &r, sizeof r);
  // A prefix of 0 is a default route, which is sent without a destination.
  if (c->prefix > 0) req.attr(RTA_DST, c->addr, c->size);
  if (!route.dev.empty()) {
    const unsigned index = ::if_nametoindex(route.dev.c_str());
    if (index == 0) return core::fail(sysFailure("no link " + route.dev, errno));
    req.attr(RTA_OIF, static_cast<std::uint32_t>(index));
  }
  for (const auto& [type, text] : {std::pair{RTA_GATEWAY, route.via}, std::pair{RTA_PREFSRC, route.source}}) {
    if (text.empty()) continue;
    auto a = parseCIDR(text);
    // The gateway and the preferred source must both be of the destination's family.
    if (!a || a->family != c->family) return core::fail(core::Error("not an address of the route's family: " + text));
    req.attr(type, a->addr, a->size);
  }
  if (route.mtu > 0) {
    const auto metrics = req.begin(RTA_METRICS);
    req.attr(RTAX_MTU, static_cast<std::uint32_t>(route.mtu));
    req.end(metrics);
  }
  // The request is returned unsent, so addRoute sends it alone and addRoutes batches it with
  // others.
  return req;
}

}  // namespace

std::optional<core::Error> addRoute(const RouteSpec& route) {
  auto req = routeRequest(route);
  if (!req) return req.error();
  return req->send("add route " + route.dest);
}

std::optional<core::Error> addRoutes(const std::vector<RouteSpec>& routes) {
  core::fs::Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) return sysFailure("add routes: netlink socket", errno);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // Few enough requests at a time that their acknowledgements fit the socket's buffer.
  constexpr std::size_t kBatch = 128;
  std::vector<char> batch;
  // Empty input sends nothing and succeeds. Each batch of up to 128 requests goes out in one
  // sendto, and acknowledgements are then counted until every request of the batch has one.
  for (std::size_t first = 0; first < routes.size(); first += kBatch) {
    const std::size_t count = std::min(kBatch, routes.size() - first);
    batch.clear();
    for (std::size_t i = first; i < first + count; ++i) {
      auto req = routeRequest(routes[i]);
      if (!req) return req.error();
      batch.insert(batch.end(), req->bytes().begin(), req->bytes().end());
    }
    if (::sendto(fd.get(), batch.data(), batch.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      return sysFailure("add routes: send", errno);
    }
    for (std::size_t acked = 0; acked < count;) {
      alignas(nlmsghdr) char reply[8192];
      const ssize_t n = ::recv(fd.get(), reply, sizeof reply, 0);
      if (n < 0) return sysFailure("add routes: receive", errno);
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type != NLMSG_ERROR) continue;
        const int err = reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
        // Every request carries sequence number 1, so a failure cannot be matched to its own route
        // and is reported by the batch's first destination. Routes from earlier batches stay in
        // place after any failure, including a route that cannot be built.
        if (err != 0) return sysFailure("add routes: a route near " + routes[first].dest, -err);
        ++acked;
      }
    }
  }
  return std::nullopt;
}

std::vector<RouteSpec> manyRoutes(int family, std::size_t count, const std::string& dev) {
  std::vector<RouteSpec> out;
  out.reserve(count);
  char text[64];
  for (std::size_t i = 0; i < count; ++i) {
    if (family == AF_INET6) {
      // Produces distinct /64 networks: for i = 70000 the groups are 0x8000 + 1 and 0x1170, giving
      // 2001:db8:8001:1170::/64.
      std::snprintf(text, sizeof text, "2001:db8:%zx:%zx::/64", 0x8000 + (i >> 16), i & 0xffff);
    } else {
      std::snprintf(text, sizeof text, "10.%zu.%zu.%zu/32", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
    }
    // Only the destination and link are set; the other fields keep their defaults.
    out.push_back({.dest = text, .dev = dev});
  }
  return out;
}

std::uint64_t bytesReadByThisThread() {
  // Reads the calling thread's I/O counters, where rchar counts the bytes it read through
  // read-like system calls. Returns 0 when the file or the key cannot be read.
  std::ifstream in("/proc/thread-self/io");
  for (std::string key; in >> key;) {
    std::uint64_t value = 0;
    in >> value;
    if (key == "rchar:") return value;
  }
  return 0;
}

}  // namespace talmyr::testsupport
