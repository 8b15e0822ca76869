#include "runner/shared.h"

#include <atomic>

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

WorkDirLock::WorkDirLock(const std::string& workDir) {
  // Readable by all: another user's node may check it. A new, empty file: the lock of a
  // work directory exists only while its run does.
  auto made = core::fs::LockedFile::create(workDirLockPath(workDir), 0644);
  if (!made) {
    core::log::warn("failed to mark work dir in use", {{"error", made.error()}});
    return;
  }
  file_ = std::move(*made);
}

// Removed while still locked: a check that finds no file, or an unlocked one, comes after the
// container is gone.
WorkDirLock::~WorkDirLock() { (void)file_.remove(); }

bool workDirInUse(const std::string& workDir) {
  const std::string path = workDirLockPath(workDir);
  auto locked = core::fs::isLocked(path);
  if (locked) return *locked;
  // The mark cannot tell: better to leave a dead node's container than to end a running
  // node's job.
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) {
    core::log::warn("work dir lock cannot be tested: its container counts as in use",
                    {{"path", path}, {"error", locked.error()}});
  }
  return true;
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
