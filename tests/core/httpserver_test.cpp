// The loopback HTTP server against raw clients: framing, the bounds on what a client may send
// and for how long, the connection cap and the quiet connections that give way at it, the
// listener's own port and backlog, and shutdown at any moment.
#include "core/httpserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "support/raw_http.h"
#include "support/test_server.h"

using namespace talmyr::core;
using namespace talmyr::core::http;
using talmyr::testsupport::Gate;
using talmyr::testsupport::RawAnswer;
using talmyr::testsupport::RawConnection;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

// A server on a free port serving on a thread of its own; the handler echoes what it got.
struct Served {
  std::unique_ptr<Server> server;
  std::thread serving;
  std::optional<std::optional<Error>> served;

  explicit Served(ServerLimits limits = {}, ServerHandler handler = echo) {
    auto s = Server::listen("127.0.0.1", 0, std::move(handler), limits);
    EXPECT_TRUE(s) << s.error().text();
    server = std::move(*s);
    serving = std::thread([this] { served = server->serve(); });
  }
  ~Served() { stop(); }
  void stop() {
    if (!serving.joinable()) return;
    server->shutdown();
    serving.join();
  }
  int port() const { return server->port(); }
  RawConnection connect() const { return RawConnection::open(port()); }

  // method, path, query value "q", body size and whether it was too large, as JSON-free text.
  static void echo(const Context&, const ServerRequest& req, ServerResponse& res) {
    res.setHeader("Content-Type", "text/plain");
    res.body = req.method + " " + req.path + " q=" + req.queryValue("q") + " body=" + req.body +
               (req.bodyTooLarge ? " too-large" : "");
  }
};

std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
}

}  // namespace

TEST(HttpServer, FramesRequestsAndAnswers) {
  Served s;
  auto c = s.connect();
  ASSERT_TRUE(c.valid());
  // Several requests on one kept-alive connection, the last two sent together.
  ASSERT_TRUE(c.send(get("/a%20b?q=x+y%21&q=2")));
  auto a = c.readAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "GET /a b q=x y! body=");
  EXPECT_EQ(a->header("Content-Length"), std::to_string(a->body.size()));
  EXPECT_TRUE(a->all("Connection").empty());

  ASSERT_TRUE(c.send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                     "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nT: v\r\n\r\n"));
  auto p = c.readAnswer();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->body, "POST /p q= body=hello");
  auto ch = c.readAnswer();
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->body, "POST /c q= body=abcde");

  // HEAD: the headers of the answer, no body.
  ASSERT_TRUE(c.send("HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto h = c.readAnswer(10s, true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->header("Content-Length"), std::to_string(std::string("HEAD /h q= body=").size()));

  // A POST without a length has no body: answered at once, the connection kept.
  ASSERT_TRUE(c.send("POST /nolength HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto n = c.readAnswer(1s);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->body, "POST /nolength q= body=");

  // "Connection: close" from the client: answered once with the same, then closed.
  ASSERT_TRUE(c.send(get("/last", "Connection: keep-alive, close\r\n")));
  auto last = c.readAnswer();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->all("Connection"), std::vector<std::string>{"close"});
  EXPECT_TRUE(c.closedWithin(5s));

  // HTTP/1.0 is answered and closed.
  auto old = s.connect();
  ASSERT_TRUE(old.send("GET /old HTTP/1.0\r\n\r\n"));
  auto o = old.readAnswer();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->all("Connection"), std::vector<std::string>{"close"});
  EXPECT_TRUE(old.closedWithin(5s));
}

TEST(HttpServer, ExpectContinueIsAnsweredBeforeTheBody) {
  Served s;
  auto c = s.connect();
  ASSERT_TRUE(c.send("POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  auto cont = c.readAnswer();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(c.send("ok"));
  auto a = c.readAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "POST /e q= body=ok");
}

TEST(HttpServer, MalformedRequestsAreRefusedAndClosed) {
  ServerLimits limits;
  limits.maxHeaderBytes = 4096;
  limits.maxHeaderFields = 10;
  Served s(limits);
  std::string fields;
  for (int i = 0; i < 11; ++i) fields += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"request line of two words", "GET /\r\n\r\n", 400},
      {"blank in the target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"unknown protocol", "GET / HTTP/2.0\r\n\r\n", 505},
      {"not HTTP", "GET / FTP/1.0\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost: x\r\nBroken\r\n\r\n", 400},
      {"folded header", "GET / HTTP/1.1\r\nHost: x\r\nA: b\r\n c\r\n\r\n", 400},
      {"blank before the colon", "GET / HTTP/1.1\r\nHost: x\r\nA : b\r\n\r\n", 400},
      {"control byte in a value", "GET / HTTP/1.1\r\nHost: x\r\nA: b\x01\r\n\r\n", 400},
      {"two lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"length not a number", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", 400},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"another coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"chunk longer than said", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n0\r\n\r\n", 400},
      {"head over its bytes", "GET / HTTP/1.1\r\nHost: x\r\nBig: " + std::string(5000, 'x') + "\r\n\r\n", 431},
      {"head over its bytes, no line end", "GET / HTTP/1.1\r\nHost: x\r\nBig: " + std::string(5000, 'x'), 431},
      {"too many fields", "GET / HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n", 431},
  };
  for (const auto& c : cases) {
    auto conn = s.connect();
    ASSERT_TRUE(conn.send(c.request)) << c.name;
    auto a = conn.readAnswer();
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status, c.status) << c.name;
    EXPECT_EQ(a->all("Connection"), std::vector<std::string>{"close"}) << c.name;
    EXPECT_TRUE(conn.closedWithin(5s)) << c.name;
  }
}

