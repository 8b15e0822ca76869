// The sidecar manager with a scripted process starter (nothing listens on its port, so every
// probe fails, unless a test puts something there) or the fake llama-server program, its
// records and cleaners, and the process-wide set of launched servers.
#include "v7/llamacpp/manager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "core/fs.h"
#include "core/text.h"
#include "support/fake_llama.h"
#include "support/launched_sidecar.h"
#include "support/silent_listener.h"
#include "v7/llamacpp/internal.h"

using namespace talmyr;
using namespace talmyr::llamacpp;
using namespace std::chrono_literals;

namespace {

// A background context shared by the tests in this file; nothing here cancels it, so no call made
// with it is ended early by its context.
const core::Context kBg = core::Context::background();

// A process that runs until it is killed or told to exit.
class FakeProcess final : public managedProcess {
 public:
  // The PID comes from the starter, so tests can tell launches apart: the first launch is 4200,
  // the next 4201, and so on.
  explicit FakeProcess(int pid) : pid_(pid) {}

  // Every call is counted, even one after reaping, so a test can check that Stop killed exactly
  // once. Once Wait has returned it answers errProcessDone, the case the manager is expected to
  // report as no error. A set killError leaves the process running. Otherwise the process ends
  // with "signal: killed", unless an earlier exit already ended it.
  std::optional<core::Error> Kill() override {
    std::lock_guard l(mu_);
    ++kills_;
    if (reaped_) return core::process::errProcessDone;
    if (killError) return killError;
    endLocked(core::Error("signal: killed"));
    return std::nullopt;
  }
  int PID() const override { return pid_; }
  // Blocks until Kill or exit has ended the process, then marks it reaped and wakes any waitReaped
  // caller. Returns the stored exit error, which is nullopt for a clean exit.
  std::optional<core::Error> Wait() override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return ended_; });
    reaped_ = true;
    cv_.notify_all();
    return exitError_;
  }

  // Simulates the program ending by itself: nullopt is a clean exit, and an error such as "exit
  // status 1" is a failed one.
  void exit(std::optional<core::Error> err) {
    std::lock_guard l(mu_);
    endLocked(std::move(err));
  }
  // Lets a test wait for whoever calls Wait, bounded by d so that a Wait that never comes fails
  // the test instead of hanging it.
  bool waitReaped(std::chrono::milliseconds d) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, d, [&] { return reaped_; });
  }
  bool reaped() const {
    std::lock_guard l(mu_);
    return reaped_;
  }
  int kills() const {
    std::lock_guard l(mu_);
    return kills_;
  }

  std::optional<core::Error> killError;

 private:
  // The caller must hold mu_. Only the first end counts, so a Kill after exit does not overwrite
  // the exit error that Wait returns.
  void endLocked(std::optional<core::Error> err) {
    if (ended_) return;
    ended_ = true;
    exitError_ = std::move(err);
    cv_.notify_all();
  }
  const int pid_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  bool reaped_ = false;
  int kills_ = 0;
  std::optional<core::Error> exitError_;
};

// Starts FakeProcesses and records each start.
struct FakeStarter {
  struct Launch {
    std::string path;
    std::vector<std::string> args;
    std::shared_ptr<FakeProcess> proc;
  };
  // The closure captures this, so the FakeStarter must outlive every manager given it. beforeStart
  // runs with mu held, so the hook must not call count or last, which lock mu again. A set
  // failWith returns before anything is recorded, so a failed start leaves count unchanged. The
  // line written to out is what ServerOutput returns.
  processStarter fn() {
    return [this](const core::Context&, const std::string& path, const std::vector<std::string>& args,
                  const std::shared_ptr<boundedLogBuffer>& out) -> core::Result<std::shared_ptr<managedProcess>> {
      std::lock_guard l(mu);
      if (beforeStart) beforeStart();
      if (failWith) return core::fail(*failWith);
      if (out) out->Write("llama-server starting\n");
      auto p = std::make_shared<FakeProcess>(4200 + static_cast<int>(launches.size()));
      launches.push_back({path, args, p});
      return std::shared_ptr<managedProcess>(p);
    };
  }
  std::size_t count() {
    std::lock_guard l(mu);
    return launches.size();
  }
  // Needs at least one recorded launch, because back() on an empty vector is undefined.
  std::shared_ptr<FakeProcess> last() {
    std::lock_guard l(mu);
    return launches.back().proc;
  }
  std::mutex mu;
  std::vector<Launch> launches;
  std::optional<core::Error> failWith;
  std::function<void()> beforeStart;
};

// Never moves, so StartedAt and LastHealthAt come out exactly equal to clock.now().
class FixedClock final : public core::Clock {
 public:
  core::WallTime now() const override { return core::WallTime(std::chrono::seconds(1772366400)); }
  core::SteadyTime monotonic() const override { return core::SteadyTime(1h); }
};

