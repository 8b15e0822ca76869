// The real talmyr-node program against the fake hub, with the fake llama-server as its own
// inference server: a chat job that names a custom model on this machine's loopback address
// never makes the node connect there (without the loopback switch), and the hub's stream for
// the job carries the refusal, not anything the address answered; a node that may not open
// netlink sockets (a service unit's RestrictAddressFamilies without AF_NETLINK) still fetches
// a custom model from a public address, judged by the kernel's routing; in a network namespace
// of its own, addresses that are the machine's only through local routes are refused and a
// neighbour on a link of MTU 65535 is not.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/fs.h"
#include "inference/catalog.h"
#include "support/fake_hub.h"
#include "support/fake_llama.h"
#include "support/llama_env.h"
#include "support/net_sandbox.h"
#include "support/node_program.h"
#include "support/silent_listener.h"
#include "support/test_server.h"

using namespace talmyr;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A node with the fake llama-server and its default model in place (nothing is fetched for
// them), against a fake hub.
class NodeJobEgress : public ::testing::Test {
 protected:
  void SetUp() override {
    prepare();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(hub.start());
    hub.setLongPollWait(50ms);
  }

  // All but the hub.
  void prepare() {
    ASSERT_TRUE(fs::exists(testsupport::nodeProgramPath())) << "the program is built with the whole tree";
    auto made = core::fs::TempDir::make("talmyr-node-egress-");
    ASSERT_TRUE(made);
    tmp = std::move(*made);
    dir = tmp.path();
    auto fake = testsupport::installFakeLlamaServer((dir / "data" / "bin").string());
    ASSERT_TRUE(fake) << fake.error().text();
    const std::string defaultModel = inference::findModel(inference::DefaultModelKey)->FileName;
    fs::create_directories(dir / "data" / "models");
    ASSERT_TRUE(testsupport::writeFakeGguf((dir / "data" / "models" / defaultModel).string()));
    inferencePort = testsupport::freeLoopbackPort();
    ASSERT_NE(inferencePort, 0);
  }

  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> e{"TLM_DISABLE_OCI=1", "TLM_INFERENCE_PORT=" + std::to_string(inferencePort),
                               "TLM_INFERENCE_THREADS=1", "TLM_CTX_SIZE=512"};
    e.insert(e.end(), extra.begin(), extra.end());
    return testsupport::nodeEnv(dir, hub.baseUrl(), e);
  }

  // Sends chat jobs on the custom model until the node takes one (it turns them away until
  // its own server is healthy) and returns that job's whole stream to the hub.
  std::string streamOfCustomJob(const std::string& modelURL, const std::function<void()>& whileWaiting = {}) {
    const std::string spec = json{{"task", "custom_inference"},
                                  {"model_name", "probe"},
                                  {"model_url", modelURL},
                                  {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}}
                                 .dump();
    std::string streamed;
    const auto giveUp = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < giveUp) {
      job = "custom-" + std::to_string(jobsSent++);
      hub.queueWork({{"job_id", job}, {"kind", "inference"}, {"image", "streaming"}, {"spec_json", spec}});
      const std::string path = "/api/v1/node/inference/stream/" + job;
      // The stream's request is recorded as it begins; its body grows until the end event.
      const bool relayed = hub.waitFor(
          [&](const std::vector<testsupport::HubRequest>& rs) {
            if (whileWaiting) whileWaiting();
            for (const auto& r : rs) {
              if (r.path != path || r.body.find("data: [DONE]") == std::string::npos) continue;
              streamed = r.body;
              return true;
            }
            return false;
          },
          60s);
      EXPECT_TRUE(relayed) << "no whole stream for " << job;
      if (!relayed) return {};
      if (streamed.find("inference manager is not healthy") == std::string::npos) break;
    }
    return streamed;
  }

  // Starts proxy answering every GET that matches urls (an absolute URL ending in "*", as a
  // proxy is asked) with a fake model.
  void serveModel(testsupport::TestServer& proxy, const std::string& urls) {
    auto gguf = testsupport::writeFakeGguf((dir / "served.gguf").string());
    ASSERT_TRUE(gguf) << gguf.error().text();
    std::ifstream in(*gguf, std::ios::binary);
    const std::string model((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    proxy.on("GET", urls, [model](const testsupport::RecordedRequest&) {
      auto r = testsupport::Reply::text(200, model);
      r.contentType = "application/octet-stream";
      return r;
    });
    ASSERT_TRUE(proxy.start());
  }

  core::fs::TempDir tmp;
  fs::path dir;
  int inferencePort = 0;
  testsupport::FakeHub hub;
  std::string job;
  int jobsSent = 0;
};

// The same node in a network namespace of its own, started from a thread that has entered it
// (the hub, the listeners and the proxy are made there too, so they share it).
class NodeJobEgressInNamespace : public NodeJobEgress {
 protected:
  void SetUp() override { prepare(); }
};

}  // namespace

