// What the real talmyr-node program's operator API lets a status request cost, and what it
// lets a web page of another site make it do: a burst of status and diagnostics requests
// shares one health report (one probe of the container engine), loops of concurrent status
// requests probe the llama.cpp sidecar at most once per window, and a cross-site page reaches
// neither the hub nor the probes, while the status stays open to it; nor, sending no Origin,
// does it change the preferences, reach the hub or stop the sidecar through a POST.
//
// The node runs with a search path that holds only a stub podman, which notes every call.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/container_fixtures.h"
#include "support/fake_hub.h"
#include "support/fake_llama.h"
#include "support/launched_sidecar.h"
#include "support/llama_env.h"
#include "support/node_program.h"
#include "support/raw_http.h"

using namespace talmyr;
using namespace std::chrono_literals;
using testsupport::RawConnection;
using testsupport::ScratchDir;
using Steady = std::chrono::steady_clock;

namespace {

// The shared health report's window (the status's promise to its callers).
constexpr auto kReportWindow = 2s;

// A talmyr-node with a fake hub, a stub podman as its only program and its API on a free port,
// listening, with the health loop's first report sent (the next one is 30 s away).
class StatusNode {
 public:
  // engineVersion: the stub's answer to "version" (shell text); extraEnv: more variables.
  explicit StatusNode(const std::string& engineVersion, const std::vector<std::string>& extraEnv = {})
      : podman_({{"version", engineVersion}}) {
    EXPECT_TRUE(hub.start());
    hub.setLongPollWait(200ms);
    std::vector<std::string> env = {"PATH=" + podman_.dir(), "TLM_UI_PORT=" + std::to_string(port)};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    auto p = testsupport::NodeProgram::start(testsupport::nodeEnv(dir_.path(), hub.baseUrl(), env), 2min, &log_);
    EXPECT_TRUE(p) << p.error().text();
    if (!p) return;
    node_.emplace(std::move(*p));
    ready = log_.waitFor("\"msg\":\"operator API listening\"", 30s) &&
            hub.waitForRequests("/api/v1/node/health", 1, 30s);
  }
  ~StatusNode() {
    if (node_) (void)node_->stop(10s);  // killed when it is still running by then
    node_.reset();
    hub.stop();
  }