class ManagerTest : public ::testing::Test {
 protected:
  // The server file is never run, because the fake starter replaces process creation. The model
  // holds 8 bytes, which the tests read back as ModelSizeBytes. Its name makes the hints come out
  // as "llama" and "Q4_K_M".
  void SetUp() override {
    auto t = core::fs::TempDir::make("talmyr-sidecar-");
    ASSERT_TRUE(t);
    tmp = std::move(*t);
    server = tmp.path() + "/llama-server";
    model = tmp.path() + "/Llama-3.2-3B-Instruct-Q4_K_M.gguf";
    std::ofstream(server) << "#!/bin/sh\n";
    std::ofstream(model) << "GGUF0123";
  }
  // Empties the process-wide set of launched servers, so one test's launches do not show up in
  // another test's launchedServerCount.
  void TearDown() override { StopLaunchedServers(5s); }

  // Enabled, available, on a port where nothing listens.
  LlamaCppSidecarConfig config() const {
    LlamaCppSidecarConfig c;
    c.Enabled = true;
    c.ServerPath = server;
    c.ModelPath = model;
    // Tests that need a second manager launching of its own move to ports 2, 3 or 4. A manager on
    // port 1 while another holds it is refused, as the last port test shows.
    c.Port = 1;
    return c;
  }
  std::shared_ptr<Manager> manager(LlamaCppSidecarConfig c) {
    // Each manager gets the fake starter and the fixed clock. The test against live listeners uses
    // a shorter health timeout of its own.
    return NewManager(std::move(c), {WithProcessStarter(starter.fn()), WithAmbient(core::Ambient().withClock(clock)),
                                     WithHealthTimeout(2s)});
  }

  core::fs::TempDir tmp;
  std::string server;
  std::string model;
  FakeStarter starter;
  FixedClock clock;
};

}  // namespace

TEST_F(ManagerTest, DisabledAndUnavailable) {
  auto m = manager(config());
  // Disabled before any start: Available stays true because both files exist, nothing is launched,
  // and no probe runs, since LastHealthAt is unset.
  m->SetEnabled(false);
  auto st = m->Start(kBg);
  EXPECT_FALSE(st.Enabled);
  EXPECT_EQ(st.Reason, "llama.cpp sidecar disabled");
  EXPECT_TRUE(st.Available);
  EXPECT_FALSE(st.LastHealthAt);
  EXPECT_EQ(starter.count(), 0u);

  struct Case {
    const char* name;
    std::string serverPath, modelPath;
    const char* reason;
    const char* fileName;
  };
  const char* modelName = "Llama-3.2-3B-Instruct-Q4_K_M.gguf";
  // mkdirAll returns an optional error, so ASSERT_FALSE means the directory was made. A directory
  // with the .gguf extension must not count as a model.
  ASSERT_FALSE(core::fs::mkdirAll(tmp.path() + "/x.gguf", 0755));
  std::ofstream(tmp.path() + "/model.bin") << "x";
  std::ofstream(tmp.path() + "/upper.GGUF") << "GGUF";
  // The server must be an existing file, not a directory. The model must be set, end in .gguf, and
  // be a readable file. ModelFilename still reports the base name of a rejected path.
  const Case cases[] = {
      {"no server", tmp.path() + "/missing", model, "llama-server binary not detected", modelName},
      {"server is a folder", tmp.path(), model, "llama-server binary not detected", modelName},
      {"no model", server, "", "GGUF model not configured or detected", ""},
      {"not gguf", server, tmp.path() + "/model.bin", "GGUF model path is not readable", "model.bin"},
      {"folder named gguf", server, tmp.path() + "/x.gguf", "GGUF model path is not readable", "x.gguf"},
      {"missing gguf", server, tmp.path() + "/gone.gguf", "GGUF model path is not readable", "gone.gguf"},
  };
  for (const auto& c : cases) {
    auto cfg = config();
    cfg.ServerPath = c.serverPath;
    cfg.ModelPath = c.modelPath;
    auto um = manager(cfg);
    auto s = um->Start(kBg);
    EXPECT_FALSE(s.Available) << c.name;
    EXPECT_FALSE(s.Running) << c.name;
    EXPECT_EQ(s.Reason, c.reason) << c.name;
    EXPECT_EQ(s.LastError, c.reason) << c.name;
    EXPECT_EQ(s.ModelFilename, c.fileName) << c.name;
    EXPECT_FALSE(s.LastHealthAt) << c.name;  // no probe
    EXPECT_EQ(um->Status(kBg).LastError, c.reason) << c.name;

    // Disabling: the error recorded earlier shows once more, then is gone.
    um->SetEnabled(false);
    EXPECT_EQ(um->Start(kBg).LastError, c.reason) << c.name;
    EXPECT_EQ(um->Status(kBg).LastError, "") << c.name;
  }
  EXPECT_EQ(starter.count(), 0u);

  // A .bin model gives "unknown" for both hints. upper.GGUF counts as available, so the extension
  // test ignores case.
  auto bin = config();
  bin.ModelPath = tmp.path() + "/model.bin";
  auto s = manager(bin)->Status(kBg);
  EXPECT_EQ(s.ModelFamilyHint, "unknown");
  EXPECT_EQ(s.QuantizationHint, "unknown");
  bin.ModelPath = tmp.path() + "/upper.GGUF";
  EXPECT_TRUE(manager(bin)->Status(kBg).Available);
}

