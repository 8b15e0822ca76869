/*
 * Tests http::Client against local servers: each call goes through Client::send with a Context,
 * and the checks read both the returned Response and what TestServer recorded. They cover headers
 * and bodies as sent, body size limits, timeouts and cancellation, streamed answers through sink
 * and onHead, streamed uploads from bodyStream or a BodyPipe, redirects and which headers survive
 * them, the connect hook, proxy settings for loopback, connection reuse and certificate checks.
 * Handlers that must block wait on server.stopping() or a Gate, so the client side, not the
 * server, decides when a call ends.
 */
#include "core/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "support/test_server.h"

using namespace talmyr::core;
using namespace talmyr::core::http;
using talmyr::testsupport::Gate;
using talmyr::testsupport::RecordedRequest;
using talmyr::testsupport::Reply;
using talmyr::testsupport::TestServer;
using namespace std::chrono_literals;

namespace {

// A safety net for calls that would otherwise hang on a fault: the tests cancel explicitly and
// expect "context canceled", so reaching this deadline shows the fault.
constexpr auto kGuard = 20s;

// The fixture pairs a started TestServer with a default Client; url() prefixes the server's base
// URL to a path.
class HttpTest : public ::testing::Test {
 protected:
  // If the server cannot start, the ASSERT in SetUp keeps the test body from running against it.
  void SetUp() override { ASSERT_TRUE(server.start()); }
  std::string url(std::string_view path) const { return server.baseUrl() + std::string(path); }

  TestServer server;  // declared first: stops after the client has closed its connections
  Client client;
};

}  // namespace

