/*
 * Runs bindfs in the foreground inside the calling thread's own mount namespace. It polls until
 * the view path reports a FUSE file system, then hands the child and the path to a FuseView. The
 * destructor undoes this: unmounting lets bindfs end, and a 10 s wait falls back to a kill. The
 * state sits behind a unique_ptr, so a moved-from FuseView holds null and its destructor does
 * nothing.
 */
#include "support/fuse_view.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/vfs.h>

#include <chrono>
#include <thread>

#include "core/context.h"
#include "core/process.h"
#include "support/full_fs.h"

namespace talmyr::testsupport {

namespace {

// The statfs f_type value reported for FUSE mounts.
constexpr long kFuseSuperMagic = 0x65735546;

bool isFuseMount(const std::string& path) {
  struct statfs sf{};
  // Before bindfs mounts, the view reports the type of the folder beneath it, and a failing statfs
  // also counts as not mounted.
  return ::statfs(path.c_str(), &sf) == 0 && sf.f_type == kFuseSuperMagic;
}

}  // namespace

struct FuseView::State {
  std::string view;
  core::process::Process bindfs;
};

FuseView::FuseView(std::unique_ptr<State> s) : s_(std::move(s)) {}
FuseView::FuseView(FuseView&&) noexcept = default;
FuseView& FuseView::operator=(FuseView&&) noexcept = default;

FuseView::~FuseView() {
  if (!s_) return;
  // A plain unmount fails while the view is busy, so a lazy detach then takes it out of the
  // namespace.
  if (::umount2(s_->view.c_str(), 0) != 0) ::umount2(s_->view.c_str(), MNT_DETACH);
  auto [ctx, cancel] = core::withTimeout(core::Context::background(), std::chrono::seconds(10));
  core::CancelGuard guard(cancel);
  // bindfs gets 10 s to end after the unmount, and otherwise it is killed.
  if (!s_->bindfs.wait(ctx)) (void)s_->bindfs.kill();
}

const std::string& FuseView::path() const { return s_->view; }

core::Result<FuseView> FuseView::mount(const std::string& folder, const std::string& view) {
  // The namespace is entered before the spawn, so bindfs inherits it and its mount stays private.
  if (auto err = enterOwnMountNamespace()) return core::fail(*err);
  core::process::Spec spec;
  spec.program = "bindfs";
  spec.args = {"-f", folder, view};
  spec.combinedOutput = true;
  spec.out = core::process::Sink::capture();
  spec.parentDeathSignal = SIGTERM;
  auto started = core::process::spawn(spec);
  if (!started) return core::fail(started.error());
  auto state = std::make_unique<State>(State{view, std::move(*started)});
  const std::string what = "bindfs " + folder + " " + view;
  // bindfs answers nothing once it has mounted: the view's file system type tells.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 5 ms until the deadline, stopping early if bindfs exits.
  while (!isFuseMount(view)) {
    if (state->bindfs.done()) {
      auto outcome = state->bindfs.wait();
      // If the wait itself fails, the message carries no output.
      return core::fail(core::Error(what + ": exited before mounting: " + (outcome ? outcome->output : "")));
    }
    if (std::chrono::steady_clock::now() >= until) {
      (void)state->bindfs.kill();
      return core::fail(core::Error(what + ": not mounted within 30 s"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Only a view that did mount is ever wrapped, so only such a view is unmounted later.
  return FuseView(std::move(state));
}

}  // namespace talmyr::testsupport
