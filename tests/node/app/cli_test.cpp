/*
 * Tests the node's command-line entry point, runMain, which takes argv, two output streams, an
 * environment lookup and EntryHooks. Harness swaps every hook for a recorder that appends to
 * `ran`, so a test can check which roads ran and in what order without starting anything. An exact
 * first word picks a subcommand, which gets the remaining arguments unparsed. Otherwise global
 * flags are parsed, and a bad flag prints a message plus usage and exits 2. A good parse leads to
 * logger, then service or console, then node. The last tests use the real subcommand table and
 * default hooks for self-tests and signal handling.
 */
#include "node/app/cli.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>

#include "node/app/startup.h"

using namespace talmyr;
using namespace talmyr::node;

namespace {

// An entry point whose every road is recorded instead of taken.
struct Harness {
  // Calls in the order they happened. Tests compare the whole vector, so an extra, missing or
  // reordered hook fails the check.
  std::vector<std::string> ran;  // "sub:<name>:<args...>", "logger", "service", "console", "node"
  GlobalFlags nodeFlags;
  // What the recorded runNode returns. Its default is success, so a run exits 0 unless a test
  // stores a failure here.
  core::Result<void> nodeResult{};
  // The answer isWindowsService gives. It chooses between the service road and the console road.
  bool service = false;
  std::ostringstream out, err;
  // std::less<> allows lookups by string_view. The map reaches runMain only through
  // core::mapGetenv.
  std::map<std::string, std::string, std::less<>> env;

  // Builds fresh hooks for each run. The default table is replaced by recorders with the same
  // names in the same order. For example, a run of {"doctor", "-x"} records "sub:doctor:-x",
  // writes "ran doctor" to out and returns 7.
  EntryHooks hooks() {
    EntryHooks h;
    h.subcommands.clear();
    for (const auto& s : defaultSubcommands()) {
      // The name is captured by value because s refers into the vector returned by
      // defaultSubcommands(), which ends with the loop, while the lambda lives on in h.
      h.subcommands.push_back({s.name, [this, name = s.name](const std::vector<std::string>& args, const core::Getenv&,
                                                             std::ostream& o, std::ostream&) {
                                 std::string rec = "sub:" + name;
                                 for (const auto& a : args) rec += ":" + a;
                                 ran.push_back(rec);
                                 o << "ran " << name;
                                 // An exit code distinct from 0, 1 and 2 shows that the
                                 // subcommand's own result reaches the caller.
                                 return 7;
                               }});
    }
    h.initLogger = [this](const core::Getenv&) { ran.push_back("logger"); };
    h.isWindowsService = [this] { return service; };
    // Like the console hook below, this runs the node with a background context and maps the
    // result through nodeRunExitCode. The node recorder is therefore logged right after this
    // road's name.
    h.runAsWindowsService = [this](const NodeRun& run) {
      ran.push_back("service");
      return nodeRunExitCode(run(core::Context::background()));
    };
    h.runConsole = [this](const NodeRun& run) {
      ran.push_back("console");
      return nodeRunExitCode(run(core::Context::background()));
    };
    // Keeps the parsed flags so tests can inspect what the node received.
    h.runNode = [this](const core::Context&, const GlobalFlags& f) {
      ran.push_back("node");
      nodeFlags = f;
      return nodeResult;
    };
    return h;
  }

  // argv[0] is prepended here, and error tests compare usage against usageText built from this
  // same path.
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), "/opt/talmyr/talmyr-node");
    return runMain(args, out, err, core::mapGetenv(env), hooks());
  }
};

}  // namespace

TEST(Entry, SubcommandsRunAloneOnTheirExactName) {
  const std::vector<std::string> names = {"claim",
                                          "identity",
                                          "doctor",
                                          "heartbeat-preview",
                                          "backend-probe",
                                          "llamacpp-bench",
                                          "memorybench-selftest",
                                          "modelbench-selftest",
                                          "tensorplane-selftest",
                                          "tensorplane-provider-selftest"};
  std::vector<std::string> tableNames;
  for (const auto& s : defaultSubcommands()) tableNames.push_back(s.name);
  // The whole list is compared, so adding, renaming or reordering a subcommand fails this test.
  EXPECT_EQ(tableNames, names);

  for (const auto& name : names) {
    Harness h;
    // Global flags after the name belong to the subcommand; nothing else runs.
    EXPECT_EQ(h.run({name, "-hub", "http://x", "extra"}), 7) << name;
    EXPECT_EQ(h.ran, (std::vector<std::string>{"sub:" + name + ":-hub:http://x:extra"})) << name;
    EXPECT_EQ(h.out.str(), "ran " + name);
  }
}