TEST_F(HttpTest, SendsMethodHeadersAndBodyAsGivenAndReadsTheAnswer) {
  server.on("POST", "/echo", [](const RecordedRequest& r) {
    Reply rep = Reply::json(201, "{\"got\":\"" + r.body + "\"}");
    rep.headers.emplace_back("X-Answer", "yes");
    return rep;
  });
  Request req;
  req.method = "POST";
  req.url = url("/echo");
  // Header names go out as given; the server's lookup by "User-Agent" below still finds the value
  // sent as "user-agent".
  req.headers = {{"Content-Type", "application/json"}, {"X-Node-Signature", "abc"}, {"user-agent", "talmyr-node/1.0"}};
  req.body = "hello";
  auto resp = client.send(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 201);
  EXPECT_TRUE(resp->ok());
  EXPECT_EQ(resp->body, "{\"got\":\"hello\"}");
  // The lower-case lookup finds "X-Answer", so Response::header ignores case.
  EXPECT_EQ(resp->header("x-answer"), "yes");
  // resp->url is the URL that finally answered; with no redirect it equals the request URL.
  EXPECT_EQ(resp->url, url("/echo"));

  auto seen = server.requests("/echo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "hello");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("X-Node-Signature"), "abc");
  EXPECT_EQ(seen[0].header("User-Agent"), "talmyr-node/1.0");
  // Nothing the caller did not ask for: no form content type, no Accept, no Expect.
  EXPECT_FALSE(seen[0].hasHeader("Accept"));
  EXPECT_FALSE(seen[0].hasHeader("Expect"));
}

TEST_F(HttpTest, StatusLineCarriesTheReasonPhrase) {
  server.on("GET", "/busy", [](const RecordedRequest&) { return Reply::json(503, "{}"); });
  server.on("GET", "/teapot", [](const RecordedRequest&) { return Reply::json(418, "{}"); });
  Request req;
  req.url = url("/busy");
  auto resp = client.send(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  // reason holds the phrase from the status line the server sent.
  EXPECT_EQ(resp->reason, "Service Unavailable");
  EXPECT_EQ(resp->statusLine(), "503 Service Unavailable");
  req.url = url("/teapot");
  resp = client.send(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->statusLine(), "418 I'm a teapot");
  // A Response built with only a status has no reason, so statusLine prints the number alone.
  EXPECT_EQ(Response{.status = 503}.statusLine(), "503");
}

TEST_F(HttpTest, MethodsWithAndWithoutBodies) {
  // Each handler echoes the method with the query or the body, so the answer shows exactly what
  // reached the server.
  server.on("GET", "/m", [](const RecordedRequest& r) { return Reply::text(200, r.method + ":" + r.query); });
  server.on("PUT", "/m", [](const RecordedRequest& r) { return Reply::text(200, r.method + ":" + r.body); });
  server.on("DELETE", "/m", [](const RecordedRequest& r) { return Reply::text(200, r.method + ":" + r.body); });
  struct Case {
    std::string method, query, body, want;
  };
  // The GET keeps its percent-encoded query untouched, and an empty PUT body is still sent as a
  // body.
  const Case cases[] = {
      {"GET", "?a=1&b=x%20y", "", "GET:a=1&b=x%20y"},
      {"PUT", "", "blob", "PUT:blob"},
      {"PUT", "", "", "PUT:"},
      {"DELETE", "", "", "DELETE:"},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.url = url("/m") + c.query;
    req.body = c.body;
    auto resp = client.send(Context::background(), req);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->body, c.want);
  }
  auto puts = server.requests("/m");
  ASSERT_EQ(puts.size(), 4u);
  // The third recorded request is the PUT with an empty body: it still carries Content-Length 0
  // rather than leaving the header out.
  EXPECT_EQ(puts[2].header("Content-Length"), "0");
}

TEST_F(HttpTest, RefusesHeaderInjection) {
  Request req;
  req.url = url("/x");
  // A CR LF inside a value would start a new header line; send rejects it before connecting, so
  // the server records no request.
  req.headers = {{"X-Wallet", "w\r\nX-Admin-Key: stolen"}};
  auto resp = client.send(Context::background(), req);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().text().find("invalid header"), std::string::npos);
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(HttpTest, ConnectionFailureNamesTheUrlAndTheReason) {
  Request req;
  req.method = "POST";
  // Nothing listens on loopback port 1 here, so the connect fails, and the error text starts with
  // the method and URL.
  req.url = "http://127.0.0.1:1/x";
  auto resp = client.send(Context::background(), req);
  ASSERT_FALSE(resp);
  const auto& text = resp.error().text();
  EXPECT_TRUE(text.starts_with("POST http://127.0.0.1:1/x: ")) << text;
  EXPECT_NE(text.find("connect"), std::string::npos) << text;
}

TEST_F(HttpTest, BodyLimitsStopReadingAndTellWhetherMoreCame) {
  const std::string big(20000, 'e');
  server.on("GET", "/fail", [&](const RecordedRequest&) { return Reply::text(500, big); });
  server.on("GET", "/fine", [&](const RecordedRequest&) { return Reply::text(200, big); });
  server.on("GET", "/exact", [&](const RecordedRequest&) { return Reply::text(500, std::string(8192, 'x')); });
  struct Case {
    std::string path;
    std::optional<std::size_t> bodyLimit, errorBodyLimit;
    std::size_t wantSize;
    bool wantTruncated;
  };
  // bodyLimit caps every body and errorBodyLimit caps the bodies of error answers such as these
  // 500s; when both apply the smaller wins. truncated is set only when bytes beyond the cap
  // actually came: the 8192-byte /exact body under an 8192 cap is complete, while a zero bodyLimit
  // on the 20000-byte body gives an empty, truncated result.
  const Case cases[] = {
      {"/fail", std::nullopt, 8192, 8192, true},   // error bodies are capped
      {"/fine", std::nullopt, 8192, 20000, false},  // success bodies are not
      {"/fine", 100, std::nullopt, 100, true},
      {"/fail", 100, 8192, 100, true},  // the smaller of both applies
      {"/exact", std::nullopt, 8192, 8192, false},
      {"/fine", 0, std::nullopt, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request req;
    req.url = url(c.path);
    req.bodyLimit = c.bodyLimit;
    req.errorBodyLimit = c.errorBodyLimit;
    auto resp = client.send(Context::background(), req);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->body.size(), c.wantSize);
    EXPECT_EQ(resp->truncated, c.wantTruncated);
  }
}

TEST_F(HttpTest, TimeOutCoversTheWholeExchange) {
  server.on("GET", "/slow", [&](const RecordedRequest&) {
    // The handler blocks until the server stops, so only the client's own timeout can end the
    // call.
    server.stopping().wait();
    return Reply::text(200, "late");
  });
  Request req;
  req.url = url("/slow");
  // req.timeout bounds the whole exchange; after 200ms send fails with errTimeout and a message
  // naming method, URL and duration.
  req.timeout = 200ms;
  auto resp = client.send(Context::background(), req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(is(resp.error(), errTimeout));
  EXPECT_EQ(resp.error().text(), "GET " + url("/slow") + ": request timed out after 200ms");
}

TEST_F(HttpTest, CallerDeadlineAndCancellationGiveTheContextsError) {
  server.on("GET", "/held", [&](const RecordedRequest&) {
    server.stopping().wait();
    return Reply::text(200, "late");
  });
  Request req;
  req.url = url("/held");
  // A one-hour request timeout leaves the caller's context as the only thing that ends these
  // calls.
  req.timeout = 1h;

  // The context's deadline gives errDeadlineExceeded, not the request-level errTimeout.
  auto [deadlineCtx, c1] = withTimeout(Context::background(), 100ms);
  auto r1 = client.send(deadlineCtx, req);
  ASSERT_FALSE(r1);
  EXPECT_TRUE(is(r1.error(), errDeadlineExceeded));

  auto [ctx, cancel] = withCancel(Context::background());
  // Cancelling before send still makes the call fail with the context's cancellation text.
  cancel();
  auto r2 = client.send(ctx, req);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().text(), "context canceled");
}

TEST_F(HttpTest, SinkGetsStreamedAnswerAsItArrivesAndCancellationEndsIt) {
  server.onRaw("GET", "/events", [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      std::string ev = "data: first\n\n";
      sink.write(ev.data(), ev.size());
      server.stopping().wait();  // the stream then stays silent
      return false;
    });
  });
  // The guard context ends the call after kGuard even if cancellation never comes; ctx derives
  // from it, so either one stops the call.
  auto [guardCtx, guardCancel] = withTimeout(Context::background(), kGuard);
  auto [ctx, cancel] = withCancel(guardCtx);
  Gate firstEvent;
  std::string got;
  int status = 0;
  Request req;
  req.url = url("/events");
  // The sink gets the response head with each chunk as it arrives; once a whole event ending in a
  // blank line is in, the gate lets the canceller run.
  req.sink = [&](const Response& head, std::string_view chunk) -> std::optional<Error> {
    status = head.status;
    got.append(chunk);
    if (got.find("\n\n") != std::string::npos) firstEvent.open();
    return std::nullopt;
  };
  // Cancellation comes from another thread while send is blocked reading the silent stream; the
  // lambda holds its own copy of cancel.
  std::thread canceller([&, c = cancel] {
    firstEvent.wait();
    c();
  });
  auto resp = client.send(ctx, req);
  canceller.join();
  ASSERT_FALSE(resp);
  // The call ends with the context's error, and the data received before cancelling has already
  // reached the sink.
  EXPECT_EQ(resp.error().text(), "context canceled");
  EXPECT_EQ(got, "data: first\n\n");
  EXPECT_EQ(status, 200);
}

