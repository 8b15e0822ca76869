// Locked files and their clean-up on the file systems the node meets: flock as the system gives
// it, flock as the Linux NFS client gives it (an exclusive lock needs a descriptor open for
// writing), locks that stay on the machine that takes them (a network file system mounted with
// local locks), no flock at all, and a flock that fails. One table of cases runs in this process
// (the system's own locks) and again in a child under each stand-in of support/flock_shim.h,
// without locks also with the child's clock an hour ahead of the file system's. And file systems
// with no room left, a tmpfs and a FUSE view of one that sets a new file's owner after creating
// it, whose time is read all the same.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/fs.h"
#include "support/flock_shim.h"
#include "support/full_fs.h"
#include "support/fuse_view.h"
#include "support/log_capture.h"
#include "support/rerun.h"

namespace talmyr::core::fs {
namespace {

using namespace std::chrono_literals;

enum class FlockKind { Local, NfsLike, MachineLocal, Unsupported, Failing };

FlockKind lockSituation() {
  const std::string mode = testsupport::flockShimMode();
  if (mode == "nfs") return FlockKind::NfsLike;
  if (mode == "machine") return FlockKind::MachineLocal;
  if (mode == "enolck") return FlockKind::Unsupported;
  if (mode == "eio") return FlockKind::Failing;
  return FlockKind::Local;
}

// An answer per situation, in the order of FlockKind.
template <class T>
struct PerLocks {
  T local, nfs, machine, unsupported, failing;
  T operator()(FlockKind l) const {
    switch (l) {
      case FlockKind::Local: return local;
      case FlockKind::NfsLike: return nfs;
      case FlockKind::MachineLocal: return machine;
      case FlockKind::Unsupported: return unsupported;
      case FlockKind::Failing: return failing;
    }
    return local;
  }
};

// What a call gave: "true", "false", "unsupported" (an error wrapping ErrLocksUnsupported) or
// the error's text.
std::string lockOutcomeOf(const Result<bool>& r) {
  if (r) return *r ? "true" : "false";
  if (is(r.error(), ErrLocksUnsupported)) return "unsupported";
  return r.error().text();
}

// lockOutcomeOf's text as the call's answer again (an error keeps its text).
Result<bool> outcomeFrom(const std::string& text) {
  if (text == "true" || text == "false") return text == "true";
  return fail(Error(text));
}

// The errno of an exclusive lock another open of path asks for (0: granted, then let go).
int exclusiveLockErrno(const std::string& path, int access) {
  int fd = ::open(path.c_str(), access | O_CLOEXEC);
  if (fd < 0) return -1;
  int e = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

WallTime modifiedAt(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                  std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

void setModified(const std::string& path, WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Runs fn in a forked child (whose changes to its own process, such as its rights, mounts or
// environment, stay there) and gives fn's answer.
std::string answerOfChild(const std::function<std::string()>& fn) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    const std::string answer = fn();
    (void)!::write(out[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(out[1]);
  auto answer = readAll(out[0], "pipe");
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return answer ? *answer : answer.error().text();
}

// Runs fn as another machine that shares the folder would (the stand-in's machine 1, this
// process being machine 0); with any other locks, as another process of this machine.
std::string fromAnotherMachine(const std::function<std::string()>& fn) {
  return answerOfChild([&] { return ::setenv("TALMYR_FLOCK_MACHINE", "1", 1) == 0 ? fn() : "setenv failed"; });
}

// Run here with the system's locks, and by the test below under each stand-in.
TEST(LockSituations, LockedFilesAndTheirCleanUp) {
  const FlockKind locks = lockSituation();
  auto made = TempDir::make("talmyr-fs-locks-");
  ASSERT_TRUE(made) << made.error().text();
  const TempDir tmp = std::move(*made);
  auto at = [&](const std::string& name) { return tmp.path() + "/" + name; };
  testsupport::LogCapture log;

  // What the file system does: a read-only open gets no exclusive lock on NFS.
  std::ofstream(at("probe")) << "x";
  EXPECT_EQ(exclusiveLockErrno(at("probe"), O_RDONLY), (PerLocks<int>{0, EBADF, EBADF, ENOLCK, EIO}(locks)));

  // A file made under its lock; without locks it is made all the same.
  auto held = LockedFile::create(at("held"), 0600);
  if (locks == FlockKind::Failing) {
    // A lock that fails otherwise gives up, and takes the file it made with it.
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().text(), "lock " + at("held") + ": input/output error");
    EXPECT_FALSE(is(held.error(), ErrLocksUnsupported));
    EXPECT_FALSE(std::filesystem::exists(at("held")));
    EXPECT_EQ(lockOutcomeOf(isLocked(at("probe"))), "lock " + at("probe") + ": input/output error");
    EXPECT_EQ(lockOutcomeOf(removeIfUnlocked(at("probe"), {1h, nullptr})), "lock " + at("probe") + ": input/output error");
    EXPECT_TRUE(std::filesystem::exists(at("probe")));
    return;
  }
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_EQ(held->locked(), locks != FlockKind::Unsupported);
  EXPECT_EQ(exclusiveLockErrno(at("held"), O_RDWR),
            (PerLocks<int>{EWOULDBLOCK, EWOULDBLOCK, EWOULDBLOCK, ENOLCK, 0}(locks)));
  ASSERT_EQ(writeAll(held->fd(), "data", at("held")), std::nullopt);

  // Files a clean-up meets: the held one (just written), and unheld ones last written two
  // hours, exactly one hour and 59 minutes before the file system's time (that of the probe
  // written above; the process's clock may run ahead of it). A clean-up that gives an age takes
  // only the aged among them: a free lock may only mean that no process of this machine holds
  // the file, whatever the file system. A young file the caller knows for its own goes once its
  // lock is free, unless no lock can be tested.
  const WallTime fileSystemNow = modifiedAt(at("probe"));
  for (auto [name, age] :
       std::vector<std::pair<std::string, Duration>>{{"old", 2h}, {"hour", 1h}, {"young", 59min}, {"own", 59min}}) {
    std::ofstream(at(name)) << "left";
    setModified(at(name), fileSystemNow - age);
  }
  std::ofstream(at("free")) << "left";

  struct Case {
    std::string what;
    std::function<Result<bool>()> call;
    PerLocks<std::string> want;  // failing is never reached
  };
  FolderNow now(tmp.path());
  const StaleByAge byAge{1h, &now};
  const std::vector<Case> cases = {
      {"isLocked of the held file", [&] { return isLocked(at("held")); }, {"true", "true", "true", "unsupported", ""}},
      {"isLocked of a free file", [&] { return isLocked(at("free")); }, {"false", "false", "false", "unsupported", ""}},
      {"isLocked of a missing file", [&] { return isLocked(at("none")); }, {"false", "false", "false", "false", ""}},
      {"removal of the held file", [&] { return removeIfUnlocked(at("held")); },
       {"false", "false", "false", "unsupported", ""}},
      {"removal of the held file by age", [&] { return removeIfUnlocked(at("held"), byAge); },
       {"false", "false", "false", "false", ""}},
      // Another machine obtains a lock the holder's machine keeps to itself: the file is young.
      {"removal of the held file by age, from another machine",
       [&] {
         return outcomeFrom(fromAnotherMachine([&] { return lockOutcomeOf(removeIfUnlocked(at("held"), {1h, nullptr})); }));
       },
       {"false", "false", "false", "false", ""}},
      {"removal of the held file by age, as one's own", [&] { return removeIfUnlocked(at("held"), {1h, &now, true}); },
       {"false", "false", "false", "false", ""}},
      {"removal of a young file by age", [&] { return removeIfUnlocked(at("young"), byAge); },
       {"false", "false", "false", "false", ""}},
      {"removal of a young file by age, as one's own", [&] { return removeIfUnlocked(at("own"), {1h, &now, true}); },
       {"true", "true", "true", "false", ""}},
      {"removal of an hour-old file by age", [&] { return removeIfUnlocked(at("hour"), byAge); },
       {"true", "true", "true", "true", ""}},
      {"removal of an old file by age", [&] { return removeIfUnlocked(at("old"), byAge); },
       {"true", "true", "true", "true", ""}},
      // Without an age the lock alone decides, wherever it can be taken.
      {"removal of a free file", [&] { return removeIfUnlocked(at("free")); },
       {"true", "true", "true", "unsupported", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(lockOutcomeOf(c.call()), c.want(locks)) << c.what;
  EXPECT_TRUE(std::filesystem::exists(at("held")));
  EXPECT_TRUE(std::filesystem::exists(at("young")));
  EXPECT_EQ(std::filesystem::exists(at("own")), locks == FlockKind::Unsupported);
  EXPECT_FALSE(std::filesystem::exists(at("old")));
  // The time was read in the folder, and no probe is left there.
  ASSERT_TRUE(now.get()) << now.get().error().text();
  EXPECT_GE(*now.get(), fileSystemNow);
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".now-")) << e.path();
  }

  // A second file: no second warning. The held file goes with its remove, locked or not.
  auto second = LockedFile::create(at("second"), 0600);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->close(), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(at("second")));
  EXPECT_EQ(held->remove(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(at("held")));
  const int warnings = locks == FlockKind::Unsupported ? 1 : 0;
  EXPECT_EQ(log.withMessage("file locks not supported: files are made without one").size(), warnings);
  EXPECT_EQ(log.withMessage("file locks not supported: left files are judged by their age").size(), warnings);
}

TEST(LockSituations, HoldUnderEachStandIn) {
  for (std::string mode : {"nfs", "machine", "enolck", "eio"}) {
    EXPECT_TRUE(testsupport::passesUnderFlockShim(mode, "LockSituations.LockedFilesAndTheirCleanUp"));
  }
  EXPECT_TRUE(testsupport::passesUnderFlockShim("enolck", "LockSituations.LockedFilesAndTheirCleanUp", 1h));
  EXPECT_TRUE(testsupport::passesUnderFlockShim("enolck", "LockSituations.AFolderWithoutATimeKeepsItsFiles"));
  if (::geteuid() == 0) {
    for (std::string mode : {"machine", "enolck"}) {
      EXPECT_TRUE(testsupport::passesUnderFlockShim(mode, "LockSituations.AFullFileSystemStillTellsItsTime"));
    }
  }
}

// Runs fn as the user "nobody" (uid and gid 65534) in a child when this process is root, who
// may read and write everything; otherwise here. Gives fn's answer.
std::string asUnprivileged(const std::function<std::string()>& fn) {
  if (::geteuid() != 0) return fn();
  return answerOfChild([&] {
    return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0 ? fn() : "cannot drop rights";
  });
}

// A scratch folder that the user "nobody" may pass through.
TempDir passableTempDir() {
  auto made = TempDir::make("talmyr-fs-rights-");
  EXPECT_TRUE(made) << made.error().text();
  if (!made) return {};
  ::chmod(made->path().c_str(), 0711);
  return std::move(*made);
}

TEST(LockSituations, AFileThatMayNotBeWrittenIsKept) {
  // Another user's file in a folder both may write: removal opens it for writing first (a lock
  // needs that on NFS), which is refused, so it stays; the clean-up tells why.
  const TempDir tmp = passableTempDir();
  const std::string shared = tmp.path() + "/shared", theirs = shared + "/theirs";
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  std::ofstream(theirs) << "x";
  ASSERT_EQ(::chmod(theirs.c_str(), ::geteuid() == 0 ? 0644 : 0444), 0);
  EXPECT_EQ(asUnprivileged([&] { return lockOutcomeOf(removeIfUnlocked(theirs)); }),
            "open " + theirs + ": permission denied");
  EXPECT_TRUE(std::filesystem::exists(theirs));
}

// Run here with the system's locks, and by HoldUnderEachStandIn without locks.
TEST(LockSituations, AFolderWithoutATimeKeepsItsFiles) {
  // An old file that may be written, in a folder that may not: no probe of the file system's
  // time can be written there, so the file is kept, with one warning however many such files.
  // Where the lock can be tested, a file the caller knows for its own needs no time: its
  // removal is refused.
  const TempDir tmp = passableTempDir();
  const std::string closed = tmp.path() + "/closed", old = closed + "/old";
  ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
  std::ofstream(old) << "left";
  ASSERT_EQ(::chmod(old.c_str(), 0666), 0);
  setModified(old, modifiedAt(closed) - 2h);
  ASSERT_EQ(::chmod(closed.c_str(), 0555), 0);
  const std::string got = asUnprivileged([&] {
    testsupport::LogCapture log;
    std::string out;
    for (bool own : {false, false, true, true}) out += lockOutcomeOf(removeIfUnlocked(old, {1h, nullptr, own})) + "; ";
    return out + std::to_string(log.withMessage("file system time cannot be measured: left files are kept").size()) +
           " warning";
  });
  const std::string refused = "remove " + old + ": permission denied; ";
  EXPECT_EQ(got, lockSituation() == FlockKind::Unsupported ? "false; false; false; false; 1 warning"
                                                           : "false; false; " + refused + refused + "1 warning");
  EXPECT_TRUE(std::filesystem::exists(old));
}

// Run here with the system's locks, and by HoldUnderEachStandIn with locks that stay on one
// machine and without locks (as root, who may mount).
TEST(LockSituations, AFullFileSystemStillTellsItsTime) {
  // A file system without a byte of room: its time is read from a new empty file's stamp (no
  // byte needs writing), and a file left untouched for two hours goes, whatever the locks.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  const TempDir tmp = passableTempDir();
  const std::string full = tmp.path() + "/full", old = full + "/old";
  ASSERT_EQ(::mkdir(full.c_str(), 0700), 0);
  const std::string got = answerOfChild([&]() -> std::string {
    if (auto err = testsupport::mountOwnTmpfs(full, 64 << 10)) return err->text();
    std::ofstream(old) << "left";
    struct stat st{};
    if (::stat(old.c_str(), &st) != 0) return "no old file";
    const timespec twoHoursBack{st.st_mtim.tv_sec - 2 * 3600, st.st_mtim.tv_nsec};
    const timespec times[2] = {twoHoursBack, twoHoursBack};
    if (::utimensat(AT_FDCWD, old.c_str(), times, 0) != 0) return "utimensat failed";
    auto filled = testsupport::fillUp(full + "/filler");
    if (!filled) return filled.error().text();
    const WallTime filledAt = modifiedAt(full + "/filler");
    std::string out = textOf(writeFile(full + "/one", "x", {})) + "; ";
    std::filesystem::remove(full + "/one");
    FolderNow now(full);
    const Result<WallTime>& t = now.get();
    out += t ? (*t >= filledAt ? "a time" : "a time before the filler") : t.error().text();
    out += "; " + lockOutcomeOf(removeIfUnlocked(old, {1h, &now})) + ";";
    for (const auto& e : std::filesystem::directory_iterator(full)) out += " " + e.path().filename().string();
    return out;
  });
  EXPECT_EQ(got, "write " + full + "/one: no space left on device; a time; true; filler");
}

TEST(LockSituations, AFullFuseViewTellsItsTimeInEveryPass) {
  // A FUSE view (bindfs) of a tmpfs without a byte of room. bindfs creates each file, then sets
  // its owner, so a new file's change time lies past its modification time; the change time is
  // the file system's own all the same. So every pass reads the time without writing a byte,
  // and a file left untouched for two hours goes.
  if (!testsupport::inRerun()) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    EXPECT_TRUE(testsupport::passesInOwnMounts(std::chrono::minutes(2)));
    return;
  }
  const TempDir tmp = passableTempDir();
  const std::string disk = tmp.path() + "/disk", view = tmp.path() + "/view";
  ASSERT_EQ(::mkdir(disk.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(view.c_str(), 0700), 0);
  ASSERT_EQ(testsupport::mountOwnTmpfs(disk, 64 << 10), std::nullopt);
  auto mounted = testsupport::FuseView::mount(disk, view);
  ASSERT_TRUE(mounted) << mounted.error().text();
  std::ofstream(view + "/old") << "left";
  setModified(view + "/old", modifiedAt(view + "/old") - 2h);
  auto filled = testsupport::fillUp(disk + "/filler");
  ASSERT_TRUE(filled) << filled.error().text();
  const WallTime filledAt = modifiedAt(view + "/filler");
  ASSERT_NE(writeFile(view + "/one", "x", {}), std::nullopt) << "the view has no room left";
  std::filesystem::remove(view + "/one");

  // What the view stamps on new empty files.
  int stampsApart = 0;
  for (int i = 0; i < 50; ++i) {
    const std::string path = view + "/new-" + std::to_string(i);
    Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(f.valid()) << path << ": " << errnoText(errno);
    struct stat st{};
    ASSERT_EQ(::fstat(f.get(), &st), 0);
    if (st.st_mtim.tv_sec != st.st_ctim.tv_sec || st.st_mtim.tv_nsec != st.st_ctim.tv_nsec) ++stampsApart;
    f.reset();
    ::unlink(path.c_str());
  }
  EXPECT_GT(stampsApart, 0) << "bindfs set no owner after creating";

  std::vector<std::string> failures;
  for (int pass = 0; pass < 300; ++pass) {
    FolderNow now(view);
    const Result<WallTime>& t = now.get();
    if (!t) {
      failures.push_back(t.error().text());
    } else if (*t < filledAt) {
      failures.push_back("a time before the filler");
    }
  }
  EXPECT_EQ(failures.size(), 0u) << "first: " << (failures.empty() ? "" : failures.front());
  FolderNow now(view);
  EXPECT_EQ(lockOutcomeOf(removeIfUnlocked(view + "/old", {1h, &now})), "true");
  // (A file removed while open stays under a hidden name until FUSE has seen it closed.)
  EXPECT_FALSE(std::filesystem::exists(disk + "/old"));
}

TEST(LockSituations, ADurableFolderIsMadeInAFolderThatCannotBeRead) {
  // A folder that may be written and passed through but not read: its new folder is made, and
  // the sync it cannot open is left out; the folder made below that one is synced as ever.
  const TempDir tmp = passableTempDir();
  const std::string box = tmp.path() + "/box";
  ASSERT_EQ(::mkdir(box.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(box.c_str(), ::geteuid() == 0 ? 0333 : 0300), 0);
  EXPECT_EQ(asUnprivileged([&] { return textOf(mkdirAllDurable(box + "/models/v1", 0755)); }), "");
  EXPECT_TRUE(std::filesystem::is_directory(box + "/models/v1"));
  // A folder that may not be written is no such case: that refusal stays the error.
  const std::string closed = tmp.path() + "/closed";
  ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(closed.c_str(), 0555), 0);
  EXPECT_EQ(asUnprivileged([&] { return textOf(mkdirAllDurable(closed + "/models", 0755)); }),
            "mkdir " + closed + "/models: permission denied");
}

}  // namespace
}  // namespace talmyr::core::fs
