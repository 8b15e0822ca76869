// Child processes: the one way the node starts other programs.
//
// A Spec names a program (looked up on PATH, or a path) and its arguments (never a shell
// string), the environment, the working directory and where standard output and standard
// error go. Standard input is always /dev/null. Every child runs in a process group of its
// own, sees no descriptor of ours besides 0, 1 and 2, and is killed with its whole group
// (SIGKILL) when the caller's context ends or the spec's time limit passes. A spec may also ask
// for a parent-death signal, which ends the child when the thread that started it ends.
//
// Results follow one shape:
//   - run/spawn fail (the Result holds an Error) only when no child ran: the context had
//     already ended, the program was not found, or the start itself failed
//     (`exec: "git": executable file not found in $PATH`, `fork/exec /x/y: no such file or
//     directory`, `chdir /d: no such file or directory`).
//   - Once a child ran, the Result holds an Outcome: exit code, terminating signal, captured
//     output and duration, plus Outcome::error when it did not succeed ("exit status 2",
//     "signal: killed", ...). The captured output is there in both cases.
//   - When the context or the time limit stopped the child, Outcome::contextError says so
//     ("context canceled" / "context deadline exceeded"); the error itself stays the process's
//     own ("signal: killed"). errorOf/exitCodeOf fold both levels for callers that only want
//     one error or one code.
//
// After the child exits, output still held open by a grandchild that escaped the group is
// drained for at most Spec::waitDelay, then dropped; the caller never hangs on it.
//
// Thread-safety: run, spawn and lookPath may be called from any thread. Sink callbacks of
// one child are called on one thread, one call at a time (the caller's thread for run, the
// process's own reader thread for spawn). A Process is used from one thread at a time except
// signal/kill, which may be called from any thread. CappedBuffer is not synchronised.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/env.h"
#include "core/error.h"

namespace talmyr::core::process {

// The error a PATH look-up wraps when nothing matches: `exec: "x": executable file not found
// in $PATH`.
inline const Error errNotFound{"executable file not found in $PATH"};
// A PATH look-up that matched only through a relative PATH entry ("" or ".").
inline const Error errDot{"cannot run executable found relative to current directory"};
// Signalling a process that has already ended and been waited for.
inline const Error errProcessDone{"os: process already finished"};

// Keeps the last `cap` bytes written to it. Writes never fail and cost O(bytes written).
class CappedBuffer {
 public:
  explicit CappedBuffer(std::size_t cap) : cap_(cap) {}

  void write(std::string_view data);
  // The content, oldest byte first.
  std::string bytes() const;
  std::size_t size() const { return buf_.size(); }
  std::size_t cap() const { return cap_; }
  void clear();

 private:
  std::size_t cap_;
  std::string buf_;        // grows to cap_, then used as a ring
  std::size_t start_ = 0;  // index of the oldest byte once the ring is full
};

// Where one output stream of a child goes.
class Sink {
 public:
  static constexpr std::size_t kDefaultCaptureBytes = std::size_t{1} << 20;

  enum class Kind { Discard, Capture, Stream, File };

  // Captures up to kDefaultCaptureBytes (the tail is kept).
  Sink() = default;
  // Sent to /dev/null.
  static Sink discard();
  // Captured into the Outcome, keeping the last tailBytes.
  static Sink capture(std::size_t tailBytes = kDefaultCaptureBytes);
  // Handed to fn as it arrives (log relays, progress); nothing is kept. fn must not throw.
  static Sink stream(std::function<void(std::string_view)> fn);
  // Written by the child straight into the file at path, opened write-only, created with
  // mode (before the umask) or truncated. When it cannot be opened the stream is discarded.
  // Both streams into one file: use combinedOutput (two sinks would truncate each other).
  static Sink file(std::string path, mode_t mode = 0644);

  Kind kind() const { return kind_; }
  std::size_t tailBytes() const { return tailBytes_; }
  const std::function<void(std::string_view)>& callback() const { return fn_; }
  const std::string& path() const { return path_; }
  mode_t mode() const { return mode_; }