TEST_F(NodeJobEgress, CustomModelOnALoopbackURLReachesNoListenerAndTheHubGetsTheRefusal) {
  // What the job points at: something on the provider's machine, behind a secret in the URL.
  auto listener = testsupport::SilentListener::open("127.0.0.1");
  ASSERT_TRUE(listener) << listener.error().text();
  const std::string modelURL = "http://127.0.0.1:" + std::to_string(listener->port()) + "/admin/secret?token=abc";

  auto node = testsupport::NodeProgram::start(env(), 120s);
  ASSERT_TRUE(node) << node.error().text();
  // (A connection that did reach the listener would be closed here, so the node never waits
  // on it.)
  const std::string streamed = streamOfCustomJob(modelURL, [&] { (void)listener->connections(); });

  EXPECT_EQ(streamed,
            "data: {\"error\":{\"message\":\"ensure custom model probe: download custom model: host resolves to "
            "local/private address\",\"type\":\"node_error\"}}\n\ndata: [DONE]\n\n");
  EXPECT_EQ(listener->connections(), 0);
  EXPECT_EQ(hub.receiptsByJob().count(job), 0u);

  auto outcome = node->stop();
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->exitCode, 0) << outcome->errorOutput;
  EXPECT_EQ(outcome->output.find("token=abc"), std::string::npos);
  EXPECT_TRUE(hub.allSignaturesValid());
  hub.stop();
}

TEST_F(NodeJobEgress, WithoutNetlinkACustomModelFromAPublicAddressIsFetched) {
  // The model's host is a public address (a documentation range no machine here holds),
  // reached through a proxy on loopback (so the loopback switch lets the proxy's connection
  // through; the model's address is still judged by the URL check).
  testsupport::TestServer proxy;
  ASSERT_NO_FATAL_FAILURE(serveModel(proxy, "http://198.51.100.20/*"));

  // The node runs under a seccomp filter that refuses netlink sockets, as a service unit with
  // RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 does (the filter passes to the program
  // from the thread that starts it).
  std::optional<core::Result<testsupport::NodeProgram>> node;
  auto err = testsupport::onOwnThread([] { return testsupport::refuseSocketFamilies({AF_NETLINK}); },
                                      [&] {
                                        node = testsupport::NodeProgram::start(
                                            env({"TLM_ALLOW_LOOPBACK_DOWNLOADS=1",
                                                 "http_proxy=http://127.0.0.1:" + std::to_string(proxy.port())}),
                                            120s);
                                      });
  ASSERT_FALSE(err) << err->text();
  ASSERT_TRUE(node && *node) << (node ? node->error().text() : "not started");

  const std::string streamed = streamOfCustomJob("http://198.51.100.20/models/probe.gguf");
  EXPECT_EQ(streamed.find("error"), std::string::npos) << streamed;
  EXPECT_TRUE(streamed.ends_with("data: [DONE]\n\n")) << streamed;
  EXPECT_EQ(proxy.requests("http://198.51.100.20/models/probe.gguf").size(), 1u);

  auto outcome = (*node)->stop();
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->exitCode, 0) << outcome->errorOutput;
  // The kernel could be asked: no fallback to the table alone, no warning.
  EXPECT_EQ(outcome->errorOutput.find("own interface addresses unknown"), std::string::npos);
  EXPECT_EQ(outcome->output.find("own interface addresses unknown"), std::string::npos);
  hub.stop();
}