// A word after a flag, a differently cased name, "--" or "-" is not a subcommand. Each ends flag
// parsing, and the node still starts, with the default hub whenever "-hub" came after that word.
TEST(Entry, NonSubcommandWordsStopFlagParsingAndTheNodeRuns) {
  struct Case {
    std::vector<std::string> args;
    std::string hub;
  } cases[] = {
      {{"-hub", "http://h", "claim"}, "http://h"},  // after a flag: not a subcommand
      {{"Claim", "-hub", "http://h"}, std::string(defaultHubURL())},  // case matters; parsing stops at it
      {{"--", "-hub", "http://h"}, std::string(defaultHubURL())},
      {{"-", "-hub", "http://h"}, std::string(defaultHubURL())},
  };
  for (const auto& c : cases) {
    Harness h;
    EXPECT_EQ(h.run(c.args), 0) << c.args[0];
    EXPECT_EQ(h.ran, (std::vector<std::string>{"logger", "console", "node"})) << c.args[0];
    EXPECT_EQ(h.nodeFlags.hub, c.hub) << c.args[0];
  }
}

TEST(Entry, SubcommandsAreFoundByTheirExactName) {
  std::ostringstream out, err;
  const auto table = defaultSubcommands();
  const Subcommand* doctor = findSubcommand(table, "doctor");
  ASSERT_NE(doctor, nullptr);
  // The real doctor subcommand parses its own arguments, and an unknown flag gives it exit code 2.
  EXPECT_EQ(doctor->run({"-no-such-flag"}, core::mapGetenv({}), out, err), 2);
  EXPECT_EQ(findSubcommand(table, "Doctor"), nullptr);
}

