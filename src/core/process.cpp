#include "core/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "core/fs.h"
#include "core/text.h"

extern char** environ;

namespace talmyr::core::process {
namespace {

using core::fs::errnoText;

using SteadyClock = std::chrono::steady_clock;

std::atomic<bool> gWaiterThreads{false};

std::string signalText(int sig) {
  static constexpr std::array<const char*, 32> kNames = {
      "",
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(kNames.size())) return kNames[static_cast<size_t>(sig)];
  return fmt::format("signal {}", sig);
}

std::optional<Error> findExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Error(fmt::format("stat {}: {}", path, errnoText(errno)));
  }
  if (S_ISDIR(st.st_mode)) return Error(errnoText(EISDIR));
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return std::nullopt;
  int e = errno;
  if (e == ENOSYS || e == EPERM) {
    if ((st.st_mode & 0111) != 0) return std::nullopt;
    return Error(errnoText(EACCES));
  }
  return Error(errnoText(e));
}

Error lookError(std::string_view name, const Error& cause) {
  return Error::wrapping(fmt::format("exec: {}: {}", text::quote(name), cause.text()), {cause});
}

using fs::Fd;

// Keeps descriptors we hand to a child away from 0, 1 and 2, so that setting up the child's
// standard streams never overwrites one of them.
Fd aboveStdio(int fd) {
  if (fd < 0 || fd > 2) return Fd(fd);
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return Fd(d);
}

Result<std::pair<Fd, Fd>> makePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(Error(fmt::format("pipe: {}", errnoText(errno))));
  Fd r = aboveStdio(p[0]);
  Fd w = aboveStdio(p[1]);
  if (!r.valid() || !w.valid()) return fail(Error(fmt::format("pipe: {}", errnoText(errno))));
  // Only our end is non-blocking: the child's end keeps ordinary blocking writes.
  int fl = ::fcntl(r.get(), F_GETFL);
  if (fl < 0 || ::fcntl(r.get(), F_SETFL, fl | O_NONBLOCK) != 0) {
    return fail(Error(fmt::format("pipe: {}", errnoText(errno))));
  }
  return std::pair<Fd, Fd>{std::move(r), std::move(w)};
}

Result<Fd> openDevNull(int flags) {
  Fd fd = aboveStdio(::open("/dev/null", flags | O_CLOEXEC));
  if (!fd.valid()) return fail(Error(fmt::format("open /dev/null: {}", errnoText(errno))));
  return fd;
}

std::string_view envKey(std::string_view kv) {
  size_t i = kv.find('=', kv.empty() ? 0 : 1);
  return i == std::string_view::npos ? kv : kv.substr(0, i);
}

// Later entries for a key replace earlier ones; the survivor keeps its own position.
std::vector<std::string> dedupEnv(std::vector<std::string> env) {
  std::unordered_set<std::string_view> seen;
  std::vector<bool> keep(env.size(), false);
  for (size_t i = env.size(); i-- > 0;) {
    keep[i] = seen.insert(envKey(env[i])).second;
  }
  std::vector<std::string> out;
  out.reserve(seen.size());
  for (size_t i = 0; i < env.size(); ++i) {
    if (keep[i]) out.push_back(std::move(env[i]));
  }
  return out;
}

Result<std::vector<std::string>> childEnv(const Spec& spec) {
  std::vector<std::string> env;
  if (spec.env) {
    env = *spec.env;
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    if (!spec.dir.empty()) {
      std::string dir = spec.dir;
      if (dir[0] != '/') {
        std::array<char, PATH_MAX> cwd{};
        if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
          return fail(Error(fmt::format("getwd: {}", errnoText(errno))));
        }
        dir = std::string(cwd.data()) + "/" + dir;
      }
      env.push_back("PWD=" + fs::cleanPath(dir));
    }
  }
  env.insert(env.end(), spec.extraEnv.begin(), spec.extraEnv.end());
  for (const auto& kv : env) {
    if (kv.find('\0') != std::string::npos) {
      return fail(Error("exec: environment variable contains NUL"));
    }
  }
  return dedupEnv(std::move(env));
}

