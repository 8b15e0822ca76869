// What a web page of another site may make the operator API do: no state-changing POST (the
// preferences, the sidecar's start, stop and restart, the benchmarks, claim, payout and the
// account connection), and none of the reads that call the hub or run probes (connect/status,
// diagnostics, the heartbeat preview, the sidecar's status); every other read, the status
// included, is served to any page. A page is told by its Origin, its fetch metadata or, with
// neither, its Referer. Answered in process, route by route, for one table of senders.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "node/console/api.h"
#include "node/loop_test_util.h"
#include "node/prefs_file.h"
#include "support/container_fixtures.h"
#include "support/fake_hub.h"

using namespace talmyr;
using namespace talmyr::node;

namespace {

// Who sent a request: the extra header lines (each ending in CRLF), and whether they tell a
// page of another site.
struct CrossSiteSender {
  const char* name;
  std::string headers;
  bool foreign;
};

const std::vector<CrossSiteSender>& crossSiteSenders() {
  static const std::vector<CrossSiteSender> senders = {
      {"no Origin (command-line client, curl)", "", false},
      {"a foreign Origin", "Origin: https://evil.example\r\n", true},
      {"a foreign Origin, same-origin fetch", "Origin: https://evil.example\r\nSec-Fetch-Site: same-origin\r\n", true},
      {"cross-site without an Origin", "Sec-Fetch-Site: Cross-Site \r\n", true},
      {"cross-site from a local page", "Origin: http://localhost:5173\r\nSec-Fetch-Site: cross-site\r\n", false},
      {"a local page", "Origin: HTTP://127.0.0.1:3000\r\n", false},
      {"same-site without an Origin", "Sec-Fetch-Site: same-site\r\n", false},
      // A browser without fetch metadata tells only where the page is.
      {"a foreign Referer only", "Referer: https://evil.example/page?x=1\r\n", true},
      {"a Referer of a look-alike host", "Referer: http://127.0.0.1.evil.example/\r\n", true},
      {"a foreign Referer without a path", "Referer: http://evil.example:8080\r\n", true},
      {"a Referer that is no address", "Referer: evil\r\n", true},
      {"a local page's Referer", "Referer: HTTP://LocalHost:5173/settings#tab\r\n", false},
      {"a blank Referer", "Referer:  \r\n", false},
      {"a foreign Referer beside a local Origin", "Origin: http://localhost:5173\r\nReferer: https://evil.example/\r\n",
       false},
      {"a foreign Referer on a same-origin fetch", "Sec-Fetch-Site: same-origin\r\nReferer: https://evil.example/\r\n",
       false},
      {"a foreign Referer, blank fetch metadata", "Sec-Fetch-Site: \r\nReferer: https://evil.example/\r\n", true},
  };
  return senders;
}

// A refusal: 403 with no body, and the connection ends.
void expectBareRefusal(const std::string& answer, const std::string& what) {
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << what << ": " << answer.substr(0, 200);
  EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << what << ": " << answer.substr(0, 200);
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << what << ": " << answer.substr(0, 200);
}

}  // namespace

TEST(OperatorAPICrossSite, OnlyTheReadsThatCallTheHubOrProbeAreRefusedToAForeignPage) {
  testsupport::FakeHub hub;
  ASSERT_TRUE(hub.start());
  auto keys = looptest::testKeys();
  OperatorRuntimeArgs args;
  args.agentVersion = "1.2.3";
  args.hub = std::make_shared<const hub::Client>(hub::New(hub.baseUrl(), keys.publicKey, keys.privateKey));
  auto server = OperatorAPIServer::unbound(newOperatorRuntime(args), "41234");

  struct Route {
    std::string target;
    bool refused;  // to a page of another site
  };
  const std::vector<Route> routes = {
      {"/healthz", false},
      {"/api/v1/operator/status", false},
      {"/api/v1/operator/jobs", false},
      {"/api/v1/operator/logs?limit=5", false},
      {"/api/v1/operator/llamacpp/status", true},
      {"/api/v1/operator/diagnostics", true},
      {"/api/v1/operator/debug/v7-heartbeat-preview", true},
      {"/api/v1/operator/connect/status?account_id=acct_1", true},
  };
  const auto& senders = crossSiteSenders();
  for (const auto& route : routes) {
    for (const char* method : {"GET", "HEAD"}) {
      for (const auto& sender : senders) {
        const std::string request = std::string(method) + " " + route.target +
                                    " HTTP/1.1\r\nHost: 127.0.0.1:41234\r\n" + sender.headers + "\r\n";
        const std::string answer = server->answer(request);
        const bool forbidden = answer.starts_with("HTTP/1.1 403 Forbidden\r\n");
        const std::string what = std::string(method) + " " + route.target + ", " + sender.name;
        EXPECT_EQ(forbidden, route.refused && sender.foreign) << what << ": " << answer.substr(0, 200);
        if (forbidden) expectBareRefusal(answer, what);
      }
    }
  }
  // The hub was asked only for the senders that are not foreign pages, GET and HEAD.
  const auto served =
      std::count_if(senders.begin(), senders.end(), [](const CrossSiteSender& s) { return !s.foreign; });
  EXPECT_EQ(hub.requests("/api/v1/node/connect/status").size(), static_cast<std::size_t>(2 * served));
  hub.stop();
}

