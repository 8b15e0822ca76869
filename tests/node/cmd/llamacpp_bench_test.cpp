// The llamacpp-bench subcommand: its options and time-out parser in process, then the built
// program against a recording stub, the fake llama-server and the real llama-server.
#include "node/cmd/llamacpp_bench.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "node/cmd/command.h"
#include "node/cmd/program_run.h"
#include "support/fake_llama.h"
#include "support/llama_env.h"

using namespace talmyr;
using namespace talmyr::node;
using talmyr::node::testutil::ProgramHome;

// Empty or blank text gives 60000 ms, and a bare integer counts as milliseconds. Unit durations
// are truncated to whole milliseconds, so 1999us is 1 and 500us is 0, which is accepted. Zero or
// negative inputs are rejected, and an integer too large for 64 bits is invalid.
TEST(LlamaCppBenchTimeout, MillisecondsDurationsAndErrors) {
  struct Case {
    const char* name;
    std::string text;
    int64_t ms;           // when err is empty
    std::string err;
  };
  const Case cases[] = {
      {"empty is the default", "", 60000, ""},
      {"blank is the default", "  \t", 60000, ""},
      {"a number is milliseconds", "1500", 1500, ""},
      {"trimmed", " 250 ", 250, ""},
      {"seconds", "90s", 90000, ""},
      {"compound", "1m30s", 90000, ""},
      {"fraction", "2.5m", 150000, ""},
      {"truncated to whole ms", "1999us", 1, ""},
      {"below a millisecond is 0", "500us", 0, ""},
      {"zero", "0", 0, "timeout must be greater than zero"},
      {"negative number", "-5", 0, "timeout must be greater than zero"},
      {"negative duration", "-5s", 0, "timeout must be greater than zero"},
      {"zero duration", "0s", 0, "timeout must be greater than zero"},
      {"word", "xyz", 0, "invalid timeout \"xyz\""},
      {"number without unit beyond 64 bits", "99999999999999999999", 0, "invalid timeout \"99999999999999999999\""},
      {"quoted with escapes", "5 \"s\"", 0, "invalid timeout \"5 \\\"s\\\"\""},
  };
  // An error case must fail with exactly the listed text.
  for (const auto& c : cases) {
    auto r = parseLlamaCppBenchTimeoutMs(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, c.ms) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.err) << c.name;
    }
  }
}