  std::size_t engineProbes() const { return podman_.calls("version").size(); }
  std::string log() const { return log_.text(); }
  // A GET of target with these extra header lines (each ending in CRLF).
  std::string get(const std::string& target, const std::string& headers = "") const {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers + "\r\n";
  }
  // A POST of body as plain text (what a form can send) with these extra header lines.
  std::string post(const std::string& target, const std::string& body, const std::string& headers = "") const {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers +
           "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  testsupport::FakeHub hub;
  const int port = testsupport::freeLoopbackPort();
  bool ready = false;

 private:
  ScratchDir dir_;
  testsupport::StubEngine podman_;
  std::optional<testsupport::NodeProgram> node_;
  testsupport::LogWatch log_;
};

}  // namespace

TEST(NodeOperatorStatus, ABurstOfStatusAndDiagnosticsRequestsProbesTheEngineOncePerWindow) {
  // Each probe of the engine takes a while, so that the burst arrives while one is under way.
  StatusNode node("/bin/sleep 0.3; echo 4.3.1");
  ASSERT_TRUE(node.ready) << node.log();

  constexpr int kRequests = 16;
  std::vector<RawConnection> conns;
  for (int i = 0; i < kRequests; ++i) {
    conns.push_back(RawConnection::open(node.port));
    ASSERT_TRUE(conns.back().valid());
  }
  const std::size_t before = node.engineProbes();
  const auto start = Steady::now();
  for (int i = 0; i < kRequests; ++i) {
    // Every fourth asks for the diagnostics, which show the same report.
    const bool diagnostics = i % 4 == 3;
    ASSERT_TRUE(conns[i].send(node.get(diagnostics ? "/api/v1/operator/diagnostics" : "/api/v1/operator/status")));
  }
  for (int i = 0; i < kRequests; ++i) {
    auto a = conns[i].readAnswer(60s);
    ASSERT_TRUE(a) << "request " << i;
    ASSERT_EQ(a->status, 200) << "request " << i;
    // The report was built with the engine: its tokens say the runtime is ready.
    EXPECT_NE(a->body.find(i % 4 == 3 ? "\"runtime-ready:1\"" : "\"runtime_ready\":true"), std::string::npos)
        << a->body.substr(0, 400);
  }
  const auto elapsed = Steady::now() - start;
  const std::size_t probes = node.engineProbes() - before;
  // One build for the whole burst, and at most one more per window that passed meanwhile.
  EXPECT_GE(probes, 1u);
  EXPECT_LE(probes, 1u + static_cast<std::size_t>(elapsed / kReportWindow))
      << probes << " probes of the engine in " << std::chrono::duration<double>(elapsed).count() << " s";
}

TEST(NodeOperatorStatus, ConcurrentStatusLoopsProbeTheSidecarAtMostOncePerWindow) {
  // The sidecar is enabled and available, and a stand-in holds its port: every status of the
  // sidecar probes the stand-in's /health (the node attaches to nothing it did not launch).
  testsupport::FakeLlamaServer standIn;
  ASSERT_TRUE(standIn.start());
  ScratchDir files;
  auto model = testsupport::writeFakeGguf(files.file("tiny.gguf"));
  ASSERT_TRUE(model);
  StatusNode node("echo 4.3.1", {"TLM_LLAMA_CPP_ENABLED=1",
                                 "TLM_LLAMA_CPP_SERVER_PATH=" + files.write("llama-server", "never run", 0755),
                                 "TLM_LLAMA_CPP_MODEL_PATH=" + *model,
                                 "TLM_LLAMA_CPP_PORT=" + std::to_string(standIn.port())});
  ASSERT_TRUE(node.ready) << node.log();
  auto heartbeats = [&] { return node.hub.requests("/api/v1/node/heartbeat").size(); };

  // Sixteen kept-alive clients ask for the status in loops for a while.
  constexpr int kClients = 16;
  constexpr auto kLoopTime = 3s;
  const std::size_t probesBefore = standIn.requests("/health").size();
  const std::size_t heartbeatsBefore = heartbeats();
  const auto start = Steady::now();
  std::atomic<int> answered{0}, failed{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      auto c = RawConnection::open(node.port);
      while (Steady::now() - start < kLoopTime) {
        auto a = c.send(node.get("/api/v1/operator/status")) ? c.readAnswer(60s) : std::nullopt;
        // The body shows the sidecar the stand-in answers for.
        if (!a || a->status != 200 || a->body.find("\"llama_cpp_sidecar\":{\"enabled\":true,\"available\":true") ==
                                          std::string::npos) {
          ++failed;
          return;
        }
        ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  const auto elapsed = Steady::now() - start;
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GE(answered.load(), kClients);
  // One probe per window at most, and one for each heartbeat meanwhile (its report shows the
  // sidecar too).
  const std::size_t probes = standIn.requests("/health").size() - probesBefore;
  const std::size_t allowed = 1 + static_cast<std::size_t>(elapsed / kReportWindow) + (heartbeats() - heartbeatsBefore);
  EXPECT_GE(probes, 1u);
  EXPECT_LE(probes, allowed) << probes << " probes of the sidecar for " << answered.load() << " status answers in "
                             << std::chrono::duration<double>(elapsed).count() << " s";
  standIn.stop();
}

TEST(NodeOperatorStatus, APageOfAnotherSiteReachesNeitherTheHubNorTheProbes) {
  StatusNode node("echo 4.3.1");
  ASSERT_TRUE(node.ready) << node.log();
  const std::string connect = "/api/v1/operator/connect/status?account_id=acct_1";
  auto hubCalls = [&] { return node.hub.requests("/api/v1/node/connect/status").size(); };
  auto answer = [&](const std::string& request) {
    auto c = RawConnection::open(node.port);
    EXPECT_TRUE(c.send(request));
    auto a = c.readAnswer(30s);
    return a ? a->status : 0;
  };

  struct Case {
    const char* name;
    std::string target;
    std::string headers;
  };
  const std::vector<Case> refused = {
      {"connect status, a foreign Origin", connect, "Origin: https://evil.example\r\n"},
      {"connect status, cross-site without an Origin", connect, "Sec-Fetch-Site: cross-site\r\n"},
      {"diagnostics, a foreign Origin", "/api/v1/operator/diagnostics", "Origin: https://evil.example\r\n"},
      {"diagnostics, cross-site without an Origin", "/api/v1/operator/diagnostics", "Sec-Fetch-Site: cross-site\r\n"},
      {"heartbeat preview, a foreign Origin", "/api/v1/operator/debug/v7-heartbeat-preview",
       "Origin: https://evil.example\r\n"},
      {"connect status, only a foreign Referer", connect, "Referer: https://evil.example/page\r\n"},
  };
  const std::size_t probesBefore = node.engineProbes();
  for (const auto& c : refused) EXPECT_EQ(answer(node.get(c.target, c.headers)), 403) << c.name;
  EXPECT_EQ(hubCalls(), 0u);
  EXPECT_EQ(node.engineProbes(), probesBefore);

  // The command-line client (no such headers) and the operator's own pages reach the hub.
  const std::vector<Case> served = {
      {"connect status, no Origin", connect, ""},
      {"connect status, a local page", connect, "Origin: http://localhost:5173\r\nSec-Fetch-Site: cross-site\r\n"},
      {"connect status, same origin", connect, "Sec-Fetch-Site: same-origin\r\n"},
      {"connect status, only a local page's Referer", connect, "Referer: http://127.0.0.1:5173/settings\r\n"},
  };
  for (std::size_t i = 0; i < served.size(); ++i) {
    EXPECT_EQ(answer(node.get(served[i].target, served[i].headers)), 200) << served[i].name;
    EXPECT_EQ(hubCalls(), i + 1) << served[i].name;
  }
  // The status is served to any page.
  const std::string foreign = "Origin: https://evil.example\r\nSec-Fetch-Site: cross-site\r\n";
  EXPECT_EQ(answer(node.get("/api/v1/operator/status", foreign)), 200);
}

TEST(NodeOperatorStatus, APageOfAnotherSiteWithoutOriginChangesNothingThroughAPOST) {
  // The sidecar launches the fake llama-server program, so that a stop has a server to end.
  ScratchDir files;
  auto fake = testsupport::FakeProgramSidecar::make(files.path());
  ASSERT_TRUE(fake) << fake.error().text();
  std::vector<std::string> sidecarEnv;
  for (const auto& [name, value] : fake->settings()) sidecarEnv.push_back(name + "=" + value);
  StatusNode node("echo 4.3.1", sidecarEnv);
  ASSERT_TRUE(node.ready) << node.log();
  auto send = [&](const std::string& request) {
    auto c = RawConnection::open(node.port);
    EXPECT_TRUE(c.send(request));
    return c.readAnswer(30s).value_or(testsupport::RawAnswer{});
  };
  auto json = [](const testsupport::RawAnswer& a) { return nlohmann::json::parse(a.body, nullptr, false); };
  auto status = [&] { return json(send(node.get("/api/v1/operator/status"))); };
  auto sidecar = [&] { return json(send(node.get("/api/v1/operator/llamacpp/status"))); };

  const auto started = send(node.post("/api/v1/operator/llamacpp/start", ""));
  ASSERT_EQ(started.status, 200) << started.body;
  const auto running = sidecar();
  ASSERT_EQ(running.value("running", false), true) << running.dump();
  const int pid = running.value("pid", 0);
  ASSERT_GT(pid, 0) << running.dump();
  const auto initial = status();
  ASSERT_TRUE(initial.is_object());
  const bool optedIn = initial["runtime"]["public_ai_opt_in"].get<bool>();
  auto hubCalls = [&] {
    return node.hub.requests("/api/v1/node/claim").size() + node.hub.requests("/api/v1/node/payout/save").size() +
           node.hub.requests("/api/v1/node/connect/create").size();
  };

  struct Change {
    std::string target;
    std::string body;
  };
  const std::string flip = std::string(R"({"enabled":)") + (optedIn ? "false" : "true") + "}";
  const std::vector<Change> changes = {
      {"/api/v1/operator/preferences/public-ai", flip},
      {"/api/v1/operator/preferences/declared-country", R"({"country":"ca"})"},
      {"/api/v1/operator/claim", R"({"code":"ABC-123"})"},
      {"/api/v1/operator/payout", R"({"stripe_connect_id":"acct_1","currency":"chf"})"},
      {"/api/v1/operator/connect/create", R"({"email":"a@b.test","country":"ch"})"},
      {"/api/v1/operator/llamacpp/stop", ""},
  };
  // A browser without fetch metadata posts a page's form: only its Referer tells the page.
  for (const auto& c : changes) {
    const auto a = send(node.post(c.target, c.body, "Referer: https://evil.example/form\r\n"));
    EXPECT_EQ(a.status, 403) << c.target;
    EXPECT_TRUE(a.body.empty()) << c.target << ": " << a.body.substr(0, 200);
  }
  const auto after = status();
  EXPECT_EQ(after["runtime"]["public_ai_opt_in"], optedIn);
  EXPECT_FALSE(after.contains("declared_country")) << after.value("declared_country", "");
  EXPECT_EQ(after["last_claim_at"], initial["last_claim_at"]);
  EXPECT_EQ(hubCalls(), 0u);
  const auto stillRunning = sidecar();
  EXPECT_EQ(stillRunning.value("running", false), true) << stillRunning.dump();
  EXPECT_EQ(stillRunning.value("pid", 0), pid) << stillRunning.dump();
  EXPECT_EQ(::kill(pid, 0), 0) << "the sidecar's server has ended";

  // The command-line client (no Referer) and a local page are served.
  for (const char* headers : {"", "Referer: http://127.0.0.1:5173/settings\r\n"}) {
    for (const auto& c : changes) {
      const auto a = send(node.post(c.target, c.body, headers));
      EXPECT_EQ(a.status, 200) << c.target << ", " << headers << a.body.substr(0, 200);
    }
    // The stop ended the sidecar; it is started again for the next round.
    EXPECT_EQ(sidecar().value("running", true), false) << headers;
    EXPECT_EQ(send(node.post("/api/v1/operator/llamacpp/start", "", headers)).status, 200) << headers;
  }
  const auto served = status();
  EXPECT_EQ(served["runtime"]["public_ai_opt_in"], !optedIn);
  EXPECT_EQ(served.value("declared_country", ""), "CA");
  EXPECT_NE(served["last_claim_at"], initial["last_claim_at"]);
  EXPECT_EQ(hubCalls(), 6u);
}