// Each POST route, sent by each sender with a plain-text body that parses as JSON (what a
// form of another site can send), to a node of its own: a foreign page gets the bare refusal
// and changes nothing the route would change; every other sender is served and changes it.
TEST(OperatorAPICrossSite, NoPOSTRouteChangesAnythingForAForeignPage) {
  testsupport::FakeHub hub;
  ASSERT_TRUE(hub.start());
  const nodetest::ScratchPrefsFile prefs;
  const std::string& prefsPath = prefs.path;
  int modelBenchmarks = 0;
  auto keys = looptest::testKeys();

  struct Node {
    std::shared_ptr<OperatorRuntime> rt;
    std::unique_ptr<OperatorAPIServer> server;
  };
  // Public AI off, no country, no sidecar manager yet (a route's first call to the sidecar
  // makes it, from an environment where it is off), the llama.cpp benchmark switched on.
  auto newNode = [&] {
    OperatorRuntimeArgs args;
    args.agentVersion = "1.2.3";
    args.hub = std::make_shared<const hub::Client>(hub::New(hub.baseUrl(), keys.publicKey, keys.privateKey));
    args.sidecar.ambient = core::Ambient().withEnv(core::mapGetenv({}));
    Node n;
    n.rt = newOperatorRuntime(args);
    OperatorAPIOptions opts;
    opts.ambient = core::Ambient().withEnv(core::mapGetenv({{"TLM_LLAMA_CPP_BENCH", "1"}}));
    opts.bodies.modelBenchmark = [&](const core::Context&, OperatorRuntime&, std::string_view, int64_t, int64_t,
                                     core::json::Writer& w) -> core::Result<void> {
      ++modelBenchmarks;
      w.beginObject().field("ok", true).endObject();
      return {};
    };
    n.server = OperatorAPIServer::unbound(n.rt, "41234", std::move(opts));
    return n;
  };
  auto hubCalls = [&](const char* path) { return std::to_string(hub.requests(path).size()); };
  auto sidecarMade = [](const OperatorRuntime& rt) { return rt.llamaCppSidecar() ? " sidecar manager made" : ""; };

  struct Route {
    std::string path;
    std::string body;
    // What the route changes, as text; compared before and after the request.
    std::function<std::string(const OperatorRuntime&)> state;
  };
  const std::vector<Route> routes = {
      {"/api/v1/operator/preferences/public-ai", R"({"enabled":true})",
       [&](const OperatorRuntime& rt) {
         return testsupport::slurp(prefsPath) + (rt.snapshot().publicAIOptIn ? " opted in" : "");
       }},
      {"/api/v1/operator/preferences/declared-country", R"({"country":"ca"})",
       [&](const OperatorRuntime& rt) { return testsupport::slurp(prefsPath) + " " + rt.snapshot().declaredCountry; }},
      {"/api/v1/operator/llamacpp/start", "", sidecarMade},
      {"/api/v1/operator/llamacpp/stop", "", sidecarMade},
      {"/api/v1/operator/llamacpp/restart", "", sidecarMade},
      {"/api/v1/operator/llamacpp/benchmark", "{}",
       [&](const OperatorRuntime& rt) {
         const auto snap = rt.llamaCppBenchmarkSnapshot();
         return snap.Status + " " + snap.LastError + sidecarMade(rt);
       }},
      {"/api/v1/operator/v7/model-benchmark/run", R"({"model_id":"m"})",
       [&](const OperatorRuntime&) { return std::to_string(modelBenchmarks); }},
      {"/api/v1/operator/claim", R"({"code":"ABC-123"})",
       [&](const OperatorRuntime& rt) {
         return hubCalls("/api/v1/node/claim") + (rt.snapshot().lastClaimAt ? " claimed" : "");
       }},
      {"/api/v1/operator/payout", R"({"stripe_connect_id":"acct_1","currency":"chf"})",
       [&](const OperatorRuntime& rt) {
         return hubCalls("/api/v1/node/payout/save") + (rt.snapshot().lastPayoutAt ? " saved" : "");
       }},
      {"/api/v1/operator/connect/create", R"({"email":"a@b.test","country":"ch"})",
       [&](const OperatorRuntime&) { return hubCalls("/api/v1/node/connect/create"); }},
      {"/api/v1/operator/connect/onboarding-link", R"({"account_id":"acct_1"})",
       [&](const OperatorRuntime&) { return hubCalls("/api/v1/node/connect/onboarding-link"); }},
  };
  for (const auto& route : routes) {
    for (const auto& sender : crossSiteSenders()) {
      std::filesystem::remove(prefsPath);
      const Node node = newNode();
      const std::string before = route.state(*node.rt);
      const std::string answer = node.server->answer(
          "POST " + route.path + " HTTP/1.1\r\nHost: 127.0.0.1:41234\r\n" + sender.headers +
          "Content-Type: text/plain\r\nContent-Length: " + std::to_string(route.body.size()) + "\r\n\r\n" + route.body);
      const std::string after = route.state(*node.rt);
      const std::string what = "POST " + route.path + ", " + sender.name;
      if (sender.foreign) {
        expectBareRefusal(answer, what);
        EXPECT_EQ(after, before) << what;
      } else {
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << what << ": " << answer.substr(0, 300);
        EXPECT_NE(after, before) << what;
      }
    }
  }
  hub.stop();
}
