// The hosted agent runner against a stub engine and a stub cosign: exact commands, the
// environment hand-over, the health task's schedule and every way a run ends.
#include "runner/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/container_fixtures.h"
#include "support/log_capture.h"

using namespace talmyr;
using namespace talmyr::runner;
using namespace std::chrono_literals;
using testsupport::ScratchDir;
using testsupport::slurp;
using testsupport::StubEngine;
namespace fs = std::filesystem;

namespace {

const std::string AgentP = "reg.example/acme/";
const std::string AgentD1 = "sha256:" + std::string(64, 'd');

// Monotonic time that moves only when the health task waits: each wait passes at once and
// advances the clock by its length. A wait on an ended context reports the end.
struct InstantTime final : core::Clock, core::Sleeper {
  mutable std::atomic<std::int64_t> ns{1'000'000'000};
  core::WallTime now() const override { return core::WallTime(core::Duration(ns.load())); }
  core::SteadyTime monotonic() const override { return core::SteadyTime(core::Duration(ns.load())); }
  std::optional<core::Error> sleep(const core::Context& ctx, core::Duration d) const override {
    if (auto err = ctx.err()) return err;
    ns += d.count();
    return std::nullopt;
  }
};

// Each reading made by the thread that built it is `step` later than the one before (other
// threads read the time as it stands); waits last until the context ends.
struct SteppingTime final : core::Clock, core::Sleeper {
  explicit SteppingTime(core::Duration s) : step(s) {}
  core::Duration step;
  std::thread::id owner = std::this_thread::get_id();
  mutable std::atomic<std::int64_t> ns{0};
  core::WallTime now() const override { return core::WallTime(core::Duration(ns.load())); }
  core::SteadyTime monotonic() const override {
    if (std::this_thread::get_id() != owner) return core::SteadyTime(core::Duration(ns.load()));
    return core::SteadyTime(core::Duration(ns += step.count()));
  }
  std::optional<core::Error> sleep(const core::Context& ctx, core::Duration) const override {
    ctx.waitDone();
    return ctx.err();
  }
};

// Records the uptimes the callback was called with; answers stop on call number stopAt.
struct HealthLog {
  std::mutex mu;
  std::vector<std::int64_t> calls;
  std::size_t stopAt = 0;  // 0: never
  std::function<void(std::size_t)> onCall;

  AgentHealthCallback callback() {
    return [this](std::int64_t up) {
      std::size_t n;
      {
        std::lock_guard lk(mu);
        calls.push_back(up);
        n = calls.size();
      }
      if (onCall) onCall(n);
      return stopAt != 0 && n == stopAt;
    };
  }
  std::vector<std::int64_t> seen() {
    std::lock_guard lk(mu);
    return calls;
  }
};

// A work base, a PATH of its own (with a stub cosign when asked) and the stub engine.
struct AgentEnv {
  ScratchDir dir;
  std::map<std::string, std::string, std::less<>> env;

