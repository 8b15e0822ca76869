// The artifact download of the model prepare task: one artifact URI into one new file.
//
// Sources by scheme: "https"; "http" only when the options allow it; "file" only when the
// options allow it, naming a local regular file (host empty, "localhost" or a loopback address;
// a FIFO or device would block the caller and is refused). Without a client of the caller's,
// HTTP goes through the download egress policy: the host is checked before the request and
// every redirect target before it is followed (https only, never the node itself or private
// address space), each connection's address is checked, and loopback passes only with
// TLM_ALLOW_LOOPBACK_DOWNLOADS; that client gives the whole exchange 30 minutes.
//
// The artifact streams into the destination, which is created exclusively (mode 0600) only
// once the source has answered, and is hashed on the way; its disk writes start while it
// streams. From its creation on the destination is held under an exclusive flock
// (core::fs::LockedFile; where the file system has no locks, it is made without one), so that a
// clean-up of leftovers, also another node's on a shared cache folder, leaves it alone (where
// locks are missing or may not reach that node, because the download keeps it touched): a
// failed download removes it while still holding the lock, a successful one hands the held lock
// to the caller, who lets go of it once the file is renamed or removed. A download leaves either
// the complete file, synced to disk (of exactly the expected size when one is set), or no file
// it created; a destination that already existed is never touched. The context ends the
// transfer with its own error.
//
// Errors: URI and permission problems wrap ErrInvalidArtifactURI; more bytes than the maximum
// is ErrArtifactTooLarge (declared or counted); a size other than the expected one wraps
// ErrArtifactSizeMismatch ("...: got N want M"); a status outside 200-299 is
// "modelprepare: artifact download status N".
//
// Stateless; safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "core/fs.h"
#include "core/http.h"
#include "runner/egress.h"

namespace talmyr::modelprepare {

struct DownloadOptions {
  // The caller's client, used as it is; null means the egress-checked client described above.
  core::http::Transport* HTTPClient = nullptr;
  int64_t MaxBytes = 0;       // 0: no limit
  int64_t ExpectedBytes = 0;  // 0 or less: no size comparison
  bool AllowFileURI = false;
  bool AllowInsecureHTTP = false;
  // Read for TLM_ALLOW_LOOPBACK_DOWNLOADS; empty means the process environment.
  core::Getenv Getenv;
  // Name resolution of the egress checks (tests); empty means the system resolver.
  runner::egressOptions Egress;
};

struct DownloadResult {
  std::string Path;
  int64_t Bytes = 0;
  std::string SHA256;  // "sha256:<hex>" of the bytes written
  // The file, still open and locked: dropping it releases the lock and leaves the file; its
  // remove() takes the file away while locked.
  core::fs::LockedFile Lock;
};

core::Result<DownloadResult> DownloadArtifact(const core::Context& ctx, std::string_view artifactURI,
                                              std::string_view destinationPath, const DownloadOptions& opts);

}  // namespace talmyr::modelprepare
