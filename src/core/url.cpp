/*
 * Turns URL text into the scheme, host, port and path of a URL, and tells IP literals and loopback
 * hosts apart. parse() first refuses control bytes, cuts the fragment, reads the scheme and cuts
 * the query. It then either decodes the rest as a path, or splits an authority into user
 * information (dropped), host and port. The host goes through percentDecodeHost, which also checks
 * each raw byte; the path goes through percentDecodePath, which checks only escapes. parseIP hands
 * the text to inet_pton, and isLoopbackHostname combines it with isLoopbackIP.
 */
#include "core/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>

#include "core/text.h"

namespace talmyr::core::url {

namespace {

// Empty, or a ':' followed only by digits; a ':' alone passes, so "[::1]:" keeps an empty port.
bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p.front() != ':') return false;
  for (char c : p.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Bytes from 0x80 up pass, so UTF-8 names survive. The NUL test is needed because strchr also
// finds the string's terminator.
bool validHostByte(unsigned char c) {
  if (c >= 0x80) return true;
  if (std::isalnum(c)) return true;
  return c != '\0' && std::strchr("-._~!$&'()*+,;=:[]<>\"", c) != nullptr;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An escape needs two hex digits after '%' ("a%2" fails at i=1, size 3). The byte it gives is
// appended without the validHostByte check that raw bytes get.
std::optional<std::string> percentDecodeHost(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    if (!validHostByte(c)) return std::nullopt;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// A path with its percent escapes decoded; absent when an escape is malformed.
std::optional<std::string> percentDecodePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]);
    int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<URL> parse(std::string_view raw) {
  // Tabs, newlines and DEL make the whole URL absent; bytes from 0x80 up are let through.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view rest = raw;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  URL u;
  // Letters may appear anywhere in a scheme, and digits and "+-." after its first byte. The first
  // other byte ends the scan, and only a ':' there makes a scheme, so "a/b:c" and "1x:y" get none.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (std::isalpha(c)) continue;
    if ((std::isdigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      u.scheme = std::string(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with("//") || (u.scheme.empty() && rest.starts_with("///"))) {
    if (!u.scheme.empty() && !rest.starts_with('/')) return u;  // "scheme:opaque"
    auto path = percentDecodePath(rest);
    if (!path) return std::nullopt;
    u.path = std::move(*path);
    return u;
  }

  auto authority = rest.substr(2);
  std::string_view pathPart;
  if (auto slash = authority.find('/'); slash != std::string_view::npos) {
    pathPart = authority.substr(slash);
    authority = authority.substr(0, slash);
  }
  // The last '@' ends the user information, so "a@b@h" gives host "h".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    auto end = host.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(end + 1))) return std::nullopt;
    port = host.substr(end + 1);
    host = host.substr(1, end - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  auto decoded = percentDecodeHost(host);
  if (!decoded) return std::nullopt;
  u.hostname = *decoded;
  if (!port.empty()) u.port = std::string(port.substr(1));
  auto path = percentDecodePath(pathPart);
  if (!path) return std::nullopt;
  u.path = std::move(*path);
  return u;
}

std::optional<std::vector<std::uint8_t>> parseIP(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return std::nullopt;
  std::string z(s);
  in_addr v4{};
  if (inet_pton(AF_INET, z.c_str(), &v4) == 1) {
    std::vector<std::uint8_t> b(4);
    std::memcpy(b.data(), &v4, 4);
    return b;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, z.c_str(), &v6) == 1) {
    std::vector<std::uint8_t> b(16);
    std::memcpy(b.data(), &v6, 16);
    return b;
  }
  return std::nullopt;
}

// A 16-byte address is IPv4-mapped when bytes 0-9 are zero and bytes 10-11 are 0xff; then byte 12
// decides. Sizes other than 4 and 16 are never loopback.
bool isLoopbackIP(std::span<const std::uint8_t> ip) {
  if (ip.size() == 4) return ip[0] == 127;
  if (ip.size() != 16) return false;
  bool mapped = ip[10] == 0xff && ip[11] == 0xff;
  for (int i = 0; i < 10; ++i) mapped = mapped && ip[i] == 0;
  if (mapped) return ip[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[15] == 1;
}

bool isLoopbackHostname(std::string_view hostname) {
  if (text::equalFold(hostname, "localhost")) return true;
  auto ip = parseIP(hostname);
  return ip && isLoopbackIP(*ip);
}

}  // namespace talmyr::core::url