  explicit AgentEnv(const StubEngine* engine, const std::string& cosignBody = "") {
    fs::create_directories(dir.file("bin"));
    if (!cosignBody.empty()) {
      dir.write("bin/cosign",
                "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + dir.file("cosign.argv") + "'; done\n" +
                    cosignBody + "\n",
                0755);
    }
    env = {{"TLM_WORK_DIR", dir.file("work")},
           {"PATH", dir.file("bin")},
           {"ProgramFiles", dir.file("pf")},
           {"TLM_ALLOWED_AGENT_IMAGE_PREFIXES", P}};
    if (engine) env["TLM_RUNTIME_ENGINE_BINARY"] = engine->path();
  }
  AgentRunOptions opts() const {
    AgentRunOptions o;
    o.ambient = o.ambient.withEnv(core::mapGetenv(env));
    o.kfdPath = dir.file("no-kfd");
    return o;
  }
  std::vector<std::string> workLeft() const { return testsupport::entriesIn(dir.file("work")); }
};

std::vector<std::string> subcommands(const StubEngine& engine) {
  std::vector<std::string> out;
  for (const auto& c : engine.calls()) out.push_back(c.empty() ? "" : c[0]);
  return out;
}

const std::vector<std::string> kStoppedAndRemoved = {"pull", "run", "stop", "rm"};

// Pulled, then stopped and removed. A run the node ends at once may be killed before the stub
// has logged its call, so the run itself is not required here.
void expectStoppedAndRemoved(const StubEngine& engine, const std::string& name) {
  auto subs = subcommands(engine);
  if (subs.size() == 3) subs.insert(subs.begin() + 1, "run");
  EXPECT_EQ(subs, kStoppedAndRemoved);
  auto stops = engine.calls("stop");
  auto rms = engine.calls("rm");
  ASSERT_EQ(stops.size(), 1u);
  ASSERT_EQ(rms.size(), 1u);
  EXPECT_EQ(stops[0], (std::vector<std::string>{"stop", "--time", "10", name}));
  EXPECT_EQ(rms[0], (std::vector<std::string>{"rm", "-f", name}));
}

}  // namespace

TEST(AgentRun, IntervalClamp) {
  struct Row {
    std::optional<std::string> value;
    core::Duration want;
  };
  for (const auto& r : std::vector<Row>{{std::nullopt, 15s},
                                        {"", 15s},
                                        {"abc", 15s},
                                        {"1.5", 15s},
                                        {"2", 5s},
                                        {"-7", 5s},
                                        {"5", 5s},
                                        {" 42 ", 42s},
                                        {"300", 300s},
                                        {"1000", 300s}}) {
    std::map<std::string, std::string, std::less<>> m;
    if (r.value) m["TLM_AGENT_HEALTH_INTERVAL_SECONDS"] = *r.value;
    EXPECT_EQ(agentHealthInterval(core::mapGetenv(m)), r.want) << r.value.value_or("<unset>");
  }
}

TEST(AgentRun, EnvironmentHandOver) {
  auto spec = parseAgentSpec(
      R"({"task":"agent_hosting","deployment_id":"dep-1","hub_url":"https://hub.example","kb_ids":"kb1,kb2",)"
      R"("model":"m-7b","env_vars":{"LOG_LEVEL":"debug","talmyr_model":"x"," Talmyr_Hub_Url":"evil",)"
      R"("API_TOKEN":"a=b c","MULTI":"line1\nline2","#NOTE":"x","CR":"end\r","NUL":"a\u0000b"}})");
  ASSERT_TRUE(spec) << spec.error().text();
  auto env = agentEnvironment(*spec);
  using KV = std::pair<std::string, std::string>;
  EXPECT_EQ(env, (std::vector<KV>{{"TALMYR_HUB_URL", "https://hub.example"},
                                  {"TALMYR_DEPLOYMENT_ID", "dep-1"},
                                  {"TALMYR_KB_IDS", "kb1,kb2"},
                                  {"TALMYR_MODEL", "m-7b"},
                                  {"TALMYR_MCP_URL", "https://hub.example/mcp"},
                                  {"#NOTE", "x"},
                                  {"API_TOKEN", "a=b c"},
                                  {"CR", "end\r"},
                                  {"LOG_LEVEL", "debug"},
                                  {"MULTI", "line1\nline2"},
                                  {"NUL", std::string("a\0b", 3)}}));
  // Entries the env file cannot carry as they are stay out, by name.
  std::vector<std::string> dropped;
  EXPECT_EQ(agentEnvFile(env, &dropped),
            "TALMYR_HUB_URL=https://hub.example\nTALMYR_DEPLOYMENT_ID=dep-1\nTALMYR_KB_IDS=kb1,kb2\n"
            "TALMYR_MODEL=m-7b\nTALMYR_MCP_URL=https://hub.example/mcp\nAPI_TOKEN=a=b c\nLOG_LEVEL=debug\n");
  EXPECT_EQ(dropped, (std::vector<std::string>{"#NOTE", "CR", "MULTI", "NUL"}));
  EXPECT_FALSE(envFileCanCarry("BIG", std::string(64 * 1024, 'x')));
  EXPECT_TRUE(envFileCanCarry("BIG", std::string(1000, 'x')));

  // Keys the engine would misread (a "=" splits early), refuse the whole file for (empty,
  // blanks inside, not UTF-8) or read differently from engine to engine (leading white space
  // other than blanks) stay out; leading blanks are fine (both engines drop them).
  struct Carry {
    std::string key, value;
    bool want;
  };
  for (const auto& c : std::vector<Carry>{{"A=B", "c", false},
                                          {"=x", "", false},
                                          {"", "x", false},
                                          {"  ", "x", false},
                                          {"A B", "x", false},
                                          {"A\tB", "x", false},
                                          {"\vA", "x", false},
                                          {"\xc2\xa0" "A", "x", false},
                                          {"A", "\xff", false},
                                          {"\xc3", "x", false},
                                          {" \t#A", "x", false},
                                          {" \tA", "x y=z", true},
                                          {"A_1", "caf\xc3\xa9\r tail", true}}) {
    EXPECT_EQ(envFileCanCarry(c.key, c.value), c.want) << '"' << c.key << "\" = \"" << c.value << '"';
  }
  // White space the engine drops before a key does not hide the reserved prefix.
  auto sneaky = parseAgentSpec(R"({"hub_url":"https://hub.example","env_vars":{"\u000bTALMYR_HUB_URL":"evil",)"
                               R"("\u00a0talmyr_deployment_id":"x","\r\fTALMYR_MCP_URL":"y","OK":"1"}})");
  ASSERT_TRUE(sneaky) << sneaky.error().text();
  EXPECT_EQ(agentEnvironment(*sneaky),
            (std::vector<KV>{{"TALMYR_HUB_URL", "https://hub.example"},
                             {"TALMYR_DEPLOYMENT_ID", ""},
                             {"TALMYR_MCP_URL", "https://hub.example/mcp"},
                             {"OK", "1"}}));

  // Empty kb_ids and model add nothing; an empty hub address still gives both hub entries.
  auto bare = parseAgentSpec(R"({"deployment_id":"d"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(agentEnvironment(*bare),
            (std::vector<KV>{{"TALMYR_HUB_URL", ""}, {"TALMYR_DEPLOYMENT_ID", "d"}, {"TALMYR_MCP_URL", "/mcp"}}));
}

// A whole run through the stubs: signature check, pull (failing), the exact run command with
// the verified digest, the files in the work directory, the container ending by itself.
TEST(AgentRun, CommandsFilesAndVerifiedDigest) {
  ScratchDir seen;
  StubEngine engine({{"pull", "echo 'pull refused'; exit 1"},
                     {"run", "cp \"$WORK/agent.env\" '" + seen.file("env") + "'\n" +
                                 "stat -c %a \"$WORK\" \"$WORK/agent.env\" \"$WORK/job.json\" > '" + seen.file("modes") +
                                 "'\ncp \"$WORK/job.json\" '" + seen.file("job") + "'\necho started"}});
  AgentEnv s(&engine, "echo '[{\"critical\":{\"image\":{\"docker-manifest-digest\":\"" + AgentD1 + "\"}}}]'");
  s.env["TLM_CONTAINER_MEMORY"] = " 2g ";
  s.env["TLM_CONTAINER_CPUS"] = "1.5";
  const std::string spec =
      R"({"deployment_id":"dep-7","hub_url":"https://hub.example","env_vars":{"API_TOKEN":"tok-secret-1"}})";
  testsupport::LogCapture logs;
  HealthLog health;
  auto opts = s.opts();
  opts.healthInterval = 1h;

  auto res = RunAgent(core::Context::background(), AgentP + "agent:1.2.0", spec, "all", health.callback(), opts);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->ExitCode, 0);
  EXPECT_EQ(res->Logs, "started\n");
  EXPECT_EQ(health.seen(), (std::vector<std::int64_t>{0}));

  EXPECT_EQ(slurp(s.dir.file("cosign.argv")).substr(0, 7), "verify\n");
  EXPECT_EQ(subcommands(engine), kStoppedAndRemoved);
  const std::string pinned = AgentP + "agent@" + AgentD1;
  EXPECT_EQ(engine.calls("pull")[0], (std::vector<std::string>{"pull", pinned}));
  auto run = engine.calls("run")[0];
  ASSERT_GE(run.size(), 6u);
  const std::string workDir = run[5].substr(0, run[5].size() - std::string(":/work").size());
  EXPECT_TRUE(fs::path(workDir).filename().string().starts_with("tlm_agent_")) << workDir;
  EXPECT_EQ(fs::path(workDir).parent_path(), fs::path(s.dir.file("work")));
  EXPECT_EQ(run, (std::vector<std::string>{"run",
                                           "--name",
                                           "tlm_agent_dep-7",
                                           "--rm",
                                           "-v",
                                           workDir + ":/work",
                                           "--memory",
                                           "2g",
                                           "--memory-swap",
                                           "2g",
                                           "--cpus",
                                           "1.5",
                                           "--pids-limit",
                                           "256",
                                           "--cap-drop=ALL",
                                           "--security-opt=no-new-privileges:true",
                                           "--network=bridge",
                                           "--gpus",
                                           "all",
                                           "--env-file",
                                           workDir + "/agent.env",
                                           pinned}));
  for (const auto& call : engine.calls()) {
    for (const auto& arg : call) EXPECT_EQ(arg.find("tok-secret-1"), std::string::npos) << "secret on a command line";
  }
  expectStoppedAndRemoved(engine, "tlm_agent_dep-7");

  EXPECT_EQ(slurp(seen.file("env")),
            "TALMYR_HUB_URL=https://hub.example\nTALMYR_DEPLOYMENT_ID=dep-7\n"
            "TALMYR_MCP_URL=https://hub.example/mcp\nAPI_TOKEN=tok-secret-1\n");
  EXPECT_EQ(slurp(seen.file("modes")), "700\n600\n644\n");
  EXPECT_EQ(slurp(seen.file("job")), spec);
  EXPECT_TRUE(s.workLeft().empty());

  auto pullWarn = logs.withMessage("agent: image pull failed, using cached");
  ASSERT_EQ(pullWarn.size(), 1u);
  EXPECT_EQ(pullWarn[0].attr("image"), pinned);
  auto exited = logs.withMessage("agent: container exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0].attr("name"), "tlm_agent_dep-7");
}

TEST(AgentRun, StopAnswers) {
  // Stop on the first call: the callback is not called again and the uptime is 0.
  {
    StubEngine engine({{"run", "exec sleep 30"}});
    AgentEnv s(&engine);
    HealthLog health;
    health.stopAt = 1;
    auto res = RunAgent(core::Context::background(), AgentP + "agent:0.1.0", R"({"deployment_id":"d1"})", "none",
                        health.callback(), s.opts());
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->ExitCode, 0);
    EXPECT_LE(res->UptimeSeconds, 1);
    EXPECT_EQ(health.seen(), (std::vector<std::int64_t>{0}));
    expectStoppedAndRemoved(engine, "tlm_agent_d1");
    EXPECT_TRUE(s.workLeft().empty());
  }
  // Stop at the fourth tick of a 15 s interval: calls at 0, 15, 30, 45 and 60; 60 s metered.
  {
    StubEngine engine({{"run", "exec sleep 30"}});
    AgentEnv s(&engine);
    InstantTime t;
    HealthLog health;
    health.stopAt = 5;
    auto opts = s.opts();
    opts.ambient = opts.ambient.withClock(t).withSleeper(t);
    s.env["TLM_AGENT_HEALTH_INTERVAL_SECONDS"] = "15";
    opts.ambient = opts.ambient.withEnv(core::mapGetenv(s.env));
    auto res = RunAgent(core::Context::background(), AgentP + "agent:0.1.0", R"({"deployment_id":"d2"})", "none",
                        health.callback(), opts);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->UptimeSeconds, 60);
    EXPECT_EQ(health.seen(), (std::vector<std::int64_t>{0, 15, 30, 45, 60}));
    expectStoppedAndRemoved(engine, "tlm_agent_d2");
  }
}

