// Small file-system helpers the packages share: errno texts in the node's words
// ("open /x: no such file or directory"), path joining, directory creation (nested, or a new
// uniquely named one, optionally synced so that it survives a power loss), whole-file writes
// whose safety properties (no following of a link, exclusive creation, an exact mode) are chosen
// by the caller, files held under a lock with the clean-up that removes only unlocked ones, and
// an owner for one file descriptor.
//
// Where flock(2) is not supported (some network file systems) the locked files step aside: a
// file is still made, without its lock, and a clean-up that gives an age judges left files by
// their modification time instead, measured against the file system's own present time (never
// this process's clock, which may differ from the time stamps another machine's writes leave).
// A free lock shows only that no process of this machine holds the file: another machine's lock
// may never reach this one (a FUSE client keeps its locks; an NFS client's flock is a byte-range
// lock on the server, which the server's own flock does not see; NFS mounted with local locks),
// and the file system this machine sees says nothing of how the others reach it. So a clean-up
// that gives an age removes a file whose lock was free only when it has also aged, unless the
// caller knows the file to be this machine's own. The process logs one warning the first time
// locks are missing, and one when the file system's time cannot be had.
//
// Everything here works on the paths given (no global state besides the OS's and those three
// warnings) and is safe to call from any thread, except that one FolderNow is used from one
// thread; two calls on the same path race the way the system calls do.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/error.h"

namespace talmyr::core::fs {

// One file descriptor, closed when its owner is destroyed or reset; -1 holds none. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the one held (if any) and holds fd.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// errno in the node's words: the C library's description with a lower-case first letter
// ("no such file or directory"); "errno N" for a value the library does not know.
std::string errnoText(int e);
// "op path: reason" for an errno value ("mkdir /x: file exists").
Error sysError(std::string_view op, std::string_view path, int e);

// a + "/" + b, without doubling a "/" that ends a (an empty a gives b).
std::string joinPath(std::string_view a, std::string_view b);
// The last element of a path as Go's filepath.Base gives it ("." for "", "/" for "/").
std::string baseName(std::string_view p);
// The path cleaned lexically (no file-system access): repeated "/", "." elements and a final
// "/" dropped, each ".." removed with the element before it ("/.." is "/"; leading ".." of a
// relative path stay); "." when nothing is left.
std::string cleanPath(std::string_view p);
// The path made absolute against the working directory and cleaned; only cleaned when the
// working directory cannot be read.
std::string absoluteClean(std::string_view p);

// Whether stat succeeds (a link is followed; a dangling link does not exist).
bool pathExists(const std::string& p);
// Whether stat finds a regular file (a link is followed).
bool isRegularFile(const std::string& p);

// A random unsigned 64-bit number in decimal, for unique names (the OS random source; the
// clock and the process id when that fails).
std::string randomDecimal();

// Creates path and its missing parents with mode (before the umask); a directory that is
// already there is fine, whatever its mode. A name on the way that is not a directory (a
// file, a dangling link) fails with "mkdir <name>: ...".
std::optional<Error> mkdirAll(const std::string& path, mode_t mode);
// mkdirAll whose new folders survive a power loss: after each folder it creates, the folder
// holding it is synced once (syncFolder's rules and errors); folders already there cost nothing.
// A folder above that this process may not read (a home folder of mode 0711) cannot be opened
// to sync and is left as it is; any other failing sync leaves the folder made and is the error.
std::optional<Error> mkdirAllDurable(const std::string& path, mode_t mode);
// A new directory "<base>/<prefix><random>" with mode 0700 (never one that exists).
Result<std::string> makeUniqueDir(const std::string& base, std::string_view prefix);

// The whole content of path (a link is followed); nothing when it cannot be opened or read.
std::optional<std::string> readWhole(const std::string& path);
// Reads fd to its end, again after EINTR; "read path: reason" on failure.
Result<std::string> readAll(int fd, std::string_view path);
// A new private folder "<system temporary folder>/<prefix>XXXXXX" (mode 0700), removed with
// everything in it when the object goes. An empty TempDir owns nothing.
class TempDir {
 public:
  TempDir() = default;
  // The error reads "mkdtemp <template>: <reason>".
  static Result<TempDir> make(std::string_view prefix);
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }

 private:
  void remove();
  std::string path_;
};

// Writes all of data to fd, again after EINTR; "write path: reason" on failure.
std::optional<Error> writeAll(int fd, std::string_view data, std::string_view path);

// fsync of a folder, so that the names just made or renamed in it survive a power loss.
// A file system that cannot sync a folder (EINVAL) has nothing more to give and is no failure.
// Errors: "open dir: reason", "sync dir: reason".
std::optional<Error> syncFolder(const std::string& dir);

// The lock of a file can be neither taken nor tested where it lies: flock(2) is not supported
// there (ENOLCK, ENOSYS, EOPNOTSUPP). The errors of such locks wrap this.
inline const Error ErrLocksUnsupported{"file locks not supported"};

// A new file held under an exclusive flock(2) for as long as the object lives, so that a
// clean-up which removes only files it can lock (removeIfUnlocked) never takes one in use, also
// from another process. The lock is taken on the descriptor that creates the file, right after
// its exclusive creation; a clean-up that locked the new file in that moment removes it, which
// the creator sees (its name no longer names the file it locked), and the file is made again.
// So a file returned here is never taken away by such a clean-up. Where locks are not
// supported the file is made and returned all the same, not locked (locked() is false).
//
// Move-only; one object is used from one thread. Closing the descriptor (close, the destructor)
// releases the lock and leaves the file.
class LockedFile {
 public:
  LockedFile() = default;
  // Creates path write-only with mode (before the umask), exclusively: an existing name, a
  // link included, fails with "open <path>: file exists"; a link is never followed. Where locks
  // are not supported the first such file of the process logs a warning. A lock that fails
  // otherwise is the error "lock <path>: reason", and the file made is removed again.
  static Result<LockedFile> create(const std::string& path, mode_t mode);
  LockedFile(LockedFile&& other) noexcept;
  LockedFile& operator=(LockedFile&& other) noexcept;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile();

