// The real talmyr-node program against the fake hub, with the fake llama-server as its own
// inference server: a chat job that names a custom model on this machine's loopback address
// never makes the node connect there (without the loopback switch), and the hub's stream for
// the job carries the refusal, not anything the address answered.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/fs.h"
#include "inference/catalog.h"
#include "support/fake_hub.h"
#include "support/fake_llama.h"
#include "support/llama_env.h"
#include "support/node_program.h"
#include "support/silent_listener.h"

using namespace talmyr;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

TEST(NodeJobEgress, CustomModelOnALoopbackURLReachesNoListenerAndTheHubGetsTheRefusal) {
  const std::string program = testsupport::nodeProgramPath();
  ASSERT_TRUE(fs::exists(program)) << program << " is built with the whole tree";
  auto tmp = core::fs::TempDir::make("talmyr-node-egress-");
  ASSERT_TRUE(tmp);
  const fs::path dir = tmp->path();

  // The node's own server (the fake) and its default model are in place: nothing is fetched.
  auto fake = testsupport::installFakeLlamaServer((dir / "data" / "bin").string());
  ASSERT_TRUE(fake) << fake.error().text();
  const std::string defaultModel = inference::findModel(inference::DefaultModelKey)->FileName;
  fs::create_directories(dir / "data" / "models");
  ASSERT_TRUE(testsupport::writeFakeGguf((dir / "data" / "models" / defaultModel).string()));
  const int inferencePort = testsupport::freeLoopbackPort();
  ASSERT_NE(inferencePort, 0);

  // What the job points at: something on the provider's machine, behind a secret in the URL.
  auto listener = testsupport::SilentListener::open("127.0.0.1");
  ASSERT_TRUE(listener) << listener.error().text();
  const std::string modelURL = "http://127.0.0.1:" + std::to_string(listener->port()) + "/admin/secret?token=abc";

  testsupport::FakeHub hub;
  ASSERT_TRUE(hub.start());
  hub.setLongPollWait(50ms);
  auto node = testsupport::NodeProgram::start(
      testsupport::nodeEnv(dir, hub.baseUrl(),
                           {"TLM_DISABLE_OCI=1", "TLM_INFERENCE_PORT=" + std::to_string(inferencePort),
                            "TLM_INFERENCE_THREADS=1", "TLM_CTX_SIZE=512"}),
      120s);
  ASSERT_TRUE(node) << node.error().text();

  const std::string spec = json{{"task", "custom_inference"},
                                {"model_name", "probe"},
                                {"model_url", modelURL},
                                {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}}
                               .dump();
  // The node takes chat jobs once its own server is healthy; a job that comes earlier is
  // turned away as such, and the next one is sent.
  std::string job, streamed;
  const auto giveUp = std::chrono::steady_clock::now() + 90s;
  for (int attempt = 0; std::chrono::steady_clock::now() < giveUp; ++attempt) {
    job = "custom-" + std::to_string(attempt);
    hub.queueWork({{"job_id", job}, {"kind", "inference"}, {"image", "streaming"}, {"spec_json", spec}});
    const std::string path = "/api/v1/node/inference/stream/" + job;
    // The stream's request is recorded as it begins; its body grows until the end event. (A
    // connection that did reach the listener would be closed here, so the node never waits
    // on it.)
    const bool relayed = hub.waitFor(
        [&](const std::vector<testsupport::HubRequest>& rs) {
          (void)listener->connections();
          for (const auto& r : rs) {
            if (r.path != path || r.body.find("data: [DONE]") == std::string::npos) continue;
            streamed = r.body;
            return true;
          }
          return false;
        },
        60s);
    ASSERT_TRUE(relayed) << "no whole stream for " << job;
    if (streamed.find("inference manager is not healthy") == std::string::npos) break;
  }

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
