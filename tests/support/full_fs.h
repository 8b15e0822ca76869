// A full file system for tests: a small tmpfs mounted over a folder in a mount namespace of the
// calling thread's own, then filled to its last byte.
//
// The mount is seen by the calling thread and by the threads and processes it starts from then
// on; the rest of the process, the machine and the other tests never see it, and it goes with
// the last process in that namespace (no unmount to forget, nothing left on the machine if a
// test dies). So it is meant for a child: a forked one, or a re-run of the test program. Needs
// root (CAP_SYS_ADMIN).
//
// Each call stands alone; fillUp may be called from any thread that sees the folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"

namespace talmyr::testsupport {

// Moves the calling thread into a new mount namespace whose mounts propagate nowhere (what it
// mounts from then on stays there). Errors: "unshare: reason", "mount /: reason".
std::optional<core::Error> enterOwnMountNamespace();

// Mounts a tmpfs of `bytes` (rounded up to whole pages) over the folder dir, which exists, in a
// new mount namespace of the calling thread (enterOwnMountNamespace). Errors: those of
// enterOwnMountNamespace, "mount <path>: reason".
std::optional<core::Error> mountOwnTmpfs(const std::string& dir, std::size_t bytes);

// Writes zeros into the new file path until its file system has no room left ("no space left
// on device" ends it, and its last page is full then). The bytes written; any other failure is
// the error ("open", "write", then "<path>: reason").
core::Result<std::int64_t> fillUp(const std::string& path);

}  // namespace talmyr::testsupport
