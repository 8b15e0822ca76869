// The real talmyr-node program against the fake hub: it registers, solves the key challenge
// and ends cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "core/process.h"
#include "support/fake_hub.h"

using namespace talmyr;
using namespace std::chrono_literals;

TEST(NodeBinary, RegistersSolvesTheChallengeAndStopsOnSIGTERM) {
  // The program sits in the same build tree as this test (<build>/tests/node/test_node).
  const auto build = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
  const std::string program = (build / "src" / "node" / "talmyr-node").string();
  ASSERT_TRUE(std::filesystem::exists(program)) << program << " is built with the whole tree";

  std::string tmpl = (std::filesystem::temp_directory_path() / "talmyr-node-e2e-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());

  testsupport::FakeHub hub;
  ASSERT_TRUE(hub.start());

  core::process::Spec spec;
  spec.program = program;
  spec.env = std::vector<std::string>{
      "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
      "HOME=" + dir.string(),
      "XDG_DATA_HOME=" + (dir / "share").string(),
      "TLM_HUB_URL=" + hub.baseUrl(),
      "TLM_KEY_PATH=" + (dir / "node-key").string(),
      "TLM_DATA_DIR=" + (dir / "data").string(),
      "TLM_UI_PORT=0",
  };
  spec.out = core::process::Sink::capture();
  spec.err = core::process::Sink::capture();
  spec.timeLimit = 60s;
  auto proc = core::process::spawn(spec);
  ASSERT_TRUE(proc) << proc.error().text();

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

  ASSERT_FALSE(proc->signal(SIGTERM));
  auto [ctx, cancel] = core::withTimeout(core::Context::background(), 30s);
  core::CancelGuard guard(cancel);
  auto outcome = proc->wait(ctx);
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