// A started child and what watches it. Its pid stays ours (unreaped) until reap(), so
// signalling it under mu never reaches an unrelated process.
struct Child {
  pid_t pid = -1;
  std::mutex mu;
  bool reaped = false;
  Fd exitFd;            // readable once the child has exited (a pidfd, or an eventfd)
  std::thread waiter;   // posts exitFd when pidfds are not available
  Fd outR, errR;        // our ends of the pipes; invalid when a stream is not piped
  Sink out, err;
  SteadyTime started;
  Duration timeLimit{0};
  Duration waitDelay{0};
  bool killGroupOnExit = false;

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  ~Child() {
    if (pid > 0) {
      bool running;
      {
        std::lock_guard lk(mu);
        running = !reaped;
      }
      if (running) {
        killGroup();
        if (exitFd.valid()) {
          pollfd p{exitFd.get(), POLLIN, 0};
          while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
          }
        }
        reap();
      }
    }
    if (waiter.joinable()) waiter.join();
  }

  // SIGKILL to the whole group; false when the child has already been reaped.
  bool killGroup() {
    std::lock_guard lk(mu);
    if (reaped) return false;
    if (::killpg(pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
    return true;
  }

  // SIGKILL to what is left of the group once the child itself has exited (it is not reaped
  // yet, so its pid, the group's id, cannot have been reused).
  void killRestOfGroup() {
    std::lock_guard lk(mu);
    if (!reaped) ::killpg(pid, SIGKILL);
  }

  int reap() {
    std::lock_guard lk(mu);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
    return status;
  }

  bool watchExit() {
    if (!gWaiterThreads.load()) {
      // Through syscall(): not every C library declares a wrapper usable from C++.
      int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd >= 0) {
        exitFd.reset(fd);
        return true;
      }
    }
    int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0) return false;
    exitFd.reset(efd);
    try {
      waiter = std::thread([p = pid, efd] {
        siginfo_t si{};
        while (::waitid(P_PID, static_cast<id_t>(p), &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(efd, &one, sizeof one);
      });
    } catch (...) {
      return false;
    }
    return true;
  }
};

// What a forked child needs before it runs the program, all prepared beforehand: between fork
// and exec the child may only make async-signal-safe calls.
struct ForkPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int stdinFd, outFd, errFd;
  const char* dir;  // null: ours
  int nice;         // above 0: the child's nice value
  int deathSignal;
  pid_t parent;
};