TEST(HttpServer, BodiesOverTheCapAreNotRead) {
  ServerLimits limits;
  limits.maxBodyBytes = 1000;
  Served s(limits);
  struct Case {
    const char* name;
    std::string request;
    std::string body;  // what the handler saw
  } cases[] = {
      {"length at the cap", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'a'),
       "POST / q= body=" + std::string(1000, 'a')},
      {"length over the cap", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n", "POST / q= body= too-large"},
      {"chunks over the cap", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n200\r\n" + std::string(512, 'a') +
                                  "\r\n200\r\n" + std::string(512, 'b') + "\r\n0\r\n\r\n",
       "POST / q= body= too-large"},
  };
  for (const auto& c : cases) {
    auto conn = s.connect();
    ASSERT_TRUE(conn.send(c.request)) << c.name;
    auto a = conn.readAnswer();
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->body, c.body) << c.name;
  }
  // Over the cap the connection closes after the answer, whatever is still being sent.
  auto conn = s.connect();
  ASSERT_TRUE(conn.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n"));
  for (int i = 0; i < 8 && conn.send(std::string(64 * 1024, 'x')); ++i) {
  }
  auto a = conn.readAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "POST / q= body= too-large");
  EXPECT_EQ(a->all("Connection"), std::vector<std::string>{"close"});
  EXPECT_TRUE(conn.closedWithin(5s));
}

