// The loopback HTTP server's reading of a request, byte for byte and without a socket: which
// host a request names, how its body is framed, and what a hostile client's near-miss tokens
// come to.
#include <gtest/gtest.h>

#include <string>

#include "core/httpserver.h"

using namespace talmyr::core;
using namespace talmyr::core::http;
using namespace std::string_literals;

namespace {

// The first answer to a connection's bytes, and what the handler saw ("" when it never ran).
struct ReadOutcome {
  int status = 0;
  bool close = false;  // the answer closes the connection
  std::string seen;    // "host=... path=... q=... body=..." of the last request handled
};

ReadOutcome readOutcomeOf(std::string_view bytes) {
  ReadOutcome o;
  const std::string answer = answerInProcess(bytes, [&](const Context&, const ServerRequest& req, ServerResponse&) {
    o.seen = "host=" + req.host + " path=" + req.path + " q=" + req.queryValue("q") + " body=" + req.body;
  });
  if (answer.starts_with("HTTP/1.1 ") && answer.size() >= 12) o.status = std::stoi(answer.substr(9, 3));
  const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
  o.close = head.find("\r\nConnection: close\r\n") != std::string::npos;
  return o;
}

const std::string kChunkedHead = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";

// A chunked request whose one chunk "a" has `ext` after its size and whose trailer is
// `trailer` (a whole line, or nothing).
std::string chunkedWith(const std::string& ext, const std::string& trailer = "") {
  return kChunkedHead + "1" + ext + "\r\na\r\n0\r\n" + trailer + "\r\n";
}

}  // namespace