// Marks every descriptor from 3 up close-on-exec (async-signal-safe). Without close_range,
// the descriptors are read from /proc/self/fd.
void closeOnExecAbove2() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(dirent64) char buf[4096];
  for (;;) {
    ssize_t n = ::getdents64(dir, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(buf + off);
      off += d->d_reclen;
      int fd = 0;
      const char* c = d->d_name;
      if (*c == '\0') continue;
      for (; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
      if (*c == '\0' && fd > 2 && fd != dir) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  ::close(dir);
}

// The forked child: sets itself up as posix_spawn would, plus the parent-death signal, and runs
// the program. A failure is written to errPipe as an errno before the child exits with 127.
[[noreturn]] void childFailed(int errPipe, int err) {
  [[maybe_unused]] auto n = ::write(errPipe, &err, sizeof err);
  ::_exit(127);
}

[[noreturn]] void execChild(const ForkPlan& p, int errPipe) {
  auto fail = [errPipe](int err) { childFailed(errPipe, err); };
  if (::prctl(PR_SET_PDEATHSIG, p.deathSignal) != 0) fail(errno);
  // The parent may have ended before the signal was asked for, and then none comes.
  if (::getppid() != p.parent) ::_exit(127);
  if (::setpgid(0, 0) != 0) fail(errno);
  if (p.nice > 0) ::setpriority(PRIO_PROCESS, 0, p.nice);
  if (::dup2(p.stdinFd, 0) < 0 || ::dup2(p.outFd, 1) < 0 || ::dup2(p.errFd, 2) < 0) fail(errno);
  closeOnExecAbove2();
  if (p.dir != nullptr && ::chdir(p.dir) != 0) fail(errno);
  // Our handlers must not run in the child; SIGPIPE, which we ignore, starts at its default.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction cur {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &cur) != 0) continue;
    const bool handled = (cur.sa_flags & SA_SIGINFO) != 0 || (cur.sa_handler != SIG_DFL && cur.sa_handler != SIG_IGN);
    if (handled || sig == SIGPIPE) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.path, p.argv, p.envp);
  childFailed(errPipe, errno);
}

// Starts the program in a forked child (posix_spawn cannot ask for a parent-death signal);
// returns 0 or the errno of the failure, which leaves no child behind.
int forkExec(const ForkPlan& plan, pid_t& pid) {
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return errno;
  // No handler of ours may run in the child before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid = ::fork();
  if (pid == 0) {
    ::close(errPipe[0]);
    execChild(plan, errPipe[1]);
  }
  const int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(errPipe[1]);
  if (pid < 0) {
    ::close(errPipe[0]);
    return forkErr;
  }
  int childErr = 0;
  ssize_t n;
  while ((n = ::read(errPipe[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  ::close(errPipe[0]);
  if (n != static_cast<ssize_t>(sizeof childErr)) return 0;  // closed by the exec: the program runs
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
  return childErr != 0 ? childErr : ECHILD;
}

// Starts the program with posix_spawn; returns 0 or the errno of the failure.
int posixSpawn(const Spec& spec, const std::string& path, std::vector<char*>& argv, std::vector<char*>& envp,
               int stdinFd, int fd1, int fd2, pid_t& pid) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&fa); rc != 0) return rc;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return rc;
  }
  sigset_t none, dflt;
  sigemptyset(&none);
  sigemptyset(&dflt);
  // We ignore SIGPIPE ourselves; the child starts with the ordinary disposition.
  sigaddset(&dflt, SIGPIPE);
  int rc = 0;
  auto step = [&](int r) {
    if (rc == 0) rc = r;
  };
  step(posix_spawn_file_actions_adddup2(&fa, stdinFd, 0));
  step(posix_spawn_file_actions_adddup2(&fa, fd1, 1));
  step(posix_spawn_file_actions_adddup2(&fa, fd2, 2));
  step(posix_spawn_file_actions_addclosefrom_np(&fa, 3));
  if (!spec.dir.empty()) step(posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str()));
  step(posix_spawnattr_setflags(
      &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  step(posix_spawnattr_setpgroup(&attr, 0));
  step(posix_spawnattr_setsigmask(&attr, &none));
  step(posix_spawnattr_setsigdefault(&attr, &dflt));
  auto doSpawn = [&] { return ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data()); };
  if (rc == 0 && spec.nice > 0) {
    // A nice value belongs to a thread and a new process inherits its creator's: a helper
    // thread lowers its own priority and starts the child, which thus runs at that value from
    // its first instruction, threads included. (Setting it on the pid afterwards would reach
    // only the child's main thread, and only once it already ran.)
    try {
      std::thread helper([&] {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), std::min(spec.nice, 19));
        rc = doSpawn();
      });
      helper.join();
    } catch (const std::system_error& e) {
      rc = e.code().value() != 0 ? e.code().value() : EAGAIN;
    }
  } else if (rc == 0) {
    rc = doSpawn();
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

Result<std::unique_ptr<Child>> startChild(const Spec& spec) {
  if (spec.program.empty()) return fail(Error("exec: no command"));
  std::string path = spec.program;
  if (spec.program.find('/') == std::string::npos) {
    auto found = lookPath(spec.program);
    if (!found) return fail(found.error());
    path = *found;
  }
  auto startError = [&](int e) { return Error(fmt::format("fork/exec {}: {}", path, errnoText(e))); };
  if (path.find('\0') != std::string::npos) return fail(startError(EINVAL));
  for (const auto& a : spec.args) {
    if (a.find('\0') != std::string::npos) return fail(startError(EINVAL));
  }
  auto env = childEnv(spec);
  if (!env) return fail(env.error());
  if (!spec.dir.empty()) {
    struct stat st {};
    if (spec.dir.find('\0') != std::string::npos) {
      return fail(Error(fmt::format("chdir {}: {}", spec.dir, errnoText(EINVAL))));
    }
    if (::stat(spec.dir.c_str(), &st) != 0) {
      return fail(Error(fmt::format("chdir {}: {}", spec.dir, errnoText(errno))));
    }
  }

  auto child = std::make_unique<Child>();
  child->timeLimit = spec.timeLimit;
  child->waitDelay = spec.waitDelay;
  child->killGroupOnExit = spec.killGroupOnExit;
  child->out = spec.out;
  child->err = spec.combinedOutput ? Sink::discard() : spec.err;

  auto stdinFd = openDevNull(O_RDONLY);
  if (!stdinFd) return fail(stdinFd.error());
  Fd nullOut;
  Fd outW, errW;
  auto sinkFd = [&](const Sink& sink, Fd& ours, Fd& theirs) -> std::optional<Error> {
    if (sink.kind() == Sink::Kind::File) {
      // The child writes the file itself; one that cannot be opened means discarded output.
      if (sink.path().find('\0') == std::string::npos) {
        theirs = aboveStdio(::open(sink.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, sink.mode()));
      }
      if (theirs.valid()) return std::nullopt;
    }
    if (sink.kind() == Sink::Kind::Discard || sink.kind() == Sink::Kind::File) {
      if (!nullOut.valid()) {
        auto n = openDevNull(O_WRONLY);
        if (!n) return n.error();
        nullOut = std::move(*n);
      }
      return std::nullopt;
    }
    auto p = makePipe();
    if (!p) return p.error();
    ours = std::move(p->first);
    theirs = std::move(p->second);
    return std::nullopt;
  };
  if (auto e = sinkFd(child->out, child->outR, outW)) return fail(*e);
  if (!spec.combinedOutput) {
    if (auto e = sinkFd(child->err, child->errR, errW)) return fail(*e);
  }
  int fd1 = outW.valid() ? outW.get() : nullOut.get();
  int fd2 = spec.combinedOutput ? fd1 : (errW.valid() ? errW.get() : nullOut.get());

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& kv : *env) envp.push_back(const_cast<char*>(kv.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  child->started = SteadyClock::now();
  int rc = 0;
  if (spec.parentDeathSignal != 0) {
    const ForkPlan plan{.path = path.c_str(),
                        .argv = argv.data(),
                        .envp = envp.data(),
                        .stdinFd = stdinFd->get(),
                        .outFd = fd1,
                        .errFd = fd2,
                        .dir = spec.dir.empty() ? nullptr : spec.dir.c_str(),
                        .nice = std::min(spec.nice, 19),
                        .deathSignal = spec.parentDeathSignal,
                        .parent = ::getpid()};
    rc = forkExec(plan, pid);
  } else {
    rc = posixSpawn(spec, path, argv, envp, stdinFd->get(), fd1, fd2, pid);
  }
  if (rc != 0) return fail(startError(rc));
  child->pid = pid;
  // From here on the Child's destructor kills and reaps on any failure.
  if (!child->watchExit()) {
    return fail(Error(fmt::format("watch child {}: {}", pid, errnoText(errno))));
  }
  return child;
}

// Delivers bytes to a sink; a throwing callback loses the rest of its stream, never the run.
struct Output {
  const Sink* sink = nullptr;
  CappedBuffer buf{0};
  bool broken = false;

  void deliver(std::string_view data) {
    if (sink->kind() == Sink::Kind::Capture) {
      buf.write(data);
    } else if (sink->kind() == Sink::Kind::Stream && !broken && sink->callback()) {
      try {
        sink->callback()(data);
      } catch (...) {
        broken = true;
      }
    }
  }
};

int pollTimeout(std::optional<SteadyTime> until) {
  if (!until) return -1;
  auto left = *until - SteadyClock::now();
  if (left <= Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

// Reads the child's output until it has exited and its pipes have ended (or the drain time
// after the exit has passed). A readable wakeFd stops the child's group; after the exit it
// stops the drain. Ends with the child reaped.
Outcome drive(Child& c, int wakeFd, const std::function<std::optional<Error>()>& wakeReason) {
  Output out{&c.out, CappedBuffer(c.out.kind() == Sink::Kind::Capture ? c.out.tailBytes() : 0)};
  Output err{&c.err, CappedBuffer(c.err.kind() == Sink::Kind::Capture ? c.err.tailBytes() : 0)};
  std::vector<char> chunk(64 * 1024);
  std::optional<SteadyTime> limit;
  if (c.timeLimit > Duration::zero()) limit = c.started + c.timeLimit;
  bool exited = false, killed = false, wakeSeen = wakeFd < 0;
  std::optional<Error> stopReason;
  SteadyTime graceEnd{};
  int status = 0;

  auto stop = [&](std::optional<Error> why) {
    if (killed) return;
    if (c.killGroup()) {
      killed = true;
      stopReason = std::move(why);
    }
  };
  auto pump = [&](Fd& fd, Output& o) {
    ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n > 0) {
      o.deliver(std::string_view(chunk.data(), static_cast<size_t>(n)));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      fd.reset();
    }
  };

  for (;;) {
    if (exited && !c.outR.valid() && !c.errR.valid()) break;
    auto now = SteadyClock::now();
    if (exited && now >= graceEnd) break;
    if (!exited && limit && now >= *limit) stop(errDeadlineExceeded);

    std::array<pollfd, 4> fds{};
    nfds_t n = 0;
    int iOut = -1, iErr = -1, iExit = -1, iWake = -1;
    auto add = [&](int fd, int& idx) {
      idx = static_cast<int>(n);
      fds[n++] = pollfd{fd, POLLIN, 0};
    };
    if (c.outR.valid()) add(c.outR.get(), iOut);
    if (c.errR.valid()) add(c.errR.get(), iErr);
    if (!exited) add(c.exitFd.get(), iExit);
    if (!wakeSeen) add(wakeFd, iWake);
    std::optional<SteadyTime> until;
    if (exited) {
      until = graceEnd;
    } else if (limit && !killed) {
      until = limit;
    }
    int r = ::poll(fds.data(), n, pollTimeout(until));
    if (r < 0) {
      if (errno == EINTR) continue;
      // Nothing sensible is left to wait on: end the child and give up on its output.
      stop(std::nullopt);
      if (!exited) status = c.reap();
      exited = true;
      break;
    }
    auto ready = [&](int idx) { return idx >= 0 && fds[static_cast<size_t>(idx)].revents != 0; };
    if (ready(iOut)) pump(c.outR, out);
    if (ready(iErr)) pump(c.errR, err);
    if (ready(iWake)) {
      wakeSeen = true;
      if (exited) break;
      stop(wakeReason());
    }
    if (ready(iExit)) {
      if (c.killGroupOnExit) c.killRestOfGroup();
      status = c.reap();
      exited = true;
      graceEnd = SteadyClock::now() + c.waitDelay;
    }
  }
  // What the child wrote before it exited is in the pipes by now: take it even when the drain
  // time is up (bounded, in case an escaped grandchild keeps writing).
  if (exited) {
    for (auto [fd, o] : {std::pair{&c.outR, &out}, std::pair{&c.errR, &err}}) {
      for (int i = 0; i < 16 && fd->valid(); ++i) {
        ssize_t n = ::read(fd->get(), chunk.data(), chunk.size());
        if (n <= 0) break;
        o->deliver(std::string_view(chunk.data(), static_cast<size_t>(n)));
      }
    }
  }
  c.outR.reset();
  c.errR.reset();

  Outcome o;
  o.duration = SteadyClock::now() - c.started;
  o.output = out.buf.bytes();
  o.errorOutput = err.buf.bytes();
  if (WIFEXITED(status)) {
    o.exitCode = WEXITSTATUS(status);
    if (o.exitCode != 0) o.error = Error(fmt::format("exit status {}", o.exitCode));
  } else if (WIFSIGNALED(status)) {
    o.exitCode = -1;
    o.signal = WTERMSIG(status);
    std::string text = "signal: " + signalText(*o.signal);
    if (WCOREDUMP(status)) text += " (core dumped)";
    o.error = Error(text);
  }
  if (killed && stopReason) {
    o.contextError = stopReason;
    // A child that managed to exit cleanly as we stopped it still did not finish its work.
    if (!o.error) o.error = stopReason;
  }
  return o;
}

class RealRunner final : public Runner {
 public:
  Result<Outcome> run(const Context& ctx, const Spec& spec) override { return process::run(ctx, spec); }
};

}  // namespace

void CappedBuffer::write(std::string_view data) {
  if (cap_ == 0 || data.empty()) return;
  if (data.size() >= cap_) {
    buf_.assign(data.substr(data.size() - cap_));
    start_ = 0;
    return;
  }
  if (buf_.size() < cap_) {  // still filling: the oldest byte is at 0
    size_t take = std::min(cap_ - buf_.size(), data.size());
    buf_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (data.empty()) return;
  }
  size_t first = std::min(data.size(), cap_ - start_);
  std::memcpy(buf_.data() + start_, data.data(), first);
  std::memcpy(buf_.data(), data.data() + first, data.size() - first);
  start_ = (start_ + data.size()) % cap_;
}

std::string CappedBuffer::bytes() const {
  if (start_ == 0) return buf_;
  std::string out;
  out.reserve(buf_.size());
  out.append(buf_, start_, std::string::npos);
  out.append(buf_, 0, start_);
  return out;
}

void CappedBuffer::clear() {
  buf_.clear();
  start_ = 0;
}

Sink Sink::discard() {
  Sink s;
  s.kind_ = Kind::Discard;
  s.tailBytes_ = 0;
  return s;
}

Sink Sink::capture(std::size_t tailBytes) {
  Sink s;
  s.kind_ = Kind::Capture;
  s.tailBytes_ = tailBytes;
  return s;
}

Sink Sink::stream(std::function<void(std::string_view)> fn) {
  Sink s;
  s.kind_ = Kind::Stream;
  s.tailBytes_ = 0;
  s.fn_ = std::move(fn);
  return s;
}

Sink Sink::file(std::string path, mode_t mode) {
  Sink s;
  s.kind_ = Kind::File;
  s.tailBytes_ = 0;
  s.path_ = std::move(path);
  s.mode_ = mode;
  return s;
}

Spec& Spec::setEnv(std::string_view key, std::string_view value) {
  std::string kv;
  kv.reserve(key.size() + 1 + value.size());
  kv.append(key).append("=").append(value);
  extraEnv.push_back(std::move(kv));
  return *this;
}

std::optional<Error> errorOf(const Result<Outcome>& r) {
  if (!r) return r.error();
  return r->error;
}

int exitCodeOf(const Result<Outcome>& r) {
  if (!r) return -1;
  if (r->error && r->exitCode == 0) return -1;
  return r->exitCode;
}

Result<std::string> lookPath(std::string_view name, const Getenv& getenv) {
  if (name.find('/') != std::string_view::npos) {
    if (name.find('\0') != std::string_view::npos) {
      return fail(lookError(name, Error(fmt::format("stat {}: {}", name, errnoText(EINVAL)))));
    }
    if (auto e = findExecutable(std::string(name))) return fail(lookError(name, *e));
    return std::string(name);
  }
  std::string path;
  if (getenv) path = getenv("PATH").value_or("");
  if (!name.empty() && !path.empty() && name.find('\0') == std::string_view::npos) {
    size_t i = 0;
    for (;;) {
      size_t j = path.find(':', i);
      std::string dir = path.substr(i, j == std::string::npos ? std::string::npos : j - i);
      if (dir.empty()) dir = ".";  // an empty entry means the current directory
      std::string candidate = fs::cleanPath(dir + "/" + std::string(name));
      if (!findExecutable(candidate)) {
        if (candidate[0] != '/') return fail(lookError(name, errDot));
        return candidate;
      }
      if (j == std::string::npos) break;
      i = j + 1;
    }
  }
  return fail(lookError(name, errNotFound));
}

Result<Outcome> run(const Context& ctx, const Spec& spec) {
  if (auto e = ctx.err()) return fail(*e);
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return fail(Error(fmt::format("eventfd: {}", errnoText(errno))));
  auto child = startChild(spec);
  if (!child) return fail(child.error());
  int wfd = wake.get();
  auto sub = ctx.onDone([wfd] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wfd, &one, sizeof one);
  });
  return drive(**child, wfd, [&ctx] { return ctx.err(); });
}