TEST_F(ManagerTest, StartLaunchesAndNeverWaits) {
  auto m = manager(config());
  // Start returns right after the launch: Running but not Healthy. The failed probe joins its
  // /health and /v1/models errors with "; ".
  auto st = m->Start(kBg);
  ASSERT_EQ(starter.count(), 1u);
  EXPECT_EQ(starter.launches[0].path, server);
  EXPECT_EQ(starter.launches[0].args, buildServerArgs(config()));
  EXPECT_TRUE(st.Running);
  EXPECT_FALSE(st.Healthy);
  EXPECT_FALSE(st.Attached);
  EXPECT_EQ(st.PID, 4200);
  EXPECT_EQ(st.Reason, "llama.cpp sidecar running; health not confirmed");
  EXPECT_TRUE(st.LastError.starts_with("/health: ")) << st.LastError;
  EXPECT_NE(st.LastError.find("; /v1/models: "), std::string::npos) << st.LastError;
  EXPECT_EQ(st.StartedAt, clock.now());
  EXPECT_EQ(st.LastHealthAt, clock.now());
  EXPECT_EQ(st.ModelFamilyHint, "llama");
  EXPECT_EQ(st.QuantizationHint, "Q4_K_M");
  EXPECT_EQ(st.ModelSizeBytes, 8);
  EXPECT_EQ(m->ServerOutput(), "llama-server starting\n");

  // Running already: Start only probes.
  m->Start(kBg);
  EXPECT_EQ(starter.count(), 1u);

  // The starter fails: nothing runs, the error is the reason. (On a port of its own: the first
  // manager's server holds port 1.)
  starter.failWith = core::Error("fork/exec /x/llama-server: permission denied");
  auto otherConfig = config();
  otherConfig.Port = 2;
  auto other = manager(otherConfig);
  // On failure the starter's error text becomes both Reason and LastError, unchanged.
  auto failed = other->Start(kBg);
  EXPECT_FALSE(failed.Running);
  EXPECT_EQ(failed.Reason, "fork/exec /x/llama-server: permission denied");
  EXPECT_EQ(failed.LastError, failed.Reason);
}

TEST_F(ManagerTest, TwoConcurrentStartsLaunchOneServer) {
  auto m = manager(config());
  std::vector<std::thread> threads;
  std::vector<LlamaCppSidecarStatus> results(4);
  // Four threads start at once, but the starter runs only once and all four see PID 4200, so
  // launches are serialized inside the manager.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { results[i] = m->Start(kBg); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(starter.count(), 1u);
  for (const auto& r : results) {
    EXPECT_TRUE(r.Running);
    EXPECT_EQ(r.PID, 4200);
  }
}

TEST_F(ManagerTest, AFailedExitLeavesTheManagerIdleWithTheExitText) {
  auto m = manager(config());
  m->Start(kBg);
  auto proc = starter.last();
  proc->exit(core::Error("exit status 1"));
  StopLaunchedServers(5s);  // returns once the exit has been seen by its manager
  // peekStatus keeps the exit text, while the Status call below probes and replaces it.
  auto st = peekStatus(*m);
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.PID, 0);
  EXPECT_FALSE(st.StartedAt);
  EXPECT_EQ(st.LastError, "exit status 1");
  EXPECT_EQ(st.Reason, "exit status 1");
  // The next probe replaces it.
  EXPECT_TRUE(m->Status(kBg).LastError.starts_with("/health: "));
}

TEST_F(ManagerTest, StopKillsWithoutWaitingAndAnExitWhileStoppingIsNoFailure) {
  auto m = manager(config());
  m->Start(kBg);
  auto proc = starter.last();
  // Stop kills once and returns at once with the ready reason. The "signal: killed" exit that
  // follows the kill is not recorded as an error, even after reaping.
  auto st = m->Stop(kBg);
  EXPECT_EQ(proc->kills(), 1);
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.PID, 0);
  EXPECT_EQ(st.LastError, "");
  EXPECT_EQ(st.Reason, "llama.cpp sidecar ready");
  ASSERT_TRUE(proc->waitReaped(5s));
  EXPECT_EQ(peekStatus(*m).LastError, "");

  // A process that has already ended reports no error; any other kill failure is kept.
  m->Start(kBg);
  auto ended = starter.last();
  ended->exit(std::nullopt);
  ASSERT_TRUE(ended->waitReaped(5s));
  m->Stop(kBg);
  EXPECT_EQ(peekStatus(*m).LastError, "");

  m->Start(kBg);
  auto stubborn = starter.last();
  // With killError set the process survives Stop. The exit afterwards ends it so that its Wait can
  // return.
  stubborn->killError = core::Error("operation not permitted");
  EXPECT_EQ(m->Stop(kBg).LastError, "operation not permitted");
  stubborn->exit(std::nullopt);
}

