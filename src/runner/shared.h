// What the node's job runners share: the outcome record of a container job or work capsule,
// the capped output sink, the job work base directory, the lock that marks a work directory
// as in use, the GPU flag of engine commands and the job container's fixed limits.
//
// A work directory in use: the runner that made it holds an exclusive lock (flock) on
// "<work directory>.lock", an empty file beside it, from before its container is created
// until the container is gone. The file lies outside the directory mounted into the
// container, so the container can neither take nor drop that lock. Another node's start-up
// clean-up leaves a container alone while the lock of the directory at its /work is held; a
// node that died let go of its locks, and its containers count as left over. Where the work
// base's file system has no file locks, the file is made and removed all the same, without
// its lock; a lock file whose lock cannot be tested counts as in use (a running job is never
// taken for a left-over one; a dead node's container then stays, with a warning).
//
// Thread-safety: the functions keep no state besides workDirInUse's one warning. A
// cappedBuffer is not synchronised: one writer at a time (a child's output sink is called from
// one thread), read after the writer is done. A WorkDirLock belongs to the run that made it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/env.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/process.h"

namespace talmyr::runner {

// A job's combined output kept in memory: the last 1 MiB.
inline constexpr std::size_t cappedBufferLimit = std::size_t{1} << 20;
// The tail of the output that goes into Result::Logs.
inline constexpr std::size_t logsTailBytes = 32 * 1024;

// The outcome of a container job (Run) or of a work capsule.
struct Result {
  // The container's declared output hash, else the SHA-256 hex of its captured output.
  std::string Hash;
  // 0 on success, the process's exit code when it ended with one, -1 otherwise.
  int ExitCode = 0;
  // The last 32 KiB of the captured output.
  std::string Logs;
  // The artifact copy to upload, empty when there is none; the caller removes it after use.
  std::string OutputPath;
  // The run command alone (the pull excluded).
  core::Duration Duration{0};
  // The container's metrics plus "duration_ms".
  core::json::Object Metrics;
  // Not set by Run (the work capsule fills it).
  core::json::Object Metadata;
};

// An output sink that keeps the last 1 MiB written, at a cost proportional to each write.
class cappedBuffer {
 public:
  cappedBuffer() : buf_(cappedBufferLimit) {}

  // Appends p (dropping the oldest bytes beyond the limit); always takes all of p.
  std::size_t Write(std::string_view p) {
    buf_.write(p);
    return p.size();
  }
  // The content, oldest byte first.
  std::string Bytes() const { return buf_.bytes(); }
  std::size_t Size() const { return buf_.size(); }

  // A child-process sink that writes into this buffer; the buffer must outlive the child.
  core::process::Sink sink() {
    return core::process::Sink::stream([this](std::string_view chunk) { buf_.write(chunk); });
  }

 private:
  core::process::CappedBuffer buf_;
};

// The last n bytes of s (all of s when shorter).
std::string tailBytes(std::string_view s, std::size_t n);

// TLM_WORK_DIR (trimmed) when set, else the "work" folder of the node's program-data folder.
std::string resolveWorkBase(std::string_view os, const core::Getenv& getenv = {});

// The lock that marks workDir as in use (see the top of this file), held from construction
// to destruction; the destructor removes the file. A lock that cannot be made is logged and
// the run goes on without it; where locks are not supported the file is still made (and
// removed), unlocked.
class WorkDirLock {
 public:
  explicit WorkDirLock(const std::string& workDir);
  ~WorkDirLock();
  WorkDirLock(const WorkDirLock&) = delete;
  WorkDirLock& operator=(const WorkDirLock&) = delete;

 private:
  core::fs::LockedFile file_;
};

// Whether workDir is in use: its lock file is a regular file that is locked now (by another
// process, or by a WorkDirLock of this one), or whose lock cannot be tested (the first such
// file of the process logs a warning).
bool workDirInUse(const std::string& workDir);

// The value for "--gpus", or empty: lower-cased and trimmed, "", "none" and "off" give
// nothing; "auto" gives "all" when nvidia-smi is on PATH (read through getenv) and nothing
// otherwise; anything else is passed on as it now reads.
std::string resolveGPUFlag(std::string_view selection, const core::Getenv& getenv = {});

// Time limits of the engine commands around a job's run (the run itself has only the job's).
inline constexpr core::Duration pullTimeLimit = std::chrono::minutes(15);
inline constexpr core::Duration killTimeLimit = std::chrono::seconds(10);
inline constexpr core::Duration removeTimeLimit = std::chrono::minutes(2);

}  // namespace talmyr::runner
