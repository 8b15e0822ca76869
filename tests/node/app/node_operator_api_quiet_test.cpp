// The real talmyr-node program's operator API when every connection it takes is held open by a
// client that has gone quiet: a newcomer is still answered.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/process.h"
#include "support/container_fixtures.h"
#include "support/llama_env.h"
#include "support/node_program.h"
#include "support/raw_http.h"

using namespace talmyr;
using namespace std::chrono_literals;
using testsupport::RawConnection;
using testsupport::ScratchDir;

TEST(NodeOperatorAPIQuietClients, ANewcomerBesideSixtyFourQuietConnectionsIsAnswered) {
  // A node with no hub and an empty search path, its API on a free port.
  ScratchDir dir;
  std::filesystem::create_directories(dir.file("bin"));
  const int port = testsupport::freeLoopbackPort();
  testsupport::LogWatch log;
  core::process::Spec spec;
  spec.program = testsupport::nodeProgramPath();
  spec.env = std::vector<std::string>{"PATH=" + dir.file("bin"),
                                      "HOME=" + dir.path(),
                                      "XDG_DATA_HOME=" + dir.file("share"),
                                      "TLM_HUB_URL=http://127.0.0.1:1",
                                      "TLM_KEY_PATH=" + dir.file("node-key"),
                                      "TLM_DATA_DIR=" + dir.file("data"),
                                      "TLM_UI_PORT=" + std::to_string(port)};
  spec.combinedOutput = true;
  spec.out = log.sink();
  spec.timeLimit = 2min;
  auto node = core::process::spawn(spec);
  ASSERT_TRUE(node) << node.error().text();
  ASSERT_TRUE(log.waitFor("\"msg\":\"operator API listening\"", 30s)) << log.text();

  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // As many kept-alive connections as the API takes, each answered once and quiet since.
  std::vector<RawConnection> quiet;
  for (int i = 0; i < 64; ++i) {
    quiet.push_back(RawConnection::open(port));
    ASSERT_TRUE(quiet.back().send("GET /healthz HTTP/1.1\r\n" + host + "\r\n")) << i;
    auto a = quiet.back().readAnswer();
    ASSERT_TRUE(a) << i;
    ASSERT_EQ(a->status, 200) << i;
  }
  auto newcomer = RawConnection::open(port);
  ASSERT_TRUE(newcomer.send("GET /api/v1/operator/status HTTP/1.1\r\n" + host + "\r\n"));
  auto a = newcomer.readAnswer(30s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  // The one quiet the longest gave way, closed in order.
  EXPECT_EQ(quiet.front().endWithin(10s), RawConnection::End::Closed);

  (void)node->signal(SIGTERM);
  auto [ctx, cancel] = core::withTimeout(core::Context::background(), 30s);
  core::CancelGuard guard(cancel);
  auto out = node->wait(ctx);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exitCode, 0);
}