TEST_F(ManagerTest, RestartWaitsForTheKilledServerToBeReaped) {
  auto m = manager(config());
  m->Start(kBg);
  auto first = starter.last();
  bool firstReapedBeforeSecondStart = false;
  // Records, at the moment the second launch begins, whether the first process had already been
  // reaped.
  starter.beforeStart = [&] { firstReapedBeforeSecondStart = first->reaped(); };
  const std::string other = tmp.path() + "/tiny2.gguf";
  std::ofstream(other) << "GGUF";
  // The path is padded with spaces to show that it is trimmed before it reaches the status, the
  // config and the --model argument.
  auto st = m->RestartWithModel(kBg, " " + other + " ");
  EXPECT_TRUE(firstReapedBeforeSecondStart);
  ASSERT_EQ(starter.count(), 2u);
  EXPECT_EQ(st.ModelPath, other);
  EXPECT_EQ(st.PID, 4201);
  EXPECT_EQ(m->Config().ModelPath, other);
  const auto& args = starter.launches[1].args;
  EXPECT_EQ(*(std::find(args.begin(), args.end(), "--model") + 1), other);
}

TEST_F(ManagerTest, ADroppedManagersServerKeepsRunningUntilTheSetStopsIt) {
  // Servers already in the set are counted first. The manager is dropped at the end of the block
  // without killing its process, and StopLaunchedServers returns how many it stopped and leaves
  // the set empty.
  const std::size_t before = launchedServerCount();
  std::shared_ptr<FakeProcess> proc;
  {
    auto m = manager(config());
    m->Start(kBg);
    proc = starter.last();
  }
  EXPECT_EQ(proc->kills(), 0);
  EXPECT_FALSE(proc->reaped());
  EXPECT_EQ(launchedServerCount(), before + 1);
  EXPECT_EQ(StopLaunchedServers(5s), before + 1);
  EXPECT_TRUE(proc->reaped());
  EXPECT_EQ(launchedServerCount(), 0u);
}

// ---- A port held by something else ---------------------------------------------------------

// What holds the port when nothing may be launched there.
std::string portInUse(int port, std::string_view why) {
  // Builds the reason text the tests expect whenever the manager refuses a port held by another
  // listener.
  return "llama.cpp sidecar: port " + std::to_string(port) + " on 127.0.0.1 is already in use: " + std::string(why);
}

// llama-server shares its port with another listener, so nothing is launched where anything
// answers or accepts; and a server this node did not launch is never used, however healthy
// (it would answer the node's work): every way to a launch or an attach fails and leaves it
// alone.
TEST_F(ManagerTest, NothingIsLaunchedBesideOrAttachedToWhatElseHoldsThePort) {
  testsupport::FakeLlamaScript loadingForEver;
  loadingForEver.loading = -1;  // 503 "Loading model" to every probe
  testsupport::FakeLlamaServer loading(loadingForEver);
  ASSERT_TRUE(loading.start());
  testsupport::FakeLlamaServer healthy;
  ASSERT_TRUE(healthy.start());
  // Connections complete in the kernel and are never answered.
  auto silentListener = testsupport::SilentListener::open("127.0.0.1");
  ASSERT_TRUE(silentListener) << silentListener.error().text();
  const auto& silent = *silentListener;
  const std::string other = "a server this node did not launch answers there";
  struct Case {
    const char* name;
    int port;
  } cases[] = {{"a server still loading", loading.port()},
               {"a healthy server of another program", healthy.port()},
               {"a listener that never answers", silent.port()}};
  for (const auto& c : cases) {
    auto cfg = config();
    cfg.Port = c.port;
    // A 300 ms health timeout replaces the fixture's 2 s, since one listener here never answers.
    auto m = NewManager(cfg, {WithProcessStarter(starter.fn()), WithAmbient(core::Ambient().withClock(clock)),
                              WithHealthTimeout(300ms)});
    // The braced list runs all five calls, left to right, before any check. Each call, including a
    // restart with the same model, must refuse with the same reason.
    for (auto st : {m->Start(kBg), m->Status(kBg), m->Start(kBg), m->Restart(kBg), m->RestartWithModel(kBg, model)}) {
      EXPECT_FALSE(st.Running) << c.name;
      EXPECT_FALSE(st.Healthy) << c.name;
      EXPECT_FALSE(st.Attached) << c.name;
      EXPECT_EQ(st.PID, 0) << c.name;
      EXPECT_EQ(st.Reason, portInUse(c.port, other)) << c.name;
      EXPECT_EQ(st.LastError, st.Reason) << c.name;
    }
  }
  EXPECT_EQ(starter.count(), 0u);
  EXPECT_EQ(launchedServerCount(), 0u);
  // The loading server was probed. The healthy one received only GETs to /health and /v1/models
  // and is still serving.
  EXPECT_GT(loading.requests("/health").size(), 0u);
  // The healthy server was only asked for its health, and still serves.
  const auto asked = healthy.requests();
  ASSERT_FALSE(asked.empty());
  for (const auto& r : asked) {
    EXPECT_EQ(r.method, "GET") << r.path;
    EXPECT_TRUE(r.path == "/health" || r.path == "/v1/models") << r.path;
  }
  EXPECT_FALSE(healthy.ended());
}

