#include "core/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

using namespace talmyr::core;
using namespace talmyr::core::process;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

Spec sh(std::string script) { return Spec{.program = "sh", .args = {"-c", std::move(script)}}; }

struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "talmyr-proc-XXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    if (p == nullptr) throw std::runtime_error("mkdtemp failed");
    char real[PATH_MAX];
    path = realpath(p, real) ? real : p;
  }
  ~TempDir() { fs::remove_all(path); }
  std::string file(const std::string& name, const std::string& body, fs::perms mode) const {
    std::string f = path + "/" + name;
    std::ofstream(f) << body;
    fs::permissions(f, mode);
    return f;
  }
};

// True once pid no longer runs (gone, or a zombie waiting for its new parent). Polls for a
// bounded moment: a SIGKILL is delivered asynchronously.
bool endsSoon(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

pid_t firstLineAsPid(const std::string& out) { return static_cast<pid_t>(std::stol(out)); }

// Streams a spawned child's output and hands over its first line (a pid) once it arrives.
struct FirstLine : std::enable_shared_from_this<FirstLine> {
  std::mutex mu;
  std::condition_variable cv;
  std::string seen;

  Spec watch(Spec spec) {
    spec.out = Sink::stream([self = shared_from_this()](std::string_view s) {
      std::lock_guard lk(self->mu);
      self->seen.append(s);
      self->cv.notify_all();
    });
    return spec;
  }
  std::optional<pid_t> await() {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 5s, [&] { return seen.find('\n') != std::string::npos; })) return std::nullopt;
    return firstLineAsPid(seen);
  }
};

std::set<std::string> lines(const std::string& s) {
  std::set<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.insert(l);
  return out;
}

}  // namespace

TEST(CappedBuffer, KeepsExactlyTheLastBytesWhateverTheWriteSizes) {
  struct Case {
    std::string name;
    size_t cap;
    std::vector<size_t> writes;  // sizes, each filled from a running counter
  };
  std::vector<Case> cases = {
      {"under the cap", 16, {3, 5, 7}},
      {"exactly the cap", 16, {16}},
      {"many small writes wrap many times", 1000, std::vector<size_t>(5000, 7)},
      {"mixed sizes straddling the end", 10, {4, 9, 1, 10, 3, 11, 2, 8}},
      {"one huge write", 1 << 10, {5, 3u << 20}},
      {"huge write then small ones", 64, {1000, 1, 2, 63}},
      {"single byte cap", 1, {1, 5, 1}},
  };
  for (const auto& c : cases) {
    CappedBuffer buf(c.cap);
    std::string all;
    unsigned counter = 0;
    for (size_t n : c.writes) {
      std::string chunk;
      for (size_t i = 0; i < n; ++i) chunk += static_cast<char>('a' + (counter++ % 26));
      buf.write(chunk);
      all += chunk;
    }
    std::string want = all.size() > c.cap ? all.substr(all.size() - c.cap) : all;
    EXPECT_EQ(buf.bytes(), want) << c.name;
    EXPECT_EQ(buf.size(), want.size()) << c.name;
  }

  CappedBuffer none(0);
  none.write("abc");
  EXPECT_EQ(none.bytes(), "");
  CappedBuffer b(4);
  b.write("abcdef");
  b.clear();
  b.write("xy");
  EXPECT_EQ(b.bytes(), "xy");
}

TEST(Run, ExitStatusSetsCodeAndGoText) {
  struct Case {
    int code;
    const char* text;  // "" for success
  };
  for (Case c : {Case{0, ""}, Case{1, "exit status 1"}, Case{2, "exit status 2"}, Case{255, "exit status 255"}}) {
    auto r = run(Context::background(), sh("echo out; echo err >&2; exit " + std::to_string(c.code)));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exitCode, c.code);
    EXPECT_EQ(exitCodeOf(r), c.code);
    EXPECT_FALSE(r->signal);
    EXPECT_EQ(textOf(r->error), c.text);
    EXPECT_EQ(textOf(errorOf(r)), c.text);
    EXPECT_EQ(r->ok(), c.code == 0);
    // The output is there whether the run failed or not.
    EXPECT_EQ(r->output, "out\n");
    EXPECT_EQ(r->errorOutput, "err\n");
    EXPECT_FALSE(r->contextError);
  }
}

