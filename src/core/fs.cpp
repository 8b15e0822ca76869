#include "core/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/log.h"

namespace talmyr::core::fs {

std::string errnoText(int e) {
  const char* d = strerrordesc_np(e);
  if (d == nullptr) return fmt::format("errno {}", e);
  std::string s = d;
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error sysError(std::string_view op, std::string_view path, int e) {
  return Error(fmt::format("{} {}: {}", op, path, errnoText(e)));
}

std::string joinPath(std::string_view a, std::string_view b) {
  std::string s(a);
  if (!s.empty() && s.back() != '/') s.push_back('/');
  s.append(b);
  return s;
}

std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

bool pathExists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

bool isRegularFile(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string randomDecimal() {
  std::uint64_t v = 0;
  if (auto b = crypto::randomBytes(sizeof v)) {
    std::memcpy(&v, b->data(), sizeof v);
  } else {
    v = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(::getpid()) << 32);
  }
  return std::to_string(v);
}

namespace {

// fsync of a folder. When unreadableIsFine, a folder that may not be opened for reading (EACCES)
// is left unsynced, as there is no other way to sync it.
std::optional<Error> syncFolderAt(const std::string& dir, bool unreadableIsFine) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES && unreadableIsFine) return std::nullopt;
    return sysError("open", dir, errno);
  }
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0 && e != EINVAL) return sysError("sync", dir, e);
  return std::nullopt;
}

// mkdirAll, syncing the folder above each folder it makes when durable.
std::optional<Error> makeFolders(const std::string& path, mode_t mode, bool durable) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return sysError("mkdir", path, ENOTDIR);
  }
  auto parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty() && parent != path) {
    if (auto err = makeFolders(parent, mode, durable)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Made by someone else meanwhile is fine; a dangling link or a file in its place is not.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return sysError("mkdir", path, e);
  }
  // A folder above that this process may only pass through (a home folder of mode 0711) holds
  // the new name all the same; it cannot be opened to sync.
  if (durable) return syncFolderAt(parent.empty() ? std::string(".") : parent, true);
  return std::nullopt;
}

}  // namespace

std::optional<Error> mkdirAll(const std::string& path, mode_t mode) { return makeFolders(path, mode, false); }

std::optional<Error> mkdirAllDurable(const std::string& path, mode_t mode) { return makeFolders(path, mode, true); }

Result<std::string> makeUniqueDir(const std::string& base, std::string_view prefix) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    auto dir = joinPath(base, std::string(prefix) + randomDecimal());
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return fail(sysError("mkdir", dir, errno));
  }
  return fail(Error("mkdir " + base + ": too many name collisions"));
}

std::optional<std::string> readWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto content = readAll(fd, path);
  ::close(fd);
  if (!content) return std::nullopt;
  return std::move(*content);
}

Result<std::string> readAll(int fd, std::string_view path) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<TempDir> TempDir::make(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
  std::string buf = tmpl;
  if (::mkdtemp(buf.data()) == nullptr) return fail(sysError("mkdtemp", tmpl, errno));
  TempDir dir;
  dir.path_ = std::move(buf);
  return dir;
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

std::optional<Error> syncFolder(const std::string& dir) { return syncFolderAt(dir, false); }

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether path still names the file open on fd.
bool namesFile(const std::string& path, int fd) {
  struct stat named{}, held{};
  return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &held) == 0 && sameFile(named, held);
}

// flock(2) is not supported by the file system: such a lock can be neither taken nor tested.
// (ENOTSUP is EOPNOTSUPP on Linux.)
bool locksUnsupported(int e) { return e == ENOLCK || e == ENOSYS || e == EOPNOTSUPP; }

// "lock <path>: reason", wrapping ErrLocksUnsupported when that is the reason.
Error lockError(const std::string& path, int e) {
  Error err = sysError("lock", path, e);
  if (!locksUnsupported(e)) return err;
  return Error::wrapping(err.text(), {ErrLocksUnsupported});
}

// Each fallback is announced once per process, not once per file.
std::atomic<bool> unlockedCreateAnnounced{false};
std::atomic<bool> judgedByAgeAnnounced{false};
std::atomic<bool> keptWithoutTimeAnnounced{false};