// TryStart and TryRestart tell whether they launched a server (the keep-warm budget counts
// only those): every refusal, and a server found running or attached, launched nothing; a
// launch whose program fails to start did launch.
TEST_F(ManagerTest, TryStartTellsWhetherItLaunched) {
  testsupport::FakeLlamaServer foreign;
  ASSERT_TRUE(foreign.start());
  auto disabled = config();
  disabled.Enabled = false;
  auto unavailable = config();
  unavailable.ModelPath = tmp.path() + "/missing.gguf";
  auto taken = config();
  taken.Port = foreign.port();
  auto free = config();
  free.Port = 3;
  auto failing = config();
  failing.Port = 4;

  // The cases share these managers and run in order: "running already" relies on "a free port",
  // and launchesAfter is the starter's running total. The failing start counts as launched, yet
  // the total stays at 3, because failWith returns before a launch is recorded.
  auto ours = manager(config());
  auto second = manager(config());  // the same port as ours
  auto onTaken = manager(taken);
  auto failed = manager(failing);
  struct Case {
    const char* name;
    std::function<SidecarStartAttempt()> attempt;
    bool launched;
    std::size_t launchesAfter;
  };
  const Case cases[] = {
      {"disabled", [&] { return manager(disabled)->TryStart(kBg); }, false, 0},
      {"unavailable", [&] { return manager(unavailable)->TryStart(kBg); }, false, 0},
      {"port taken by another program", [&] { return onTaken->TryStart(kBg); }, false, 0},
      {"restart, port taken by another program", [&] { return onTaken->TryRestart(kBg); }, false, 0},
      {"a free port", [&] { return ours->TryStart(kBg); }, true, 1},
      {"running already", [&] { return ours->TryStart(kBg); }, false, 1},
      {"a server of this node not healthy yet", [&] { return second->TryStart(kBg); }, false, 1},
      {"restart of a running server", [&] { return ours->TryRestart(kBg); }, true, 2},
      {"restart with nothing running", [&] { return manager(free)->TryRestart(kBg); }, true, 3},
      {"the program fails to start",
       [&] {
         starter.failWith = core::Error("fork/exec /x/llama-server: permission denied");
         auto r = failed->TryStart(kBg);
         // Cleared at once so the failure affects only this attempt.
         starter.failWith.reset();
         return r;
       },
       true, 3},
  };
  for (const auto& c : cases) {
    const auto r = c.attempt();
    EXPECT_EQ(r.Launched, c.launched) << c.name << ": " << r.Status.Reason;
    EXPECT_EQ(starter.count(), c.launchesAfter) << c.name;
  }
}

