// The real talmyr-node program on file systems whose file locks are not the local ones: flock
// as the Linux NFS client gives it (an exclusive lock needs a descriptor open for writing),
// locks that stay on the machine that takes them and no flock at all, each through the
// preloaded stand-in of support/flock_shim.h; and a real FUSE view of a cache folder, whose
// locks never reach the folder below (support/fuse_view.h). Two nodes as two machines on one
// cache folder (each with a key of its own): through the stand-in's machine-local locks, and
// one through the FUSE view while the other, as the machine whose disk holds the folder, works
// on the folder itself. Model prepares into the cache, with downloads a crash left behind (also
// by a node whose clock runs ahead of the file system's, on a file system with no room left,
// and this node's own through the FUSE view), a download in progress on another machine, and a
// container job's work folder mark.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/fs.h"
#include "support/container_fixtures.h"
#include "support/fake_hub.h"
#include "support/flock_shim.h"
#include "support/folder_names.h"
#include "support/folder_opens.h"
#include "support/full_fs.h"
#include "support/fuse_view.h"
#include "support/node_program.h"
#include "support/rerun.h"

using namespace talmyr;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFlockUnlockedCreate = "file locks not supported: files are made without one";
constexpr std::string_view kFlockJudgedByAge = "file locks not supported: left files are judged by their age";

std::size_t flockCount(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Whether the hub has a receipt of each job.
bool flockReceiptsOf(const std::vector<testsupport::HubRequest>& rs, const std::vector<std::string>& jobs) {
  std::set<std::string> done;
  for (const auto& r : rs) {
    if (r.tag == "receipt" && r.json.is_object()) done.insert(r.json.value("job_id", ""));
  }
  return std::all_of(jobs.begin(), jobs.end(), [&](const auto& j) { return done.count(j) > 0; });
}

// Whether the hub has had a work poll.
bool flockPolled(const std::vector<testsupport::HubRequest>& rs) {
  return std::any_of(rs.begin(), rs.end(), [](const auto& r) { return r.tag == "work"; });
}

// The spec of a prepare of the file artifact.
std::string flockPrepareSpec(const std::string& job, const std::string& artifact, int64_t size) {
  const json spec = {{"task", "v7_prepare_model"}, {"prepare_id", "p-" + job},   {"request_id", "r-" + job},
                     {"job_id", job},              {"model_id", "m-" + job},     {"artifact_uri", "file://" + artifact},
                     {"artifact_size_bytes", size}, {"backend", "llama.cpp"}};
  return spec.dump();
}

// A file last written `age` ago, of `bytes` bytes (a short text when none are given).
void flockPlant(const std::string& path, std::chrono::seconds age, std::size_t bytes = 0) {
  std::ofstream(path) << (bytes == 0 ? std::string("left by a crash") : std::string(bytes, 'x'));
  const timespec when{::time(nullptr) - age.count(), 0};
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A model cache folder and a source folder in dir, the source holding a small model that the
// prepares here take into the cache.
struct PrepareFolders {
  std::string cache, src, artifact;
};
PrepareFolders flockPrepareFolders(const testsupport::ScratchDir& dir) {
  PrepareFolders f{dir.file("models"), dir.file("src"), dir.file("src") + "/m.gguf"};
  fs::create_directories(f.cache);
  fs::create_directories(f.src);
  std::ofstream(f.artifact, std::ios::binary) << "GGUF" << std::string(60, 'q');
  return f;
}

// A sparse artifact "big.gguf" of `bytes` in the source folder, taking no room there: a download
// of it can be held after its first 1 MiB, with a wide margin before its end.
std::string flockSparseArtifact(const std::string& src, int64_t bytes) {
  const std::string path = src + "/big.gguf";
  std::ofstream(path, std::ios::binary).close();
  fs::resize_file(path, static_cast<uintmax_t>(bytes));
  return path;
}

// The settings of a node that prepares models from file addresses into cache.
std::vector<std::string> flockPrepareSettings(const std::string& cache) {
  return {"TLM_DISABLE_OCI=1", "TLM_NODE_V7_MODEL_PREPARE=1", "TLM_NODE_V7_MODEL_PREPARE_ALLOW_FILE_URI=1",
          "TLM_MODEL_AUTO_DOWNLOAD=1", "TLM_MODEL_CACHE_DIR=" + cache};
}

// Those settings with the flock stand-in preloaded in mode (its clock `ahead` of the file
// system's).
std::vector<std::string> flockPrepareSettings(const std::string& cache, std::string_view mode,
                                              std::chrono::seconds ahead = {}) {
  auto env = flockPrepareSettings(cache);
  for (auto& e : testsupport::flockShimEnv(mode, ahead)) env.push_back(std::move(e));
  return env;
}

// The fake hub, answering long polls within 50 ms, and a scratch folder of the nodes under test.
class NodeWithHub : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(testsupport::nodeProgramPath())) << "talmyr-node is built with the whole tree";
    ASSERT_TRUE(hub_.start());
    hub_.setLongPollWait(50ms);
  }
  void TearDown() override { hub_.stop(); }

  testsupport::ScratchDir dir_;
  testsupport::FakeHub hub_;
};
class NodeWithoutLocks : public NodeWithHub {};
class NodeOnAFuseView : public NodeWithHub {};
class NodesOnTwoMachines : public NodeWithHub, public ::testing::WithParamInterface<std::string> {};