// With no flags: no model, 32 tokens, 60000 ms, streaming, 3 measured runs, 1 warm-up, temperature
// 0 and text output.
TEST(LlamaCppBenchFlags, ConfigurationIsCheckedThenCompleted) {
  auto defaults = parseLlamaCppBenchFlags({});
  ASSERT_TRUE(defaults) << defaults.error().text();
  const llamacpp::BenchmarkConfig& d = defaults->config;
  EXPECT_EQ(d.ModelID, "");
  EXPECT_EQ(d.MaxTokens, 32);
  EXPECT_EQ(d.TimeoutMs, 60000);
  EXPECT_TRUE(d.Streaming);
  EXPECT_EQ(d.MeasuredRuns, 3);
  EXPECT_EQ(d.WarmupRuns, 1);
  EXPECT_EQ(d.Temperature, 0);
  EXPECT_FALSE(defaults->json);

  // Zeros take the defaults; a sub-millisecond time-out too.
  auto zeros = parseLlamaCppBenchFlags({"-runs", "0", "--max-tokens=0", "-warmup-runs=0", "-timeout", "500us",
                                        "-model", " tiny.gguf ", "-json"});
  ASSERT_TRUE(zeros) << zeros.error().text();
  EXPECT_EQ(zeros->config.MeasuredRuns, 3);
  EXPECT_EQ(zeros->config.MaxTokens, 32);
  EXPECT_EQ(zeros->config.WarmupRuns, 0);
  EXPECT_EQ(zeros->config.TimeoutMs, 60000);
  EXPECT_EQ(zeros->config.ModelID, "tiny.gguf");
  EXPECT_TRUE(zeros->json);

  // The checks in their order: the first failing one is reported.
  auto bad = parseLlamaCppBenchFlags({"-runs=-1", "-max-tokens=-1", "-warmup-runs=-1"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "max_tokens must be non-negative");
  // measured_runs is checked before warmup_runs.
  auto runs = parseLlamaCppBenchFlags({"-warmup-runs=-1", "-runs=-1"});
  ASSERT_FALSE(runs);
  EXPECT_EQ(runs.error().text(), "measured_runs must be non-negative");

  // Help comes back as an error that matches errHelpRequested, and the caller decides how to exit.
  auto help = parseLlamaCppBenchFlags({"-help"});
  ASSERT_FALSE(help);
  EXPECT_TRUE(core::is(help.error(), errHelpRequested));
}

namespace {

// A fake llama-server copied where the sidecar is told to find it, and its model.
struct StubSidecar {
  // The temporary folder holding the fake server, its record file and the model.
  core::fs::TempDir dir;
  testsupport::FakeLlamaInstall install;
  std::string model;
  // A free loopback port for the sidecar.
  int port = 0;

  // Failures here are EXPECT checks, not fatal ones, so a failed step leaves its field empty or
  // default and the test goes on.
  static StubSidecar make(testsupport::FakeLlamaScript script = {}) {
    StubSidecar s;
    auto dir = core::fs::TempDir::make("talmyr-bench-stub-");
    EXPECT_TRUE(dir);
    // The folder is moved into the stub so it lives as long as the stub.
    s.dir = std::move(*dir);
    auto installed = testsupport::installFakeLlamaServer(s.dir.path(), std::move(script));
    EXPECT_TRUE(installed) << installed.error().text();
    if (installed) s.install = *installed;
    auto model = testsupport::writeFakeGguf(s.dir.path() + "/tiny.gguf");
    EXPECT_TRUE(model);
    if (model) s.model = *model;
    s.port = testsupport::freeLoopbackPort();
    return s;
  }
  // Enables the sidecar with the fake server, the model, the port and the thread setting. The
  // bench switch TLM_LLAMA_CPP_BENCH=1 is added only when asked.
  std::vector<std::string> env(bool benchSwitch) const {
    std::vector<std::string> e{"TLM_LLAMA_CPP_ENABLED=1", "TLM_LLAMA_CPP_SERVER_PATH=" + install.program,
                               "TLM_LLAMA_CPP_MODEL_PATH=" + model, "TLM_LLAMA_CPP_PORT=" + std::to_string(port),
                               std::string(testsupport::kLlamaThreadsEnv)};
    if (benchSwitch) e.push_back("TLM_LLAMA_CPP_BENCH=1");
    return e;
  }
  // Launches are counted from the fake server's record file.
  std::size_t starts() const { return testsupport::readFakeLlamaRecord(install.record).launches.size(); }
};

// The processes whose program (first command-line word) is `program`, and when `port` is not
// 0, whose arguments hold "--port" and that port.
std::vector<int> processesRunning(const std::string& program, int port = 0) {
  std::vector<int> pids;
  // Only numeric /proc entries are processes. cmdline holds the arguments separated by NUL bytes.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::vector<std::string> argv;
    for (std::string arg; std::getline(in, arg, '\0');) argv.push_back(arg);
    // argv[0] must equal program exactly, so a process started under another path is not counted.
    if (argv.empty() || argv[0] != program) continue;
    bool onPort = port == 0;
    // i + 1 < size keeps the port word inside argv. The loop ends once a matching "--port" pair is
    // found.
    for (std::size_t i = 1; i + 1 < argv.size() && !onPort; ++i) {
      onPort = argv[i] == "--port" && argv[i + 1] == std::to_string(port);
    }
    if (onPort) pids.push_back(std::stoi(name));
  }
  return pids;
}

}  // namespace