// A manager made for one call attaches to the server another manager of this process launched
// on its port, for as long as that server runs: once it has gone and a server of another
// program answers there, the manager is detached and the port is in use.
TEST_F(ManagerTest, AnotherManagersServerIsAttachedOnlyWhileItRuns) {
  // Unlike the fixture's managers, this one uses the installed fake llama-server program and a
  // free loopback port. It runs without the fake starter, so a real process is launched.
  auto installed = testsupport::installFakeLlamaServer(tmp.path() + "/fake");
  ASSERT_TRUE(installed) << installed.error().text();
  auto gguf = testsupport::writeFakeGguf(tmp.path() + "/fake/tiny.gguf");
  ASSERT_TRUE(gguf);
  auto cfg = config();
  cfg.ServerPath = installed->program;
  cfg.ModelPath = *gguf;
  cfg.Port = testsupport::freeLoopbackPort();
  ASSERT_NE(cfg.Port, 0);

  auto first = NewManager(cfg);
  auto launched = testsupport::startSidecarHealthy(*first);
  ASSERT_TRUE(launched.Healthy) << launched.LastError << "\n" << first->ServerOutput();
  EXPECT_FALSE(launched.Attached);
  EXPECT_GT(launched.PID, 0);

  auto second = NewManager(cfg);
  // Attaching reports PID 0, because this manager launched nothing itself.
  EXPECT_FALSE(second->TryStart(kBg).Launched);  // attaching launches nothing
  for (auto st : {second->Start(kBg), second->Status(kBg)}) {
    EXPECT_TRUE(st.Running);
    EXPECT_TRUE(st.Healthy);
    EXPECT_TRUE(st.Attached);
    EXPECT_EQ(st.PID, 0);
    EXPECT_EQ(st.Reason, "attached to healthy llama.cpp server");
  }

  // The one launched server is stopped. A foreign httplib server that answers /health with ok then
  // takes the same port.
  ASSERT_EQ(StopLaunchedServers(5s), 1u);
  httplib::Server foreign;
  foreign.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  // The old server's closed connections linger on the port (TIME_WAIT).
  foreign.set_socket_options([](int fd) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  ASSERT_TRUE(foreign.bind_to_port("127.0.0.1", static_cast<int>(cfg.Port)));
  std::thread serving([&] { foreign.listen_after_bind(); });
  // Both calls now report the port as in use. The program's record shows a single launch, so the
  // second Start launched nothing.
  const auto detached = second->Status(kBg);
  const auto restarted = second->Start(kBg);
  foreign.stop();
  serving.join();
  for (const auto& st : {detached, restarted}) {
    EXPECT_FALSE(st.Running);
    EXPECT_FALSE(st.Healthy);
    EXPECT_FALSE(st.Attached);
    EXPECT_EQ(st.Reason, portInUse(static_cast<int>(cfg.Port), "a server this node did not launch answers there"));
  }
  EXPECT_EQ(testsupport::readFakeLlamaRecord(installed->record).launches.size(), 1u);
  EXPECT_EQ(launchedServerCount(), 0u);
}

// Two managers of one node on one port (the shared sidecar and one made for a single task)
// never run two servers there: the second waits for the first one's server to answer healthy
// instead of launching beside it, and launches once that server has been stopped.
TEST_F(ManagerTest, ASecondManagerNeverLaunchesBesideThisNodesServer) {
  auto first = manager(config());
  // Port 1 never answers, so the first manager's server is running but never healthy. The second
  // manager is refused with the "not healthy" wording instead of the foreign-server one.
  EXPECT_TRUE(first->Start(kBg).Running);
  auto second = manager(config());
  for (auto st : {second->Start(kBg), second->Status(kBg), second->Restart(kBg)}) {
    EXPECT_FALSE(st.Running);
    EXPECT_EQ(st.Reason, portInUse(1, "a server this node launched there is not healthy"));
  }
  EXPECT_EQ(starter.count(), 1u);

  first->Stop(kBg);
  // Once the first server is stopped, the second manager launches its own server, PID 4201.
  auto st = second->Start(kBg);
  EXPECT_TRUE(st.Running) << st.Reason;
  EXPECT_EQ(st.PID, 4201);
  EXPECT_EQ(starter.count(), 2u);
}

TEST(Manager, AMissingManagerIsAFreshDisabledOne) {
  // A null manager yields a disabled manager whose status uses the default base URL. A non-null
  // manager is returned unchanged.
  auto m = ManagerOrDisabled(nullptr);
  for (auto st : {m->Status(kBg), m->Start(kBg), m->Stop(kBg), m->Restart(kBg)}) {
    EXPECT_FALSE(st.Enabled);
    EXPECT_EQ(st.Reason, "llama.cpp sidecar disabled");
    EXPECT_EQ(st.BaseURL, "http://127.0.0.1:45910");
  }
  auto real = NewManager({});
  EXPECT_EQ(ManagerOrDisabled(real), real);
}

TEST(Manager, StatusJson) {
  auto st = ManagerOrDisabled(nullptr)->Status(kBg);
  // The first JSON has no attached, pid, model_path, model_filename or quantization_hint keys.
  // They appear once they are set, so their zero and empty values are left out. Unset times
  // serialize as the zero time string.
  EXPECT_EQ(*core::json::marshal(st),
            R"({"enabled":false,"available":false,"running":false,"healthy":false,"base_url":"http://127.0.0.1:45910",)"
            R"("model_size_bytes":0,"started_at":"0001-01-01T00:00:00Z","last_health_at":"0001-01-01T00:00:00Z",)"
            R"("last_error":"","backend":"llama.cpp","openai_compatible":true,"supports_text_generation":true,)"
            R"("supports_streaming":true,"supports_kv_access":false,"supports_tensor_hooks":false,)"
            R"("reason":"llama.cpp sidecar disabled"})");
  st.Attached = true;
  st.PID = 7;
  st.ModelPath = "/m/a.gguf";
  st.ModelFilename = "a.gguf";
  st.QuantizationHint = "F16";
  const core::WallTime t = core::WallTime(std::chrono::seconds(1772366400)) + 1500ms;
  st.LastHealthAt = t;
  const std::string json = *core::json::marshal(st);
  EXPECT_NE(json.find(R"("attached":true,"pid":7,)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("model_path":"/m/a.gguf","model_filename":"a.gguf","model_size_bytes":0,)"
                      R"("quantization_hint":"F16",)"),
            std::string::npos)
      << json;
  // A fractional second is kept through nanosecond RFC 3339 formatting. 1772366400 s plus 1500 ms
  // gives 1772366401500 ms.
  EXPECT_NE(json.find("\"last_health_at\":\"" + core::text::formatRFC3339Nano(t, false) + "\""), std::string::npos);
  EXPECT_EQ(formatStatusTime(std::nullopt), "0001-01-01T00:00:00Z");
  EXPECT_EQ(unixMilliOrZero(std::nullopt), 0);
  EXPECT_EQ(unixMilliOrZero(t), 1772366401500);
  EXPECT_EQ(unixMilliOrZero(core::WallTime{}), 0);  // 1970 is a set time whose value is 0
}

TEST(Manager, StatusTextCleaning) {
  struct Case {
    std::string in;
    int limit;
    std::string want;
  };
  // Whitespace runs collapse to one space and the text is trimmed. Texts the cases mark as
  // sensitive become kRedactedStatus. The cut to the limit comes first: 240 x's plus " raw_prompt"
  // is 251 characters, fits and is redacted, while 260 x's are cut to 256 before the marker, which
  // then disappears.
  const Case cases[] = {
      {"a\n\tb", 256, "a b"},
      {"  spaced    out  ", 256, "spaced out"},
      {"token Auth_Token=abc", 256, std::string(kRedactedStatus)},
      {"x SECRET y", 256, std::string(kRedactedStatus)},
      {std::string(240, 'x') + " raw_prompt", 256, std::string(kRedactedStatus)},
      {std::string(260, 'x') + " raw_prompt", 256, std::string(256, 'x')},  // cut before the marker
      {"", 256, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanStatusText(c.in, c.limit), c.want) << c.in;
  // A path containing bind_token is dropped. The compact text keeps its inner double space. Only
  // local base URLs are kept, with the host matched regardless of case.
  EXPECT_EQ(cleanRuntimePath("/models/bind_token.gguf"), "");
  EXPECT_EQ(cleanRuntimeCompactText("Q4  K", 64), "Q4  K");
  EXPECT_EQ(cleanRuntimeBaseURL("http://10.0.0.2:45910"), "");
  EXPECT_EQ(cleanRuntimeBaseURL("http://LOCALHOST:45910"), "http://LOCALHOST:45910");
}

TEST(Manager, SmallSteps) {
  LlamaCppSidecarConfig c;
  c.ModelPath = "M";
  EXPECT_EQ(buildServerArgs(c),
            (std::vector<std::string>{"--host", "127.0.0.1", "--port", "45910", "--model", "M", "--ctx-size", "4096"}));
  c.Threads = 2;
  c.GPULayers = 99;
  c.ExtraArgs = {"--mlock", "--threads", "9"};
  c.Host = "::1";
  EXPECT_EQ(buildServerArgs(c), (std::vector<std::string>{"--host", "::1", "--port", "45910", "--model", "M", "--ctx-size",
                                                          "4096", "--threads", "2", "--n-gpu-layers", "99", "--mlock"}));

  // IPv6 hosts get brackets. Port 70000 is out of range and falls back to 45910, and a
  // non-loopback host or LocalHost becomes 127.0.0.1.
  EXPECT_EQ(baseURL("::1", 45910), "http://[::1]:45910");
  EXPECT_EQ(baseURL("LocalHost", 70000), "http://127.0.0.1:45910");
  EXPECT_EQ(baseURL("10.0.0.1", 8080), "http://127.0.0.1:8080");

  struct Hint {
    const char* name;
    const char* family;
    const char* quant;
  };
  // Family names are found inside the name, so "dolphin" reads as phi. Where two names appear, the
  // test expects llama over phi and qwen over gemma. Quantization is matched regardless of case
  // and reported in upper case.
  const Hint hints[] = {
      {"Llama-3.2-3B-Instruct-Q4_K_M.gguf", "llama", "Q4_K_M"},
      {"model.bf16.gguf", "unknown", "BF16"},
      {"mistral-7b.gguf", "unknown", "unknown"},
      {"tinyllama-phi.gguf", "llama", "unknown"},
      {"dolphin-q8_0.gguf", "phi", "Q8_0"},
      {"Qwen2-gemma.gguf", "qwen", "unknown"},
  };
  for (const auto& h : hints) {
    EXPECT_EQ(inferModelFamily(h.name), h.family) << h.name;
    EXPECT_EQ(inferQuantization(h.name), h.quant) << h.name;
  }
  // Backslash separators, a trailing slash, a blank name and a "." name are all handled.
  EXPECT_EQ(modelMetadata("C:\\models\\x-q4_0.GGUF").fileName, "x-q4_0.GGUF");
  EXPECT_EQ(modelMetadata("C:\\models\\x-q4_0.GGUF").quantizationHint, "Q4_0");
  EXPECT_EQ(modelMetadata("models/").fileName, "models");
  EXPECT_EQ(modelMetadata(" ").fileName, "");
  EXPECT_EQ(modelMetadata("dir/.").fileName, "");
  EXPECT_FALSE(serverPathAvailable(" "));

  // Only the newest 8 bytes are kept: "0123456789" leaves "23456789", and "ab" then leaves
  // "456789ab".
  boundedLogBuffer ring(8);
  ring.Write("0123456789");
  ring.Write("ab");
  EXPECT_EQ(ring.Bytes(), "456789ab");
}

TEST(Manager, LocalBaseURLs) {
  struct Case {
    const char* url;
    bool local;
  };
  // Only http URLs count as local, with a loopback host: any 127.x address, localhost or ::1.
  // Input is trimmed and case-insensitive, and a URL without a scheme or host is not local.
  const Case cases[] = {
      {"http://127.0.0.1:45910", true}, {" HTTP://LOCALHOST:1/ ", true}, {"http://[::1]:45910", true},
      {"http://127.8.9.1", true},       {"https://127.0.0.1:45910", false}, {"http://192.168.1.5:45910", false},
      {"http://example.com", false},    {"http://", false},                {"127.0.0.1:45910", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLocalBaseURL(c.url), c.local) << c.url;
}

TEST(Manager, BackendRuntimes) {
  LlamaCppSidecarStatus st;
  st.Enabled = st.Available = st.Running = st.Healthy = true;
  st.BaseURL = "http://127.0.0.1:45910";
  st.ModelPath = "/m/tiny.gguf";
  st.ModelFilename = "tiny.gguf";
  st.ModelSizeBytes = 669440;
  st.LastHealthAt = core::WallTime(std::chrono::milliseconds(1772366400123));
  st.OpenAICompatible = st.SupportsTextGeneration = st.SupportsStreaming = true;
  // Loaded and Warm follow from running and healthy. ModelID comes from the file name, and the
  // health time is converted to Unix milliseconds.
  auto b = BuildBackendRuntimes(st);
  EXPECT_TRUE(b.LlamaCPP.Loaded);
  EXPECT_TRUE(b.LlamaCPP.Warm);
  EXPECT_EQ(b.LlamaCPP.ModelID, "tiny.gguf");
  EXPECT_EQ(b.LlamaCPP.Backend, "llama.cpp");
  EXPECT_EQ(b.LlamaCPP.LastHealthAtUnixMs, 1772366400123);
  EXPECT_EQ(*core::json::marshal(b),
            R"({"llama_cpp":{"enabled":true,"available":true,"running":true,"healthy":true,"backend":"llama.cpp",)"
            R"("base_url":"http://127.0.0.1:45910","model_id":"tiny.gguf","model_path":"/m/tiny.gguf",)"
            R"("model_filename":"tiny.gguf","model_size_bytes":669440,"loaded":true,"warm":true,)"
            R"("openai_compatible":true,"supports_text_generation":true,"supports_streaming":true,)"
            R"("supports_kv_access":false,"supports_tensor_hooks":false,"last_health_at_unix_ms":1772366400123,)"
            R"("last_error":""}})");

  BackendRuntimes odd;
  auto& r = odd.LlamaCPP;
  r.Enabled = r.Available = r.Healthy = true;  // healthy but not running
  r.LastHealthAtUnixMs = 5;
  r.BaseURL = "http://192.168.1.5:45910";
  r.ModelFilename = "m.gguf";
  r.ModelSizeBytes = -3;
  r.SupportsKVAccess = r.SupportsTensorHooks = true;
  r.LastError = "output_text leaked";
  // Healthy is cleared when the server is not running, and with it the health time, Loaded and
  // Warm. A non-local base URL is emptied, a negative size becomes 0, KV and tensor-hook support
  // is forced off, and a sensitive error is redacted.
  auto n = NormalizeBackendRuntimes(odd).LlamaCPP;
  EXPECT_FALSE(n.Healthy);
  EXPECT_EQ(n.LastHealthAtUnixMs, 0);
  EXPECT_EQ(n.BaseURL, "");
  EXPECT_EQ(n.ModelID, "m.gguf");
  EXPECT_EQ(n.ModelSizeBytes, 0);
  EXPECT_FALSE(n.SupportsKVAccess || n.SupportsTensorHooks);
  EXPECT_EQ(n.LastError, kRedactedStatus);
  EXPECT_FALSE(n.Loaded);

  // Empty input still reports the llama.cpp backend with every flag false, and a disabled runtime
  // is never reported as running.
  auto zero = NormalizeBackendRuntimes({}).LlamaCPP;
  EXPECT_EQ(zero.Backend, "llama.cpp");
  EXPECT_FALSE(zero.Enabled || zero.Available || zero.Running || zero.Healthy || zero.Loaded || zero.Warm);
  auto disabled = odd;
  disabled.LlamaCPP.Enabled = false;
  disabled.LlamaCPP.Running = true;
  EXPECT_FALSE(NormalizeBackendRuntimes(disabled).LlamaCPP.Running);
}