class NodeOnForeignLocks : public NodeWithHub, public ::testing::WithParamInterface<std::string> {
 protected:
  // nodeEnv for a node in dir, with the stand-in preloaded in this test's mode.
  std::vector<std::string> env(const std::string& dir, std::vector<std::string> extra) {
    for (auto& e : testsupport::flockShimEnv(GetParam())) extra.push_back(std::move(e));
    return testsupport::nodeEnv(dir, hub_.baseUrl(), extra);
  }
};

TEST_P(NodeOnForeignLocks, PreparesEndInTheCacheAndLeftDownloadsGo) {
  // Two downloads a crash left: one untouched for a week, one just now. Then two prepares.
  const auto [cache, src, artifact] = flockPrepareFolders(dir_);
  flockPlant(cache + "/.prepare-1.tmp", std::chrono::hours(24 * 7));
  flockPlant(cache + "/.prepare-2.tmp", 0s);
  for (std::string job : {"one", "two"}) {
    hub_.queueWork({{"job_id", job}, {"kind", "v7"}, {"spec_json", flockPrepareSpec(job, artifact, 64)}});
  }
  auto node = testsupport::NodeProgram::start(env(dir_.path(), flockPrepareSettings(cache)), 120s);
  ASSERT_TRUE(node) << node.error().text();
  hub_.waitFor([](const auto& rs) { return flockReceiptsOf(rs, {"one", "two"}); }, 60s);
  auto outcome = node->stop();
  ASSERT_TRUE(outcome) << outcome.error().text();
  const std::string log = outcome->output + outcome->errorOutput;

  auto receipts = hub_.receiptsByJob();
  for (std::string job : {"one", "two"}) {
    const json& got = receipts[job]["metadata"]["v7_prepare_model"];
    EXPECT_EQ(got["proof_status"], "model_prepared") << job << ": " << got.dump() << "\n" << log;
  }
  // The week-old leftover goes by its age. The new one stays, as it might be another machine's
  // download: without locks nothing tells, and a free lock may only mean that no process of this
  // machine holds it. Nothing of the prepares stays.
  const bool noLocks = GetParam() == "enolck";
  EXPECT_EQ(testsupport::namesIn(cache), (std::vector<std::string>{".prepare-2.tmp", "m-one.gguf", "m-two.gguf"}))
      << log;
  EXPECT_EQ(flockCount(log, kFlockUnlockedCreate), noLocks ? 1u : 0u) << log;
  EXPECT_EQ(flockCount(log, kFlockJudgedByAge), noLocks ? 1u : 0u) << log;
  EXPECT_EQ(outcome->exitCode, 0) << log;
}

TEST_P(NodeOnForeignLocks, AContainerJobLeavesNoWorkFolderMark) {
  // The stub engine's container notes whether its work folder is marked in use.
  testsupport::StubEngine engine(
      {{"run", "if [ -f \"$WORK.lock\" ]; then echo marked > \"$(dirname \"$0\")/mark.seen\"; fi; echo ran"}});
  const std::string work = dir_.file("work");
  fs::create_directories(dir_.file("home"));
  hub_.queueWork({{"job_id", "job-l"}, {"image", "registry.example/job:1"}, {"spec_json", R"({"task":"x"})"}});
  auto node = testsupport::NodeProgram::start(
      env(dir_.path(), {"HOME=" + dir_.file("home"), "TLM_WORK_DIR=" + work, "TLM_RUNTIME_ENGINE_BINARY=" + engine.path()}),
      120s);
  ASSERT_TRUE(node) << node.error().text();
  hub_.waitFor([](const auto& rs) { return flockReceiptsOf(rs, {"job-l"}); }, 60s);
  auto outcome = node->stop();
  ASSERT_TRUE(outcome) << outcome.error().text();
  const std::string log = outcome->output + outcome->errorOutput;

  auto receipts = hub_.receiptsByJob();
  ASSERT_EQ(receipts.count("job-l"), 1u) << log;
  EXPECT_EQ(receipts["job-l"]["metadata"]["exit_code"], 0) << receipts["job-l"].dump();
  EXPECT_EQ(testsupport::slurp(engine.dir() + "/mark.seen"), "marked\n") << "the folder was marked while the job ran";
  EXPECT_EQ(testsupport::entriesIn(work), std::vector<std::string>{}) << log;
  EXPECT_EQ(flockCount(log, "failed to mark work dir in use"), 0u) << log;
  EXPECT_EQ(outcome->exitCode, 0) << log;
}