 private:
  Kind kind_ = Kind::Capture;
  std::size_t tailBytes_ = kDefaultCaptureBytes;
  std::function<void(std::string_view)> fn_;
  std::string path_;
  mode_t mode_ = 0;
};

struct Spec {
  // A name without "/" is looked up on our PATH (lookPath); anything else is used as a path.
  std::string program;
  // The arguments after the program name (argv[0] is `program` as given).
  std::vector<std::string> args;
  // nullopt: inherit our environment (with PWD set to `dir` when `dir` is set).
  // Otherwise the complete environment as "KEY=value" entries.
  std::optional<std::vector<std::string>> env;
  // "KEY=value" entries laid over the environment above; a later entry for a key wins.
  std::vector<std::string> extraEnv;
  // Working directory; empty means ours.
  std::string dir;
  // true: standard output and standard error share one pipe and go to `out` in the order
  // the child wrote them (`err` is unused). false: two pipes, `out` and `err`.
  bool combinedOutput = false;
  Sink out;
  Sink err;
  // Kills the group when this much time has passed since the start; zero means no limit.
  Duration timeLimit{0};
  // How long output is still read after the child exited (a grandchild may hold it open).
  Duration waitDelay = std::chrono::seconds(2);
  // Above 0: the child runs at this nice value (1 to 19, a lower priority), its threads
  // included, from its first instruction on. A value the system refuses leaves it at ours.
  int nice = 0;
  // true: as soon as the child exits, whatever is left of its process group (work it started
  // in the background) is killed, so nothing it started outlives it. A descendant that left
  // the group (setsid, setpgid) is not reached.
  bool killGroupOnExit = false;
  // Not zero: the signal the child gets when the thread that started it ends, the whole process
  // dying (a crash, SIGKILL) included, so that a server never outlives the node. It is set in
  // the child before the program runs; a child whose parent is already gone by then ends at
  // once. It follows the starting thread, not the process: start such a child from a thread that
  // lives as long as the child (run blocks its caller that long; for spawn, the caller's own).
  int parentDeathSignal = 0;

  // Adds or overrides one variable of the child's environment.
  Spec& setEnv(std::string_view key, std::string_view value);
};

struct Outcome {
  // The exit status when the child exited; -1 when a signal ended it.
  int exitCode = -1;
  // The signal that ended the child, if one did.
  std::optional<int> signal;
  // Standard output (both streams with combinedOutput) and standard error, when captured.
  std::string output;
  std::string errorOutput;
  // From the start to the end of the output.
  Duration duration{0};
  // Absent on success (exit status 0); otherwise "exit status N", "signal: killed", ...
  std::optional<Error> error;
  // Why we stopped the child: the context's error, or "context deadline exceeded" for the
  // time limit. Absent when the child ended on its own.
  std::optional<Error> contextError;

  bool ok() const { return !error; }
};

// The start failure or the child's own error; absent on success.
std::optional<Error> errorOf(const Result<Outcome>& r);
// The exit code, or -1 when the child could not start or a signal ended it.
int exitCodeOf(const Result<Outcome>& r);

using core::Getenv;
using core::osGetenv;

// Finds an executable: a name containing "/" is checked as it is; otherwise each PATH entry
// is tried in order for an executable file of that name (directories are skipped). Errors:
// `exec: "name": executable file not found in $PATH` (errNotFound),
// `exec: "name": cannot run executable found relative to current directory` (errDot),
// `exec: "./x": stat ./x: no such file or directory`, `exec: "/d": is a directory`.
Result<std::string> lookPath(std::string_view name, const Getenv& getenv = osGetenv);

// Starts the child, waits for it and its output, and returns how it ended (see the top of
// this file for the shape of the result).
Result<Outcome> run(const Context& ctx, const Spec& spec);

// A child started by spawn. Destroying it kills the group and reaps the child if it is
// still running; its reader thread is always joined.
class Process {
 public:
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  int pid() const;
  // True once the child has exited and its output has ended.
  bool done() const;
  // Waits for the child to exit and its output to end and returns the Outcome (again on
  // later calls). When ctx ends first, returns the context's error and the child runs on.
  Result<Outcome> wait(const Context& ctx = Context::background());
  // Sends sig to the child itself (not its group); errProcessDone once it has been reaped.
  std::optional<Error> signal(int sig);
  // SIGKILL to the child's whole group; errProcessDone once the child has been reaped.
  std::optional<Error> kill();

  struct State;

 private:
  friend Result<Process> spawn(const Spec&);
  explicit Process(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Starts a long-running child whose output goes to the spec's sinks from a thread of the
// Process. The spec's time limit applies; use wait, signal and kill to steer it.
Result<Process> spawn(const Spec& spec);

// What packages take so that tests can replace child processes with fakes.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Result<Outcome> run(const Context& ctx, const Spec& spec) = 0;
};
// Runs real children through process::run.
Runner& defaultRunner();

namespace detail {
// Tests only: watch for child exits with a waiter thread instead of a pidfd (the path taken
// on kernels without pidfd_open).
void useWaiterThreads(bool on);
}  // namespace detail

}  // namespace talmyr::core::process