// Help exits 0 silently whether or not the switch is set. Option errors exit 2 and are reported
// before the switch is checked, so the switch error appears only when the options parse.
TEST(LlamaCppBenchProgram, UsageErrorsAndTheSwitch) {
  ProgramHome home;
  StubSidecar stub = StubSidecar::make();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool benchSwitch;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {"help is silent success", {"--help"}, true, 0, ""},
      {"short help too, switch or not", {"-h"}, false, 0, ""},
      {"a word for a number", {"--runs", "abc"}, true, 2, "invalid value \"abc\" for flag -runs: parse error\n"},
      {"an unknown flag", {"--bogus"}, true, 2, "flag provided but not defined: -bogus\n"},
      {"a positional word", {"-json", "extra"}, true, 2,
       "usage: talmyr-node llamacpp-bench --json --max-tokens 32 --runs 3\n"},
      {"negative tokens", {"--max-tokens", "-1"}, true, 2, "max_tokens must be non-negative\n"},
      {"zero time-out", {"--timeout", "0"}, true, 2, "timeout must be greater than zero\n"},
      {"negative time-out", {"--timeout=-5s"}, true, 2, "timeout must be greater than zero\n"},
      {"time-out neither number nor duration", {"--timeout", "xyz"}, true, 2, "invalid timeout \"xyz\"\n"},
      {"switch unset", {"-runs", "1"}, false, 2, "TLM_LLAMA_CPP_BENCH=1 required for llama.cpp benchmark\n"},
  };
  for (const auto& c : cases) {
    // Builds the argument list: the subcommand word followed by the case's arguments.
    auto r = home.run([&] {
      std::vector<std::string> a{"llamacpp-bench"};
      a.insert(a.end(), c.args.begin(), c.args.end());
      return a;
    }(), stub.env(c.benchSwitch));
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  // Every case ended before a sidecar existed: nothing was started.
  EXPECT_EQ(stub.starts(), 0u);
}

// Success prints a status line starting with completed, available and healthy, after exactly one
// launch.
TEST(LlamaCppBenchProgram, ALaunchedServerIsAwaitedMeasuredAndStopped) {
  // The server answers 503 "Loading model" to its first health probe: the command waits for
  // it, measures, and stops it.
  testsupport::FakeLlamaScript script;
  // loading = 1 makes the first health probe answer 503.
  script.loading = 1;
  StubSidecar stub = StubSidecar::make(script);
  ProgramHome home;
  auto r = home.run({"llamacpp-bench", "-runs", "1", "-warmup-runs", "0", "-max-tokens", "4"}, stub.env(true));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("llama.cpp benchmark status=completed available=true healthy=true ")) << r.out;
  EXPECT_EQ(stub.starts(), 1u);
  // Leftover processes are killed before the assertion, so a failure does not leave servers
  // running after the test.
  const std::vector<int> left = processesRunning(stub.install.program);
  for (int pid : left) ::kill(pid, SIGKILL);
  EXPECT_TRUE(left.empty()) << left.size() << " llama-server process(es) outlived the command";
}

TEST(LlamaCppBenchProgram, ALaunchedServerDoesNotOutliveTheCommand) {
  // The server never finishes loading, so the benchmark finds it unhealthy at its time-out and
  // fails; the process it launched must be gone when the command has returned.
  testsupport::FakeLlamaScript script;
  // loading = -1 never finishes loading. With a 1s time-out the benchmark reports failed and exits
  // 1.
  script.loading = -1;
  StubSidecar stub = StubSidecar::make(script);
  ProgramHome home;
  auto r = home.run({"llamacpp-bench", "-runs", "1", "-warmup-runs", "0", "-timeout", "1s"}, stub.env(true));
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_TRUE(r.out.starts_with("llama.cpp benchmark status=failed ")) << r.out;
  // The command returned only after its server was reaped: no process runs the stub now (one
  // left behind would still be loading).
  const std::vector<int> left = processesRunning(stub.install.program);
  for (int pid : left) ::kill(pid, SIGKILL);
  EXPECT_TRUE(left.empty()) << left.size() << " llama-server process(es) outlived the command";
}

