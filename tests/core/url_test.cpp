// The one URL parser, IP literals and the loopback test.
#include "core/url.h"

#include <gtest/gtest.h>

namespace talmyr::core::url {
namespace {

// Each row gives the scheme, host and port parse should report, or ok=false for input it must
// reject. Scheme and host keep their case, IPv6 brackets are stripped, userinfo is dropped and a
// host escape is decoded (%41 gives A); a non-digit port, an unclosed or trailing bracket, a bad
// escape, a space, a tab or an empty scheme fail.
TEST(Url, ParseTakesSchemeHostAndPort) {
  struct Case {
    const char* in;
    bool ok;
    const char* scheme;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"http://127.0.0.1:45910", true, "http", "127.0.0.1", "45910"},
      {"HTTP://LOCALHOST:1/v1/models?x=1#f", true, "HTTP", "LOCALHOST", "1"},
      {"http://[::1]:45910/", true, "http", "::1", "45910"},
      {"https://user:pw@example.com/a", true, "https", "example.com", ""},
      {"http://ex%41mple.com", true, "http", "exAmple.com", ""},
      {"/relative/path", true, "", "", ""},
      {"mailto:x@y", true, "mailto", "", ""},
      {"http://host:80x", false, "", "", ""},
      {"http://[::1", false, "", "", ""},
      {"http://[::1]x", false, "", "", ""},
      {"http://bad%zz", false, "", "", ""},
      {"http://sp ace", false, "", "", ""},
      {"http://a\tb", false, "", "", ""},
      {":nope", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = parse(c.in);
    // ASSERT leaves the whole test on the first mismatch, so the dereferences below never run on
    // an empty result.
    ASSERT_EQ(u.has_value(), c.ok) << c.in;
    if (!u) continue;
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->hostname, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
  }
}

// The path is decoded after query and fragment are cut off, so "%zz" in the query does not fail
// the parse. A file URL keeps the slash before a drive letter and drops a "localhost" host; no
// path, or an opaque part after the scheme, gives "".
TEST(Url, ParseDecodesThePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h/models/a%20b.gguf?x=%zz#y", "/models/a b.gguf"},
      {"file:///C:/models/a.gguf", "/C:/models/a.gguf"},
      {"file://localhost/srv/m.gguf", "/srv/m.gguf"},
      {"models/a.gguf", "models/a.gguf"},
      {"https://h", ""},
      {"file:relative/a.gguf", ""},  // an opaque part is not a path
      {"", ""},
  };
  for (const auto& [in, path] : cases) {
    auto u = parse(in);
    ASSERT_TRUE(u) << in;
    EXPECT_EQ(u->path, path) << in;
  }
  // A bad escape in the path, whether a non-hex digit or only one digit after "%", fails the whole
  // parse.
  EXPECT_FALSE(parse("https://h/%zz"));
  EXPECT_FALSE(parse("https://h/a%4"));
  EXPECT_FALSE(parse("/x%g0"));
}

// isLoopbackHostname wants a bare host: "localhost" in any case, any 127.x.x.x, "::1" in any
// spelling, or an IPv4-mapped 127 address. Brackets, a port, a trailing dot, the unspecified
// addresses and "" are not loopback.
TEST(Url, LoopbackHostnames) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},   {"LocalHost", true},      {"127.0.0.1", true},   {"127.255.1.2", true},
      {"::1", true},         {"::ffff:127.0.0.9", true}, {"0:0:0:0:0:0:0:1", true},
      {"192.168.1.5", false}, {"0.0.0.0", false},      {"::", false},         {"::2", false},
      {"localhost.", false}, {"[::1]", false},         {"127.0.0.1:80", false}, {"example.com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackHostname(c.host), c.loopback) << c.host;
  // An embedded NUL never reads as the address before it.
  EXPECT_FALSE(isLoopbackHostname(std::string_view("127.0.0.1\0x", 11)));
  // parseIP gives the address bytes, 4 for dotted IPv4 and 16 for IPv6; a three-part dotted form
  // is rejected.
  EXPECT_EQ(parseIP("10.1.2.3"), (std::vector<std::uint8_t>{10, 1, 2, 3}));
  EXPECT_EQ(parseIP("::1")->size(), 16u);
  EXPECT_FALSE(parseIP("1.2.3"));
}

}  // namespace
}  // namespace talmyr::core::url
