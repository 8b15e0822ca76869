// The model prepare task ("v7_prepare_model"): puts one model into the node's model cache on
// the hub's request and proves it with a receipt.
//
// Entry points for the work loop's fast path: ExecutePrepareAssignment (answers Handled false
// for any other spec), ErrorCode, and LocalStatus (receipt.h) for the operator status. The
// fast path passes the policy of modelpolicy::FromEnv, the operator runtime's shared sidecar
// (ManagerSidecar of its llama.cpp Manager) and a runner over it, and leaves the HTTP client
// and both permissions unset, so plain "http" artifacts are never fetched.
//
// The pipeline, in order: the switch, the spec, the policy's first verdict (nothing in the
// cache is touched before it passes), a cached copy (reused only when the spec's digest
// matches the whole file; never downloaded over), the removal of the temporaries that earlier
// downloads left (LogRemovedPrepareTemporaries), the second verdict with the bytes the cache
// folder holds then (every regular file in it, modelcache::UsedBytes), the cache folder (made
// with a sync of the folder above it when new), a ".prepare-<mark>-<random>.tmp" file in the
// cache folder (TempOwnerMark) that the download creates exclusively and syncs to disk when complete, that stays
// under an exclusive flock (where the file system has locks) from its creation until the
// install (an exclusive rename, then a sync of the folder) succeeds and that is removed, still
// locked, on every other way out, the digest check, the install; then, when keep_warm or a
// benchmark is asked for, RestartWithModel and the wait for the model (sidecar.h), and the
// benchmark, whose failure does not fail the task. Every failure after the spec is read
// carries a code (ErrorCode) and ends in a rejection receipt; the spec's timeout_ms bounds the
// download, the restart, the wait and the benchmark (hashing, scanning, removing and
// installing run to their end).
//
// Runs on the caller's thread; starts no thread of its own (a manager or runner may).
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "core/ambient.h"
#include "core/context.h"
#include "core/http.h"
#include "runner/egress.h"
#include "v7/modelpolicy/modelpolicy.h"
#include "v7/modelprepare/receipt.h"
#include "v7/modelprepare/spec.h"
#include "v7/modeltask/sidecar.h"
#include "v7/task/task.h"

namespace talmyr::modelprepare {

// The sidecar: the task calls RestartWithModel (and Status while the model loads); Start and
// Status let the same manager serve as the benchmark's sidecar.
using LlamaCppManager = modeltask::SidecarManager;
using BenchmarkRunner = modeltask::BenchmarkRunner;

struct ExecuteOptions {
  // The environment look-up (the switches, a manager built from the environment), the clock
  // (an install whose file reports no modification time) and the sleeper (the load wait);
  // real unless replaced.
  core::Ambient ambient;
  // Normalised before use; the zero policy means auto-download off and the defaults.
  modelpolicy::Policy Policy;
  // For "https" and "http" artifacts; null means the egress-checked download client.
  core::http::Transport* HTTPClient = nullptr;
  // Null: a sidecar manager from the environment, made only when keep-warm or a benchmark is
  // asked for (dropped after the run; its server stays in the process-wide set).
  std::shared_ptr<LlamaCppManager> Manager;
  // Null: a runner over the sidecar manager (Start and Status) with a default client.
  std::shared_ptr<const BenchmarkRunner> Runner;
  // "file" artifacts; TLM_NODE_V7_MODEL_PREPARE_ALLOW_FILE_URI also permits them.
  bool AllowFileURI = false;
  // Plain "http" artifacts; nothing else permits them.
  bool AllowInsecureHTTP = false;
  // Name resolution of the download's egress checks (tests); empty means the system resolver.
  runner::egressOptions Egress;
  // The node's public key in hex: the download's temporary file carries its mark
  // (TempOwnerMark), so that this node's sweeps know the file for their own. Empty: an unmarked
  // name, which every sweep judges as another machine's.
  std::string NodePublicKeyHex;
};

// Not a prepare spec: Handled false and nothing else. Otherwise Handled, the receipt (success
// or rejection) and, on every failure, the error.
v7::ExecuteResult ExecutePrepareAssignment(const core::Context& ctx, std::string_view specJson,
                                           const ExecuteOptions& opts);
// The pipeline of a decoded spec (Handled is always true). A failure may come with an empty
// receipt; ExecutePrepareAssignment then builds the rejection.
v7::ExecuteResult ExecutePrepareSpec(const core::Context& ctx, const PrepareSpec& spec, const ExecuteOptions& opts);

// A new, empty status record.
inline std::shared_ptr<LocalStatus> NewLocalStatus() { return std::make_shared<LocalStatus>(); }

// The download's temporary files in the cache folder: kTempPrefix, the mark of the node that
// made it and "-" (TempOwnerMark; both left out by a node without a key), a random part,
// kTempSuffix.
inline constexpr std::string_view kTempPrefix = ".prepare-";
inline constexpr std::string_view kTempSuffix = ".tmp";
// A temporary file that is not this node's own counts as abandoned only once it has also been
// untouched for this long, by the cache folder's own clock (a download in progress writes to its
// file all the time); so does every one where the file system has no file locks.
inline constexpr core::Duration kTempAbandonedAfter = std::chrono::hours(1);

// The mark of one node's temporary files: the first 16 digits of its public key in hex, in
// lower case; empty when the key given is not at least that many hex digits. No other machine
// has the key (unlike a host name or a machine id, which a cloned system image carries along).
std::string TempOwnerMark(std::string_view nodePublicKeyHex);

// Removes the temporary files prepares left behind when their process ended mid-download: the
// regular files named like them directly in the cache folder (the folder followed when it is a
// link; nothing else is touched) that no process holds locked (core::fs::removeIfUnlocked). A
// download in progress holds its file's lock, so it keeps its file. But a lock may never reach
// the machines that share the folder (a FUSE or NFS client keeps its own, and the machine whose
// disk holds the folder sees none of theirs), so a free lock is trusted at once only on this
// node's own files, those whose name carries the mark of nodePublicKeyHex (TempOwnerMark): only
// this node writes them, and this machine's processes all see its locks. Every other file,
// unmarked names of older nodes included, goes only once it is also untouched for
// kTempAbandonedAfter, measured against the time that file system stamps on a new file made
// there just then (core::fs::FolderNow; its probe, named like this node's own temporaries, is
// made only when some file is judged so, and only once, and needs no room for data), so that no
// machine's clock set ahead takes another's download; a younger one is kept, and so is every
// such file where no probe can be made (a folder this process may not write). Where the file
// system has no locks at all, this node's own files are judged by their age too. For the
// start-up and before each download. Costs one read of the folder. Gives how many were
// removed; a missing folder removes none; a folder that cannot be read, or the first file that
// cannot be examined, opened for writing (another user's), locked or removed (the others are
// still tried), is the error.
core::Result<int> RemovePrepareTemporaries(std::string_view cacheDir, std::string_view nodePublicKeyHex);
// RemovePrepareTemporaries with its outcome logged: a failure as a warning (nothing else
// stops), removed files as a note with their count; nothing when none went.
void LogRemovedPrepareTemporaries(std::string_view cacheDir, std::string_view nodePublicKeyHex);

}  // namespace talmyr::modelprepare
