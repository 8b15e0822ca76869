// Locked files and the clean-up that removes only unlocked ones; folders made to survive a
// power loss.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/fs.h"
#include "support/folder_opens.h"

namespace talmyr::core::fs {
namespace {

namespace stdfs = std::filesystem;

class LockedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = TempDir::make("talmyr-fs-lock-");
    ASSERT_TRUE(made) << made.error().text();
    tmp_ = std::move(*made);
  }

  std::string at(const std::string& name) const { return tmp_.path() + "/" + name; }

  // Whether another open of path (as another process would have) gets the lock at once; the
  // lock it got is let go again.
  static bool lockFree(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  TempDir tmp_;
};

TEST_F(LockedFiles, AFileIsLockedFromItsCreationUntilItIsClosed) {
  const std::string path = at(".prepare-1.tmp");
  auto made = LockedFile::create(path, 0600);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->path(), path);
  ASSERT_TRUE(stdfs::is_regular_file(path));
  EXPECT_FALSE(lockFree(path));
  ASSERT_TRUE(writeAll(made->fd(), "data", path) == std::nullopt);

  // The clean-up leaves it while held, and takes it once let go.
  auto kept = removeIfUnlocked(path);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_FALSE(*kept);
  EXPECT_TRUE(stdfs::exists(path));
  LockedFile moved = std::move(*made);
  EXPECT_FALSE(made->valid());
  EXPECT_FALSE(lockFree(path));
  EXPECT_EQ(moved.close(), std::nullopt);
  EXPECT_TRUE(lockFree(path));
  auto taken = removeIfUnlocked(path);
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_TRUE(*taken);
  EXPECT_FALSE(stdfs::exists(path));
}

TEST_F(LockedFiles, CreationIsExclusiveAndNeverFollowsALink) {
  std::ofstream(at("there")) << "old";
  stdfs::create_symlink(at("target"), at("dangling"));
  for (std::string name : {"there", "dangling"}) {
    auto made = LockedFile::create(at(name), 0600);
    ASSERT_FALSE(made) << name;
    EXPECT_EQ(made.error().text(), "open " + at(name) + ": file exists");
  }
  EXPECT_FALSE(stdfs::exists(at("target")));
  std::ifstream in(at("there"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
  auto missing = LockedFile::create(at("no/such"), 0600);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + at("no/such") + ": no such file or directory");
}

TEST_F(LockedFiles, RemoveTakesOnlyItsOwnFileAwayWhileStillLocked) {
  const std::string path = at("f.tmp");
  auto made = LockedFile::create(path, 0600);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->remove(), std::nullopt);
  EXPECT_FALSE(made->valid());
  EXPECT_FALSE(stdfs::exists(path));

  // Its name now names another file: that one stays.
  auto again = LockedFile::create(path, 0600);
  ASSERT_TRUE(again);
  stdfs::rename(path, at("elsewhere"));
  std::ofstream(path) << "someone else's";
  EXPECT_EQ(again->remove(), std::nullopt);
  EXPECT_TRUE(stdfs::exists(path));
  EXPECT_TRUE(stdfs::exists(at("elsewhere")));
}

TEST_F(LockedFiles, TheCleanUpRemovesOnlyUnlockedRegularFiles) {
  std::ofstream(at("plain")) << "x";
  std::ofstream(at("target")) << "x";
  stdfs::create_symlink(at("target"), at("link"));
  stdfs::create_directory(at("folder"));
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"plain", true}, {"link", false}, {"folder", false}, {"fifo", false}, {"missing", false},
  };
  for (const auto& c : cases) {
    auto r = removeIfUnlocked(at(c.name));
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, c.removed) << c.name;
    EXPECT_EQ(stdfs::exists(stdfs::symlink_status(at(c.name))), !c.removed && c.name != "missing") << c.name;
  }
  EXPECT_TRUE(stdfs::exists(at("target")));  // a link's target is never touched

  // A lock taken by another open of the file (another node) keeps it.
  std::ofstream(at("held")) << "x";
  int fd = ::open(at("held").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_FALSE(removeIfUnlocked(at("held")).value());
  EXPECT_TRUE(stdfs::exists(at("held")));
  ::close(fd);
  EXPECT_TRUE(removeIfUnlocked(at("held")).value());
}

TEST_F(LockedFiles, ADurableFolderSyncsTheFolderAboveEachFolderItMakes) {
  testsupport::FolderOpens opens(tmp_.path());
  ASSERT_TRUE(opens.watching());
  ASSERT_EQ(mkdirAllDurable(at("models"), 0755), std::nullopt);
  EXPECT_TRUE(stdfs::is_directory(at("models")));
  EXPECT_EQ(opens.take(), 1);
  ASSERT_EQ(mkdirAllDurable(at("models"), 0755), std::nullopt);  // already there: nothing to sync
  EXPECT_EQ(opens.take(), 0);
  ASSERT_EQ(mkdirAll(at("plain"), 0755), std::nullopt);  // the plain one never syncs
  EXPECT_EQ(opens.take(), 0);

  // Nested: the watched folder holds only the first new one.
  ASSERT_EQ(mkdirAllDurable(at("a/b/c"), 0755), std::nullopt);
  EXPECT_TRUE(stdfs::is_directory(at("a/b/c")));
  EXPECT_EQ(opens.take(), 1);

  std::ofstream(at("file")) << "x";
  auto err = mkdirAllDurable(at("file/sub"), 0755);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "mkdir " + at("file") + ": not a directory");
}

}  // namespace
}  // namespace talmyr::core::fs
