// The clean-up of unfinished downloads on cache folders with the system's own file locks, with
// the NFS client's and with locks that stay on one machine (support/flock_shim.h), and with
// none: this node's own files (named with its key's mark) go once their lock is free, every
// other file only once it has also aged, and without locks every file is judged by its age
// alone: by the file system's time, also when the process's clock runs an hour ahead of it or
// behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/fs.h"
#include "support/flock_shim.h"
#include "support/folder_names.h"
#include "support/folder_opens.h"
#include "v7/modelprepare/task.h"

namespace talmyr::modelprepare {
namespace {

using namespace std::chrono_literals;

// The time the file system stamps on a file written in dir just now (the test's own clock may
// be set ahead).
core::WallTime fileSystemNow(const std::string& dir) {
  const std::string path = dir + "/stamp";
  std::ofstream(path) << "x";
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  std::filesystem::remove(path);
  return core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

void setModified(const std::string& path, core::WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

using testsupport::FolderCreations;

constexpr std::string_view kSweepingNodeKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr std::string_view kSweepersTemp = ".prepare-0f1e2d3c4b5a6978-";     // this node's mark
constexpr std::string_view kOtherMachinesTemp = ".prepare-aaaabbbbccccdddd-";   // another machine's

std::string tempName(std::string_view prefix, std::string_view rest) { return std::string(prefix) + std::string(rest); }

// Run here with the system's locks, and by the test below under the stand-ins.
TEST(PrepareTemporaries, LeftFilesGoWhateverTheLocks) {
  const bool noLocks = testsupport::flockShimMode() == "enolck";
  auto made = core::fs::TempDir::make("talmyr-prepare-temps-");
  ASSERT_TRUE(made) << made.error().text();
  const std::string cache = made->path();
  std::ofstream(cache + "/model.gguf") << "a model";

  // This node's download in progress (written just now) and one its crash left ten minutes
  // ago; and files of other machines (one with the unmarked name of older nodes), untouched for
  // a week, for 90 and for 10 minutes by the file system's clock.
  const std::string inProgressName = tempName(kSweepersTemp, "1.tmp"), ownLeft = tempName(kSweepersTemp, "2.tmp");
  const std::string otherWeek = tempName(kOtherMachinesTemp, "3.tmp"), otherYoung = tempName(kOtherMachinesTemp, "5.tmp");
  auto inProgress = core::fs::LockedFile::create(cache + "/" + inProgressName, 0600);
  ASSERT_TRUE(inProgress) << inProgress.error().text();
  ASSERT_EQ(core::fs::writeAll(inProgress->fd(), "part", inProgress->path()), std::nullopt);
  const core::WallTime now = fileSystemNow(cache);
  auto plant = [&](const std::string& name, core::Duration age) {
    std::ofstream(cache + "/" + name) << "left";
    setModified(cache + "/" + name, now - age);
  };
  for (auto [name, age] : std::vector<std::pair<std::string, core::Duration>>{
           {ownLeft, 10min}, {otherWeek, 24h * 7}, {".prepare-4.tmp", 90min}, {otherYoung, 10min}}) {
    plant(name, age);
  }

  // The time is read once for the whole folder, and its probe is gone again. This node's own
  // leftover goes at once wherever a lock can be tested; another machine's young download stays
  // whatever the locks.
  FolderCreations creations(cache);
  ASSERT_TRUE(creations.watching());
  auto removed = RemovePrepareTemporaries(cache, kSweepingNodeKey);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(creations.take(), 1);
  if (noLocks) {
    EXPECT_EQ(*removed, 2);
    EXPECT_EQ(testsupport::namesIn(cache), (std::vector<std::string>{inProgressName, ownLeft, otherYoung, "model.gguf"}));
  } else {
    EXPECT_EQ(*removed, 3);
    EXPECT_EQ(testsupport::namesIn(cache), (std::vector<std::string>{inProgressName, otherYoung, "model.gguf"}));
  }

  // Only this node's files: where locks can be tested, no time is needed, so no probe is made.
  std::filesystem::remove(cache + "/" + otherYoung);
  plant(ownLeft, 10min);
  (void)creations.take();
  removed = RemovePrepareTemporaries(cache, kSweepingNodeKey);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, noLocks ? 0 : 1);
  EXPECT_EQ(creations.take(), noLocks ? 1 : 0);

  // Without the key nothing is known for this node's own: its leftover waits for its hour too.
  plant(ownLeft, 10min);
  (void)creations.take();
  EXPECT_EQ(RemovePrepareTemporaries(cache, "").value(), 0);
  EXPECT_EQ(creations.take(), 1);

  // With no temporary left, nothing is made in the folder.
  EXPECT_EQ(inProgress->remove(), std::nullopt);
  std::filesystem::remove(cache + "/" + ownLeft);
  EXPECT_EQ(RemovePrepareTemporaries(cache, kSweepingNodeKey).value(), 0);
  EXPECT_EQ(creations.take(), 0);
  EXPECT_EQ(testsupport::namesIn(cache), std::vector<std::string>{"model.gguf"});
}

TEST(PrepareTemporaries, TheMarkIsTheStartOfTheNodeKey) {
  const struct {
    std::string key, mark;
  } cases[] = {
      {std::string(kSweepingNodeKey), "0f1e2d3c4b5a6978"},
      {" 0F1E2D3C4B5A6978ABCDEF ", "0f1e2d3c4b5a6978"},  // trimmed, in lower case
      {"0f1e2d3c4b5a697", ""},                            // too short
      {"0f1e2d3c4b5a69/8aaaa", ""},                       // not hex: never part of a path
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TempOwnerMark(c.key), c.mark) << c.key;
}

TEST(PrepareTemporaries, LeftFilesGoOnNfsAndWithoutLocks) {
  for (std::string mode : {"nfs", "machine", "enolck"}) {
    EXPECT_TRUE(testsupport::passesUnderFlockShim(mode, "PrepareTemporaries.LeftFilesGoWhateverTheLocks"));
  }
  // A clock set an hour ahead of the file system's takes no download in progress; one set an
  // hour behind still takes what is old.
  for (auto ahead : {1h, -1h}) {
    EXPECT_TRUE(testsupport::passesUnderFlockShim("enolck", "PrepareTemporaries.LeftFilesGoWhateverTheLocks", ahead));
  }
}

}  // namespace
}  // namespace talmyr::modelprepare
