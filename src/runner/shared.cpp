#include "runner/shared.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/platform.h"

namespace talmyr::runner {

namespace text = core::text;

namespace {

std::string workDirLockPath(const std::string& workDir) { return core::fs::cleanPath(workDir) + ".lock"; }

}  // namespace

std::string tailBytes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(s.size() - n));
}

std::string resolveWorkBase(std::string_view /*os*/, const core::Getenv& getenv) {
  const core::Getenv env = core::orProcessEnv(getenv);
  auto dir = core::envTrimmed(env, "TLM_WORK_DIR");
  if (!dir.empty()) return dir;
  auto data = platform::programDataDir(env);
  if (!data.empty() && data.back() != '/') data.push_back('/');
  return data + "work";
}

WorkDirLock::WorkDirLock(const std::string& workDir) : path_(workDirLockPath(workDir)) {
  // Readable by all: another user's node may check it. A new, empty file: the lock of a
  // work directory exists only while its run does.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    core::log::warn("failed to mark work dir in use", {{"error", core::fs::sysError("open", path_, errno)}});
    return;
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    core::log::warn("failed to mark work dir in use", {{"error", core::fs::sysError("lock", path_, errno)}});
  }
}

WorkDirLock::~WorkDirLock() {
  if (fd_ < 0) return;
  // Removed while still locked: a check that finds no file, or an unlocked one, comes after
  // the container is gone.
  ::unlink(path_.c_str());
  ::close(fd_);
}

bool workDirInUse(const std::string& workDir) {
  const std::string path = workDirLockPath(workDir);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;  // nothing else is opened
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  }
  ::close(fd);  // also lets go of a shared lock just taken
  return held;
}

std::string resolveGPUFlag(std::string_view selection, const core::Getenv& getenv) {
  auto v = text::toLower(text::trimSpace(selection));
  if (v.empty() || v == "none" || v == "off") return {};
  if (v == "auto") {
    const core::Getenv env = core::orProcessEnv(getenv);
    return core::process::lookPath("nvidia-smi", env) ? "all" : "";
  }
  return v;
}

}  // namespace talmyr::runner
