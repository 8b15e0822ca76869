// The start-up clean-up of unfinished downloads on cache folders with the system's own file
// locks, with the NFS client's (support/flock_shim.h) and with none, where it judges by age.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/ambient.h"
#include "core/fs.h"
#include "support/fake_sidecar.h"
#include "support/flock_shim.h"
#include "support/folder_names.h"
#include "v7/modelprepare/task.h"

namespace talmyr::modelprepare {
namespace {

using namespace std::chrono_literals;

// Run here with the system's locks, and by the test below under the NFS client's and none.
TEST(PrepareTemporaries, LeftFilesGoWhateverTheLocks) {
  const std::string mode = testsupport::flockShimMode();
  const bool judgedByAge = mode == "enolck";
  auto made = core::fs::TempDir::make("talmyr-prepare-temps-");
  ASSERT_TRUE(made) << made.error().text();
  const std::string cache = made->path();

  // A download in progress (written just now), and two left by a crash: one untouched for a
  // week, one for ten minutes by the clean-up's clock.
  auto inProgress = core::fs::LockedFile::create(cache + "/.prepare-1.tmp", 0600);
  ASSERT_TRUE(inProgress) << inProgress.error().text();
  ASSERT_EQ(core::fs::writeAll(inProgress->fd(), "part", inProgress->path()), std::nullopt);
  const testsupport::FixedClock clock(core::systemClock().now() + 5min);
  for (auto [name, age] : std::vector<std::pair<std::string, core::Duration>>{{".prepare-2.tmp", 24h * 7},
                                                                              {".prepare-3.tmp", 10min}}) {
    const std::string path = cache + "/" + name;
    std::ofstream(path) << "left";
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>((clock.now() - age).time_since_epoch()).count();
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  auto removed = RemovePrepareTemporaries(cache, core::Ambient().withClock(clock));
  ASSERT_TRUE(removed) << removed.error().text();
  if (judgedByAge) {
    EXPECT_EQ(*removed, 1);
    EXPECT_EQ(testsupport::namesIn(cache), (std::vector<std::string>{".prepare-1.tmp", ".prepare-3.tmp"}));
  } else {
    EXPECT_EQ(*removed, 2);
    EXPECT_EQ(testsupport::namesIn(cache), std::vector<std::string>{".prepare-1.tmp"});
  }
  EXPECT_EQ(inProgress->remove(), std::nullopt);
}

TEST(PrepareTemporaries, LeftFilesGoOnNfsAndWithoutLocks) {
  for (std::string mode : {"nfs", "enolck"}) {
    EXPECT_TRUE(testsupport::passesUnderFlockShim(mode, "PrepareTemporaries.LeftFilesGoWhateverTheLocks"));
  }
}

}  // namespace
}  // namespace talmyr::modelprepare
