// The real talmyr-node program against the fake hub: it registers, solves the key challenge
// and ends cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "support/fake_hub.h"
#include "support/node_program.h"

using namespace talmyr;
using namespace std::chrono_literals;

TEST(NodeBinary, RegistersSolvesTheChallengeAndStopsOnSIGTERM) {
  // The program sits in the same build tree as this test (<build>/tests/node/test_node).
  const std::string program = testsupport::nodeProgramPath();
  ASSERT_TRUE(std::filesystem::exists(program)) << program << " is built with the whole tree";

  std::string tmpl = (std::filesystem::temp_directory_path() / "talmyr-node-e2e-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());

  testsupport::FakeHub hub;
  ASSERT_TRUE(hub.start());

  auto node = testsupport::NodeProgram::start(testsupport::nodeEnv(dir, hub.baseUrl()), 60s);
  ASSERT_TRUE(node) << node.error().text();

  bool solved = hub.waitFor(
      [](const std::vector<testsupport::HubRequest>& rs) {
        for (const auto& r : rs) {
          if (r.tag == "challenge") return true;
        }
        return false;
      },
      30s);
  EXPECT_TRUE(solved);
  EXPECT_TRUE(std::filesystem::exists(dir / "node-key"));

  auto outcome = node->stop();
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->exitCode, 0) << outcome->errorOutput;
  EXPECT_FALSE(outcome->signal);

  // JSON lines on standard output: registered, nothing went wrong. The one error allowed is the
  // inference manager's: this node has no llama-server and no archive digest, so the manager
  // stops (when it gets that far before the signal) and the node works on without native jobs.
  EXPECT_NE(outcome->output.find("\"msg\":\"register succeeded\""), std::string::npos) << outcome->output;
  std::istringstream lines(outcome->output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"level\":\"ERROR\"") == std::string::npos) continue;
    EXPECT_NE(line.find("\"msg\":\"inference manager stopped\""), std::string::npos) << line;
  }
  EXPECT_EQ(hub.requestsByTag("register").size(), 1u);
  EXPECT_TRUE(hub.allSignaturesValid());

  hub.stop();
  std::filesystem::remove_all(dir);
}