TEST_F(NodeWithoutLocks, AClockAheadSparesAnotherNodesDownloadAndEachPrepareSweeps) {
  // The cache folder is shared with another node, whose download (written just now) is there
  // from the start. This node's clock runs an hour ahead of the file system's time stamps.
  const auto [cache, src, artifact] = flockPrepareFolders(dir_);
  flockPlant(cache + "/.prepare-other.tmp", 0s);
  auto node = testsupport::NodeProgram::start(
      testsupport::nodeEnv(dir_.path(), hub_.baseUrl(), flockPrepareSettings(cache, "enolck", 1h)), 120s);
  ASSERT_TRUE(node) << node.error().text();

  // Once the node asks for work its start-up is over. Then a crash (of this node or another)
  // leaves two downloads: one untouched for two hours, one for ten minutes; and a prepare comes.
  EXPECT_TRUE(hub_.waitFor(flockPolled, 60s));
  flockPlant(cache + "/.prepare-crash.tmp", 2h);
  flockPlant(cache + "/.prepare-young.tmp", 10min);
  hub_.queueWork({{"job_id", "one"}, {"kind", "v7"}, {"spec_json", flockPrepareSpec("one", artifact, 64)}});
  hub_.waitFor([](const auto& rs) { return flockReceiptsOf(rs, {"one"}); }, 60s);
  auto outcome = node->stop();
  ASSERT_TRUE(outcome) << outcome.error().text();
  const std::string log = outcome->output + outcome->errorOutput;

  EXPECT_EQ(hub_.receiptsByJob()["one"]["metadata"]["v7_prepare_model"]["proof_status"], "model_prepared") << log;
  // The other node's download and the young leftover stay; the old one went with the prepare.
  EXPECT_EQ(testsupport::namesIn(cache),
            (std::vector<std::string>{".prepare-other.tmp", ".prepare-young.tmp", "m-one.gguf"}))
      << log;
  EXPECT_EQ(flockCount(log, "removed unfinished model downloads"), 1u) << log;
  EXPECT_EQ(outcome->exitCode, 0) << log;
}

