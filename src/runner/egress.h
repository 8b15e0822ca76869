// Download egress policy: which URLs a job may make the node fetch.
//
// A job names files by URL (a container job's input files, a model to prepare, a custom model
// for a chat job), so the node refuses to fetch from itself, from the provider's local network
// or from other non-public address space. The policy is checked three times over:
//   - validateDownloadURL before any request: the URL must parse, use https (http only to a
//     literal loopback host while loopback downloads are allowed, or to any host for a caller
//     that allows plain http) and its host must resolve to public addresses only (every
//     address the name resolves to);
//   - the same URL check on every redirect target before it is followed, which also refuses a
//     step from https down to http (validateRedirectURL);
//   - inside the HTTP client, on the address each new connection really goes to (after name
//     resolution, so a name that resolves differently the second time is still caught; through
//     a proxy, the proxy's address).
// Loopback addresses pass only when TLM_ALLOW_LOOPBACK_DOWNLOADS is "1" or "true" (local
// testing). A scheme other than http and https is refused naming it, ahead of the host.
//
// The address table (validatePublicIP) refuses loopback, private (10/8, 172.16/12,
// 192.168/16, fc00::/7), link-local (169.254/16, fe80::/10), site-local (fec0::/10),
// multicast (224/4, ff00::/8), unspecified (0.0.0.0/8 whole, ::) and the listed ranges
// 100.64.0.0/10 and 198.18.0.0/15; 240/4 and 255.255.255.255 pass. IPv6 forms that lead to an
// IPv4 host are judged by that IPv4 address like any IPv4 address: IPv4-mapped
// (::ffff:a.b.c.d), IPv4-translated (::ffff:0:a.b.c.d), IPv4-compatible (::a.b.c.d), NAT64
// (64:ff9b::/96 and, for the local-use 64:ff9b:1::/48, only 64:ff9b:1::/96, the one layout
// that reads the same whatever the translator's prefix length; the rest of that range is
// refused), 6to4 (2002::/16, the relay's address) and Teredo (2001::/32: both the server's
// address, bits 32-63, and the client's, the last 32 bits inverted; either one refused
// refuses the address).
//
// Beyond the table, the host and connection checks (validateOutboundIP) refuse the machine's
// own addresses, in any of the forms above (a public address of the machine itself is still
// the machine; each IPv4 address a form carries is judged as well). Two sources are asked, on
// every check, so an address the machine has just gained counts at once: the kernel's routing
// (platform::isLocalAddress, which also knows addresses that are the machine's only through a
// local route) and the interface list (platform::interfaceAddresses); an address either one
// calls the machine's is refused. (Without netlink the kernel's answer comes from a route
// listing read at most once per 2 seconds, so an address gained through a local route counts
// within that time.) Where one cannot be read the other decides; where neither can (say the
// kernel cannot be asked about an IPv6 address and the list needs netlink, which the service
// may not open) the address table alone judges, and the first such check of the process logs
// one warning. But where the kernel's answer would come from a route listing that could be
// read only in part (past its cap), the address is refused (errPrivateAddress, since it may
// be the machine's), never judged by the list or the table, and the first such check of the
// process logs one warning. With loopback allowed, a loopback address passes before either is
// asked.
//
// Thread-safety: the only shared data is the read-only list of extra blocked ranges and the
// warnings' once-per-process flags; checks are independent and may run at the same time. A
// restricted client is safe to share.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "core/http.h"

namespace talmyr::runner {

inline const core::Error errInvalidDownloadURL{"invalid download url"};
inline const core::Error errDownloadHTTPS{"download url must use https"};
inline const core::Error errHostRequired{"host required"};
inline const core::Error errPrivateAddress{"host resolves to local/private address"};
inline const core::Error errHostLookupFailed{"host lookup failed"};
inline const core::Error errHostLookupEmpty{"host lookup returned no addresses"};
// Every refused scheme carries errDownloadHTTPS in its chain: "download url must use https"
// itself for http where only https may go, "download url scheme <scheme> not allowed" (with
// errDownloadScheme) for any other scheme, and errDownloadDowngrade for a redirect from https
// to http.
inline const core::Error errDownloadScheme{"download url scheme not allowed"};
inline const core::Error errDownloadDowngrade{"redirect from https to http refused"};
// The words of the warning logged when the machine's own addresses cannot be had at all.
inline const core::Error errOwnAddressesUnknown{"own interface addresses unknown"};
// The words of the warning logged when a route listing could be read only in part.
inline const core::Error errOwnAddressesPartial{"own addresses known only in part: a route listing cannot be read whole"};

// An IPv4 or IPv6 network.
struct ipNetwork {
  std::array<std::uint8_t, 16> addr{};
  std::size_t size = 0;  // 4 or 16
  int prefix = 0;

