// Which routes of the operator API a web page of another site may make the node run: none that
// calls the hub or runs probes (connect/status, diagnostics, the heartbeat preview, the sidecar's
// status); every other read, the status included, is served to any page. A page is told by its
// Origin, its fetch metadata or, with neither, its Referer. Answered in process, route by route.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "node/console/api.h"
#include "node/loop_test_util.h"
#include "support/fake_hub.h"

using namespace talmyr;
using namespace talmyr::node;

TEST(OperatorAPICrossSite, OnlyTheRoutesThatCallTheHubOrProbeAreRefusedToAForeignPage) {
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
  struct Sender {
    const char* name;
    std::string headers;
    bool foreign;
  };
  const std::vector<Sender> senders = {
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
  for (const auto& route : routes) {
    for (const char* method : {"GET", "HEAD"}) {
      for (const auto& sender : senders) {
        const std::string request = std::string(method) + " " + route.target +
                                    " HTTP/1.1\r\nHost: 127.0.0.1:41234\r\n" + sender.headers + "\r\n";
        const std::string answer = server->answer(request);
        const bool forbidden = answer.starts_with("HTTP/1.1 403 Forbidden\r\n");
        EXPECT_EQ(forbidden, route.refused && sender.foreign)
            << method << " " << route.target << ", " << sender.name << ": " << answer.substr(0, 200);
        if (forbidden) {
          // As a refused POST: no body, and the connection ends.
          EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;
          EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
        }
      }
    }
  }
  // The hub was asked only for the senders that are not foreign pages, GET and HEAD.
  const auto served = std::count_if(senders.begin(), senders.end(), [](const Sender& s) { return !s.foreign; });
  EXPECT_EQ(hub.requests("/api/v1/node/connect/status").size(), static_cast<std::size_t>(2 * served));
  hub.stop();
}
