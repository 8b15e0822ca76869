// The clean-up of unfinished downloads on cache folders with the system's own file locks, with
// the NFS client's and with locks that stay on one machine (support/flock_shim.h), where a free
// lock is not enough and a file must also have aged, and with none, where it judges by age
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

// Run here with the system's locks, and by the test below under the stand-ins.
TEST(PrepareTemporaries, LeftFilesGoWhateverTheLocks) {
  const std::string mode = testsupport::flockShimMode();
  // Only the system's own locks are known to reach every process that may share the folder.
  const bool judgedByAge = mode == "nfs" || mode == "machine" || mode == "enolck";
  auto made = core::fs::TempDir::make("talmyr-prepare-temps-");
  ASSERT_TRUE(made) << made.error().text();
  const std::string cache = made->path();
  std::ofstream(cache + "/model.gguf") << "a model";

  // A download in progress (written just now), and three left by a crash: untouched for a
  // week, for 90 and for 10 minutes by the file system's clock.
  auto inProgress = core::fs::LockedFile::create(cache + "/.prepare-1.tmp", 0600);
  ASSERT_TRUE(inProgress) << inProgress.error().text();
  ASSERT_EQ(core::fs::writeAll(inProgress->fd(), "part", inProgress->path()), std::nullopt);
  const core::WallTime now = fileSystemNow(cache);
  for (auto [name, age] : std::vector<std::pair<std::string, core::Duration>>{
           {".prepare-2.tmp", 24h * 7}, {".prepare-3.tmp", 90min}, {".prepare-4.tmp", 10min}}) {
    std::ofstream(cache + "/" + name) << "left";
    setModified(cache + "/" + name, now - age);
  }

  // Only where files are judged by their age is the time read, once for the whole folder, and
  // its probe is gone again.
  FolderCreations creations(cache);
  ASSERT_TRUE(creations.watching());
  auto removed = RemovePrepareTemporaries(cache);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(creations.take(), judgedByAge ? 1 : 0);
  if (judgedByAge) {
    EXPECT_EQ(*removed, 2);
    EXPECT_EQ(testsupport::namesIn(cache), (std::vector<std::string>{".prepare-1.tmp", ".prepare-4.tmp", "model.gguf"}));
  } else {
    EXPECT_EQ(*removed, 3);
    EXPECT_EQ(testsupport::namesIn(cache), (std::vector<std::string>{".prepare-1.tmp", "model.gguf"}));
  }

  // With no temporary left, nothing is made in the folder.
  EXPECT_EQ(inProgress->remove(), std::nullopt);
  std::filesystem::remove(cache + "/.prepare-4.tmp");
  EXPECT_EQ(RemovePrepareTemporaries(cache).value(), 0);
  EXPECT_EQ(creations.take(), 0);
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