TEST(Run, DeathBySignalIsNamedAsGoNamesIt) {
  struct Case {
    int sig;
    const char* text;
  };
  for (Case c : {Case{SIGKILL, "signal: killed"}, Case{SIGTERM, "signal: terminated"},
                 Case{SIGINT, "signal: interrupt"}, Case{SIGSEGV, "signal: segmentation fault"},
                 Case{SIGUSR1, "signal: user defined signal 1"}}) {
    auto r = run(Context::background(), sh("ulimit -c 0; kill -" + std::to_string(c.sig) + " $$"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(textOf(r->error), c.text);
    EXPECT_EQ(r->signal, c.sig);
    EXPECT_EQ(r->exitCode, -1);
    EXPECT_EQ(exitCodeOf(r), -1);
  }
}

TEST(Run, StartFailuresReturnAnErrorAndNoOutcome) {
  TempDir tmp;
  std::string plain = tmp.file("plain", "data\n", fs::perms::owner_read | fs::perms::owner_write);
  auto [done, cancel] = withCancel(Context::background());
  cancel();
  struct Case {
    std::string name;
    Spec spec;
    std::string text;
    Context ctx = Context::background();
  };
  std::vector<Case> cases = {
      {"name not on PATH", Spec{.program = "talmyr-no-such-program"},
       R"(exec: "talmyr-no-such-program": executable file not found in $PATH)"},
      {"missing path", Spec{.program = "/x/y"}, "fork/exec /x/y: no such file or directory"},
      {"file without execute permission", Spec{.program = plain}, "fork/exec " + plain + ": permission denied"},
      {"directory as program", Spec{.program = tmp.path}, "fork/exec " + tmp.path + ": permission denied"},
      {"missing working directory", Spec{.program = "/bin/true", .dir = tmp.path + "/gone"},
       "chdir " + tmp.path + "/gone: no such file or directory"},
      {"working directory that is a file", Spec{.program = "/bin/true", .dir = plain},
       "fork/exec /bin/true: not a directory"},
      {"no program", Spec{}, "exec: no command"},
      {"NUL in an argument", Spec{.program = "/bin/echo", .args = {std::string("a\0b", 3)}},
       "fork/exec /bin/echo: invalid argument"},
      {"context already ended", Spec{.program = "/bin/true"}, "context canceled", done},
  };
  // The same with a parent-death signal, which starts the child another way.
  for (int death : {0, SIGKILL}) {
    for (auto c : cases) {
      c.spec.parentDeathSignal = death;
      auto r = run(c.ctx, c.spec);
      ASSERT_FALSE(r) << c.name << " " << death;
      EXPECT_EQ(r.error().text(), c.text) << c.name << " " << death;
      EXPECT_EQ(exitCodeOf(r), -1) << c.name;
      EXPECT_EQ(textOf(errorOf(r)), c.text) << c.name;
    }
  }
  auto nf = run(Context::background(), Spec{.program = "talmyr-no-such-program"});
  EXPECT_TRUE(is(nf.error(), errNotFound));
}

TEST(LookPath, FollowsPathRulesOfGo) {
  TempDir tmp;
  fs::create_directories(tmp.path + "/a");
  fs::create_directories(tmp.path + "/b");
  fs::create_directories(tmp.path + "/c/tool");  // a directory named like the tool
  auto rwx = fs::perms::owner_all;
  auto rw = fs::perms::owner_read | fs::perms::owner_write;
  tmp.file("a/tool", "#!/bin/sh\n", rw);  // not executable: skipped
  std::string good = tmp.file("b/tool", "#!/bin/sh\n", rwx);
  tmp.file("b/other", "#!/bin/sh\n", rwx);

  auto with = [](std::optional<std::string> path) {
    return [path](std::string_view key) -> std::optional<std::string> {
      if (key == "PATH") return path;
      return std::nullopt;
    };
  };
  std::string a = tmp.path + "/a", b = tmp.path + "/b", cdir = tmp.path + "/c";
  struct Case {
    std::string name;
    std::string prog;
    std::optional<std::string> path;
    std::string want;  // the path found, or the error text
    bool ok;
  };
  std::vector<Case> cases = {
      {"skips non-executable and directory", "tool", cdir + ":" + a + ":" + b, good, true},
      {"trailing slash and dots are cleaned", "tool", b + "/./", good, true},
      {"not found", "missing", a + ":" + b, R"(exec: "missing": executable file not found in $PATH)", false},
      {"PATH unset", "tool", std::nullopt, R"(exec: "tool": executable file not found in $PATH)", false},
      {"PATH empty", "tool", std::string(), R"(exec: "tool": executable file not found in $PATH)", false},
      {"empty name", "", b, R"(exec: "": executable file not found in $PATH)", false},
      {"odd name is quoted", "to\"ol\n", b, "exec: \"to\\\"ol\\n\": executable file not found in $PATH", false},
      // A character that is valid UTF-8 but not printable is escaped, as Go quotes it.
      {"unprintable rune is escaped", "a\u00a0b\u200bc", b,
       R"(exec: "a\u00a0b\u200bc": executable file not found in $PATH)", false},
      {"slash: checked as given", good, std::nullopt, good, true},
      {"slash: missing", tmp.path + "/nope", b,
       "exec: \"" + tmp.path + "/nope\": stat " + tmp.path + "/nope: no such file or directory", false},
      {"slash: directory", cdir + "/tool", b, "exec: \"" + cdir + "/tool\": is a directory", false},
      {"slash: not executable", a + "/tool", b, "exec: \"" + a + "/tool\": permission denied", false},
  };
  for (const auto& c : cases) {
    auto r = lookPath(c.prog, with(c.path));
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    EXPECT_EQ(r ? *r : r.error().text(), c.want) << c.name;
  }

  // A match through a relative PATH entry is refused, as a planted ./git must not run.
  auto cwd = fs::current_path();
  fs::current_path(b);
  auto dot = lookPath("other", with(std::string("/nonexistent-dir::") + a));
  auto dot2 = lookPath("other", with(std::string(".")));
  fs::current_path(cwd);
  ASSERT_FALSE(dot);
  EXPECT_EQ(dot.error().text(), R"(exec: "other": cannot run executable found relative to current directory)");
  EXPECT_TRUE(is(dot.error(), errDot));
  ASSERT_FALSE(dot2);
  EXPECT_TRUE(is(dot2.error(), errDot));
}

TEST(Run, CombinedOutputKeepsWriteOrderSeparateSplitsIt) {
  std::string script = "echo a; echo b >&2; echo c; echo d >&2";
  auto combined = sh(script);
  combined.combinedOutput = true;
  auto r = run(Context::background(), combined);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "a\nb\nc\nd\n");
  EXPECT_EQ(r->errorOutput, "");

  r = run(Context::background(), sh(script));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "a\nc\n");
  EXPECT_EQ(r->errorOutput, "b\nd\n");

  auto discarded = sh(script);
  discarded.out = Sink::discard();
  r = run(Context::background(), discarded);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "");
  EXPECT_EQ(r->errorOutput, "b\nd\n");

  std::string streamed;
  int calls = 0;
  auto relay = sh(script);
  relay.combinedOutput = true;
  relay.out = Sink::stream([&](std::string_view s) {
    streamed.append(s);
    ++calls;
  });
  r = run(Context::background(), relay);
  ASSERT_TRUE(r);
  EXPECT_EQ(streamed, "a\nb\nc\nd\n");
  EXPECT_GE(calls, 1);
  EXPECT_EQ(r->output, "");  // streamed, not kept
}