struct Process::State {
  std::unique_ptr<Child> child;
  Fd stopFd;  // tells the reader to kill the group and stop reading
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  Outcome outcome;
  std::thread reader;

  ~State() {
    if (reader.joinable()) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(stopFd.get(), &one, sizeof one);
      reader.join();
    }
    child.reset();
  }
};

Process::Process(std::unique_ptr<State> s) : s_(std::move(s)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

int Process::pid() const { return s_->child->pid; }

bool Process::done() const {
  std::lock_guard lk(s_->mu);
  return s_->finished;
}

Result<Outcome> Process::wait(const Context& ctx) {
  State* st = s_.get();
  bool ctxEnded = false;
  auto sub = ctx.onDone([st, &ctxEnded] {
    std::lock_guard g(st->mu);
    ctxEnded = true;
    st->cv.notify_all();
  });
  {
    std::unique_lock lk(st->mu);
    st->cv.wait(lk, [&] { return st->finished || ctxEnded; });
    if (st->finished) return st->outcome;
  }
  return fail(ctx.err().value_or(errCanceled));
}

std::optional<Error> Process::signal(int sig) {
  Child& c = *s_->child;
  std::lock_guard lk(c.mu);
  if (c.reaped) return errProcessDone;
  if (::kill(c.pid, sig) != 0) return Error(fmt::format("os: {}", errnoText(errno)));
  return std::nullopt;
}

std::optional<Error> Process::kill() {
  if (!s_->child->killGroup()) return errProcessDone;
  return std::nullopt;
}

Result<Process> spawn(const Spec& spec) {
  auto st = std::make_unique<Process::State>();
  st->stopFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!st->stopFd.valid()) return fail(Error(fmt::format("eventfd: {}", errnoText(errno))));
  auto child = startChild(spec);
  if (!child) return fail(child.error());
  st->child = std::move(*child);
  Process::State* raw = st.get();
  try {
    st->reader = std::thread([raw] {
      Outcome o;
      try {
        o = drive(*raw->child, raw->stopFd.get(), [] { return std::optional<Error>(); });
      } catch (...) {
        o.error = Error("process: reading the child's output failed");
      }
      std::lock_guard lk(raw->mu);
      raw->outcome = std::move(o);
      raw->finished = true;
      raw->cv.notify_all();
    });
  } catch (const std::exception& e) {
    return fail(Error(fmt::format("process: start reader: {}", e.what())));
  }
  return Process(std::move(st));
}

Runner& defaultRunner() {
  static RealRunner runner;
  return runner;
}

namespace detail {
void useWaiterThreads(bool on) { gWaiterThreads.store(on); }
}  // namespace detail

}  // namespace talmyr::core::process