// The head hook runs as soon as the final head is in, while the server still holds the body
// back (it writes only once the hook has run); a followed redirect and an answer without a
// body each give exactly one call.
TEST_F(HttpTest, HeadHookRunsBeforeTheBodyArrivesOncePerAnswer) {
  // onHead opens headSeen and the content provider waits on it before writing, so a body at the
  // sink proves the hook ran first. The gate stays open after the first path, so later paths only
  // check calls and their order.
  Gate headSeen;
  server.onRaw("GET", "/events", [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader*) {
    res.set_header("X-Kind", "events");
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      (void)headSeen.waitFor(kGuard);  // never opened when the hook waits for the body
      std::string ev = "data: first\n\n";
      sink.write(ev.data(), ev.size());
      sink.done();
      return true;
    });
  });
  server.on("GET", "/moved", [&](const RecordedRequest&) {
    Reply r = Reply::empty(302);
    r.headers.emplace_back("Location", url("/events"));
    return r;
  });
  // A 204 has no body, so the hook runs but the sink never does.
  server.on("GET", "/nothing", [](const RecordedRequest&) { return Reply::empty(204); });

  auto [ctx, cancel] = withTimeout(Context::background(), kGuard);
  // /moved answers 302 to /events; only the final answer's head reaches onHead, so the redirect
  // adds no extra call.
  for (const char* path : {"/events", "/moved", "/nothing"}) {
    SCOPED_TRACE(path);
    std::vector<std::string> seen;
    Request req;
    req.url = url(path);
    req.onHead = [&](const Response& head) {
      // header() returns an optional; "-" marks an answer without X-Kind.
      seen.push_back(fmt::format("head {} {}", head.status, head.header("X-Kind").value_or("-")));
      headSeen.open();
    };
    req.sink = [&](const Response&, std::string_view chunk) -> std::optional<Error> {
      seen.push_back("body " + std::string(chunk));
      return std::nullopt;
    };
    auto resp = client.send(ctx, req);
    ASSERT_TRUE(resp) << resp.error().text();
    if (std::string_view(path) == "/nothing") {
      EXPECT_EQ(seen, (std::vector<std::string>{"head 204 -"}));
    } else {
      EXPECT_EQ(seen, (std::vector<std::string>{"head 200 events", "body data: first\n\n"}));
    }
  }
}