TEST(Run, HeavyOutputOnBothStreamsKeepsEachTail) {
  // Both streams at once, each far beyond a pipe's buffer: a reader that drains one stream
  // before the other would deadlock here.
  auto spec = sh("yes 0123456789 | head -c 3000000 & yes abcdefghi | head -c 2000000 >&2; wait");
  spec.out = Sink::capture(1000);
  spec.err = Sink::capture(777);
  auto r = run(Context::background(), spec);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->ok()) << textOf(r->error);
  auto expectTail = [](const std::string& line, size_t total, size_t cap) {
    std::string all;
    while (all.size() < total) all += line;
    all.resize(total);
    return all.substr(total - cap);
  };
  EXPECT_EQ(r->output, expectTail("0123456789\n", 3000000, 1000));
  EXPECT_EQ(r->errorOutput, expectTail("abcdefghi\n", 2000000, 777));
}

TEST(Run, TimeLimitKillsTheWholeGroup) {
  auto spec = sh("sleep 30 & echo $!; sleep 30");
  spec.timeLimit = 100ms;
  auto start = std::chrono::steady_clock::now();
  auto r = run(Context::background(), spec);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_LT(took, 5s);
  EXPECT_GE(r->duration, 100ms);
  EXPECT_EQ(textOf(r->error), "signal: killed");
  EXPECT_EQ(r->signal, SIGKILL);
  ASSERT_TRUE(r->contextError);
  EXPECT_TRUE(is(*r->contextError, errDeadlineExceeded));
  // On a loaded machine the limit can strike before the shell started the grandchild.
  if (!r->output.empty()) {
    pid_t grandchild = firstLineAsPid(r->output);
    EXPECT_TRUE(endsSoon(grandchild)) << "grandchild " << grandchild << " survived";
  }
}