TEST(HttpServerStrict, ReadsEachRequestByTheProtocolsRules) {
  const std::string kelvin = "\xE2\x84\xAA", longS = "\xC5\xBF";  // fold to "k" and "s" in Unicode
  std::string smallChunks, flood;
  for (int i = 0; i < 4096; ++i) smallChunks += "10\r\n" + std::string(16, 'b') + "\r\n";
  for (int i = 0; i < 20; ++i) flood += "1;" + std::string(4000, 'x') + "\r\na\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    std::string seen;  // what the handler saw; "" when it must not run
  } cases[] = {
      // Protocol tokens compare in ASCII letter case only.
      {"chunked with a Kelvin sign is another coding",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chun" + kelvin + "ed\r\n\r\n1\r\na\r\n0\r\n\r\n", 501, ""},
      {"CHUNKED", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: CHUNKED\r\n\r\n1\r\na\r\n0\r\n\r\n", 200,
       "host=h path=/ q= body=a"},
      {"close with a long s keeps the connection", "GET / HTTP/1.1\r\nHost: h\r\nConnection: clo" + longS + "e\r\n\r\n",
       200, "host=h path=/ q= body="},
      {"CLOSE", "GET / HTTP/1.1\r\nHost: h\r\nConnection: CLOSE\r\n\r\n", 200, "host=h path=/ q= body="},

      // One host, from the right place.
      {"absolute form: its authority is the host",
       "POST http://evil.example/p?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n\r\na", 200,
       "host=evil.example path=/p q=1 body=a"},
      {"absolute form without a path", "GET HTTP://127.0.0.1:8080 HTTP/1.1\r\nHost: x\r\n\r\n", 200,
       "host=127.0.0.1:8080 path=/ q= body="},
      {"absolute form with user information", "GET http://u@127.0.0.1/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, ""},
      {"absolute form of another scheme", "GET ftp://127.0.0.1/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, ""},
      {"absolute form without authority", "GET http:///p HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, ""},
      {"a path that starts with two slashes names no host", "GET //evil.example/p HTTP/1.1\r\nHost: h\r\n\r\n", 200,
       "host=h path=//evil.example/p q= body="},
      {"a target of no form", "GET p HTTP/1.1\r\nHost: h\r\n\r\n", 400, ""},
      {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", 200, "host=h path=* q= body="},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 400, ""},
      {"the same Host twice", "GET / HTTP/1.1\r\nHost: h\r\nhost: h\r\n\r\n", 400, ""},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400, ""},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 200, "host= path=/ q= body="},

      // A later minor version of HTTP/1 is served as HTTP/1.1, by 1.1's rules; any other
      // version is refused.
      {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", 200, "host=h path=/ q= body="},
      {"HTTP/1.9 with chunks", "POST / HTTP/1.9\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", 200,
       "host=h path=/ q= body=a"},
      {"HTTP/1.2 without Host", "GET / HTTP/1.2\r\n\r\n", 400, ""},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505, ""},
      {"HTTP/0.9", "GET / HTTP/0.9\r\nHost: h\r\n\r\n", 505, ""},
      {"HTTP/1.10", "GET / HTTP/1.10\r\nHost: h\r\n\r\n", 505, ""},
      {"HTTP/1.x", "GET / HTTP/1.x\r\nHost: h\r\n\r\n", 505, ""},
      {"HTTP/1.", "GET / HTTP/1.\r\nHost: h\r\n\r\n", 505, ""},
      {"HTTP/1", "GET / HTTP/1\r\nHost: h\r\n\r\n", 505, ""},
      {"HTTP/12.1", "GET / HTTP/12.1\r\nHost: h\r\n\r\n", 505, ""},
      {"http/1.2 in small letters", "GET / http/1.2\r\nHost: h\r\n\r\n", 400, ""},

      // A fragment never comes from a client.
      {"fragment after the query", "GET /p?q=1#f HTTP/1.1\r\nHost: h\r\n\r\n", 400, ""},
      {"query inside the fragment", "GET /p#f?q=1 HTTP/1.1\r\nHost: h\r\n\r\n", 400, ""},

      // Chunk extensions and trailers are checked.
      {"NUL in an extension", chunkedWith(";a=\0b"s), 400, ""},
      {"bare CR in an extension", chunkedWith(";a\rb"), 400, ""},
      {"control byte in an extension", chunkedWith(";a=\x01"), 400, ""},
      {"DEL in an extension", chunkedWith(";a=\x7f"), 400, ""},
      {"tab in an extension", chunkedWith(";a=\tb"), 200, "host=h path=/ q= body=a"},
      {"control byte in a trailer", chunkedWith("", "X: a\x01z\r\n"), 400, ""},
      {"bare CR in a trailer", chunkedWith("", "X: a\rz\r\n"), 400, ""},
      {"trailer without colon", chunkedWith("", "Broken\r\n"), 400, ""},
      {"folded trailer", chunkedWith("", "X: a\r\n z\r\n"), 400, ""},
      {"tab in a trailer", chunkedWith("", "X: a\tz\r\n"), 200, "host=h path=/ q= body=a"},
      // ... and bounded: size lines may not outgrow the body they frame by more than 64 KiB.
      {"extension flood", kChunkedHead + flood + "0\r\n\r\n", 400, ""},
      {"many small chunks", kChunkedHead + smallChunks + "0\r\n\r\n", 200,
       "host=h path=/ q= body=" + std::string(4096 * 16, 'b')},

      // Transfer-Encoding that leaves the framing unknown.
      {"empty Transfer-Encoding beside a length",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\nContent-Length: 1\r\n\r\na", 400, ""},
      {"Transfer-Encoding of empty elements", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: , \r\n\r\n", 400, ""},
      {"HTTP/1.0 with Transfer-Encoding",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", 400, ""},
      {"chunked twice in one field",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", 400, ""},
      {"chunked twice in two fields",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n",
       400, ""},
      {"chunked with an empty element", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked,\r\n\r\n1\r\na\r\n0\r\n\r\n",
       200, "host=h path=/ q= body=a"},
  };
  for (const auto& c : cases) {
    auto o = readOutcomeOf(c.bytes);
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.seen, c.seen) << c.name;
    // A refusal closes; an answer closes when the request asks for it (or is HTTP/1.0).
    const bool closes = c.status >= 400 || std::string_view(c.name) == "CLOSE" ||
                        c.bytes.find(" HTTP/1.0\r\n") != std::string::npos;
    EXPECT_EQ(o.close, closes) << c.name;
  }
}
