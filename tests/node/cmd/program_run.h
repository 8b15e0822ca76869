// Runs the built talmyr-node program once, as an operator would from a shell: a temporary
// HOME (with TLM_KEY_PATH and the data folder inside it), a PATH of the test's choosing and
// any further variables; answers its exit code and both outputs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/process.h"
#include "support/node_program.h"

namespace talmyr::node::testutil {

struct ProgramRun {
  int code = -1;
  std::string out;
  std::string err;
};

class ProgramHome {
 public:
  ProgramHome() {
    auto dir = core::fs::TempDir::make("talmyr-cmd-");
    EXPECT_TRUE(dir) << dir.error().text();
    if (dir) dir_ = std::move(*dir);
  }
  const std::string& path() const { return dir_.path(); }
  std::string keyPath() const { return path() + "/node-key"; }

  // env: "KEY=value" entries laid over HOME, XDG_DATA_HOME, TLM_KEY_PATH and PATH (the
  // test's own unless env names one).
  ProgramRun run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                 std::chrono::seconds limit = std::chrono::seconds(60)) const {
    core::process::Spec spec;
    spec.program = testsupport::nodeProgramPath();
    spec.args = args;
    std::vector<std::string> e{
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "HOME=" + path(),
        "XDG_DATA_HOME=" + path() + "/share",
        "TLM_KEY_PATH=" + keyPath(),
    };
    e.insert(e.end(), env.begin(), env.end());
    spec.env = e;
    spec.out = core::process::Sink::capture();
    spec.err = core::process::Sink::capture();
    spec.timeLimit = limit;
    auto outcome = core::process::run(core::Context::background(), spec);
    if (!outcome) {
      ADD_FAILURE() << "talmyr-node did not run: " << outcome.error().text();
      return {};
    }
    return {outcome->exitCode, outcome->output, outcome->errorOutput};
  }

 private:
  core::fs::TempDir dir_;
};

}  // namespace talmyr::node::testutil