TEST(Run, CancellationKillsTheGroupAndTheCallerSeesWhy) {
  auto [ctx, cancel] = withCancel(Context::background());
  auto spec = sh("sleep 30 & echo $!; echo ready; sleep 30");
  std::string seen;
  spec.out = Sink::stream([&, cancel = cancel](std::string_view s) {
    seen.append(s);
    if (seen.find("ready\n") != std::string::npos) cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = run(ctx, spec);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(textOf(r->error), "signal: killed");
  ASSERT_TRUE(r->contextError);
  EXPECT_TRUE(is(*r->contextError, errCanceled));
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(endsSoon(firstLineAsPid(seen)));

  // A context deadline acts the same way. A deadline that passes before the child starts
  // (a loaded machine, an instrumented build) refuses the start with the same error instead:
  // try again then, so that a started child is what gets checked.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto [short_, c2] = withTimeout(Context::background(), 100ms);
    r = run(short_, sh("sleep 30"));
    if (r) break;
    ASSERT_TRUE(is(r.error(), errDeadlineExceeded)) << r.error().text();
  }
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(textOf(r->error), "signal: killed");
  EXPECT_TRUE(is(*r->contextError, errDeadlineExceeded));
}

TEST(Run, GrandchildHoldingOutputOpenDoesNotHangTheCaller) {
  auto spec = sh("sleep 30 & echo $!; echo done");
  spec.waitDelay = 100ms;
  auto start = std::chrono::steady_clock::now();
  auto r = run(Context::background(), spec);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  pid_t grandchild = firstLineAsPid(r->output);
  kill(grandchild, SIGKILL);
  EXPECT_TRUE(r->ok()) << textOf(r->error);
  EXPECT_LT(took, 5s);
  EXPECT_GE(took, 100ms);
  EXPECT_EQ(r->output.substr(r->output.find('\n') + 1), "done\n");
}

TEST(Run, BackgroundWorkEndsWithTheChildWhenAsked) {
  // "server &" in a command: with killGroupOnExit nothing the child left running survives it,
  // and the caller does not wait out the drain time for output the background work holds open.
  // Both ways of watching for the exit behave alike.
  for (bool waiterThreads : {false, true}) {
    SCOPED_TRACE(waiterThreads ? "waiter thread" : "pidfd");
    process::detail::useWaiterThreads(waiterThreads);
    auto spec = sh("sleep 300 & echo $!; (sleep 300; echo late) & echo done");
    spec.killGroupOnExit = true;
    spec.waitDelay = 30s;
    auto start = std::chrono::steady_clock::now();
    auto r = run(Context::background(), spec);
    auto took = std::chrono::steady_clock::now() - start;
    process::detail::useWaiterThreads(false);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->ok()) << textOf(r->error);
    EXPECT_FALSE(r->contextError);
    EXPECT_LT(took, 20s);
    EXPECT_EQ(r->output.substr(r->output.find('\n') + 1), "done\n");
    EXPECT_TRUE(endsSoon(firstLineAsPid(r->output)));
  }
  // Without it, background work that lets go of the output lives on (what the daemons of some
  // callers rely on).
  auto spec = sh("sleep 300 > /dev/null 2>&1 & echo $!");
  auto r = run(Context::background(), spec);
  ASSERT_TRUE(r && r->ok());
  pid_t bg = firstLineAsPid(r->output);
  EXPECT_EQ(kill(bg, 0), 0);
  kill(bg, SIGKILL);
}