TEST_F(HttpTest, SinkErrorStopsTheTransfer) {
  server.on("GET", "/data", [](const RecordedRequest&) { return Reply::text(200, "abc"); });
  const Error stop("sink refused");
  Request req;
  req.url = url("/data");
  // Returning an error from the sink aborts the transfer, and send hands back that same error, so
  // is() matches it.
  req.sink = [&](const Response&, std::string_view) -> std::optional<Error> { return stop; };
  auto resp = client.send(Context::background(), req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(is(resp.error(), stop));
}

TEST_F(HttpTest, StreamedUploadSendsEachPieceAsSoonAsItIsProduced) {
  Gate firstChunkSeen;
  std::string received;
  std::optional<std::string> transferEncoding;
  server.onRaw("POST", "/stream", [&](const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader* reader) {
    // Recorded so the test can check that the upload went out chunked.
    transferEncoding = req.get_header_value("Transfer-Encoding");
    (*reader)([&](const char* d, size_t n) {
      received.append(d, n);
      firstChunkSeen.open();
      return true;
    });
    res.set_content("ok", "text/plain");
  });
  auto [ctx, cancel] = withTimeout(Context::background(), kGuard);
  int calls = 0;
  Request req;
  req.method = "POST";
  req.url = url("/stream");
  req.headers = {{"Content-Type", "text/event-stream"}, {"Transfer-Encoding", "chunked"}};
  req.bodyStream = [&](const Context& c) -> Result<std::optional<std::string>> {
    // send calls bodyStream again and again; each call returns the next piece, and an empty
    // optional ends the body.
    switch (calls++) {
      case 0:
        return std::optional<std::string>("data: one\n\n");
      case 1:
        // The second piece exists only once the server has seen the first.
        while (!firstChunkSeen.waitFor(10ms)) {
          // Polling in 10ms steps lets the producer notice that the call's context ended and
          // return its error instead of waiting forever.
          if (auto err = c.err()) return fail(*err);
        }
        return std::optional<std::string>("data: two\n\n");
      default:
        return std::optional<std::string>();
    }
  };
  auto resp = client.send(ctx, req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->body, "ok");
  // The second piece was produced only after the server had the first, so getting both shows each
  // piece was sent as soon as it was returned, not held until the end.
  EXPECT_EQ(received, "data: one\n\ndata: two\n\n");
  EXPECT_EQ(transferEncoding, "chunked");
}

TEST_F(HttpTest, StreamedUploadWithKnownLengthSendsContentLength) {
  server.on("PUT", "/blob", [](const RecordedRequest& r) { return Reply::text(200, r.body); });
  std::vector<std::string> pieces = {"abc", "defg", ""};
  std::size_t next = 0;
  Request req;
  req.method = "PUT";
  req.url = url("/blob");
  // 7 is the length of "abc" plus "defg"; with a known length the upload carries Content-Length
  // instead of chunked transfer. The empty third entry is never sent because the producer treats
  // it as the end.
  req.streamLength = 7;
  req.bodyStream = [&](const Context&) -> Result<std::optional<std::string>> {
    if (next < pieces.size() && !pieces[next].empty()) return std::optional<std::string>(pieces[next++]);
    return std::optional<std::string>();
  };
  auto resp = client.send(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->body, "abcdefg");
  auto seen = server.requests("/blob");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Content-Length"), "7");
  EXPECT_FALSE(seen[0].hasHeader("Transfer-Encoding"));
}

TEST_F(HttpTest, BlockedUploadEndsPromptlyOnCancel) {
  // Two ways an upload blocks: the producer waits for data that never comes (a pipe with no
  // writer), or the server stops reading and the socket fills up.
  Gate serverReading;
  server.onRaw("POST", "/reads", [&](const httplib::Request&, httplib::Response& res,
                                     const httplib::ContentReader* reader) {
    (*reader)([&](const char*, size_t) {
      serverReading.open();
      return true;
    });
    res.set_content("done", "text/plain");
  });
  Gate serverHolding;
  server.onRaw("POST", "/ignores", [&](const httplib::Request&, httplib::Response&, const httplib::ContentReader*) {
    serverHolding.open();
    server.stopping().wait();
  });

  for (std::string path : {"/reads", "/ignores"}) {
    SCOPED_TRACE(path);
    auto [guardCtx, guardCancel] = withTimeout(Context::background(), kGuard);
    auto [ctx, cancel] = withCancel(guardCtx);
    // The pipe buffers up to 64 KiB between the writer thread and the reader given to bodyStream.
    BodyPipe pipe(64 << 10);
    std::thread writer([&, p = path] {
      if (p == "/reads") {
        // One event and then nothing: the pipe is not closed, so the reader keeps waiting until
        // the context ends.
        pipe.write(ctx, "data: first\n\n");  // and then nothing more
      } else {
        std::string block(64 << 10, 'x');
        // write returns no error while it succeeds, so the loop fills the pipe and then the socket
        // until a write fails once the context is cancelled.
        while (!pipe.write(ctx, block)) {
        }
      }
    });
    std::thread canceller([&, c = cancel, p = path] {
      (p == "/reads" ? serverReading : serverHolding).wait();
      c();
    });
    Request req;
    req.method = "POST";
    req.url = url(path);
    req.bodyStream = pipe.reader();
    auto resp = client.send(ctx, req);
    canceller.join();
    // Both threads join before the pipe and gates leave scope; for /ignores the writer finishes
    // only because cancellation ended its blocked write.
    writer.join();
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().text(), "context canceled");
  }
}