TEST_F(NodeJobEgressInNamespace, WithoutNetlinkLocalRoutesAreRefusedAndANeighbourOnALinkOfMTU65535IsNot) {
  // The machine's own addresses through local routes with another preferred source and their
  // own MTU (198.51.100.79 from 192.0.2.2, 2001:db8:a::/64), and a neighbour, 203.0.113.8, on a
  // link of MTU 65535; the node may not open netlink sockets.
  TALMYR_REQUIRE_NETNS();
  auto setup = []() -> std::optional<core::Error> {
    using testsupport::RouteSpec;
    if (auto err = testsupport::enterNewNetworkNamespace()) return err;
    if (auto err = testsupport::addVethPair("v0", "v1", 65535)) return err;
    for (const auto& [dev, cidr] : {std::pair{"v0", "203.0.113.7/24"}, std::pair{"lo", "192.0.2.2/32"}}) {
      if (auto err = testsupport::addAddress(dev, cidr)) return err;
    }
    for (const auto& r : {
             RouteSpec{.dest = "0.0.0.0/0", .dev = "v0", .via = "203.0.113.1"},
             RouteSpec{.dest = "198.51.100.79/32", .local = true, .dev = "lo", .source = "192.0.2.2", .mtu = 1500},
             RouteSpec{.dest = "2001:db8:a::/64", .local = true, .dev = "lo", .mtu = 1500},
         }) {
      if (auto err = testsupport::addRoute(r)) return err;
    }
    // For a listener on 2001:db8:a::5.
    if (auto err = testsupport::setNetSetting("ipv6/ip_nonlocal_bind", "1")) return err;
    return testsupport::refuseSocketFamilies({AF_NETLINK});
  };
  auto err = testsupport::onOwnThread(setup, [&] {
    ASSERT_TRUE(hub.start());
    hub.setLongPollWait(50ms);
    // What the jobs point at on the machine: a plain GET with a secret in its query, and a TLS
    // handshake.
    auto v4 = testsupport::SilentListener::open("198.51.100.79");
    ASSERT_TRUE(v4) << v4.error().text();
    auto v6 = testsupport::SilentListener::open("2001:db8:a::5");
    ASSERT_TRUE(v6) << v6.error().text();
    // The neighbour's model, reached through a proxy on loopback (the loopback switch lets the
    // proxy's connection through; the model's address is still judged by the URL check).
    testsupport::TestServer proxy;
    ASSERT_NO_FATAL_FAILURE(serveModel(proxy, "http://203.0.113.8/*"));

    // The plain GET would go straight to its listener, not through the proxy.
    auto node = testsupport::NodeProgram::start(
        env({"TLM_ALLOW_LOOPBACK_DOWNLOADS=1", "http_proxy=http://127.0.0.1:" + std::to_string(proxy.port()),
             "no_proxy=198.51.100.79"}),
        120s);
    ASSERT_TRUE(node) << node.error().text();
    // (A connection that did reach a listener is closed here, so the node never waits on it.)
    auto drain = [&] { (void)v4->connections(), (void)v6->connections(); };
    for (const std::string& url : {
             "http://198.51.100.79:" + std::to_string(v4->port()) + "/admin/secret?token=abc",
             "https://[2001:db8:a::5]:" + std::to_string(v6->port()) + "/admin/secret?token=abc",
         }) {
      EXPECT_EQ(streamOfCustomJob(url, drain),
                "data: {\"error\":{\"message\":\"ensure custom model probe: download custom model: host resolves to "
                "local/private address\",\"type\":\"node_error\"}}\n\ndata: [DONE]\n\n")
          << url;
    }
    EXPECT_EQ(v4->connections(), 0);
    EXPECT_EQ(v6->connections(), 0);

    const std::string streamed = streamOfCustomJob("http://203.0.113.8/models/probe.gguf");
    EXPECT_EQ(streamed.find("error"), std::string::npos) << streamed;
    EXPECT_TRUE(streamed.ends_with("data: [DONE]\n\n")) << streamed;
    EXPECT_EQ(proxy.requests("http://203.0.113.8/models/probe.gguf").size(), 1u);

    auto outcome = node->stop();
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(outcome->exitCode, 0) << outcome->errorOutput;
    EXPECT_EQ(outcome->output.find("token=abc"), std::string::npos);
    // The kernel could be asked: no fallback to the table alone, no warning.
    EXPECT_EQ(outcome->errorOutput.find("own interface addresses unknown"), std::string::npos);
    EXPECT_EQ(outcome->output.find("own interface addresses unknown"), std::string::npos);
    hub.stop();
  });
  ASSERT_FALSE(err) << err->text();
}