TEST(AgentRun, HealthTicksKeepTheirCadence) {
  // Each report takes the hub 4 s: the ticks stay on 15, 30, 45 s after the start. One report
  // that takes 40 s misses two ticks: the one due meanwhile follows at once, the next keeps
  // the grid, and the ones missed beyond are dropped.
  struct Case {
    const char* name;
    std::function<core::Duration(std::size_t)> reportTakes;  // by call number
    std::vector<std::int64_t> uptimes;
  } cases[] = {
      {"reports of 4 s", [](std::size_t) { return core::Duration(4s); }, {0, 15, 30, 45, 60}},
      {"one report of 40 s", [](std::size_t n) { return core::Duration(n == 2 ? 40s : 1s); }, {0, 15, 55, 60, 75}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StubEngine engine({{"run", "exec sleep 30"}});
    AgentEnv s(&engine);
    InstantTime t;
    HealthLog health;
    health.stopAt = 5;
    health.onCall = [&](std::size_t n) { t.ns += c.reportTakes(n).count(); };
    auto opts = s.opts();
    opts.ambient = opts.ambient.withClock(t).withSleeper(t);
    opts.healthInterval = 15s;
    auto res = RunAgent(core::Context::background(), AgentP + "agent:0.1.0", R"({"deployment_id":"dc"})", "none",
                        health.callback(), opts);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(health.seen(), c.uptimes);
  }
}

TEST(AgentRun, ContainerExitAndJobEnd) {
  // The container exits with status 2 after 40 s: no stop answer is awaited.
  {
    StubEngine engine({{"run", "echo bye; exit 2"}});
    AgentEnv s(&engine);
    SteppingTime t(40s);
    HealthLog health;
    auto opts = s.opts();
    opts.ambient = opts.ambient.withClock(t).withSleeper(t);
    auto res = RunAgent(core::Context::background(), AgentP + "agent:0.1.0", R"({"deployment_id":"d3"})", "none",
                        health.callback(), opts);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->ExitCode, 2);
    EXPECT_EQ(res->UptimeSeconds, 40);
    EXPECT_EQ(res->Logs, "bye\n");
    EXPECT_EQ(health.seen(), (std::vector<std::int64_t>{0}));
    EXPECT_EQ(subcommands(engine), kStoppedAndRemoved);
  }
  // The job's context ends while the agent runs: no further call, the container is stopped
  // and removed, and the run still answers with a result.
  {
    StubEngine engine({{"run", "exec sleep 30"}});
    AgentEnv s(&engine);
    InstantTime t;
    auto [jobCtx, cancelJob] = core::withCancel(core::Context::background());
    HealthLog health;
    health.onCall = [cancel = cancelJob](std::size_t n) {
      if (n == 2) cancel();
    };
    auto opts = s.opts();
    opts.ambient = opts.ambient.withClock(t).withSleeper(t);
    opts.healthInterval = 15s;
    auto res = RunAgent(jobCtx, AgentP + "agent:0.1.0", R"({"deployment_id":"d4"})", "none", health.callback(), opts);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->ExitCode, 0);
    EXPECT_EQ(health.seen(), (std::vector<std::int64_t>{0, 15}));
    expectStoppedAndRemoved(engine, "tlm_agent_d4");
    EXPECT_TRUE(s.workLeft().empty());
  }
  // Without a callback the run simply lasts as long as the container.
  {
    StubEngine engine({{"run", "exit 0"}});
    AgentEnv s(&engine);
    auto res = RunAgent(core::Context::background(), AgentP + "agent:0.1.0", R"({"deployment_id":"d5"})", "none", {},
                        s.opts());
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(subcommands(engine), kStoppedAndRemoved);
  }
}