TEST(Run, EnvironmentInheritsOverridesOrIsGivenWhole) {
  setenv("TALMYR_PROC_A", "parent", 1);
  setenv("TALMYR_PROC_B", "kept", 1);
  auto spec = sh(R"(printf '%s|%s|%s' "$TALMYR_PROC_A" "$TALMYR_PROC_B" "$TALMYR_PROC_C")");
  spec.setEnv("TALMYR_PROC_A", "child").setEnv("TALMYR_PROC_C", "new");
  auto r = run(Context::background(), spec);
  unsetenv("TALMYR_PROC_A");
  unsetenv("TALMYR_PROC_B");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "child|kept|new");

  // A whole environment replaces ours; the last entry for a key wins.
  Spec whole{.program = "env", .env = std::vector<std::string>{"A=1", "B=2", "A=3"}};
  whole.setEnv("C", "4");
  r = run(Context::background(), whole);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "B=2\nA=3\nC=4\n");

  auto bad = sh("true");
  bad.setEnv("X", std::string("a\0b", 3));
  auto e = run(Context::background(), bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "exec: environment variable contains NUL");
}

TEST(Run, WorkingDirectoryAndPwd) {
  TempDir tmp;
  auto spec = sh(R"(pwd -P; printf '%s\n' "$PWD")");
  spec.dir = tmp.path;
  auto r = run(Context::background(), spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, tmp.path + "\n" + tmp.path + "\n");
}

TEST(Run, ChildSeesOnlyItsStandardDescriptors) {
  // A descriptor of ours without close-on-exec must still not reach the child.
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dup2(fd, 77), 77);
  close(fd);
  for (int death : {0, SIGKILL}) {
    auto r = run(Context::background(), Spec{.program = "ls", .args = {"/proc/self/fd"}, .parentDeathSignal = death});
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->ok()) << r->errorOutput;
    // 3 is ls's own handle on the directory it lists.
    EXPECT_EQ(lines(r->output), (std::set<std::string>{"0", "1", "2", "3"})) << death;
  }
  close(77);

  // Standard input is /dev/null: a reader gets end of file at once.
  auto r = run(Context::background(), sh("cat; echo eof"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "eof\n");
}

TEST(Run, FileSinkTruncatesAndTakesBothStreamsInOrder) {
  TempDir tmp;
  const std::string log = tmp.path + "/server.log";
  { std::ofstream(log) << "an older run's much longer output\n"; }
  auto spec = sh("echo out; echo err >&2; echo out2");
  spec.combinedOutput = true;
  spec.out = Sink::file(log, 0644);
  auto r = run(Context::background(), spec);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->ok());
  EXPECT_EQ(r->output, "");  // nothing is captured on our side
  std::ifstream in(log);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "out\nerr\nout2\n");

  // A file that cannot be opened discards the output; the child still runs.
  spec.out = Sink::file(tmp.path + "/missing-dir/server.log");
  r = run(Context::background(), spec);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->ok());
}

