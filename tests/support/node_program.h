// The real talmyr-node program as the end-to-end tests run it: found in the build tree beside
// the test binary, started against a hub with its home, key and data under one folder, and
// stopped with SIGTERM (or killed, as by a crash).
//
// LogWatch keeps a program's output as it arrives and lets a test wait for a text in it.
//
// Each call stands alone; a NodeProgram is used from one thread. A LogWatch may be read and
// waited on from any thread while the program writes to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// A program's output, kept whole as it arrives: hand sink() to its spec.
class LogWatch {
 public:
  core::process::Sink sink() const {
    return core::process::Sink::stream([state = state_](std::string_view chunk) {
      std::lock_guard lk(state->mu);
      state->text.append(chunk);
      state->cv.notify_all();
    });
  }
  // Waits until the output holds text; false when the time passed first.
  bool waitFor(std::string_view text, std::chrono::milliseconds limit) const {
    std::unique_lock lk(state_->mu);
    return state_->cv.wait_for(lk, limit, [&] { return state_->text.find(text) != std::string::npos; });
  }
  std::string text() const {
    std::lock_guard lk(state_->mu);
    return state_->text;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::string text;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A started program, both outputs captured (or handed to a LogWatch). Destroying it kills the
// program if it still runs.
class NodeProgram {
 public:
  // Starts nodeProgramPath() with exactly this environment, ended by the time limit at the
  // latest. With a log, both outputs go to it as they come, in the order written (the
  // outcome then holds none).
  static core::Result<NodeProgram> start(std::vector<std::string> env, std::chrono::seconds timeLimit,
                                         const LogWatch* log = nullptr);

  int pid() const { return proc_.pid(); }
  // SIGTERM, then the outcome within limit (with a context error when the program still runs
  // then).
  core::Result<core::process::Outcome> stop(std::chrono::milliseconds limit = std::chrono::seconds(30));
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