  bool contains(std::span<const std::uint8_t> ip) const;
};

// Parses built-in CIDR texts; a malformed entry ends the process (no input reaches this).
std::vector<ipNetwork> mustParseCIDRs(std::initializer_list<std::string_view> cidrs);
// 100.64.0.0/10 and 198.18.0.0/15.
const std::vector<ipNetwork>& blockedExtraRanges();

// One address against the table (4 or 16 bytes; an IPv6 form that carries an IPv4 address,
// see above, is judged as that IPv4 address too). Pure: the machine's own addresses are the
// host and connection checks' concern (validateOutboundIP).
std::optional<core::Error> validatePublicIP(std::span<const std::uint8_t> ip, bool allowLoopback);

// Trimmed, lower case, without brackets, port and one trailing ".".
std::string normalizeHost(std::string_view host);
// "localhost" or a literal address in 127.0.0.0/8 or ::1; names are never looked up.
bool isLoopbackHost(std::string_view host);

// Resolves a name to its addresses (each 4 or 16 bytes). The default asks the system
// resolver for both families.
using HostResolver =
    std::function<core::Result<std::vector<std::vector<std::uint8_t>>>(const core::Context&, const std::string& host)>;
HostResolver systemResolver();

// A look-up that blocks until it has its answer and cannot be interrupted (getaddrinfo).
using BlockingLookup = std::function<core::Result<std::vector<std::vector<std::uint8_t>>>(const std::string& host)>;
// A resolver that runs lookup on a thread of its own and waits for it until the context ends;
// a look-up then still under way is left to finish in the background (its answer dropped).
// systemResolver() is this over getaddrinfo.
HostResolver resolverOnThread(BlockingLookup lookup);

// The machine's own addresses (each 4 or 16 bytes).
using AddressLister = std::function<core::Result<std::vector<std::vector<std::uint8_t>>>()>;
// Whether the kernel routes an address (4 or 16 bytes) to the machine itself.
using LocalAddressTest = std::function<core::Result<bool>(std::span<const std::uint8_t> ip)>;

struct egressOptions {
  // Null means systemResolver().
  HostResolver resolve;
  // Null means platform::isLocalAddress; asked on every check for each form of each address.
  // An error carrying platform::errRouteListingPartial refuses the address.
  LocalAddressTest isLocal;
  // Null means platform::interfaceAddresses(); asked on every check (see the top of this file).
  AddressLister ownAddresses;
  // The whole look-up of one name.
  core::Duration lookupTimeout = std::chrono::seconds(5);
  // Plain http to any host that passes, for a caller whose URLs may name it (the scheme rule
  // applies to redirects too, and a redirect from https never goes to http). Otherwise http
  // only to a literal loopback host while loopback is allowed.
  bool allowPlainHTTP = false;
};

// One address a host names or a connection goes to: the table, then the machine's own
// addresses. Errors: errPrivateAddress.
std::optional<core::Error> validateOutboundIP(std::span<const std::uint8_t> ip, bool allowLoopback,
                                              const egressOptions& opts = {});

std::optional<core::Error> validateRemoteHost(const core::Context& ctx, std::string_view host, bool allowLoopback,
                                              const egressOptions& opts = {});
// A blank URL passes (nothing to fetch).
std::optional<core::Error> validateDownloadURL(std::string_view url, bool allowLoopback,
                                               const egressOptions& opts = {});
// A redirect from `from` to `to`: the URL check on `to`, and no step from https to http
// (errDownloadDowngrade), even for a caller that allows plain http.
std::optional<core::Error> validateRedirectURL(std::string_view from, std::string_view to, bool allowLoopback,
                                               const egressOptions& opts = {});

// An HTTP client for job downloads: every new connection's address passes validateOutboundIP
// (connect time-out 10 s), every redirect passes validateRedirectURL from the URL it leaves,
// and each request without a time-out of its own gets `timeout` for the whole exchange.
std::shared_ptr<core::http::Transport> restrictedHTTPClient(core::Duration timeout, bool allowLoopback,
                                                            egressOptions opts = {});

// TLM_ALLOW_LOOPBACK_DOWNLOADS is exactly "1" or "true" (trimmed, any case).
bool allowLoopbackDownloads(const core::Getenv& getenv = {});
// "1", "on", "yes" or "true" (trimmed, any case).
bool isTruthyEnv(std::string_view value);

}  // namespace talmyr::runner
