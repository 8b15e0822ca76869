// The mark that a job's work directory is in use: a lock on "<work directory>.lock".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "runner/shared.h"
#include "support/container_fixtures.h"
#include "support/flock_shim.h"
#include "support/log_capture.h"

using namespace talmyr;
using testsupport::ScratchDir;

TEST(WorkDirLock, MarksTheDirectoryInUseWhileHeld) {
  ScratchDir dir;
  const std::string work = dir.file("tlm_job_1");
  EXPECT_FALSE(runner::workDirInUse(work)) << "no lock file";
  {
    runner::WorkDirLock lock(work);
    EXPECT_TRUE(std::filesystem::is_regular_file(work + ".lock"));
    EXPECT_TRUE(runner::workDirInUse(work));
    EXPECT_TRUE(runner::workDirInUse(work + "/")) << "the same directory written with a final slash";
    EXPECT_TRUE(runner::workDirInUse(work)) << "a check takes nothing away from the holder";
  }
  EXPECT_FALSE(std::filesystem::exists(work + ".lock")) << "the file goes with the lock";
  EXPECT_FALSE(runner::workDirInUse(work));

  // A lock file that nobody holds (its node died) is not in use; neither is anything at that
  // name besides a regular file, and a FIFO there is not waited on.
  dir.write("tlm_job_2.lock", "");
  EXPECT_FALSE(runner::workDirInUse(dir.file("tlm_job_2")));
  std::filesystem::create_directories(dir.file("tlm_job_3.lock"));
  EXPECT_FALSE(runner::workDirInUse(dir.file("tlm_job_3")));
  ASSERT_EQ(::mkfifo(dir.file("tlm_job_4.lock").c_str(), 0600), 0);
  EXPECT_FALSE(runner::workDirInUse(dir.file("tlm_job_4")));
}

// Run here with the system's locks, and by the test below under the NFS client's and none.
TEST(WorkDirLock, MarksTheDirectoryWhateverTheLocks) {
  const bool untestable = testsupport::flockShimMode() == "enolck";
  testsupport::LogCapture log;
  ScratchDir dir;
  const std::string work = dir.file("tlm_job_1");
  {
    runner::WorkDirLock lock(work);
    EXPECT_TRUE(std::filesystem::is_regular_file(work + ".lock"));
    EXPECT_TRUE(runner::workDirInUse(work));
  }
  EXPECT_FALSE(std::filesystem::exists(work + ".lock")) << "no mark outlives its run";
  EXPECT_FALSE(runner::workDirInUse(work));
  EXPECT_TRUE(log.withMessage("failed to mark work dir in use").empty());

  // A mark left by a node that died: let go where its lock can be tested; where it cannot,
  // it counts as in use, with one warning however often it is asked.
  dir.write("tlm_job_2.lock", "");
  EXPECT_EQ(runner::workDirInUse(dir.file("tlm_job_2")), untestable);
  EXPECT_EQ(runner::workDirInUse(dir.file("tlm_job_2")), untestable);
  EXPECT_EQ(log.withMessage("work dir lock cannot be tested: its container counts as in use").size(),
            untestable ? 1u : 0u);
}

TEST(WorkDirLock, MarksTheDirectoryOnNfsAndWithoutLocks) {
  for (std::string mode : {"nfs", "enolck"}) {
    EXPECT_TRUE(testsupport::passesUnderFlockShim(mode, "WorkDirLock.MarksTheDirectoryWhateverTheLocks"));
  }
}