TEST(Run, NiceValueReachesTheChildAndItsChildrenButNotUs) {
  const int ours = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  if (ours >= 10) GTEST_SKIP() << "the test itself runs at nice " << ours;
  // The child's own value and that of a process it starts (both inherit from the start).
  auto spec = sh("nice; sh -c nice");
  spec.nice = 10;
  auto r = run(Context::background(), spec);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->output, "10\n10\n");
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), ours);

  auto plain = run(Context::background(), sh("nice"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->output, std::to_string(ours) + "\n");

  // A spawned child as well, and one with a parent-death signal (started another way).
  for (int death : {0, SIGKILL}) {
    auto p = spawn(Spec{.program = "sleep", .args = {"30"}, .nice = 10, .parentDeathSignal = death});
    ASSERT_TRUE(p) << p.error().text();
    std::ifstream stat("/proc/" + std::to_string(p->pid()) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Field 19 (nice) counts from after the command name's closing parenthesis.
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::vector<std::string> f((std::istream_iterator<std::string>(rest)), std::istream_iterator<std::string>());
    ASSERT_GT(f.size(), 16u);
    EXPECT_EQ(f[16], "10") << death;
    p->kill();
  }
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), ours);
}

// A child asked to die with its parent gets the signal when the thread that started it ends
// (the process dying ends every thread); one without it runs on.
TEST(Spawn, ParentDeathSignalEndsTheChildWithTheStartingThread) {
  std::optional<Process> withSignal, without;
  std::thread starter([&] {
    auto a = spawn(Spec{.program = "sleep", .args = {"30"}, .parentDeathSignal = SIGKILL});
    auto b = spawn(Spec{.program = "sleep", .args = {"30"}});
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_TRUE(b) << b.error().text();
    withSignal.emplace(std::move(*a));
    without.emplace(std::move(*b));
  });
  starter.join();
  ASSERT_TRUE(withSignal && without);
  auto [ctx, cancel] = withTimeout(Context::background(), 20s);
  CancelGuard guard(cancel);
  auto ended = withSignal->wait(ctx);
  ASSERT_TRUE(ended) << "the child outlived the thread that started it";
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_EQ(textOf(ended->error), "signal: killed");
  // The signal of the first was delivered by now; the second never got one.
  EXPECT_FALSE(without->done());
  EXPECT_EQ(::kill(without->pid(), 0), 0);
  without->kill();

  // The signal is set before the program runs: a parent that lives on never triggers it, and
  // a started child behaves like any other (output, exit status).
  auto r = run(Context::background(), Spec{.program = "sh", .args = {"-c", "echo hi; exit 4"}, .parentDeathSignal = SIGKILL});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->output, "hi\n");
  EXPECT_EQ(r->exitCode, 4);

  // Either way a child starts with SIGPIPE at its default even though we ignore it: a writer
  // into a closed pipe ends quietly instead of failing its writes.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  for (int death : {0, SIGKILL}) {
    auto piped = run(Context::background(), Spec{.program = "sh", .args = {"-c", "yes | head -n1"}, .parentDeathSignal = death});
    ASSERT_TRUE(piped) << piped.error().text();
    EXPECT_EQ(piped->output, "y\n") << death;
    EXPECT_EQ(piped->errorOutput, "") << death;
  }
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(Run, ExitWatchWithoutPidfdBehavesTheSame) {
  process::detail::useWaiterThreads(true);
  auto r = run(Context::background(), sh("echo hi; exit 3"));
  auto limited = sh("sleep 30");
  limited.timeLimit = 100ms;
  auto k = run(Context::background(), limited);
  process::detail::useWaiterThreads(false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->output, "hi\n");
  ASSERT_TRUE(k);
  EXPECT_EQ(textOf(k->error), "signal: killed");
}