// A 500 from chat completions fails the benchmark with exit 1. The -json output is one object
// ending in a newline.
TEST(LlamaCppBenchProgram, AServerAnsweringErrorsFailsTheBenchmark) {
  testsupport::FakeLlamaScript script;
  script.on("POST", "/v1/chat/completions",
            testsupport::FakeLlamaAnswer::error(500, "model crashed", "server_error"));
  StubSidecar stub = StubSidecar::make(script);  // the command's own server answers the errors
  ProgramHome home;
  auto r = home.run({"llamacpp-bench", "-runs=1", "-warmup-runs=0", "-max-tokens=4", "-json"}, stub.env(true));
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.out.find("\"status\":\"failed\""), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("}\n")) << r.out;
  EXPECT_EQ(stub.starts(), 1u);
  const auto requests = testsupport::readFakeLlamaRecord(stub.install.record).requests;
  // The record shows the completion request was sent, so the failure came from the server's
  // answer.
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                          [](const auto& req) { return req.path == "/v1/chat/completions"; }));
}

// A real llama-server that another program runs on the sidecar's port is never measured, however
// healthy: the command launches nothing beside it, says the port is in use, and leaves it running.
TEST(LlamaCppBenchProgram, ARealServerOfAnotherProgramIsNeverMeasured) {
  // The real server already holds the port, so the command exits 1 with a port-in-use error and
  // launches nothing. The only process using that port is still the server's own pid.
  TALMYR_REQUIRE_LLAMA(tools);
  auto server = testsupport::RealLlamaServer::start(tools);
  ASSERT_TRUE(server) << server.error().text();
  ProgramHome home;
  auto r = home.run({"llamacpp-bench", "-runs", "1", "-warmup-runs", "0", "-max-tokens", "4"},
                    {"TLM_LLAMA_CPP_BENCH=1", "TLM_LLAMA_CPP_ENABLED=1", "TLM_LLAMA_CPP_SERVER_PATH=" + tools.server,
                     "TLM_LLAMA_CPP_MODEL_PATH=" + tools.model(), "TLM_LLAMA_CPP_PORT=" + std::to_string(server->port()),
                     std::string(testsupport::kLlamaThreadsEnv)});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("llama.cpp benchmark status=failed available=true healthy=false ")) << r.out;
  EXPECT_EQ(r.err, "llama.cpp sidecar: port " + std::to_string(server->port()) +
                       " on 127.0.0.1 is already in use: a server this node did not launch answers there\n");
  EXPECT_EQ(processesRunning(tools.server, server->port()), std::vector<int>{server->pid()});
}

// With a free port the command launches the real server, measures it, and reports the backend as
// measured. No process on that port is left afterwards.
TEST(LlamaCppBenchProgram, LaunchesTheRealServerMeasuresAndStopsIt) {
  TALMYR_REQUIRE_LLAMA(tools);
  const int port = testsupport::freeLoopbackPort();
  ProgramHome home;
  auto r = home.run({"llamacpp-bench", "-runs", "1", "-warmup-runs", "0", "-max-tokens", "4"},
                    {"TLM_LLAMA_CPP_BENCH=1", "TLM_LLAMA_CPP_ENABLED=1", "TLM_LLAMA_CPP_SERVER_PATH=" + tools.server,
                     "TLM_LLAMA_CPP_MODEL_PATH=" + tools.model(), "TLM_LLAMA_CPP_PORT=" + std::to_string(port),
                     "TLM_LLAMA_CPP_THREADS=1", std::string(testsupport::kLlamaThreadsEnv)});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("llama.cpp benchmark status=completed available=true healthy=true ")) << r.out;
  EXPECT_NE(r.out.find(" proof_status=llamacpp_backend_measured\n"), std::string::npos) << r.out;
  const std::vector<int> left = processesRunning(tools.server, port);
  for (int pid : left) ::kill(pid, SIGKILL);
  EXPECT_TRUE(left.empty()) << left.size() << " llama-server process(es) outlived the command";
}
