#include "core/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talmyr::core::url {
namespace {

TEST(URLParse, References) {
  struct Case {
    std::string in;
    std::string scheme, host, hostname, port, path, opaque, query, fragment;
  };
  const std::vector<Case> cases = {
      {"https://Example.com:8443/a%20b/model.gguf?x=1#frag%21", "https", "Example.com:8443", "Example.com", "8443",
       "/a b/model.gguf", "", "x=1", "frag!"},
      {"HTTPS://h/", "https", "h", "h", "", "/", "", "", ""},
      {"file:///C:/models/a.gguf", "file", "", "", "", "/C:/models/a.gguf", "", "", ""},
      {"file://localhost/srv/m.gguf", "file", "localhost", "localhost", "", "/srv/m.gguf", "", "", ""},
      {"file://[::1]:99/x", "file", "[::1]:99", "::1", "99", "/x", "", "", ""},
      {"file:relative/a.gguf", "file", "", "", "", "", "relative/a.gguf", "", ""},
      {"models/a.gguf", "", "", "", "", "models/a.gguf", "", "", ""},
      {"//cdn.example/x", "", "cdn.example", "cdn.example", "", "/x", "", "", ""},
      {"///x", "", "", "", "", "///x", "", "", ""},
      {"https://user:pw@h/x", "https", "h", "h", "", "/x", "", "", ""},
      {"C:\\models\\a.gguf", "c", "", "", "", "", "\\models\\a.gguf", "", ""},
      {"", "", "", "", "", "", "", "", ""},
      {"a?", "", "", "", "", "a", "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = parse(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->port(), c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->opaque, c.opaque) << c.in;
    EXPECT_EQ(u->rawQuery, c.query) << c.in;
    EXPECT_EQ(u->fragment, c.fragment) << c.in;
  }
}

TEST(URLParse, Failures) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {":nothing", "parse \":nothing\": missing protocol scheme"},
      {"https://h/a\x01", "parse \"https://h/a\\x01\": net/url: invalid control character in URL"},
      {"https://h/%zz", "parse \"https://h/%zz\": invalid URL escape \"%zz\""},
      {"https://h/%4", "parse \"https://h/%4\": invalid URL escape \"%4\""},
      {"https://h:port/", "parse \"https://h:port/\": invalid port \":port\" after host"},
      {"https://[::1/", "parse \"https://[::1/\": missing ']' in host"},
      {"https://a b/", "parse \"https://a b/\": invalid character \" \" in host name"},
      {"https://h%2F/", "parse \"https://h%2F/\": invalid URL escape \"%2F\""},
      {"https://us er@h/", "parse \"https://us er@h/\": net/url: invalid userinfo"},
      {"a:b/c", ""},  // a scheme "a" with an opaque part: fine
      {"1a:b/c", "parse \"1a:b/c\": first path segment in URL cannot contain colon"},
      {"https://h/#%zz", "parse \"https://h/#%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& [in, want] : cases) {
    auto u = parse(in);
    if (want.empty()) {
      EXPECT_TRUE(u) << in;
      continue;
    }
    ASSERT_FALSE(u) << in;
    EXPECT_EQ(u.error().text(), want);
  }
}

}  // namespace
}  // namespace talmyr::core::url