TEST_F(HttpTest, ProducerErrorAbortsTheCall) {
  server.on("POST", "/x", [](const RecordedRequest&) { return Reply::text(200, "ok"); });
  BodyPipe pipe;
  const Error broken("inference: model crashed");
  // Closed with an error before send, the reader's first call returns that error, and send passes
  // it back so is() matches it.
  pipe.closeWithError(broken);
  Request req;
  req.method = "POST";
  req.url = url("/x");
  req.bodyStream = pipe.reader();
  auto resp = client.send(Context::background(), req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(is(resp.error(), broken));
}

TEST(OriginOf, SchemeHostAndPortInLowerCaseWithDefaultPorts) {
  struct Case {
    const char* name;
    const char* url;
    const char* want;
  };
  // originOf lower-cases scheme and host, adds 443 for https when no port is given, takes the host
  // after any user-info "@", and gives an empty string when there is no scheme.
  const Case cases[] = {
      {"default https port", "https://HuggingFace.co/org/model/resolve/main/x.gguf", "https://huggingface.co:443"},
      {"explicit default port", "https://huggingface.co:443/x", "https://huggingface.co:443"},
      {"other port", "http://127.0.0.1:8081/health", "http://127.0.0.1:8081"},
      {"user info is not the host", "https://huggingface.co@evil.example/x", "https://evil.example:443"},
      {"host only as a prefix", "https://huggingface.co.evil.example/x", "https://huggingface.co.evil.example:443"},
      {"no scheme", "huggingface.co/x", ""},
      {"not a URL", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(originOf(c.url), c.want) << c.name;
}

TEST(BodyPipe, WriterLearnsWhenTheReaderIsGoneOrTheContextEnds) {
  // A capacity of 4 bytes makes one four-byte write fill the pipe.
  BodyPipe pipe(4);
  {
    auto reader = pipe.reader();
    // write returns an optional error; false means the bytes were accepted.
    EXPECT_FALSE(pipe.write(Context::background(), "abcd"));
    auto piece = reader(Context::background());
    ASSERT_TRUE(piece && *piece);
    EXPECT_EQ(**piece, "abcd");
  }
  // The reader was destroyed at the end of the block, so further writes fail with
  // errBodyReaderClosed instead of waiting.
  auto err = pipe.write(Context::background(), "more");
  ASSERT_TRUE(err);
  EXPECT_TRUE(is(*err, errBodyReaderClosed));

  BodyPipe full(4);
  auto reader = full.reader();
  EXPECT_FALSE(full.write(Context::background(), "abcd"));
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread t([c = cancel] { c(); });
  auto blocked = full.write(ctx, "efgh");  // full: waits until the context ends
  t.join();
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->text(), "context canceled");
  // After close the reader still gets the buffered bytes, then an empty optional that marks the
  // end.
  full.close();
  EXPECT_EQ(**reader(Context::background()), "abcd");
  EXPECT_FALSE(reader(Context::background())->has_value());
}

TEST_F(HttpTest, ConcurrentCallsRunInParallel) {
  constexpr int kCalls = 4;
  std::atomic<int> inFlight{0};
  Gate allIn;
  server.on("GET", "/together", [&](const RecordedRequest&) {
    // The handler that brings the count to kCalls opens the gate for all of them.
    if (++inFlight == kCalls) allIn.open();
    // Every call waits for all the others: serialised calls would never get here together.
    bool together = allIn.waitFor(10s);
    // A call not released within 10s answers 503, which leaves ok short of kCalls.
    return Reply::text(together ? 200 : 503, "");
  });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&] {
      Request req;
      req.url = url("/together");
      auto resp = client.send(Context::background(), req);
      if (resp && resp->status == 200) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kCalls);
}

TEST(HttpProxy, LoopbackIsNeverProxied) {
  TestServer server;
  ASSERT_TRUE(server.start());
  server.on("GET", "/direct", [](const RecordedRequest&) { return Reply::text(200, "direct"); });
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);  // nothing listens there
  ::setenv("no_proxy", "example.test", 1);
  // The client is made while the proxy variables are set, and they are cleared right after so no
  // later test sees them; loopback still goes direct although no_proxy does not list it.
  Client client;
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  Request req;
  req.url = server.baseUrl() + "/direct";
  auto resp = client.send(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->body, "direct");
}

