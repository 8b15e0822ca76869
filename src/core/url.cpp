#include "core/url.h"

#include "core/text.h"

namespace talmyr::core::url {

namespace {

enum class Mode { path, host, zone, fragment, userinfo };

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether an ASCII byte may not appear unescaped in a host (or a zone).
bool notHostByte(unsigned char c) {
  if (isAlnum(c)) return false;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) == std::string_view::npos;
}

Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        return fail(Error("invalid URL escape " + text::quote(s.substr(i, 3))));
      }
      int v = unhex(s[i + 1]) << 4 | unhex(s[i + 2]);
      // In a host only %25 (the zone's "%") and escapes of non-ASCII bytes may appear.
      if (mode == Mode::host && v < 0x80 && s.substr(i, 3) != "%25") {
        return fail(Error("invalid URL escape " + text::quote(s.substr(i, 3))));
      }
      out += static_cast<char>(v);
      i += 3;
      continue;
    }
    if ((mode == Mode::host || mode == Mode::zone) && c < 0x80 && notHostByte(c)) {
      return fail(Error("invalid character " + text::quote(s.substr(i, 1)) + " in host name"));
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p.front() != ':') return false;
  for (char c : p.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(ch) == std::string_view::npos) return false;
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return fail(Error("missing ']' in host"));
    auto colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return fail(Error("invalid port " + text::quote(colonPort) + " after host"));
    // An IPv6 zone ("%25eth0") may hold bytes a host may not.
    if (auto zone = host.substr(0, close).find("%25"); zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Mode::host);
      if (!h1) return h1;
      auto h2 = unescape(host.substr(zone, close - zone), Mode::zone);
      if (!h2) return h2;
      auto h3 = unescape(host.substr(close), Mode::host);
      if (!h3) return h3;
      std::string out = std::move(*h1);
      out.append(*h2).append(*h3);
      return out;
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    auto colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return fail(Error("invalid port " + text::quote(colonPort) + " after host"));
  }
  return unescape(host, Mode::host);
}

std::optional<Error> parseReference(std::string_view raw, URL& u) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Error("net/url: invalid control character in URL");
  }
  std::string_view rest = raw;
  if (raw == "*") {
    u.path.assign(1, '*');
    return std::nullopt;
  }
  // The scheme: a letter, then letters, digits, "+", "-" or "."; anything else before a ":"
  // means there is none.
  for (size_t i = 0; i < raw.size(); ++i) {
    auto c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      u.scheme = text::toLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return std::nullopt;
    }
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Error("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    auto authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    auto at = authority.rfind('@');
    auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return host.error();
    u.host = std::move(*host);
    if (at != std::string_view::npos) {
      auto info = authority.substr(0, at);
      if (!validUserinfo(info)) return Error("net/url: invalid userinfo");
      if (auto decoded = unescape(info, Mode::userinfo); !decoded) return decoded.error();
      u.userinfo = std::string(info);
      u.hasUserinfo = true;
    }
  }
  auto path = unescape(rest, Mode::path);
  if (!path) return path.error();
  u.path = std::move(*path);
  return std::nullopt;
}

}  // namespace

std::string URL::hostname() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    auto close = h.find(']');
    if (close != std::string_view::npos) return std::string(h.substr(1, close - 1));
    return std::string(h.substr(1));
  }
  if (auto colon = h.rfind(':'); colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    return std::string(h.substr(0, colon));
  }
  return std::string(h);
}

std::string URL::port() const {
  std::string_view h = host;
  auto colon = h.rfind(':');
  if (colon == std::string_view::npos) return {};
  if (h.starts_with('[') && h.find(']') > colon) return {};
  auto p = h.substr(colon);
  return validOptionalPort(p) ? std::string(p.substr(1)) : std::string();
}

Result<URL> parse(std::string_view raw) {
  URL u;
  auto hash = raw.find('#');
  auto ref = raw.substr(0, hash);
  if (auto err = parseReference(ref, u)) {
    return fail(Error::wrapping("parse " + text::quote(ref) + ": " + err->text(), {*err}));
  }
  if (hash != std::string_view::npos) {
    auto fragment = unescape(raw.substr(hash + 1), Mode::fragment);
    if (!fragment) {
      return fail(Error::wrapping("parse " + text::quote(raw) + ": " + fragment.error().text(), {fragment.error()}));
    }
    u.fragment = std::move(*fragment);
  }
  return u;
}

}  // namespace talmyr::core::url