TEST_P(NodesOnTwoMachines, ADownloadInProgressOnOneMachineSurvivesTheOthersPrepares) {
  // Two nodes on two machines share a cache folder. Either locks stay on the machine that takes
  // them (the stand-in's machines 1 and 2), or node A reaches the folder through a FUSE view
  // while node B, as the machine whose disk holds it, works on the folder itself, both with the
  // system's locks. Node A is held mid-download (SIGSTOP keeps its file open and locked, last
  // written just now) while node B starts and runs two prepares; a crash left a download two
  // hours old meanwhile. B's prepares take the old leftover and leave A's download, which then
  // ends in the cache.
  const bool throughView = GetParam() == "fuse";
  if (throughView && !testsupport::inRerun()) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a FUSE view needs root";
    EXPECT_TRUE(testsupport::passesInOwnMounts(std::chrono::minutes(5)));
    return;
  }
  const PrepareFolders folders = flockPrepareFolders(dir_);
  const std::string& cache = folders.cache;
  const std::string& small = folders.artifact;
  std::optional<testsupport::FuseView> view;
  if (throughView) {
    fs::create_directories(dir_.file("view"));
    auto mounted = testsupport::FuseView::mount(cache, dir_.file("view"));
    ASSERT_TRUE(mounted) << mounted.error().text();
    view.emplace(std::move(*mounted));
  }
  constexpr int64_t kBig = int64_t{256} << 20;
  const std::string big = flockSparseArtifact(folders.src, kBig);
  auto machineEnv = [&](const std::string& home, int machine) {
    std::vector<std::string> env;
    if (throughView) {
      env = flockPrepareSettings(machine == 1 ? view->path() : cache);
    } else {
      env = flockPrepareSettings(cache, "machine");
      env.push_back("TALMYR_FLOCK_MACHINE=" + std::to_string(machine));
    }
    fs::create_directories(home);
    return testsupport::nodeEnv(home, hub_.baseUrl(), env);
  };

  testsupport::FolderWrites writes(cache);
  ASSERT_TRUE(writes.watching());
  hub_.queueWork({{"job_id", "big"}, {"kind", "v7"}, {"spec_json", flockPrepareSpec("big", big, kBig)}});
  auto a = testsupport::NodeProgram::start(machineEnv(dir_.file("a"), 1), 120s);
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(writes.waitForName(".prepare-", 60s)) << "node A's download never started";
  ASSERT_EQ(a->signal(SIGSTOP), std::nullopt);
  const std::vector<std::string> inProgress = testsupport::namesIn(cache);
  ASSERT_EQ(inProgress.size(), 1u);
  ASSERT_TRUE(inProgress[0].starts_with(".prepare-")) << inProgress[0];

  // B's start-up is over once it asks for work (A, held, asks nothing).
  hub_.clearRequests();
  auto b = testsupport::NodeProgram::start(machineEnv(dir_.file("b"), 2), 120s);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE(hub_.waitFor(flockPolled, 60s));
  flockPlant(cache + "/.prepare-crash.tmp", 2h);
  for (std::string job : {"b1", "b2"}) {
    hub_.queueWork({{"job_id", job}, {"kind", "v7"}, {"spec_json", flockPrepareSpec(job, small, 64)}});
  }
  hub_.waitFor([](const auto& rs) { return flockReceiptsOf(rs, {"b1", "b2"}); }, 60s);
  // Checked while A is still held.
  std::vector<std::string> want = inProgress;
  want.insert(want.end(), {"m-b1.gguf", "m-b2.gguf"});
  EXPECT_EQ(testsupport::namesIn(cache), want);

  ASSERT_EQ(a->signal(SIGCONT), std::nullopt);
  hub_.waitFor([](const auto& rs) { return flockReceiptsOf(rs, {"big"}); }, 90s);
  auto aOutcome = a->stop();
  auto bOutcome = b->stop();
  ASSERT_TRUE(aOutcome) << aOutcome.error().text();
  ASSERT_TRUE(bOutcome) << bOutcome.error().text();
  const std::string aLog = aOutcome->output + aOutcome->errorOutput, bLog = bOutcome->output + bOutcome->errorOutput;

  auto receipts = hub_.receiptsByJob();
  for (std::string job : {"b1", "b2"}) {
    EXPECT_EQ(receipts[job]["metadata"]["v7_prepare_model"]["proof_status"], "model_prepared") << job << "\n" << bLog;
  }
  const json& got = receipts["big"]["metadata"]["v7_prepare_model"];
  EXPECT_EQ(got["proof_status"], "model_prepared") << got.dump() << "\n" << aLog;
  EXPECT_EQ(testsupport::namesIn(cache), (std::vector<std::string>{"m-b1.gguf", "m-b2.gguf", "m-big.gguf"}));
  EXPECT_EQ(flockCount(bLog, "removed unfinished model downloads"), 1u) << bLog;
  EXPECT_EQ(aOutcome->exitCode, 0) << aLog;
  EXPECT_EQ(bOutcome->exitCode, 0) << bLog;
}

