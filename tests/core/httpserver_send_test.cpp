// The loopback HTTP server while answers are being handed to the system: one connection's send
// holds up no other connection's answer, and a connection chosen for a newcomer while its
// answer is in flight still delivers that answer whole.
//
// This program replaces sendmsg and recv for the whole process (its own definitions come before
// the C library's, and a sanitizer's, and pass every call on to them): a send of an answer
// that carries the header X-Held-Send is held before it reaches the system, as the test says,
// and a peek at a socket is recorded. Kept apart from the other tests of core for that.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "core/httpserver.h"
#include "support/raw_http.h"

using namespace talmyr::core;
using namespace talmyr::core::http;
using talmyr::testsupport::RawConnection;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kHeldMark = "X-Held-Send: 1\r\n";

// The sends held and the peeks seen. While holding, a marked send waits until `heldTogether`
// marked sends wait at once (all of them then go on), or until released; a wait that ends
// on its time limit gives up holding for good.
struct SendHold {
  std::mutex mu;
  std::condition_variable changed;
  bool holding = false;
  int heldTogether = 0;  // 0: hold until released
  bool released = false;
  bool gaveUp = false;
  int waiting = 0;
  int mostWaiting = 0;
  std::vector<int> heldFds;   // sockets whose answers were held, in order
  std::multiset<int> peeked;  // sockets peeked at (recv with MSG_PEEK)

  void arm(int together) {
    std::lock_guard lk(mu);
    holding = true;
    heldTogether = together;
    released = gaveUp = false;
    waiting = mostWaiting = 0;
    heldFds.clear();
    peeked.clear();
  }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    changed.notify_all();
  }
  void disarm() {
    release();
    std::lock_guard lk(mu);
    holding = false;
  }
  // Waits until pred holds (under mu) or 10 s passed.
  template <class Pred>
  bool waitUntil(Pred pred) {
    std::unique_lock lk(mu);
    return changed.wait_for(lk, 10s, [&] { return pred(); });
  }

  void hold(int fd) {
    std::unique_lock lk(mu);
    if (!holding || gaveUp) return;
    heldFds.push_back(fd);
    ++waiting;
    mostWaiting = std::max(mostWaiting, waiting);
    changed.notify_all();
    const bool together =
        changed.wait_for(lk, 10s, [&] { return released || (heldTogether > 0 && mostWaiting >= heldTogether); });
    if (!together) gaveUp = true;
    --waiting;
    changed.notify_all();
  }
  void peek(int fd) {
    std::lock_guard lk(mu);
    if (!holding) return;
    peeked.insert(fd);
    changed.notify_all();
  }
};

SendHold& sendHold() {
  static SendHold h;
  return h;
}

bool carriesMark(const msghdr* msg) {
  for (std::size_t i = 0; msg != nullptr && i < msg->msg_iovlen; ++i) {
    std::string_view piece(static_cast<const char*>(msg->msg_iov[i].iov_base), msg->msg_iov[i].iov_len);
    if (piece.find(kHeldMark) != std::string_view::npos) return true;
  }
  return false;
}

template <class Fn>
Fn nextDefinition(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
  using Fn = ssize_t (*)(int, const msghdr*, int);
  static const Fn next = nextDefinition<Fn>("sendmsg");
  if (carriesMark(msg)) sendHold().hold(fd);
  return next(fd, msg, flags);
}

extern "C" ssize_t recv(int fd, void* buf, size_t n, int flags) {
  using Fn = ssize_t (*)(int, void*, size_t, int);
  static const Fn next = nextDefinition<Fn>("recv");
  const ssize_t r = next(fd, buf, n, flags);
  if ((flags & MSG_PEEK) != 0) sendHold().peek(fd);
  return r;
}

namespace {

// A server on a free port serving on a thread of its own. /held is answered with the mark and a
// body of 4 KiB; anything else with its path.
struct HeldServer {
  std::unique_ptr<Server> server;
  std::thread serving;

  explicit HeldServer(ServerLimits limits) {
    auto s = Server::listen(
        "127.0.0.1", 0,
        [](const Context&, const ServerRequest& req, ServerResponse& res) {
          if (req.path == "/held") {
            res.setHeader("X-Held-Send", "1");
            res.body = std::string(4096, 'h');
          } else {
            res.body = req.path;
          }
        },
        limits);
    EXPECT_TRUE(s) << s.error().text();
    server = std::move(*s);
    serving = std::thread([this] { (void)server->serve(); });
  }
  ~HeldServer() {
    sendHold().disarm();
    server->shutdown();
    serving.join();
  }
  RawConnection connect() const { return RawConnection::open(server->port()); }
};

std::string get(std::string_view path) { return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

}  // namespace

TEST(HttpServerSend, EightConnectionsHandTheirAnswersToTheSystemAtOnce) {
  // Each of eight kept-alive clients asks once; every answer's send is held until all eight
  // are under way together, which cannot happen while a send holds the others up.
  constexpr int kClients = 8;
  HeldServer s({});
  std::vector<RawConnection> conns;
  for (int i = 0; i < kClients; ++i) {
    conns.push_back(s.connect());
    ASSERT_TRUE(conns.back().send(get("/warm")));
    auto warm = conns.back().readAnswer();
    ASSERT_TRUE(warm && warm->status == 200) << i;
  }
  sendHold().arm(kClients);
  std::vector<std::thread> clients;
  std::vector<std::optional<talmyr::testsupport::RawAnswer>> answers(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      if (conns[i].send(get("/held"))) answers[i] = conns[i].readAnswer(30s);
    });
  }
  for (auto& t : clients) t.join();
  {
    std::lock_guard lk(sendHold().mu);
    EXPECT_EQ(sendHold().mostWaiting, kClients);
    EXPECT_FALSE(sendHold().gaveUp);
  }
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(answers[i]) << i;
    EXPECT_EQ(answers[i]->body.size(), 4096u) << i;
  }
}

TEST(HttpServerSend, AConnectionChosenForANewcomerWhileItsAnswerIsInFlightDeliversItWhole) {
  // One slot; its connection's answer held on its way to the system. A newcomer arrives: the
  // connection (idle from just before that send) is chosen for it, and the answer still
  // arrives whole before the connection closes; then the newcomer is served.
  HeldServer s({.maxConnections = 1, .evictionFloor = 0s});
  sendHold().arm(0);
  auto first = s.connect();
  ASSERT_TRUE(first.send(get("/held")));
  auto& h = sendHold();
  int heldFd = -1;
  ASSERT_TRUE(h.waitUntil([&] {
    if (h.waiting == 1) heldFd = h.heldFds.front();
    return h.waiting == 1;
  })) << "the answer never reached its send";
  auto newcomer = s.connect();
  ASSERT_TRUE(newcomer.send(get("/new")));
  // The accepting looks at the connection while its send is still held.
  EXPECT_TRUE(h.waitUntil([&] { return h.peeked.count(heldFd) > 0; })) << "the newcomer was not weighed during the send";
  h.release();
  auto a = first.readAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, std::string(4096, 'h'));
  EXPECT_EQ(first.endWithin(5s), RawConnection::End::Closed);
  auto n = newcomer.readAnswer();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->status, 200);
  EXPECT_EQ(n->body, "/new");
}