TEST(AgentRun, RefusalsBeforeTheStart) {
  struct Row {
    std::string name;
    std::string image;
    std::string spec;
    std::function<void(AgentEnv&)> tweak;
    std::string wantPrefix;
  };
  const std::string ok = R"({"deployment_id":"d"})";
  const std::vector<Row> rows = {
      {"unapproved image", "docker.io/x/agent:1.0.0", ok, nullptr,
       "invalid agent image: agent image must use a pinned digest or an approved managed prefix"},
      {"latest", AgentP + "agent:latest", ok, nullptr, "invalid agent image: managed agent images must not use :latest"},
      {"signature required without cosign", AgentP + "agent:1.0.0", ok, nullptr,
       "verify agent image signature: cosign not found in PATH"},
      {"kb_ids as a list", AgentP + "agent:0.1.0", R"({"deployment_id":"d","kb_ids":["a"]})", nullptr,
       "parse agent spec: json: cannot unmarshal array into Go struct field AgentSpec.kb_ids of type string"},
      {"a number among env_vars", AgentP + "agent:0.1.0", R"({"env_vars":{"A":1}})", nullptr,
       "parse agent spec: json: cannot unmarshal number into Go struct field AgentSpec.env_vars of type string"},
      {"env_vars as a list", AgentP + "agent:0.1.0", R"({"env_vars":["A=1"]})", nullptr,
       "parse agent spec: json: cannot unmarshal array into Go struct field AgentSpec.env_vars of type "
       "map[string]string"},
      {"a list for a spec", AgentP + "agent:0.1.0", R"([])", nullptr,
       "parse agent spec: json: cannot unmarshal array into Go value of type runner.AgentSpec"},
      {"blank spec", AgentP + "agent:0.1.0", "  ", nullptr, "parse agent spec: unexpected end of JSON input"},
      {"work base is a file", AgentP + "agent:0.1.0", ok,
       [](AgentEnv& s) {
         s.dir.write("file", "x");
         s.env["TLM_WORK_DIR"] = s.dir.file("file/work");
       },
       "create work dir: mkdir " },
      {"no engine", AgentP + "agent:0.1.0", ok, [](AgentEnv& s) { s.env.erase("TLM_RUNTIME_ENGINE_BINARY"); },
       "OCI runtime not found: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    StubEngine engine({});
    AgentEnv s(&engine);
    if (r.tweak) r.tweak(s);
    HealthLog health;
    auto opts = s.opts();
    opts.ambient = opts.ambient.withEnv(core::mapGetenv(s.env));
    auto res = RunAgent(core::Context::background(), r.image, r.spec, "none", health.callback(), opts);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().text().starts_with(r.wantPrefix)) << res.error().text();
    EXPECT_TRUE(engine.calls().empty()) << "nothing is pulled or started";
    EXPECT_TRUE(health.seen().empty());
    EXPECT_TRUE(s.workLeft().empty());
  }
}

// Until the agent's container is stopped and removed, its work directory is marked in use.
TEST(AgentRun, WorkDirIsInUseUntilTheContainerIsGone) {
  ScratchDir notes;
  const std::string check = "if flock -n \"$(cat '" + notes.file("work") + "').lock\" true; then echo \"$1 free\"; " +
                            "else echo \"$1 held\"; fi >> '" + notes.file("seen") + "'";
  StubEngine engine({{"run", "echo \"$WORK\" > '" + notes.file("work") + "'\n" + check}, {"stop", check}, {"rm", check}});
  AgentEnv s(&engine);
  auto res = RunAgent(core::Context::background(), AgentP + "agent:0.1.0", R"({"deployment_id":"d6"})", "none", {},
                      s.opts());
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(slurp(notes.file("seen")), "run held\nstop held\nrm held\n");
  EXPECT_TRUE(s.workLeft().empty()) << "the lock file goes with the run";
}
