// The real talmyr-node program's operator API as a second node, slow or hostile local clients,
// a burst of connects and an operator who stops the node at any moment see it.
//
// The nodes run with a search path of their own (empty, or a stub podman), so that starting
// and stopping one is cheap; those that need no hub get an address nothing listens on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/process.h"
#include "platform/memstats.h"
#include "support/container_fixtures.h"
#include "support/fake_hub.h"
#include "support/llama_env.h"
#include "support/loopback.h"
#include "support/node_program.h"
#include "support/raw_http.h"

using namespace talmyr;
using namespace std::chrono_literals;
using testsupport::RawConnection;
using testsupport::ScratchDir;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::string_view kNoHub = "http://127.0.0.1:1";

// One talmyr-node process whose log (both its outputs) is watched as it arrives.
class Node {
 public:
  // The node's folder, hub, API port and search path; extra entries are added last.
  Node(const ScratchDir& dir, std::string_view hub, int port, const std::string& path,
       const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env{"PATH=" + path, "TLM_UI_PORT=" + std::to_string(port)};
    env.insert(env.end(), extra.begin(), extra.end());
    auto p = testsupport::NodeProgram::start(testsupport::nodeEnv(dir.path(), std::string(hub), env), 2min, &output_);
    EXPECT_TRUE(p) << p.error().text();
    if (p) proc_.emplace(std::move(*p));
  }

  bool started() const { return proc_.has_value(); }
  int pid() const { return proc_->pid(); }
  bool waitForLog(std::string_view text, std::chrono::seconds limit = 30s) { return output_.waitFor(text, limit); }
  std::string log() { return output_.text(); }
  // SIGTERM, then the outcome within limit; absent when the node was still running then (it is
  // killed).
  std::optional<core::process::Outcome> stop(std::chrono::milliseconds limit) {
    auto outcome = proc_->stop(limit);
    if (outcome && !outcome->contextError) return *outcome;
    proc_.reset();
    return std::nullopt;
  }

 private:
  std::optional<testsupport::NodeProgram> proc_;
  testsupport::LogWatch output_;
};

// The most resident memory the node has had so far, in bytes (VmHWM).
std::size_t peakResidentBytes(int pid) { return platform::ReadResidentMemoryOf(pid).PeakResidentBytes; }

std::string getHealthz(int port) {
  return "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// A node with no hub and an empty search path, its API on a free port, listening.
struct ListeningNode {
  ScratchDir dir;
  int port = testsupport::freeLoopbackPort();
  Node node{dir, kNoHub, port, dir.file("bin")};
  ListeningNode() {
    std::filesystem::create_directories(dir.file("bin"));
    EXPECT_TRUE(node.waitForLog("\"msg\":\"operator API listening\"")) << node.log();
  }
};

}  // namespace

