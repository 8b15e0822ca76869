// The work capsule's diff: what the node pays to take a large change into the bundle.
//
// A git repository with one committed file and TALMYR_BENCH_CAPSULE_DIFF_BYTES (1 GiB by
// default) of new text files, made visible to the working-tree diff as the capsule does
// (`git add -N .`).
//
// BM_CapsuleDiffThroughNode  the node's diff step: git's patch streamed into diff.patch and
//                            hashed on the way, plus the list of changed files. Counter
//                            peak_rss_rise_MiB: the rise of the node's peak resident memory
//                            during the step; diff_bytes: the size of the patch.
// BM_GitDiffAlone            the baseline: `git diff --binary HEAD > file` in the same
//                            repository, run through sh.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/process.h"
#include "runner/capsule_common.h"
#include "runner/capsule_record.h"
#include "support/container_fixtures.h"

extern char** environ;

namespace {

using namespace talmyr;
namespace fs = std::filesystem;
namespace process = core::process;

class QuietHandler final : public core::log::Handler {
 public:
  bool enabled(core::log::Level) const override { return false; }
  void handle(core::log::Level, std::string_view, const std::vector<core::log::Attr>&) override {}
};

std::uint64_t diffBytesWanted() {
  if (const char* v = std::getenv("TALMYR_BENCH_CAPSULE_DIFF_BYTES"); v != nullptr && *v != '\0') {
    return std::strtoull(v, nullptr, 10);
  }
  return std::uint64_t{1} << 30;
}

std::uint64_t readStatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size()));
  }
  return 0;
}

struct Setup {
  testsupport::ScratchDir dir;
  std::string repo;
  std::string error;
  runner::capsuleSession session;

  bool git(std::vector<std::string> args) {
    process::Spec spec;
    spec.program = "git";
    spec.args = std::move(args);
    spec.dir = repo;
    spec.combinedOutput = true;
    spec.extraEnv = {"GIT_CONFIG_NOSYSTEM=1", "HOME=" + dir.path(), "GIT_AUTHOR_NAME=Bench",
                     "GIT_AUTHOR_EMAIL=bench@example.invalid", "GIT_COMMITTER_NAME=Bench",
                     "GIT_COMMITTER_EMAIL=bench@example.invalid"};
    auto r = process::run(core::Context::background(), spec);
    if (!r || !r->ok()) {
      error = "git " + spec.args[0] + ": " + (r ? r->output : r.error().text());
      return false;
    }
    return true;
  }

  Setup() {
    core::log::setDefault(std::make_shared<QuietHandler>());
    repo = dir.file("repo");
    fs::create_directories(repo);
    if (!git({"init", "-q", "-b", "main"})) return;
    dir.write("repo/README.md", "bench\n");
    if (!git({"add", "-A"}) || !git({"commit", "-q", "-m", "base"})) return;
    // New text files, 64 MiB each, of lines of pseudo-random hex.
    const std::uint64_t total = diffBytesWanted();
    const std::uint64_t perFile = std::uint64_t{64} << 20;
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    std::string line(64, ' ');
    line.push_back('\n');
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::uint64_t written = 0, n = 0; written < total; ++n) {
      std::ofstream out(repo + "/change-" + std::to_string(n) + ".txt", std::ios::binary);
      for (std::uint64_t inFile = 0; inFile < perFile && written < total; inFile += line.size()) {
        for (std::size_t i = 0; i < 64; ++i) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          line[i] = kHex[x & 15];
        }
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
        written += line.size();
      }
    }
    if (!git({"add", "-N", "."})) return;
    // Once before measuring, so that both ways find the files in the page cache.
    process::Spec warm;
    warm.program = "git";
    warm.args = {"diff", "--binary", "HEAD"};
    warm.dir = repo;
    warm.out = process::Sink::discard();
    warm.err = process::Sink::discard();
    (void)process::run(core::Context::background(), warm);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) session.nodeEnv.emplace_back(*e);
    session.nodeEnv.push_back("GIT_CONFIG_NOSYSTEM=1");
    session.nodeEnv.push_back("HOME=" + dir.path());
    session.recordGitTimeLimit = std::chrono::hours(1);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_CapsuleDiffThroughNode(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const std::string patch = s.dir.file("node.patch");
  double peakRise = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak resident set
    const auto before = readStatusKiB("VmRSS:");
    auto d = runner::writeWorkCapsuleDiff(s.session, s.repo, "", "", patch);
    if (d.error) return state.SkipWithError(d.error->text().c_str());
    peakRise = std::max(peakRise, double(readStatusKiB("VmHWM:")) - double(before));
    bytes = d.bytes;
  }
  fs::remove(patch);
  state.counters["peak_rss_rise_MiB"] = peakRise / 1024.0;
  state.counters["diff_bytes"] = double(bytes);
}

void BM_GitDiffAlone(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const std::string patch = s.dir.file("alone.patch");
  for (auto _ : state) {
    process::Spec spec;
    spec.program = "sh";
    spec.args = {"-c", "git diff --binary HEAD > '" + patch + "'"};
    spec.dir = s.repo;
    spec.extraEnv = {"GIT_CONFIG_NOSYSTEM=1", "HOME=" + s.dir.path()};
    auto r = process::run(core::Context::background(), spec);
    if (!r || !r->ok()) return state.SkipWithError("git diff failed");
  }
  state.counters["diff_bytes"] = double(fs::file_size(patch));
  fs::remove(patch);
}

BENCHMARK(BM_GitDiffAlone)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CapsuleDiffThroughNode)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
