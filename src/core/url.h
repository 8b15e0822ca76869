// URLs and IP addresses as text: one URL parser for the whole node, IP literals, and the
// loopback test.
//
// parse() reads an absolute or relative URL the way the node's address rules need it: the
// scheme as written, the host name without brackets, port or user information, and the path,
// both percent-decoded. It refuses what a strict URL reader refuses in those parts (control
// characters, a port that is not digits, an unclosed "[", a bad percent escape or a byte that
// cannot stand in a host, a bad percent escape in the path). Query, fragment and the opaque
// part of "scheme:opaque" are not kept.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talmyr::core::url {

struct URL {
  std::string scheme;    // as written ("HTTP" stays "HTTP"); empty for a relative reference
  std::string hostname;  // without port and brackets; empty when the URL has no authority
  std::string port;      // the digits after the host's ":"; empty when none
  std::string path;      // decoded; empty when none (and for "scheme:opaque")
};

// Absent when the URL is malformed (see the top of this file).
std::optional<URL> parse(std::string_view raw);

// An IPv4 (dotted quad) or IPv6 literal without brackets or zone: 4 or 16 bytes in network
// order; absent for anything else (host names included).
std::optional<std::vector<std::uint8_t>> parseIP(std::string_view s);

// 127.0.0.0/8 (also as an IPv4-mapped IPv6 address) or ::1.
bool isLoopbackIP(std::span<const std::uint8_t> ip);

// "localhost" in any letter case, or an IP literal in the loopback range. The host is taken
// as it is: no brackets, port or trailing dot are stripped, and names are never looked up.
bool isLoopbackHostname(std::string_view hostname);

}  // namespace talmyr::core::url
