// Counts what happens in a folder (tests only), through inotify, which queues an event while
// the call that causes it runs: take() right after the call sees it, without waiting.
//
// FolderOpens counts how often the folder itself is opened. Syncing a folder opens it; making a
// folder or a file in it, or examining it, does not: so a test sees whether code synced a
// folder. FolderCreations counts the names made in the folder (files and folders alike).
// FolderWrites waits for a write into a file of the folder (a download that has begun).
//
// One object is used from one thread.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace talmyr::testsupport {

// The events of `mask` in a folder; with ofFolderItself, only those of the folder itself (not
// of names in it).
class FolderEvents {
 public:
  FolderEvents(const std::string& dir, std::uint32_t mask, bool ofFolderItself)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), mask_(mask), ofFolderItself_(ofFolderItself) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), mask) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  FolderEvents(const FolderEvents&) = delete;
  FolderEvents& operator=(const FolderEvents&) = delete;
  ~FolderEvents() {
    if (fd_ >= 0) ::close(fd_);
  }

  // False when the folder could not be watched.
  bool watching() const { return fd_ >= 0; }
  // The events counted since the last call.
  int take() {
    int n = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t got; fd_ >= 0 && (got = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (ssize_t off = 0; off < got;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        if ((ev->mask & mask_) != 0 && (!ofFolderItself_ || ev->len == 0)) ++n;
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return n;
  }
  // Waits until an event names an entry of the folder whose name starts with prefix (the events
  // before it are used up); false when the limit passed first, or the folder is not watched.
  bool waitForName(std::string_view prefix, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    alignas(inotify_event) char buf[4096];
    while (fd_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      for (ssize_t got; (got = ::read(fd_, buf, sizeof buf)) > 0;) {
        for (ssize_t off = 0; off < got;) {
          auto* ev = reinterpret_cast<inotify_event*>(buf + off);
          if ((ev->mask & mask_) != 0 && ev->len > 0 && std::string_view(ev->name).starts_with(prefix)) return true;
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
    }
    return false;
  }

 private:
  int fd_;
  std::uint32_t mask_;
  bool ofFolderItself_;
};

class FolderOpens : public FolderEvents {
 public:
  explicit FolderOpens(const std::string& dir) : FolderEvents(dir, IN_OPEN, true) {}
};

class FolderCreations : public FolderEvents {
 public:
  explicit FolderCreations(const std::string& dir) : FolderEvents(dir, IN_CREATE, false) {}
};

class FolderWrites : public FolderEvents {
 public:
  explicit FolderWrites(const std::string& dir) : FolderEvents(dir, IN_MODIFY, false) {}
};

}  // namespace talmyr::testsupport
