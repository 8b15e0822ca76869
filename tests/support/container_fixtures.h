// Fixtures for container tests: a scratch directory, a stub container engine that records
// every command it is given, and a real local podman image.
//
// The stub engine is a shell script standing in for the OCI engine: each call appends its
// arguments to a log and then runs the body the test gave for that subcommand ("pull", "run",
// "kill", "rm", ...). Inside a "run" body, $WORK is the host directory mounted at /work.
//
// The podman image is built with `podman import` from a busybox root file system (no registry
// is needed) and tagged by its content, so it is built once and reused by later test
// processes. Its command runs /work/payload.bin when the job brought one, else a fixed
// sample job. podman runs with a test containers.conf (runtime runc, cgroupfs, explicit
// nofile/nproc ulimits) through CONTAINERS_CONF, and a registries configuration that blocks
// "localhost" so that pulls of the local image fail at once. Under CI=true a missing podman fails the
// test; elsewhere it is skipped.
//
// Thread-safety: none of this is meant for concurrent use within one test.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "support/ci.h"

namespace talmyr::testsupport {

// The whole content of a file; empty when it cannot be read.
std::string slurp(const std::string& path);
// The names in dir (none when it does not exist), without those starting with skipPrefix
// when one is given.
std::vector<std::string> entriesIn(const std::string& dir, std::string_view skipPrefix = {});

// A fresh directory under the system's temporary folder (real path), removed at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file (parents created) and returns its path.
  std::string write(const std::string& name, const std::string& body, int mode = 0644) const;

 private:
  std::string path_;
};

class StubEngine {
 public:
  // bodies: subcommand -> shell text; a subcommand without a body exits 0.
  explicit StubEngine(std::initializer_list<std::pair<const std::string, std::string>> bodies,
                      std::string name = "podman");

  // The script's path (for TLM_RUNTIME_ENGINE_BINARY).
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_.path(); }
  // Every call's arguments, in order.
  std::vector<std::vector<std::string>> calls() const;
  // The calls whose first argument is sub.
  std::vector<std::vector<std::string>> calls(const std::string& sub) const;

 private:
  ScratchDir dir_;
  std::string path_;
  std::string log_;
};

// An exclusive lock on a file (created when missing), held until the object goes: one image
// builder at a time across test processes.
class FileLock {
 public:
  // Waits for the lock; the error names the file when it cannot be opened.
  static core::Result<std::unique_ptr<FileLock>> acquire(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

struct PodmanImage {
  std::string ref;     // localhost/talmyr-test-job:<content tag>
  std::string podman;  // the podman program
};

// Builds (or finds) the test image and points CONTAINERS_CONF at the test configuration.
core::Result<PodmanImage> podmanTestImage();
// Runs podman with the test configuration; returns its combined output, or the error.
core::Result<std::string> podman(const std::vector<std::string>& args);

}  // namespace talmyr::testsupport

// Fetches what `expr` gives (a Result) into `var`, or skips (fails under CI) when podman
// cannot be used.
#define TALMYR_REQUIRE_PODMAN_RESULT(var, expr)                                                 \
  auto var##_result = (expr);                                                                   \
  if (!var##_result) {                                                                          \
    if (::talmyr::testsupport::runningUnderCI()) {                                              \
      FAIL() << "podman is required under CI: " << var##_result.error().text();                 \
    } else {                                                                                    \
      GTEST_SKIP() << "podman unavailable: " << var##_result.error().text();                    \
    }                                                                                           \
  }                                                                                             \
  const auto& var = *var##_result

// Fetches the test image (a PodmanImage) into `var`.
#define TALMYR_REQUIRE_PODMAN(var) TALMYR_REQUIRE_PODMAN_RESULT(var, ::talmyr::testsupport::podmanTestImage())