TEST(HttpReuse, SequentialCallsReuseTheConnection) {
  TestServer server;
  // Keep-alive lets the client keep one connection across calls; the same remote port on all three
  // requests shows it was reused.
  server.setKeepAlive(true);
  ASSERT_TRUE(server.start());
  server.on("GET", "/a", [](const RecordedRequest&) { return Reply::text(200, "a"); });
  {
    Client client;
    for (int i = 0; i < 3; ++i) {
      Request req;
      req.url = server.baseUrl() + "/a";
      ASSERT_TRUE(client.send(Context::background(), req));
    }
  }
  auto seen = server.requests("/a");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].remotePort, seen[1].remotePort);
  EXPECT_EQ(seen[1].remotePort, seen[2].remotePort);
}

TEST(HttpRedirect, OriginBoundHeadersStayWithTheOriginalOrigin) {
  TestServer origin, other;
  ASSERT_TRUE(origin.start());
  ASSERT_TRUE(other.start());
  // Builds a handler that answers with the given redirect status and Location.
  auto redirect = [](int status, std::string to) {
    return [status, to](const RecordedRequest&) {
      Reply r = Reply::empty(status);
      r.headers.emplace_back("Location", to);
      return r;
    };
  };
  // The chain is 307 within the origin, 308 to another origin, then 302 back: the bound headers
  // must stay on the first hop, be dropped on the second and come back once the target is the
  // first origin again.
  origin.on("POST", "/start", redirect(307, "/same"));
  origin.on("POST", "/same", redirect(308, other.baseUrl() + "/away"));
  other.on("POST", "/away", redirect(302, origin.baseUrl() + "/back"));
  origin.on("GET", "/back", [](const RecordedRequest&) { return Reply::text(200, "home"); });

  Client client;
  Request req;
  req.method = "POST";
  req.url = origin.baseUrl() + "/start";
  req.body = "payload";
  req.headers = {{"Content-Type", "application/json"}, {"X-Bind-Token", "bind"},   {"X-Wallet", "wallet"},
                 {"X-Admin-Key", "admin"},             {"X-Node-Token", "token"}, {"X-Trace", "t1"}};
  auto resp = client.send(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "home");
  EXPECT_EQ(resp->url, origin.baseUrl() + "/back");

  // These four headers are tied to the first request's origin; X-Trace is not and follows every
  // hop.
  const std::vector<std::string> bound = {"X-Bind-Token", "X-Wallet", "X-Admin-Key", "X-Node-Token"};
  auto same = origin.requests("/same");
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].method, "POST");  // 307 repeats method and body
  EXPECT_EQ(same[0].body, "payload");
  for (const auto& h : bound) EXPECT_TRUE(same[0].hasHeader(h)) << h;

  auto away = other.requests("/away");
  ASSERT_EQ(away.size(), 1u);
  EXPECT_EQ(away[0].method, "POST");  // 308 as well
  EXPECT_EQ(away[0].body, "payload");
  for (const auto& h : bound) EXPECT_FALSE(away[0].hasHeader(h)) << h;
  EXPECT_EQ(away[0].header("X-Trace"), "t1");

  auto back = origin.requests("/back");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].method, "GET");  // 302 turns the POST into a GET without a body
  EXPECT_EQ(back[0].body, "");
  // Turning the POST into a GET also drops the body's Content-Type.
  EXPECT_FALSE(back[0].hasHeader("Content-Type"));
  EXPECT_EQ(back[0].header("X-Bind-Token"), "bind");  // back at the original origin
}