TEST(Flags, GrammarAndValues) {
  struct Case {
    std::vector<std::string> args;
    GlobalFlags want;
    std::vector<std::string> rest;
  };
  // Builds the expected flags from defaults changed only by fn, so every field not named keeps its
  // default.
  auto with = [](auto fn) {
    GlobalFlags f;
    fn(f);
    return f;
  };
  const Case cases[] = {
      {{}, GlobalFlags{}, {}},
      {{"-hub=http://a", "--type", "GPU", "-country", "de", "--referral=r1", "-gpus", "0,1", "-ui-port=0",
        "--max-gpu-util", "75.5"},
       with([](GlobalFlags& f) {
         f.hub = "http://a";
         f.type = "GPU";
         f.country = "de";
         f.referral = "r1";
         f.gpus = "0,1";
         f.uiPort = "0";
         f.maxGPUUtil = 75.5;
       }),
       {}},
      // The last of a repeated flag wins; "=" may hold an empty value; an "=" in the value stays.
      {{"-hub", "a", "-hub=", "-referral=x=y"}, with([](GlobalFlags& f) {
         f.hub = "";
         f.referral = "x=y";
       }),
       {}},
      // A boolean alone is true and never takes the next argument.
      {{"-version", "false"}, with([](GlobalFlags& f) { f.version = true; }), {"false"}},
      {{"--version=false"}, GlobalFlags{}, {}},
      {{"-version=T"}, with([](GlobalFlags& f) { f.version = true; }), {}},
      // A value that looks like a flag is still the value.
      {{"-hub", "-type"}, with([](GlobalFlags& f) { f.hub = "-type"; }), {}},
      // Parsing stops at the first non-flag and after "--".
      {{"-type", "cpu", "node", "-hub", "x"}, with([](GlobalFlags& f) { f.type = "cpu"; }), {"node", "-hub", "x"}},
      {{"--", "-type", "cpu"}, GlobalFlags{}, {"-type", "cpu"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    std::ostringstream err;
    auto p = parseGlobalFlags("talmyr-node", c.args, err);
    // An empty exitCode means the parse succeeded. ASSERT stops a failed case before its fields
    // are compared.
    ASSERT_FALSE(p.exitCode) << i << ": " << err.str();
    EXPECT_EQ(p.flags.version, c.want.version) << i;
    EXPECT_EQ(p.flags.hub, c.want.hub) << i;
    EXPECT_EQ(p.flags.type, c.want.type) << i;
    EXPECT_EQ(p.flags.country, c.want.country) << i;
    EXPECT_EQ(p.flags.referral, c.want.referral) << i;
    EXPECT_EQ(p.flags.gpus, c.want.gpus) << i;
    EXPECT_EQ(p.flags.uiPort, c.want.uiPort) << i;
    // Exact comparison is sound here: 75.5 and 90 are exactly representable doubles.
    EXPECT_EQ(p.flags.maxGPUUtil, c.want.maxGPUUtil) << i;
    EXPECT_EQ(p.rest, c.rest) << i;
    EXPECT_EQ(err.str(), "") << i;
  }
}

// The message names the flag with one dash and without its value, so "--nope=1" is reported as
// "-nope". A value too large for a double, such as 1e999, is reported as out of range rather than
// as a parse error.
TEST(Flags, ErrorsPrintTheMessageAndUsageAndExit2) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-hub"}, "flag needs an argument: -hub"},
      {{"-max-gpu-util", "lots"}, "invalid value \"lots\" for flag -max-gpu-util: parse error"},
      {{"-max-gpu-util=1__0"}, "invalid value \"1__0\" for flag -max-gpu-util: parse error"},
      {{"-max-gpu-util=1e999"}, "invalid value \"1e999\" for flag -max-gpu-util: value out of range"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---hub"}, "bad flag syntax: ---hub"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Harness h;
    EXPECT_EQ(h.run(c.args), 2) << c.message;
    EXPECT_EQ(h.err.str(), c.message + "\n" + usageText("/opt/talmyr/talmyr-node"));
    EXPECT_TRUE(h.ran.empty()) << "no logger, no node for " << c.message;
  }
}

// Any help spelling, even with a value, prints usage to err and exits 0 before any hook runs.
TEST(Flags, HelpPrintsUsageAndExits0) {
  for (std::string arg : {"-h", "--help", "-help=whatever"}) {
    Harness h;
    EXPECT_EQ(h.run({arg}), 0) << arg;
    EXPECT_EQ(h.err.str(), usageText("/opt/talmyr/talmyr-node")) << arg;
    EXPECT_TRUE(h.ran.empty());
  }
}

// Flags appear in alphabetical order with their value type. The boolean -version has no type.
// String defaults are quoted, and the float default prints as 90.
TEST(Flags, UsageText) {
  std::string want = "Usage of ./talmyr-node:\n"
                     "  -country string\n"
                     "    \tDeclared ISO 3166-1 alpha-2 country code for sovereign routing\n"
                     "  -gpus string\n"
                     "    \tManaged OCI GPU selection value (auto|all|none|device list) (default \"auto\")\n"
                     "  -hub string\n"
                     "    \tHub orchestrator base URL (default \"" +
                     std::string(defaultHubURL()) +
                     "\")\n"
                     "  -max-gpu-util float\n"
                     "    \tSkip jobs when GPU utilization exceeds this % (0=disabled) (default 90)\n"
                     "  -referral string\n"
                     "    \tOptional referral code\n"
                     "  -type string\n"
                     "    \tNode device type (gpu|cpu|mobile|iot)\n"
                     "  -ui-port string\n"
                     "    \tLocal operator API port (set 0 to disable) (default \"45890\")\n"
                     "  -version\n"
                     "    \tPrint version and exit\n";
  EXPECT_EQ(usageText("./talmyr-node"), want);
}

// Version is handled before the logger and the environment. A debug level and a junk
// TLM_MAX_GPU_UTIL therefore change nothing, and no hook runs.
TEST(Entry, VersionPrintsOneLineWithoutLogging) {
  Harness h;
  h.env = {{"TLM_LOG_LEVEL", "debug"}, {"TLM_HUB_URL", "http://x"}, {"TLM_MAX_GPU_UTIL", "junk"}};
  EXPECT_EQ(h.run({"--version"}), 0);
  EXPECT_EQ(h.out.str(), "talmyr-node v1.2.101\n");
  EXPECT_EQ(h.err.str(), "");
  EXPECT_TRUE(h.ran.empty());
}

// A parsable TLM_MAX_GPU_UTIL, trimmed of spaces, overrides the flag: " 55.5 " beats -max-gpu-util
// 80, and "-3" is accepted as it is. An unparsable or blank value keeps the flag's value.
TEST(Entry, MaxGPUUtilFromTheEnvironment) {
  struct Case {
    const char* env;  // null: unset
    std::vector<std::string> args;
    double want;
  } cases[] = {
      {nullptr, {}, 90},
      {nullptr, {"-max-gpu-util", "80"}, 80},
      {"0", {"-max-gpu-util", "80"}, 0},  // switches the cap off
      {" 55.5 ", {"-max-gpu-util", "80"}, 55.5},
      {"-3", {}, -3},
      {"abc", {"-max-gpu-util", "80"}, 80},  // unparsable: the flag stays
      {"  ", {"-max-gpu-util", "80"}, 80},
  };
  for (const auto& c : cases) {
    Harness h;
    if (c.env) h.env["TLM_MAX_GPU_UTIL"] = c.env;
    EXPECT_EQ(h.run(c.args), 0);
    EXPECT_EQ(h.nodeFlags.maxGPUUtil, c.want) << (c.env ? c.env : "unset");
    // The process-wide atomic is checked in every case, which shows each run sets it, not only
    // runs that have the variable.
    EXPECT_EQ(maxGPUUtil.load(), c.want);
  }
}

TEST(Entry, NodeRoadsAndExitCodes) {
  {
    Harness h;
    EXPECT_EQ(h.run({"-hub", "http://h"}), 0);
    EXPECT_EQ(h.ran, (std::vector<std::string>{"logger", "console", "node"}));
  }
  {
    Harness h;
    h.service = true;
    EXPECT_EQ(h.run({}), 0);
    EXPECT_EQ(h.ran, (std::vector<std::string>{"logger", "service", "node"}));
  }
  {
    // A node that cannot start is a failure for whoever started the process.
    Harness h;
    // A failed node result maps to exit 1 through nodeRunExitCode.
    h.nodeResult = core::fail(errHubURLRequired);
    EXPECT_EQ(h.run({}), 1);
  }
}

TEST(Entry, LandedSubcommandsRunThroughTheEntryPoint) {
  // The real table runs here, so process setup comes first. The default hooks stay, except a
  // console road that fails the test if it is reached.
  initProcess();
  EntryHooks hooks;  // the real table; nothing else may run
  hooks.runConsole = [](const NodeRun&) -> int {
    ADD_FAILURE() << "the node ran";
    return 99;
  };
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{"talmyr-node", "memorybench-selftest", "-tokens", "8", "-dim", "4"}, "summary_hash: "},
      {{"talmyr-node", "tensorplane-selftest", "-json"}, "\"ok\": true"},
      {{"talmyr-node", "tensorplane-provider-selftest", "-json"}, "\"correctness_status\": \"matched\""},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(runMain(c.argv, out, err, core::mapGetenv({}), hooks), 0) << c.argv[1] << ": " << err.str();
    EXPECT_NE(out.str().find(c.want), std::string::npos) << c.argv[1] << ": " << out.str();
  }
}

// The first SIGTERM cancels the run's context instead of ending the process. A SIGINT raised later
// is held until the run returns, and success still gives 0. A failed result gives 1.
TEST(Entry, ConsoleRunEndsOnTheFirstSignal) {
  auto hooks = defaultEntryHooks();
  int code = hooks.runConsole([](const core::Context& ctx) {
    ::raise(SIGTERM);
    ctx.waitDone();  // cancelled by the signal, not killed by it
    ::raise(SIGINT);  // absorbed until the run returns
    return core::Result<void>();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(hooks.runConsole([](const core::Context&) { return core::Result<void>(core::fail(errNodeKey)); }), 1);
}
