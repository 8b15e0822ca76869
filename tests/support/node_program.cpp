/*
 * Locates the node binary relative to the running test binary and runs it through core::process.
 * start sends output either merged into a LogWatch sink or into two separate captures. stop and
 * kill each signal the process, then wait on it under a deadline context.
 */
#include "support/node_program.h"

#include <signal.h>

#include <cstdlib>

namespace talmyr::testsupport {

std::string nodeProgramPath() {
  // /proc/self/exe is <build>/tests/<folder>/<binary>; the three parent_path steps strip the
  // binary, the folder and tests in turn.
  const auto build = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
  return (build / "src" / "node" / "talmyr-node").string();
}

std::vector<std::string> nodeEnv(const std::filesystem::path& dir, const std::string& hubUrl,
                                 const std::vector<std::string>& extra) {
  const char* path = std::getenv("PATH");
  std::vector<std::string> env{
      "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
      "HOME=" + dir.string(),
      "XDG_DATA_HOME=" + (dir / "share").string(),
      "TLM_HUB_URL=" + hubUrl,
      "TLM_KEY_PATH=" + (dir / "node-key").string(),
      "TLM_DATA_DIR=" + (dir / "data").string(),
      "TLM_UI_PORT=0",
  };
  // Appended, not merged: a key in extra that the defaults also set appears twice in the list.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

core::Result<NodeProgram> NodeProgram::start(std::vector<std::string> env, std::chrono::seconds timeLimit,
                                             const LogWatch* log) {
  core::process::Spec spec;
  spec.program = nodeProgramPath();
  spec.env = std::move(env);
  if (log) {
    spec.combinedOutput = true;
    spec.out = log->sink();
  } else {
    spec.out = core::process::Sink::capture();
    spec.err = core::process::Sink::capture();
  }
  spec.timeLimit = timeLimit;
  auto proc = core::process::spawn(spec);
  if (!proc) return core::fail(proc.error());
  return NodeProgram(std::move(*proc));
}

core::Result<core::process::Outcome> NodeProgram::stop(std::chrono::milliseconds limit) {
  if (auto err = proc_.signal(SIGTERM)) return core::fail(*err);
  auto [ctx, cancel] = core::withTimeout(core::Context::background(), limit);
  core::CancelGuard guard(cancel);
  return proc_.wait(ctx);
}

core::Result<core::process::Outcome> NodeProgram::kill() {
  if (auto err = proc_.kill()) return core::fail(*err);
  // The wait after SIGKILL has a fixed 30 s bound rather than a limit from the caller.
  auto [ctx, cancel] = core::withTimeout(core::Context::background(), std::chrono::seconds(30));
  core::CancelGuard guard(cancel);
  return proc_.wait(ctx);
}

}  // namespace talmyr::testsupport