TEST(HttpRedirect, CheckRefusesTargetsAndRedirectsCanBeOff) {
  TestServer server;
  ASSERT_TRUE(server.start());
  server.on("GET", "/r", [](const RecordedRequest&) {
    Reply r = Reply::empty(302);
    r.headers.emplace_back("Location", "/target");
    return r;
  });
  server.on("GET", "/loop", [](const RecordedRequest&) {
    Reply r = Reply::empty(302);
    r.headers.emplace_back("Location", "/loop");
    return r;
  });
  server.on("GET", "/target", [](const RecordedRequest&) { return Reply::text(200, "t"); });
  Client client;

  const Error notHttps("download url must use https");
  std::vector<std::string> vetted;
  Request req;
  req.url = server.baseUrl() + "/r";
  // checkRedirect sees each target before it is requested; returning an error stops the chain, and
  // send returns that error.
  req.checkRedirect = [&](std::string_view u) -> std::optional<Error> {
    vetted.emplace_back(u);
    return notHttps;
  };
  auto refused = client.send(Context::background(), req);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), notHttps));
  // The relative Location "/target" reaches the check already resolved against the server's base
  // URL.
  EXPECT_EQ(vetted, std::vector<std::string>{server.baseUrl() + "/target"});
  EXPECT_TRUE(server.requests("/target").empty());

  Request off;
  off.url = server.baseUrl() + "/r";
  // With redirects off, the 302 itself comes back as the response.
  off.redirects = Redirects::None;
  auto first = client.send(Context::background(), off);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 302);
  EXPECT_EQ(first->header("Location"), "/target");

  Request loop;
  loop.url = server.baseUrl() + "/loop";
  auto looped = client.send(Context::background(), loop);
  ASSERT_FALSE(looped);
  // The first request plus ten followed redirects make eleven requests before send gives up.
  EXPECT_NE(looped.error().text().find("stopped after 10 redirects"), std::string::npos);
  EXPECT_EQ(server.requests("/loop").size(), 11u);
}