void announceOnce(std::atomic<bool>& announced, std::string_view msg, const std::string& path, const Error& err) {
  if (announced.exchange(true)) return;
  log::warn(msg, {{"path", path}, {"error", err}});
}

}  // namespace

Result<LockedFile> LockedFile::create(const std::string& path, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail(sysError("open", path, errno));
    // Held only by a clean-up that locked it first: it removes the file and lets go at once.
    int rc;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    bool locked = true;
    if (rc != 0) {
      int e = errno;
      if (!locksUnsupported(e)) {
        // Given up: the file made here goes too (unless a clean-up took it already).
        if (namesFile(path, fd)) ::unlink(path.c_str());
        ::close(fd);
        return fail(lockError(path, e));
      }
      // No lock to be had here: the file is made all the same and the work goes on.
      announceOnce(unlockedCreateAnnounced, "file locks not supported: files are made without one", path,
                   lockError(path, e));
      locked = false;
    }
    // Still its name: nobody can take it from here on (a clean-up by age takes only a file
    // untouched for long). Otherwise a clean-up removed it in the moment before the lock, and
    // the name is free again.
    if (namesFile(path, fd)) return LockedFile(fd, path, locked);
    ::close(fd);
    if (attempt == 8) return fail(sysError("open", path, ENOENT));
  }
}

LockedFile::LockedFile(LockedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {})), locked_(other.locked_) {}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::exchange(other.path_, {});
    locked_ = other.locked_;
  }
  return *this;
}

LockedFile::~LockedFile() { (void)close(); }