TEST(HttpServer, SlowClientsRunOutOfTime) {
  ServerLimits limits;
  limits.headerTimeout = 300ms;
  limits.requestTimeout = 600ms;
  limits.idleTimeout = 200ms;
  Served s(limits);
  // A head sent a byte at a time, each well inside the limit, is cut at the head's limit.
  {
    auto c = s.connect();
    const auto start = Steady::now();
    bool cut = false;
    for (char ch : std::string("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 'x'))) {
      if (!c.send(std::string_view(&ch, 1)) || c.closedWithin(20ms)) {
        cut = true;
        break;
      }
    }
    EXPECT_TRUE(cut);
    auto took = Steady::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
  }
  // A body sent slowly is cut at the request's limit.
  {
    auto c = s.connect();
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n"));
    const auto start = Steady::now();
    bool cut = false;
    for (int i = 0; i < 1000; ++i) {
      if (!c.send("x") || c.closedWithin(20ms)) {
        cut = true;
        break;
      }
    }
    EXPECT_TRUE(cut);
    EXPECT_LT(Steady::now() - start, 2s);
  }
  // An idle kept-alive connection is closed after the idle limit.
  {
    auto c = s.connect();
    ASSERT_TRUE(c.send(get("/")));
    ASSERT_TRUE(c.readAnswer());
    EXPECT_TRUE(c.closedWithin(2s));
  }
}

TEST(HttpServer, ConnectionsOverTheCapAreTurnedAway) {
  // Incomplete heads never become old enough to give way here.
  Served s({.maxConnections = 2, .evictionFloor = 1h});
  auto a = s.connect();
  auto b = s.connect();
  // Both taken by the server before the third arrives.
  ASSERT_TRUE(a.send(get("/a")));
  ASSERT_TRUE(a.readAnswer());
  ASSERT_TRUE(b.send(get("/b")));
  ASSERT_TRUE(b.readAnswer());
  // Both inside their next request: none gives way.
  ASSERT_TRUE(a.send("GET /a HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(b.send("GET /b HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(a.deliveredWithin(5s));
  ASSERT_TRUE(b.deliveredWithin(5s));
  auto c = s.connect();
  auto refused = c.readAnswer();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_TRUE(c.closedWithin(5s));
  // A slot freed is a slot again: the server has counted a connection off by the time the
  // client sees it closed.
  ASSERT_TRUE(a.send("Connection: close\r\n\r\n"));
  ASSERT_TRUE(a.readAnswer());
  ASSERT_TRUE(a.closedWithin(5s));
  auto d = s.connect();
  ASSERT_TRUE(d.send(get("/d")));
  auto served = d.readAnswer();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
}

namespace {

// A handler that echoes, except that a request for /hold?n=<i> waits in the handler until
// released: entered[i] opens once it is there.
struct Holding {
  Gate entered[4];
  Gate release;
  ServerHandler handler() {
    return [this](const Context& ctx, const ServerRequest& req, ServerResponse& res) {
      if (req.path == "/hold") {
        entered[std::stoi(req.queryValue("n"))].open();
        release.wait();
      }
      Served::echo(ctx, req, res);
    };
  }
  // Sends a request for /hold?n=<n> on c and waits until it is in the handler.
  ::testing::AssertionResult hold(RawConnection& c, int n) {
    const std::string target = "/hold?n=" + std::to_string(n);
    if (!c.send(get(target))) return ::testing::AssertionFailure() << target << " could not be sent";
    if (!entered[n].waitFor(10s)) return ::testing::AssertionFailure() << target << " never reached the handler";
    return ::testing::AssertionSuccess();
  }
};

// The answer to request on c; absent when it could not be sent or no answer came.
std::optional<RawAnswer> ask(RawConnection& c, std::string_view request) {
  if (!c.send(request)) return std::nullopt;
  return c.readAnswer();
}

// A kept-alive connection with one request answered, quiet since.
RawConnection answeredOnce(const Served& s, std::string_view path) {
  auto c = s.connect();
  auto a = ask(c, get(path));
  EXPECT_TRUE(a && a->status == 200) << path;
  return c;
}

}  // namespace

TEST(HttpServer, AtTheCapTheLongestQuietConnectionGivesWay) {
  Served s({.maxConnections = 2, .evictionFloor = 0s});
  // Both slots held by connections answered and quiet since, a the longer.
  auto a = answeredOnce(s, "/a");
  auto b = answeredOnce(s, "/b");
  auto c = s.connect();
  auto served = ask(c, get("/c"));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, "GET /c q= body=");
  // a is closed in order, and b is served on.
  EXPECT_EQ(a.endWithin(5s), RawConnection::End::Closed);
  auto again = ask(b, get("/b2"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "GET /b2 q= body=");
}

TEST(HttpServer, AConnectionThatStartedItsNextRequestIsNotTheOneToGiveWay) {
  Served s({.maxConnections = 2, .evictionFloor = 0s});
  auto a = answeredOnce(s, "/a");
  auto b = answeredOnce(s, "/b");
  // a, the longer quiet, sends the first bytes of its next request: b gives way instead.
  ASSERT_TRUE(a.send("GET /a2 HTTP/1.1\r\nHo"));
  ASSERT_TRUE(a.deliveredWithin(5s));
  auto c = s.connect();
  auto served = ask(c, get("/c"));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(b.endWithin(5s), RawConnection::End::Closed);
  auto rest = ask(a, "st: x\r\n\r\n");
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->body, "GET /a2 q= body=");
}

namespace {

// What a connection holding a slot has done when a newcomer arrives at the cap.
enum class Occupant {
  Answered,          // answered once, quiet since
  Silent,            // connected, sent nothing
  Dripping,          // sent part of its first request's head
  DrippingAfterAnswer,  // answered once, then sent part of its next request's head
  ReadingBody,       // sent a whole head and part of the body
};

// Puts c in the state of kind (on a server that echoes).
::testing::AssertionResult occupy(const Served& s, RawConnection& c, Occupant kind) {
  c = s.connect();
  if (kind == Occupant::Answered || kind == Occupant::DrippingAfterAnswer) {
    auto a = ask(c, get("/before"));
    if (!a || a->status != 200) return ::testing::AssertionFailure() << "the first request was not answered";
  }
  std::string_view part;
  if (kind == Occupant::Dripping || kind == Occupant::DrippingAfterAnswer) part = "GET /next HTTP/1.1\r\nHo";
  if (kind == Occupant::ReadingBody) part = "POST /next HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab";
  if (!part.empty() && !(c.send(part) && c.deliveredWithin(5s))) return ::testing::AssertionFailure() << "could not send";
  return ::testing::AssertionSuccess();
}

// Completes what occupy began; the answer.
std::optional<RawAnswer> finishOccupant(RawConnection& c, Occupant kind) {
  switch (kind) {
    case Occupant::Answered:
    case Occupant::Silent: return ask(c, get("/next"));
    case Occupant::Dripping:
    case Occupant::DrippingAfterAnswer: return ask(c, "st: x\r\n\r\n");
    case Occupant::ReadingBody: return ask(c, "cd");
  }
  return std::nullopt;
}

// The status a newcomer's request gets. With retry: asks again with new connections while
// the answer is 503, for a while (the bytes a dripping client sent may still wait to be read
// by its connection's thread, and such a client is passed over as one sending right now).
int newcomerStatus(const Served& s, std::vector<RawConnection>& kept, bool retry) {
  const auto deadline = Steady::now() + 10s;
  for (;;) {
    auto c = s.connect();
    auto a = ask(c, get("/new"));
    const int status = a ? a->status : 0;
    if (status == 200) kept.push_back(std::move(c));  // kept open: it holds its slot
    if (status != 503 || !retry || Steady::now() > deadline) return status;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace

TEST(HttpServer, AtTheCapOnlyAConnectionIdlePastTheFloorGivesWay) {
  struct Case {
    const char* name;
    Duration floor;
    std::vector<Occupant> occupants;  // in the order they connect
    int status;                       // the newcomer's
    int closed;                       // the occupant closed for it; -1: none
  };
  using enum Occupant;
  const Case cases[] = {
      {"answered moments ago: serves on", 1h, {Answered}, 503, -1},
      {"answered, past the floor", 0s, {Answered}, 200, 0},
      {"silent since accepted, within the floor", 1h, {Silent}, 503, -1},
      {"silent since accepted, past the floor", 0s, {Silent}, 200, 0},
      {"dripping its first head, within the floor", 1h, {Dripping}, 503, -1},
      {"dripping its first head, past the floor", 0s, {Dripping}, 200, 0},
      {"dripping a head after an answer, past the floor", 0s, {DrippingAfterAnswer}, 200, 0},
      {"a body being read is never cut", 0s, {ReadingBody}, 503, -1},
      {"a silent one before an older dripping one", 0s, {Dripping, Silent}, 200, 1},
      {"the one idle longest first", 0s, {Silent, Answered}, 200, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Served s({.headerTimeout = 1min, .requestTimeout = 1min, .maxConnections = tc.occupants.size(), .evictionFloor = tc.floor});
    std::vector<RawConnection> occupants(tc.occupants.size());
    for (std::size_t i = 0; i < occupants.size(); ++i) ASSERT_TRUE(occupy(s, occupants[i], tc.occupants[i]));
    std::vector<RawConnection> served;
    EXPECT_EQ(newcomerStatus(s, served, tc.status == 200), tc.status);
    // The one closed for the newcomer finds its connection closed; every other one is served on.
    for (std::size_t i = 0; i < occupants.size(); ++i) {
      if (static_cast<int>(i) == tc.closed) {
        EXPECT_EQ(occupants[i].endWithin(5s), RawConnection::End::Closed) << i;
        continue;
      }
      auto a = finishOccupant(occupants[i], tc.occupants[i]);
      EXPECT_TRUE(a) << i;
      if (!a) continue;
      EXPECT_EQ(a->status, 200) << i;
      EXPECT_EQ(a->body.substr(0, 10), tc.occupants[i] == ReadingBody ? "POST /next" : "GET /next ") << i;
    }
  }
}

TEST(HttpServer, SixtyFourSilentOrDrippingConnectionsGiveWayToANewcomer) {
  // Every slot held by a connection that sent nothing, or drips its head, since its acceptance.
  for (Occupant kind : {Occupant::Silent, Occupant::Dripping}) {
    SCOPED_TRACE(kind == Occupant::Silent ? "silent" : "dripping");
    Served s({.headerTimeout = 1min, .requestTimeout = 1min, .evictionFloor = 0s});
    std::vector<RawConnection> held(64);
    for (auto& c : held) ASSERT_TRUE(occupy(s, c, kind));
    std::vector<RawConnection> served;
    EXPECT_EQ(newcomerStatus(s, served, true), 200);
    // One of them gave way (of silent ones, the oldest); the others are served on.
    if (kind == Occupant::Silent) {
      EXPECT_EQ(held[0].endWithin(5s), RawConnection::End::Closed);
    }
    int answered = 0;
    for (auto& c : held) {
      if (auto a = finishOccupant(c, kind); a && a->status == 200) ++answered;
    }
    EXPECT_EQ(answered, 63);
  }
}

TEST(HttpServer, ANewcomerIsTurnedAwayWhileEveryConnectionIsInsideARequest) {
  Holding h;
  // Incomplete heads never become old enough to give way here.
  Served s({.maxConnections = 3, .evictionFloor = 1h}, h.handler());
  // Half a first request; a request in its handler; an answered one half into its next.
  auto first = s.connect();
  ASSERT_TRUE(first.send("GET /first HTTP/1.1\r\nHost: x\r\nX-Pa"));
  auto held = s.connect();
  ASSERT_TRUE(h.hold(held, 0));
  auto next = answeredOnce(s, "/next");
  ASSERT_TRUE(next.send("GET /next2 HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(next.deliveredWithin(5s));

  auto newcomer = s.connect();
  auto refused = ask(newcomer, get("/new"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_TRUE(newcomer.closedWithin(5s));

  // None of the three was cut.
  auto f = ask(first, "rt: 1\r\n\r\n");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->body, "GET /first q= body=");
  auto n = ask(next, "\r\n");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->body, "GET /next2 q= body=");
  h.release.open();
  auto released = held.readAnswer();
  ASSERT_TRUE(released);
  EXPECT_EQ(released->body, "GET /hold q= body=");
}

TEST(HttpServer, TheConnectionCountStaysExactThroughManyEvictions) {
  Holding h;
  Served s({.maxConnections = 2, .evictionFloor = 0s}, h.handler());
  // Each newcomer is served, and the one quiet the longest is closed for it.
  std::vector<RawConnection> conns;
  for (int i = 0; i < 40; ++i) {
    conns.push_back(s.connect());
    auto a = ask(conns.back(), get("/n"));
    ASSERT_TRUE(a) << i;
    ASSERT_EQ(a->status, 200) << i;
    if (i >= 2) {
      ASSERT_EQ(conns[i - 2].endWithin(5s), RawConnection::End::Closed) << i;
    }
  }
  // Two slots, neither lost nor gained: two requests held in their handlers fill them (the last
  // two quiet connections giving way), a third is turned away, and once they are answered a
  // newcomer is served again.
  auto one = s.connect();
  ASSERT_TRUE(h.hold(one, 0));
  auto two = s.connect();
  ASSERT_TRUE(h.hold(two, 1));
  EXPECT_EQ(conns[38].endWithin(5s), RawConnection::End::Closed);
  EXPECT_EQ(conns[39].endWithin(5s), RawConnection::End::Closed);
  auto third = s.connect();
  auto refused = ask(third, get("/third"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  h.release.open();
  ASSERT_TRUE(one.readAnswer());
  ASSERT_TRUE(two.readAnswer());
  answeredOnce(s, "/later");
}

TEST(HttpServer, QuietConnectionsGiveWayWhileTheirClientsSendAgain) {
  // Clients that reuse their connections at random moments, some of them after a pause around
  // the eviction floor, race newcomers for the slots. A request on a fresh connection is
  // always answered (200, or 503 when no slot has been idle past the floor), as its client
  // sends it at once, well within the floor; one on a reused connection is answered whole or
  // finds the connection closed. A client done with a connection asks the server to close it.
  Holding h;
  constexpr auto kFloor = 300ms;
  Served s({.maxConnections = 3, .evictionFloor = kFloor}, h.handler());
  constexpr int kClients = 6, kRounds = 20;
  std::atomic<int> unanswered{0}, busy{0}, cutFresh{0};
  std::vector<std::optional<RawConnection>> kept(kClients);
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) + 1u);
      std::optional<RawConnection>& c = kept[t];
      for (int i = 0; i < kRounds; ++i) {
        const bool fresh = !c || rng() % 3 == 0;
        if (fresh && c && c->send(get("/bye", "Connection: close\r\n")) && c->readAnswer()) {
          EXPECT_TRUE(c->closedWithin(5s));
        }
        if (fresh) {
          c = s.connect();
        } else if (rng() % 2 == 0) {
          // Quiet for about the floor (half of it to one and a half): past it, the connection
          // may give way, maybe just as its client sends again.
          std::this_thread::sleep_for(kFloor / 2 + std::chrono::milliseconds(rng() % kFloor.count()));
        }
        if (!c->send(get("/r"))) {
          ++(fresh ? cutFresh : unanswered);
          c.reset();
          continue;
        }
        auto a = c->readAnswer();
        if (!a) {
          ++(fresh ? cutFresh : unanswered);
          c.reset();
        } else if (a->status == 503) {
          ++busy;
          c.reset();
          std::this_thread::sleep_for(std::chrono::milliseconds(rng() % (kFloor.count() / 2)));
        } else {
          EXPECT_EQ(a->body, "GET /r q= body=");
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(cutFresh.load(), 0);
  // The count is exact afterwards: three held requests fill the slots (the quiet connections
  // still open giving way, once past the floor), a fourth is refused.
  std::this_thread::sleep_for(kFloor);
  std::vector<RawConnection> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(s.connect());
    ASSERT_TRUE(h.hold(held.back(), i));
  }
  auto extra = s.connect();
  auto refused = ask(extra, get("/extra"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  h.release.open();
  for (auto& c : held) ASSERT_TRUE(c.readAnswer());
}

TEST(HttpServer, ATurnedAwayClientReadsItsAnswerWithoutAReset) {
  ServerLimits limits;
  limits.maxConnections = 1;
  limits.evictionFloor = 1h;  // the first one's head stays incomplete
  auto server = Server::listen("127.0.0.1", 0, Served::echo, limits);
  ASSERT_TRUE(server);
  // Both connect and send before anything is accepted: the second one's request is already
  // there when it is turned away, the first one's still under way.
  auto a = RawConnection::open((*server)->port());
  ASSERT_TRUE(a.send("GET /a HTTP/1.1\r\nHost: x\r\n"));
  auto b = RawConnection::open((*server)->port());
  ASSERT_TRUE(b.send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'x')));
  std::thread serving([&] { (void)(*server)->serve(); });
  auto refused = b.readAnswer();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(b.endWithin(5s), RawConnection::End::Closed);
  ASSERT_TRUE(a.send("\r\n"));
  auto served = a.readAnswer();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  (*server)->shutdown();
  serving.join();
}

TEST(HttpServer, AChunkExtensionFloodIsCutEarly) {
  Served s;
  auto c = s.connect();
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // One-byte chunks, each with 4000 bytes of extension: about 1 MiB a send.
  std::string chunks;
  for (int i = 0; i < 256; ++i) chunks += "1;" + std::string(4000, 'x') + "\r\na\r\n";
  constexpr std::size_t kWire = std::size_t{64} << 20;
  std::size_t sent = 0;
  while (sent < kWire && c.send(chunks)) sent += chunks.size();
  EXPECT_LT(sent, kWire) << "the server read on";
  auto a = c.readAnswer(5s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 400);
}

TEST(HttpServer, OwnsItsPortAndQueuesABurstOfConnects) {
  auto first = Server::listen("127.0.0.1", 0, Served::echo);
  ASSERT_TRUE(first);
  const int port = (*first)->port();
  auto second = Server::listen("127.0.0.1", port, Served::echo);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");

  // Nothing accepts yet: the connects are queued by the system, none waits for a retry.
  std::vector<RawConnection> conns;
  for (int i = 0; i < 50; ++i) {
    const auto start = Steady::now();
    conns.push_back(RawConnection::open(port, 5s));
    EXPECT_TRUE(conns.back().valid()) << i;
    EXPECT_LT(Steady::now() - start, 200ms) << i;
  }
  // Once serving, each is answered.
  std::thread serving([&] { (void)(*first)->serve(); });
  for (auto& c : conns) {
    ASSERT_TRUE(c.send(get("/")));
    auto a = c.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
  (*first)->shutdown();
  serving.join();
}

TEST(HttpServer, TheServerWritesConnectionAndLengthItself) {
  Served s({}, [](const Context&, const ServerRequest&, ServerResponse& res) {
    res.status = 403;
    res.headers = {{"Connection", "close"}, {"Content-Length", "99"}, {"X-Mine", "a\r\nInjected: yes"}};
    res.close = true;
  });
  auto c = s.connect();
  ASSERT_TRUE(c.send(get("/")));
  auto a = c.readAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 403);
  EXPECT_EQ(a->all("Connection"), std::vector<std::string>{"close"});
  EXPECT_EQ(a->all("Content-Length"), std::vector<std::string>{"0"});
  EXPECT_EQ(a->header("X-Mine"), "a  Injected: yes");
  EXPECT_FALSE(a->header("Injected"));
}

TEST(HttpServer, ShutdownClosesClientsAndCancelsHandlers) {
  ServerLimits limits;
  limits.shutdownGrace = 5s;
  Gate entered;
  Served s(limits, [&](const Context& ctx, const ServerRequest& req, ServerResponse& res) {
    if (req.path == "/wait") {
      entered.open();
      ctx.waitDone();
      res.body = "ended";
    }
  });
  // One client mid-head, one idle after an answer, one in a handler that waits for the end.
  auto slow = s.connect();
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: x\r\nX-Sl"));
  auto idle = s.connect();
  ASSERT_TRUE(idle.send(get("/")));
  ASSERT_TRUE(idle.readAnswer());
  auto busy = s.connect();
  ASSERT_TRUE(busy.send(get("/wait")));
  ASSERT_TRUE(entered.waitFor(10s));

  const auto start = Steady::now();
  s.stop();
  EXPECT_LT(Steady::now() - start, 2s);
  ASSERT_TRUE(s.served);
  EXPECT_FALSE(*s.served);
  EXPECT_TRUE(slow.closedWithin(1s));
  EXPECT_TRUE(idle.closedWithin(1s));
  auto a = busy.readAnswer(1s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "ended");
  EXPECT_EQ(a->all("Connection"), std::vector<std::string>{"close"});
  // Nothing is accepted any more.
  EXPECT_FALSE(RawConnection::open(s.port(), 1s).valid());
}

TEST(HttpServer, ShutdownEndsServingAfterItsGraceWhateverAHandlerDoes) {
  ServerLimits limits;
  limits.shutdownGrace = 100ms;
  Gate entered, release;
  auto server = Server::listen("127.0.0.1", 0, [&](const Context&, const ServerRequest&, ServerResponse&) {
    entered.open();
    release.wait();  // ignores its context
  }, limits);
  ASSERT_TRUE(server);
  std::thread serving([&] { (void)(*server)->serve(); });
  auto c = RawConnection::open((*server)->port());
  ASSERT_TRUE(c.send(get("/")));
  ASSERT_TRUE(entered.waitFor(10s));
  const auto start = Steady::now();
  (*server)->shutdown();
  serving.join();
  EXPECT_LT(Steady::now() - start, 2s);
  EXPECT_TRUE(c.closedWithin(1s));
  release.open();
  server->reset();  // joins the handler's thread
}

TEST(HttpServer, ShutdownAtAnyMomentOfTheStartEndsServing) {
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    auto server = Server::listen("127.0.0.1", 0, Served::echo);
    ASSERT_TRUE(server);
    std::atomic<bool> returned{false};
    std::thread serving([&] {
      (void)(*server)->serve();
      returned = true;
    });
    // Before, while and after serve() starts.
    for (int spin = static_cast<int>(rng() % 300); spin > 0; --spin) std::this_thread::yield();
    (*server)->shutdown();
    serving.join();
    EXPECT_TRUE(returned);
  }
  // And before serve() is called at all.
  auto server = Server::listen("127.0.0.1", 0, Served::echo);
  ASSERT_TRUE(server);
  (*server)->shutdown();
  EXPECT_FALSE((*server)->serve());
}