TEST_F(NodeOnAFuseView, ItsOwnCrashLeftoverGoesOnItsRestart) {
  // A node whose cache folder is a FUSE view, killed mid-download: back up, its start-up takes
  // the file its crash left (its own, by its name) at once, though a free lock on such a file
  // system says nothing of other machines.
  if (!testsupport::inRerun()) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a FUSE view needs root";
    EXPECT_TRUE(testsupport::passesInOwnMounts(std::chrono::minutes(5)));
    return;
  }
  const auto [cache, src, artifact] = flockPrepareFolders(dir_);
  const std::string view = dir_.file("view");
  fs::create_directories(view);
  auto mounted = testsupport::FuseView::mount(cache, view);
  ASSERT_TRUE(mounted) << mounted.error().text();
  constexpr int64_t kBig = int64_t{1} << 30;
  const std::string big = flockSparseArtifact(src, kBig);
  const auto env = testsupport::nodeEnv(dir_.path(), hub_.baseUrl(), flockPrepareSettings(view));

  testsupport::FolderWrites writes(cache);
  ASSERT_TRUE(writes.watching());
  hub_.queueWork({{"job_id", "big"}, {"kind", "v7"}, {"spec_json", flockPrepareSpec("big", big, kBig)}});
  auto node = testsupport::NodeProgram::start(env, 120s);
  ASSERT_TRUE(node) << node.error().text();
  ASSERT_TRUE(writes.waitForName(".prepare-", 60s)) << "the download never started";
  auto killed = node->kill();
  ASSERT_TRUE(killed) << killed.error().text();
  const std::vector<std::string> left = testsupport::namesIn(cache);
  ASSERT_EQ(left.size(), 1u);
  ASSERT_TRUE(left[0].starts_with(".prepare-")) << left[0];

  hub_.clearRequests();
  auto again = testsupport::NodeProgram::start(env, 120s);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(hub_.waitFor(flockPolled, 60s));
  // (The file, removed while open, may stay under a hidden name until FUSE has seen it closed.)
  std::vector<std::string> names = testsupport::namesIn(cache);
  std::erase_if(names, [](const std::string& n) { return n.starts_with(".fuse_hidden"); });
  EXPECT_EQ(names, std::vector<std::string>{});
  auto outcome = again->stop();
  ASSERT_TRUE(outcome) << outcome.error().text();
  const std::string log = outcome->output + outcome->errorOutput;
  EXPECT_EQ(flockCount(log, "removed unfinished model downloads"), 1u) << log;
  EXPECT_EQ(outcome->exitCode, 0) << log;
}

TEST_F(NodeWithoutLocks, OnAFullFileSystemAnAgedLeftoverGoesWithTheNextPrepare) {
  // Run again under the stand-in without locks, where the test mounts a full file system of
  // its own (as root) over the cache folder.
  if (testsupport::flockShimMode() != "enolck") {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    EXPECT_TRUE(testsupport::passesUnderFlockShim(
        "enolck", "NodeWithoutLocks.OnAFullFileSystemAnAgedLeftoverGoesWithTheNextPrepare"));
    return;
  }
  // A crash left a download two hours old that fills half of the cache's file system; the rest
  // fills up after the node's start. The next prepare removes the leftover (by the file
  // system's time, read without a byte of room) and so finds the room for its download.
  const auto [cache, src, artifact] = flockPrepareFolders(dir_);
  ASSERT_EQ(testsupport::mountOwnTmpfs(cache, std::size_t{1} << 20), std::nullopt);
  auto node = testsupport::NodeProgram::start(
      testsupport::nodeEnv(dir_.path(), hub_.baseUrl(), flockPrepareSettings(cache, "enolck")), 120s);
  ASSERT_TRUE(node) << node.error().text();
  EXPECT_TRUE(hub_.waitFor(flockPolled, 60s));
  flockPlant(cache + "/.prepare-crash.tmp", 2h, std::size_t{512} << 10);
  auto filled = testsupport::fillUp(cache + "/filler");
  ASSERT_TRUE(filled) << filled.error().text();
  hub_.queueWork({{"job_id", "one"}, {"kind", "v7"}, {"spec_json", flockPrepareSpec("one", artifact, 64)}});
  hub_.waitFor([](const auto& rs) { return flockReceiptsOf(rs, {"one"}); }, 60s);
  auto outcome = node->stop();
  ASSERT_TRUE(outcome) << outcome.error().text();
  const std::string log = outcome->output + outcome->errorOutput;

  EXPECT_EQ(hub_.receiptsByJob()["one"]["metadata"]["v7_prepare_model"]["proof_status"], "model_prepared") << log;
  EXPECT_EQ(testsupport::namesIn(cache), (std::vector<std::string>{"filler", "m-one.gguf"})) << log;
  EXPECT_EQ(flockCount(log, "removed unfinished model downloads"), 1u) << log;
  EXPECT_EQ(flockCount(log, "file system time cannot be measured"), 0u) << log;
  EXPECT_EQ(outcome->exitCode, 0) << log;
}

INSTANTIATE_TEST_SUITE_P(Locks, NodeOnForeignLocks, ::testing::Values("nfs", "enolck"),
                         [](const auto& info) { return info.param == "nfs" ? "NfsLike" : "Unsupported"; });
INSTANTIATE_TEST_SUITE_P(Sharing, NodesOnTwoMachines, ::testing::Values("machine", "fuse"),
                         [](const auto& info) { return info.param == "machine" ? "MachineLocalLocks" : "FuseViewAndDisk"; });

}  // namespace
