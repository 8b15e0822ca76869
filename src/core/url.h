// URL references, parsed the way the hub and the node's peers read them (RFC 3986 with the
// usual leniency): "scheme:opaque", "scheme://user@host:port/path?query#fragment", and
// relative references ("models/a.gguf", "/x", "//host/x").
//
// parse fails (with `parse "<url>": <reason>`) on a control byte, a scheme that is only ":",
// an invalid percent escape in the path, host or fragment, a character that cannot appear in a
// host, a port that is not digits, a "[" host without "]", invalid user information, or a
// relative reference whose first segment holds a ":" (it would read as a scheme). The scheme
// is lower-cased; path, host and fragment come back percent-decoded.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace talmyr::core::url {

struct URL {
  std::string scheme;    // lower case; empty for a relative reference
  std::string opaque;    // what follows "scheme:" when it does not begin with "/"
  std::string userinfo;  // as written, without the "@"
  bool hasUserinfo = false;
  std::string host;      // decoded, port included ("example.com:8443", "[::1]:80")
  std::string path;      // decoded
  std::string rawQuery;  // as written, without the "?"
  std::string fragment;  // decoded, without the "#"

  // The host without port and brackets ("::1" for "[::1]:80").
  std::string hostname() const;
  // The port digits, empty when none.
  std::string port() const;
};

Result<URL> parse(std::string_view raw);

}  // namespace talmyr::core::url