TEST(NodeOperatorAPI, ASecondNodeOnThePortRunsWithoutTheAPI) {
  testsupport::FakeHub hub;
  ASSERT_TRUE(hub.start());
  hub.setLongPollWait(200ms);
  ScratchDir first, second;
  std::filesystem::create_directories(first.file("bin"));
  const int port = testsupport::freeLoopbackPort();
  Node a(first, hub.baseUrl(), port, first.file("bin"));
  ASSERT_TRUE(a.waitForLog("\"msg\":\"operator API listening\"")) << a.log();
  Node b(second, hub.baseUrl(), port, first.file("bin"));
  ASSERT_TRUE(b.waitForLog("\"msg\":\"operator API stopped\"")) << b.log();
  EXPECT_NE(b.log().find("bind: address already in use"), std::string::npos) << b.log();
  EXPECT_EQ(b.log().find("\"msg\":\"operator API listening\""), std::string::npos) << b.log();
  EXPECT_EQ(testsupport::listeningSockets(port).size(), 1u);

  // Both nodes heartbeat; every connection reaches the first.
  EXPECT_TRUE(hub.waitFor(
      [](const std::vector<testsupport::HubRequest>& rs) {
        std::set<std::string> keys;
        for (const auto& r : rs) {
          if (r.tag == "heartbeat") keys.insert(r.publicKeyHex);
        }
        return keys.size() == 2;
      },
      30s));
  for (int i = 0; i < 20; ++i) {
    auto c = RawConnection::open(port);
    ASSERT_TRUE(c.send(getHealthz(port)));
    auto answer = c.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  auto outB = b.stop(10s);
  ASSERT_TRUE(outB);
  EXPECT_EQ(outB->exitCode, 0);
  auto outA = a.stop(10s);
  ASSERT_TRUE(outA);
  EXPECT_EQ(outA->exitCode, 0);
}

TEST(NodeOperatorAPI, TricklingClientsAreCutAndDoNotHoldTheStop) {
  ListeningNode n;
  // A head sent a byte a second: each read is well inside its limit, the whole head is not.
  const std::string head = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(n.port) + "\r\nX-Slow: ";
  auto trickler = RawConnection::open(n.port);
  ASSERT_TRUE(trickler.valid());
  const auto start = Steady::now();
  std::optional<RawConnection> late;
  bool cut = false;
  for (std::size_t i = 0; i < head.size() && Steady::now() - start < 10s; ++i) {
    if (!trickler.send(head.substr(i, 1)) || trickler.closedWithin(1s)) {
      cut = true;
      break;
    }
    // A second trickler, started later, is still open when the node is stopped.
    if (!late && Steady::now() - start > 2s) {
      late = RawConnection::open(n.port);
      ASSERT_TRUE(late->send("GET / HTTP/1.1\r\n"));
    }
  }
  EXPECT_TRUE(cut);
  EXPECT_LT(Steady::now() - start, 6s);

  ASSERT_TRUE(late);
  const auto stopAt = Steady::now();
  auto outcome = n.node.stop(7s);
  ASSERT_TRUE(outcome) << "the node did not end within 7 s of SIGTERM";
  EXPECT_EQ(outcome->exitCode, 0);
  EXPECT_LT(Steady::now() - stopAt, 7s);
  EXPECT_TRUE(late->closedWithin(1s));
}

TEST(NodeOperatorAPI, OversizedRequestsAreRefusedWithoutGrowingTheNode) {
  ListeningNode n;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(n.port) + "\r\n";
  auto healthz = [&] {
    auto c = RawConnection::open(n.port);
    EXPECT_TRUE(c.send(getHealthz(n.port)));
    auto a = c.readAnswer();
    return a && a->status == 200;
  };
  ASSERT_TRUE(healthz());
  const std::size_t before = peakResidentBytes(n.node.pid());

  // 64 MiB of chunks: refused after the first MiB; the client's further writes fail.
  {
    auto c = RawConnection::open(n.port);
    ASSERT_TRUE(c.send("POST /api/v1/operator/claim HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = "100000\r\n" + std::string(1 << 20, '{') + "\r\n";
    int sent = 0;
    while (sent < 64 && c.send(chunk)) ++sent;
    EXPECT_LT(sent, 64);
    auto a = c.readAnswer(5s);
    if (a) {
      EXPECT_EQ(a->status, 413);
    }
  }
  // 20,000 header lines of 80 bytes: refused once the head passes 1 MiB.
  {
    auto c = RawConnection::open(n.port);
    std::string lines = "GET /healthz HTTP/1.1\r\n" + host;
    for (int i = 0; i < 20000; ++i) {
      std::string line = "X-Filler-" + std::to_string(i) + ": ";
      line += std::string(78 - line.size(), 'x') + "\r\n";
      lines += line;
    }
    (void)c.send(lines + "\r\n");
    auto a = c.readAnswer(5s);
    if (a) {
      EXPECT_EQ(a->status, 431);
    }
    EXPECT_TRUE(c.closedWithin(5s));
  }
  ASSERT_TRUE(healthz());
  const std::size_t after = peakResidentBytes(n.node.pid());
  EXPECT_LT(after, before + (16u << 20)) << "peak resident memory grew from " << before << " to " << after;
}

TEST(NodeOperatorAPI, OnlyALoopbackHostReadFromTheRightPlaceChangesAPreference) {
  ListeningNode n;
  const std::string port = std::to_string(n.port);
  const std::string route = "/api/v1/operator/preferences/declared-country";
  const std::string loopback = "Host: 127.0.0.1:" + port + "\r\n";
  // The status of one POST of the country on a connection of its own; 0 without an answer.
  auto post = [&](const std::string& target, const std::string& hosts, const std::string& country) {
    const std::string body = "{\"country\":\"" + country + "\"}";
    auto c = RawConnection::open(n.port);
    if (!c.send("POST " + target + " HTTP/1.1\r\n" + hosts + "Content-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body)) {
      return 0;
    }
    auto a = c.readAnswer();
    return a ? a->status : 0;
  };
  // The country in the node's preferences file.
  auto stored = [&] {
    std::ifstream in(n.dir.file(".talmyr/config.json"));
    std::stringstream text;
    text << in.rdbuf();
    auto prefs = core::json::parse(text.str());
    const core::json::Node* c = prefs ? prefs->find("declared_country") : nullptr;
    return c ? c->text : std::string("(none)");
  };
  ASSERT_EQ(post(route, loopback, "DE"), 200);
  ASSERT_EQ(stored(), "DE");

  struct Case {
    const char* name;
    std::string target, hosts;
    int status;
  } hostile[] = {
      {"absolute form naming another host", "http://evil.example" + route, loopback, 403},
      {"absolute form naming another port", "http://127.0.0.1:1" + route, loopback, 403},
      {"two Host fields, the first loopback", route, loopback + "Host: evil.example\r\n", 400},
      {"no Host", route, "", 400},
      {"localhost spelt with a long s", route, "Host: localho\xC5\xBFt:" + port + "\r\n", 403},
  };
  for (const auto& c : hostile) {
    EXPECT_EQ(post(c.target, c.hosts, "FR"), c.status) << c.name;
    EXPECT_EQ(stored(), "DE") << c.name;
  }
  // A loopback name in any ASCII case, and an absolute form that names the loopback, are served.
  EXPECT_EQ(post(route, "Host: LOCALHOST:" + port + "\r\n", "FR"), 200);
  EXPECT_EQ(stored(), "FR");
  EXPECT_EQ(post("http://127.0.0.1:" + port + route, loopback, "NL"), 200);
  EXPECT_EQ(stored(), "NL");
}

TEST(NodeOperatorAPI, APostWithoutALengthIsAnsweredAtOnce) {
  ListeningNode n;
  auto c = RawConnection::open(n.port);
  const auto start = Steady::now();
  ASSERT_TRUE(c.send("POST /api/v1/operator/llamacpp/stop HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(n.port) +
                     "\r\n\r\n"));
  auto a = c.readAnswer(1s);
  ASSERT_TRUE(a) << "no answer within 1 s";
  EXPECT_EQ(a->status, 200);
  EXPECT_LT(Steady::now() - start, 1s);
  EXPECT_NE(a->body.find("\"running\":false"), std::string::npos) << a->body;
}

TEST(NodeOperatorAPI, FiftySimultaneousConnectsAreAccepted) {
  ListeningNode n;
  constexpr int kClients = 50;
  std::vector<std::chrono::nanoseconds> took(kClients);
  std::vector<int> status(kClients);
  std::atomic<int> ready{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      ++ready;
      while (ready < kClients) std::this_thread::yield();  // all connect at once
      const auto start = Steady::now();
      auto c = RawConnection::open(n.port, 5s);
      took[i] = Steady::now() - start;
      if (!c.valid() || !c.send(getHealthz(n.port))) return;
      auto a = c.readAnswer();
      status[i] = a ? a->status : 0;
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_LT(took[i], 200ms) << "connect " << i;
    EXPECT_EQ(status[i], 200) << "client " << i;
  }
}

TEST(NodeOperatorAPI, SIGTERMAtAnyMomentOfTheStartEndsTheNode) {
  // 200 starts, each stopped after a random delay that falls before, during or after the
  // API's start, or just as the API logs that it starts to listen; eight at a time, each on a
  // port of its own.
  constexpr int kLanes = 8, kCyclesPerLane = 25;
  std::atomic<int> slow{0};
  std::vector<std::string> failures(kLanes);
  std::vector<std::thread> lanes;
  for (int lane = 0; lane < kLanes; ++lane) {
    lanes.emplace_back([&, lane] {
      std::mt19937 rng(static_cast<unsigned>(lane) * 7919u + 1u);
      ScratchDir dir;
      std::filesystem::create_directories(dir.file("bin"));
      const int port = testsupport::freeLoopbackPort();
      for (int i = 0; i < kCyclesPerLane; ++i) {
        Node node(dir, kNoHub, port, dir.file("bin"));
        if (!node.started()) {
          failures[lane] = "the node did not start";
          return;
        }
        if (i % 2 == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));  // any moment of the start
        } else {
          // Close to the moment the server starts to listen: just after the line before it.
          (void)node.waitForLog("\"msg\":\"operator API listening\"", 10s);
          std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
        }
        if (!node.stop(10s)) {
          ++slow;
          failures[lane] = "cycle " + std::to_string(i) + " did not end within 10 s: " + node.log();
          return;
        }
      }
    });
  }
  for (auto& t : lanes) t.join();
  EXPECT_EQ(slow.load(), 0);
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

TEST(NodeOperatorAPI, AStatusProbesTheEngineOnce) {
  testsupport::FakeHub hub;
  ASSERT_TRUE(hub.start());
  hub.setLongPollWait(200ms);
  testsupport::StubEngine podman({{"version", "echo 4.3.1"}});
  ScratchDir dir;
  const int port = testsupport::freeLoopbackPort();
  Node node(dir, hub.baseUrl(), port, podman.dir());
  ASSERT_TRUE(node.waitForLog("\"msg\":\"operator API listening\"")) << node.log();
  // The health loop's first report is out; the next is 30 s away.
  ASSERT_TRUE(hub.waitForRequests("/api/v1/node/health", 1, 30s)) << node.log();
  const std::size_t before = podman.calls("version").size();
  constexpr int kRequests = 3;
  const auto start = Steady::now();
  for (int i = 0; i < kRequests; ++i) {
    auto c = RawConnection::open(port);
    ASSERT_TRUE(c.send("GET /api/v1/operator/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"));
    auto a = c.readAnswer(30s);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->status, 200);
    EXPECT_NE(a->body.find("\"runtime_ready\":true"), std::string::npos) << a->body.substr(0, 400);
    // The first builds the report with one probe; the next ones within 2 s show it again.
    if (i == 0) {
      EXPECT_EQ(podman.calls("version").size() - before, 1u);
    }
  }
  EXPECT_LE(podman.calls("version").size() - before, 1u + static_cast<std::size_t>((Steady::now() - start) / 2s));
  auto out = node.stop(10s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exitCode, 0);
}
