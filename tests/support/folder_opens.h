// Counts how often a folder itself is opened (tests only). Syncing a folder opens it; making a
// folder or a file in it, or examining it, does not: so a test sees whether code synced a
// folder. inotify queues the event while the opening call runs, so take() right after the
// call sees it, without waiting.
//
// One object is used from one thread.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <string>

namespace talmyr::testsupport {

class FolderOpens {
 public:
  explicit FolderOpens(const std::string& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  FolderOpens(const FolderOpens&) = delete;
  FolderOpens& operator=(const FolderOpens&) = delete;
  ~FolderOpens() {
    if (fd_ >= 0) ::close(fd_);
  }

  // False when the folder could not be watched.
  bool watching() const { return fd_ >= 0; }
  // The opens of the folder itself (not of names in it) since the last call.
  int take() {
    int n = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t got; fd_ >= 0 && (got = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (ssize_t off = 0; off < got;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        if (ev->len == 0 && (ev->mask & IN_OPEN)) ++n;
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return n;
  }

 private:
  int fd_;
};

}  // namespace talmyr::testsupport