TEST(Spawn, SignalKillAndWait) {
  auto p = spawn(Spec{.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_GT(p->pid(), 0);
  EXPECT_FALSE(p->done());

  // Waiting under a context that ends leaves the child running.
  auto [ctx, cancel] = withTimeout(Context::background(), 50ms);
  auto w = p->wait(ctx);
  ASSERT_FALSE(w);
  EXPECT_TRUE(is(w.error(), errDeadlineExceeded));
  EXPECT_FALSE(p->done());

  EXPECT_FALSE(p->signal(SIGTERM));
  auto o = p->wait();
  ASSERT_TRUE(o);
  EXPECT_EQ(textOf(o->error), "signal: terminated");
  EXPECT_TRUE(p->done());
  ASSERT_TRUE(p->signal(SIGTERM));
  EXPECT_TRUE(is(*p->signal(SIGTERM), errProcessDone));
  ASSERT_TRUE(p->kill());
  EXPECT_EQ(p->kill()->text(), "os: process already finished");
  // The outcome stays available.
  EXPECT_EQ(textOf(p->wait()->error), "signal: terminated");

  // kill() takes the whole group: the shell and the sleep it left in the background.
  auto line = std::make_shared<FirstLine>();
  auto q = spawn(line->watch(sh("sleep 30 & echo $!; sleep 30")));
  ASSERT_TRUE(q);
  auto grandchild = line->await();
  ASSERT_TRUE(grandchild);
  EXPECT_FALSE(q->kill());
  o = q->wait();
  ASSERT_TRUE(o);
  EXPECT_EQ(textOf(o->error), "signal: killed");
  EXPECT_FALSE(o->contextError);
  EXPECT_TRUE(endsSoon(*grandchild));
}

TEST(Spawn, StreamsOutputAndDestructorKillsAndReaps) {
  auto line = std::make_shared<FirstLine>();
  pid_t leader = -1;
  std::optional<pid_t> grandchild;
  {
    auto p = spawn(line->watch(sh("sleep 30 & echo $!; sleep 30")));
    ASSERT_TRUE(p);
    leader = p->pid();
    grandchild = line->await();  // streamed while the child still runs
    ASSERT_TRUE(grandchild);
  }
  // Reaped: no zombie is left behind as our child.
  errno = 0;
  EXPECT_EQ(waitpid(leader, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(endsSoon(*grandchild));

  auto missing = spawn(Spec{.program = "/x/y"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "fork/exec /x/y: no such file or directory");
}

namespace {
class FakeRunner : public Runner {
 public:
  std::vector<Spec> calls;
  Result<Outcome> run(const Context&, const Spec& spec) override {
    calls.push_back(spec);
    Outcome o;
    o.exitCode = 0;
    o.output = "fake\n";
    return o;
  }
};

std::string gitHead(Runner& runner) {
  auto r = runner.run(Context::background(), Spec{.program = "git", .args = {"rev-parse", "HEAD"}});
  return r && r->ok() ? r->output : "";
}
}  // namespace

TEST(Runner, DefaultRunsRealChildrenAndFakesStandIn) {
  auto r = defaultRunner().run(Context::background(), sh("echo real"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "real\n");
  FakeRunner fake;
  EXPECT_EQ(gitHead(fake), "fake\n");
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0].args, (std::vector<std::string>{"rev-parse", "HEAD"}));
}

TEST(Run, NoDrainTimeStillKeepsEverythingTheChildWrote) {
  // Output already in the pipe when the child exits is read even with no time to wait.
  auto spec = sh("head -c 300000 /dev/zero; echo end");
  spec.waitDelay = Duration::zero();
  spec.out = Sink::capture(1 << 20);
  for (int i = 0; i < 5; ++i) {
    auto r = run(Context::background(), spec);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->output.size(), 300004u) << "attempt " << i;
    EXPECT_EQ(r->output.substr(300000), "end\n");
  }
}
