/*
 * Makes a small, full tmpfs visible only inside a private mount namespace. mountOwnTmpfs enters
 * that namespace before mounting, so the tmpfs never reaches the rest of the machine. fillUp then
 * writes into a new file there until the file system reports no room.
 */
#include "support/full_fs.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/fs.h"

namespace talmyr::testsupport {

std::optional<core::Error> enterOwnMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return core::Error("unshare: " + core::fs::errnoText(errno));
  // What is mounted from now on stays in this namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return core::fs::sysError("mount", "/", errno);
  return std::nullopt;
}

std::optional<core::Error> mountOwnTmpfs(const std::string& dir, std::size_t bytes) {
  if (auto err = enterOwnMountNamespace()) return err;
  // For example, 1048576 bytes gives "size=1048576,mode=0755", which lets only the owner write in
  // the mount's root.
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return core::fs::sysError("mount", dir, errno);
  }
  return std::nullopt;
}

core::Result<std::int64_t> fillUp(const std::string& path) {
  // O_EXCL fails on an existing path, so the count covers only bytes this call wrote.
  core::fs::Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!f.valid()) return core::fail(core::fs::sysError("open", path, errno));
  // Whole pages, so that the file's last page is full when the room runs out.
  const std::vector<char> zeros(std::size_t{64} << 10, 0);
  std::int64_t written = 0;
  for (;;) {
    const ssize_t n = ::write(f.get(), zeros.data(), zeros.size());
    if (n > 0) {
      written += n;
    } else if (n == 0 || errno == ENOSPC) {
      // A write that makes no progress, or runs out of room, ends the fill with the total so far,
      // for example 16 full 64 KiB chunks and then ENOSPC returns 1048576.
      return written;
    } else if (errno != EINTR) {
      // EINTR falls through every branch, and the loop repeats the write.
      return core::fail(core::fs::sysError("write", path, errno));
    }
  }
}

}  // namespace talmyr::testsupport