  bool valid() const { return fd_ >= 0; }
  // Open and holding its lock.
  bool locked() const { return fd_ >= 0 && locked_; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Removes the file's name while the lock is still held, then closes: nobody finds the file
  // unlocked. A name that is gone, or now names another file, is left alone. Errors:
  // "remove <path>: reason" (the descriptor is closed all the same).
  std::optional<Error> remove();
  // Closes the descriptor (the lock goes with it); the file stays. "close <path>: reason".
  std::optional<Error> close();

 private:
  LockedFile(int fd, std::string path, bool locked) : fd_(fd), path_(std::move(path)), locked_(locked) {}
  int fd_ = -1;
  std::string path_;
  bool locked_ = false;
};

// Whether path is a regular file on which some process holds an exclusive flock (a LockedFile):
// examined without following a link, opened read-only (a shared lock needs no more, so a file
// of another user's that may be read is checked too) and without blocking. False when it is
// not locked, gone, or not a regular file. Errors: "lstat", "open" or "lock", then "<path>:
// reason"; where locks are not supported the error wraps ErrLocksUnsupported.
Result<bool> isLocked(const std::string& path);

// The present time as the file system of one folder stamps what is written there: the change
// time of a new, empty file made in that folder and removed again, so that files there are
// judged by the same clock that stamped them, also on a file system with no room left. A new
// file's change time is stamped by the file system itself, and no caller can set it; its
// modification time may hold something else until the times are set (as an NFSv3 exclusive
// create keeps its verifier there), and a file system that sets the owner after creating (a FUSE
// view such as bindfs) moves the change time past it. So the change time is taken, the
// modification time only where the change time is not after the epoch, and only when neither
// is (or fstat fails) is one byte written and the modification time after the write taken.
// Measured at the first get() and kept for the object's life (one object serves one clean-up
// pass, which then costs one small file at most, and none when nothing is judged by its age).
// The file's name is "<prefix><random><suffix>", made exclusively (a name that exists is never
// touched), so that processes sharing the folder never meet on one name; a clean-up that names
// its own left files so also takes a probe that a crash left behind. Used from one thread.
class FolderNow {
 public:
  explicit FolderNow(std::string dir, std::string prefix = ".now-", std::string suffix = ".tmp");
  // The time, or why there is none here (a folder that may not be written, a read-only file
  // system, one too full to name a new file, or without the room for the byte an unusable
  // stamp asks for): "open", "write", "stat" or "remove", then "<probe path>: reason".
  const Result<WallTime>& get();

 private:
  std::string dir_, prefix_, suffix_;
  std::optional<Result<WallTime>> measured_;
};

// How removeIfUnlocked judges a file whose lock cannot tell: one it cannot test (locks not
// supported there), and one whose free lock may only mean that no process of this machine
// holds it (any file that is not known to be this machine's own).
struct StaleByAge {
  // A file whose modification time lies this long before the file system's present time, or
  // longer, counts as abandoned, a younger one as in use. Zero judges none: a lock that cannot
  // be tested is the error, and a free lock is trusted.
  Duration after{0};
  // Where the present time is measured; null: a FolderNow of the file's own folder, made for
  // this one call.
  FolderNow* now = nullptr;
  // The caller knows the file to be this machine's own (its name carries a mark no other
  // machine shares): only processes of this machine write it, and they all see each other's
  // locks, so a free lock shows that nobody holds it, on any file system. Where locks are not
  // supported it is judged by its age all the same.
  bool ownFile = false;
};

// Removes path when it is a regular file that no process holds a flock on: examined without
// following a link, opened for writing (an exclusive lock needs it on some file systems, the
// NFS client's) without blocking, creating or truncating, locked only if the lock is free, and
// removed while locked provided the name still names that file. True when removed; false when
// it is locked by someone, gone, or not a regular file. Where locks are not supported, the
// file is judged by staleByAge instead (the first such file of the process logs a warning). A
// file whose lock was free is removed only when staleByAge also judges it abandoned, unless it
// is the caller's own or no age is given (staleByAge.after zero trusts the lock). Where the
// file system's present time cannot be measured then, the file is kept (false; the first such
// time of the process logs a warning).
// Errors: "lstat", "open", "lock" or "remove", then "<path>: reason" (a file this process may
// not write is an "open" error); a lock that cannot be tested without an age wraps
// ErrLocksUnsupported.
Result<bool> removeIfUnlocked(const std::string& path, const StaleByAge& staleByAge = {});

// How writeFile creates its file.
struct WriteOptions {
  mode_t mode = 0600;
  // O_EXCL: an existing name (a link included) fails with "open path: file exists"; when
  // false an existing file is truncated.
  bool exclusive = true;
  // O_NOFOLLOW: a link as the last element is refused, never written through.
  bool noFollow = true;
  // The mode is set with fchmod after creation, so the umask does not narrow it.
  bool exactMode = false;
};

// Writes data as the whole content of path. Errors name the step: "open", "chmod", "write"
// or "close" followed by the path and the reason. A file left half written is not removed.
std::optional<Error> writeFile(const std::string& path, std::string_view data, const WriteOptions& opts);

}  // namespace talmyr::core::fs
