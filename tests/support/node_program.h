// The real talmyr-node program as the end-to-end tests run it: found in the build tree beside
// the test binary, started against a hub with its home, key and data under one folder, and
// stopped with SIGTERM (or killed, as by a crash).
//
// Each call stands alone; a NodeProgram is used from one thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/process.h"

namespace talmyr::testsupport {

// <build>/src/node/talmyr-node, for a test binary at <build>/tests/<folder>/<binary>.
std::string nodeProgramPath();

// The environment of one run: PATH (ours, else /usr/bin:/bin), HOME, XDG_DATA_HOME,
// TLM_HUB_URL, TLM_KEY_PATH, TLM_DATA_DIR under dir, TLM_UI_PORT=0, then `extra`.
std::vector<std::string> nodeEnv(const std::filesystem::path& dir, const std::string& hubUrl,
                                 const std::vector<std::string>& extra = {});

// A started program, both outputs captured.
class NodeProgram {
 public:
  // Starts nodeProgramPath() with exactly this environment, ended by the time limit at the
  // latest.
  static core::Result<NodeProgram> start(std::vector<std::string> env, std::chrono::seconds timeLimit);

  // SIGTERM, then the outcome within 30 s.
  core::Result<core::process::Outcome> stop();
  // SIGKILL (a crash: nothing of the program's own way out runs), then the outcome.
  core::Result<core::process::Outcome> kill();
  // Sends sig to the program alone: SIGSTOP holds it where it is (open files and their locks
  // included), SIGCONT lets it go on.
  std::optional<core::Error> signal(int sig) { return proc_.signal(sig); }

 private:
  explicit NodeProgram(core::process::Process proc) : proc_(std::move(proc)) {}
  core::process::Process proc_;
};

}  // namespace talmyr::testsupport