TEST(HttpConnectHook, SeesThePeerAndCanRefuseIt) {
  TestServer server;
  ASSERT_TRUE(server.start());
  server.on("GET", "/x", [](const RecordedRequest&) { return Reply::text(200, "x"); });

  const Error blocked("host resolves to local/private address");
  std::vector<std::string> peers;
  std::mutex mu;
  ClientOptions refusing;
  // The hook gets the resolved peer before any request is written; the mutex guards peers against
  // concurrent hook calls.
  refusing.connectHook = [&](const PeerAddress& peer) -> std::optional<Error> {
    std::lock_guard lk(mu);
    peers.push_back(peer.ip + ":" + std::to_string(peer.port));
    // A first byte of 127 marks the IPv4 loopback range.
    if (peer.family == AF_INET && peer.address()[0] == 127) return blocked;
    return std::nullopt;
  };
  Client guarded(refusing);
  Request req;
  req.url = server.baseUrl() + "/x";
  auto resp = guarded.send(Context::background(), req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(is(resp.error(), blocked));
  // The message names method and URL, the refused peer, then the hook's own error text.
  EXPECT_EQ(resp.error().text(), "GET " + req.url + ": connection to 127.0.0.1:" + std::to_string(server.port()) +
                                     " refused: host resolves to local/private address");
  EXPECT_EQ(peers, std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
  EXPECT_EQ(server.requestCount(), 0u);

  ClientOptions allowing;
  int seen = 0;
  allowing.connectHook = [&](const PeerAddress& peer) -> std::optional<Error> {
    // Counts only connections to this server's exact address; one call should open exactly one.
    if (peer.ip == "127.0.0.1" && peer.port == server.port()) ++seen;
    return std::nullopt;
  };
  Client open(allowing);
  auto ok = open.send(Context::background(), req);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->body, "x");
  EXPECT_EQ(seen, 1);
}

TEST(HttpConnectHook, RedirectToARefusedAddressFailsWhenItsConnectionOpens) {
  TestServer server;
  ASSERT_TRUE(server.start());
  server.on("GET", "/go", [](const RecordedRequest&) {
    Reply r = Reply::empty(302);
    // The hook refuses this address only when the redirected connection opens, and the error then
    // names the redirect target URL.
    r.headers.emplace_back("Location", "http://127.0.0.2:9/inner");
    return r;
  });
  const Error blocked("host resolves to local/private address");
  ClientOptions opts;
  opts.connectHook = [&](const PeerAddress& peer) -> std::optional<Error> {
    if (peer.ip == "127.0.0.2") return blocked;
    return std::nullopt;
  };
  Client client(opts);
  Request req;
  req.url = server.baseUrl() + "/go";
  auto resp = client.send(Context::background(), req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(is(resp.error(), blocked));
  EXPECT_TRUE(resp.error().text().starts_with("GET http://127.0.0.2:9/inner: connection to 127.0.0.2:9 refused"))
      << resp.error().text();
}

TEST(HttpTls, CertificatesAreAlwaysVerified) {
  // A server with a self-signed certificate for 127.0.0.1: nothing vouches for it.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  // Version value 2 is X.509 v3; the certificate is valid from an hour ago to an hour ahead, and
  // its issuer is its own subject, so it signs itself.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);

  httplib::SSLServer tls(cert, key);
  tls.Get("/secret", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
  // Binds to a free port on loopback; the listener runs on its own thread and the loop below spins
  // until it accepts.
  int port = tls.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread listener([&] { tls.listen_after_bind(); });
  while (!tls.is_running()) std::this_thread::yield();

  Client client;
  Request req;
  req.url = "https://127.0.0.1:" + std::to_string(port) + "/secret";
  // Nothing vouches for the self-signed certificate, so a verifying client must fail the
  // handshake; the server is stopped and the OpenSSL objects freed before the asserts, so a failed
  // check cannot leave them behind.
  auto resp = client.send(Context::background(), req);
  tls.stop();
  listener.join();
  X509_free(cert);
  EVP_PKEY_free(key);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().text().find("certificate"), std::string::npos) << resp.error().text();
}