std::optional<Error> LockedFile::remove() {
  if (fd_ < 0) return std::nullopt;
  std::optional<Error> err;
  if (namesFile(path_, fd_) && ::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    err = sysError("remove", path_, errno);
  }
  (void)close();
  return err;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::optional<Error> LockedFile::close() {
  if (fd_ < 0) return std::nullopt;
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return sysError("close", path_, errno);
  return std::nullopt;
}

namespace {

// The regular file at path, opened with access (O_RDONLY or O_WRONLY) without following a
// link, without blocking, creating or truncating (whatever was swapped in meanwhile is only
// looked at); an invalid one when no regular file is there. Errors: "lstat" or "open", then
// "<path>: reason".
Result<Fd> openRegularFile(const std::string& path, int access) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Fd{};
    return fail(sysError("lstat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return Fd{};
  Fd f(::open(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f.valid()) {
    int e = errno;
    // Gone, a link, or no regular file any more (a folder, a FIFO nobody reads).
    if (e == ENOENT || e == ELOOP || e == EISDIR || e == ENXIO) return Fd{};
    return fail(sysError("open", path, e));
  }
  struct stat held{};
  if (::fstat(f.get(), &held) != 0 || !S_ISREG(held.st_mode)) return Fd{};
  return f;
}

WallTime timeOf(const struct timespec& ts) {
  const auto sinceEpoch = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  return WallTime(std::chrono::duration_cast<WallTime::duration>(sinceEpoch));
}

WallTime modifiedAt(const struct stat& st) { return timeOf(st.st_mtim); }

// The folder path lies in ("." for a bare name).
std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The present time by the file system, from the stamps its creation left on a new, empty file:
// the change time, which the file system alone sets (on a network file system, by the server's
// clock), else the modification time; nothing when neither is after the epoch.
std::optional<WallTime> creationStamp(const struct stat& st) {
  if (st.st_ctim.tv_sec > 0) return timeOf(st.st_ctim);
  if (st.st_mtim.tv_sec > 0) return timeOf(st.st_mtim);
  return std::nullopt;
}

// The present time by the file system: the stamp the creation of the new, empty file at path,
// open on fd, left, so that a file system with no room left still gives it. Only when there is
// none is the file written (one byte, as a download writes: a write stamps the file as the file
// system's clock has it) and its modification time taken. The file is removed again.
Result<WallTime> stampOfNewFile(const std::string& path, const Fd& f) {
  std::optional<Error> err;
  std::optional<WallTime> stamp;
  struct stat st{};
  if (::fstat(f.get(), &st) == 0) stamp = creationStamp(st);
  if (!stamp) {
    err = writeAll(f.get(), "\n", path);
    // fstat gives the stamp after the write has reached the file system.
    if (!err && ::fstat(f.get(), &st) != 0) err = sysError("stat", path, errno);
    if (!err) stamp = modifiedAt(st);
  }
  if (namesFile(path, f.get()) && ::unlink(path.c_str()) != 0 && errno != ENOENT && !err) {
    err = sysError("remove", path, errno);
  }
  if (err) return fail(*err);
  return *stamp;
}

// Whether the file open on fd is untouched for staleByAge.after by its folder's clock; false
// (kept) when that clock cannot be read or the file cannot be examined.
bool agedByFolderClock(const std::string& path, int fd, const StaleByAge& staleByAge) {
  std::optional<FolderNow> own;
  FolderNow& folderNow = staleByAge.now != nullptr ? *staleByAge.now : own.emplace(folderOf(path));
  const Result<WallTime>& now = folderNow.get();
  if (!now) {
    announceOnce(keptWithoutTimeAnnounced, "file system time cannot be measured: left files are kept", path,
                 now.error());
    return false;
  }
  struct stat st{};
  return ::fstat(fd, &st) == 0 && *now - modifiedAt(st) >= staleByAge.after;
}

}  // namespace

FolderNow::FolderNow(std::string dir, std::string prefix, std::string suffix)
    : dir_(std::move(dir)), prefix_(std::move(prefix)), suffix_(std::move(suffix)) {}

const Result<WallTime>& FolderNow::get() {
  for (int attempt = 0; !measured_; ++attempt) {
    const std::string path = joinPath(dir_, prefix_ + randomDecimal() + suffix_);
    Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (f.valid()) {
      measured_ = stampOfNewFile(path, f);
    } else if (errno != EEXIST || attempt == 8) {
      measured_ = fail(sysError("open", path, errno));
    }
    // Otherwise the name is some other process's: another random one.
  }
  return *measured_;
}

Result<bool> isLocked(const std::string& path) {
  auto f = openRegularFile(path, O_RDONLY);
  if (!f) return fail(f.error());
  if (!f->valid()) return false;
  // A shared lock is refused only while someone holds an exclusive one; closing lets go of it.
  if (::flock(f->get(), LOCK_SH | LOCK_NB) == 0) return false;
  if (errno == EWOULDBLOCK) return true;
  return fail(lockError(path, errno));
}

Result<bool> removeIfUnlocked(const std::string& path, const StaleByAge& staleByAge) {
  auto f = openRegularFile(path, O_WRONLY);
  if (!f) return fail(f.error());
  if (!f->valid()) return false;
  const int fd = f->get();
  const bool byAge = staleByAge.after > Duration::zero();
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if (e == EWOULDBLOCK) return false;
    if (!locksUnsupported(e) || !byAge) return fail(lockError(path, e));
    // No lock tells here: a file untouched for long enough by the file system's clock counts
    // as abandoned.
    announceOnce(judgedByAgeAnnounced, "file locks not supported: left files are judged by their age", path,
                 lockError(path, e));
    if (!agedByFolderClock(path, fd, staleByAge)) return false;
  } else if (byAge && !staleByAge.ownFile) {
    // The lock shows only that no process of this machine holds the file; another machine's
    // download may hold it all the same. It must also be untouched for long enough.
    if (!agedByFolderClock(path, fd, staleByAge)) return false;
  }
  // Removed while locked (or judged abandoned), and only when the name still names that file.
  if (!namesFile(path, fd)) return false;
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return false;
    return fail(sysError("remove", path, errno));
  }
  return true;
}

std::optional<Error> writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::optional<Error> writeFile(const std::string& path, std::string_view data, const WriteOptions& opts) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (opts.exclusive ? O_EXCL : O_TRUNC);
  if (opts.noFollow) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags, opts.mode);
  if (fd < 0) return sysError("open", path, errno);
  if (opts.exactMode && ::fchmod(fd, opts.mode) != 0) {
    int e = errno;
    ::close(fd);
    return sysError("chmod", path, e);
  }
  auto err = writeAll(fd, data, path);
  if (::close(fd) != 0 && !err) err = sysError("close", path, errno);
  return err;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool abs = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!abs) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  if (abs) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) out.push_back('.');
  return out;
}

std::string absoluteClean(std::string_view p) {
  if (!p.empty() && p[0] == '/') return cleanPath(p);
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return cleanPath(p);
  return cleanPath(joinPath(cwd.string(), p));
}

}  // namespace talmyr::core::fs
