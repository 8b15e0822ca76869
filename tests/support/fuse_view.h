// A FUSE view of a folder for tests: bindfs, run in the foreground as a child of the calling
// thread, shows a folder at a second path, in a mount namespace of the calling thread's own
// (support/full_fs.h: the threads and processes it starts from then on see the view, nothing
// else does). What a FUSE client does, the view does: its flock locks stay in the view (the
// kernel's FUSE client keeps them), never reaching the folder below, as another machine's locks
// on a shared folder never reach the machine whose disk holds it; and bindfs creates each new
// file, then sets its owner, so a new file's change time often lies past its modification time.
//
// Meant for a re-run child (support/rerun.h); needs root and bindfs. bindfs gets SIGTERM when
// the calling thread ends, so it never outlives the test. A FuseView is used from the thread
// that made it.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"

namespace talmyr::testsupport {

class FuseView {
 public:
  // Enters a mount namespace of the calling thread's own and shows folder at view (an existing
  // folder), once the view is mounted. Errors: those of enterOwnMountNamespace, bindfs's start,
  // "bindfs <folder> <view>: exited before mounting: <its output>" or "...: not mounted within
  // 30 s".
  static core::Result<FuseView> mount(const std::string& folder, const std::string& view);
  FuseView(FuseView&&) noexcept;
  FuseView& operator=(FuseView&&) noexcept;
  // Unmounts the view and waits for bindfs to end (killing it after 10 s).
  ~FuseView();

  const std::string& path() const;

 private:
  struct State;
  explicit FuseView(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace talmyr::testsupport
