// The real talmyr-node program's operator API when every connection it takes is held open by a
// client that has gone quiet: a newcomer is still answered once they have been quiet a while.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
  auto node = testsupport::NodeProgram::start(
      testsupport::nodeEnv(dir.path(), "http://127.0.0.1:1",
                           {"PATH=" + dir.file("bin"), "TLM_UI_PORT=" + std::to_string(port)}),
      2min, &log);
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
  // A connection gives way only once idle for half a second: wait that out (measured from
  // before each answer arrived, so a second is past it whatever the machine's load).
  std::this_thread::sleep_for(1s);
  auto newcomer = RawConnection::open(port);
  ASSERT_TRUE(newcomer.send("GET /api/v1/operator/status HTTP/1.1\r\n" + host + "\r\n"));
  auto a = newcomer.readAnswer(30s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  // The one quiet the longest gave way, closed in order.
  EXPECT_EQ(quiet.front().endWithin(10s), RawConnection::End::Closed);

  auto out = node->stop();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exitCode, 0);
}
