// The doctor subcommand: its options, what the checks are run with, the report and the exit
// code; the flag parser's own output.
#include "node/cmd/doctor.h"

#include <gtest/gtest.h>

#include <sstream>

#include "hub/client.h"
#include "node/jobs/version.h"
#include "platform/platform.h"

using namespace talmyr;
using namespace talmyr::node;

namespace {

// The report code and output, plus the options the checks function received and how many times it
// was called.
struct DoctorRun {
  int code;
  std::string out, err;
  DoctorOptions seen;
  int calls = 0;
};

// The checks are replaced by a lambda that records its options and returns a fixed report with
// hardErrors hard errors. The exit code therefore depends only on that count and on option
// parsing.
DoctorRun runWith(std::vector<std::string> args, std::map<std::string, std::string, std::less<>> env, int hardErrors = 0) {
  DoctorRun r{};
  std::ostringstream out, err;
  OnboardingChecks checks = [&](const DoctorOptions& o) {
    r.seen = o;
    ++r.calls;
    return DoctorReport{"Talmyr node onboarding report\nResult: ...", hardErrors};
  };
  r.code = runDoctor(args, core::mapGetenv(std::move(env)), out, err, checks);
  r.out = out.str();
  r.err = err.str();
  return r;
}

}  // namespace

// Environment values are trimmed, and flags override them. Parsing stops at the first positional
// word, so the later -hub=y is ignored, and the device type is passed on as typed.
TEST(DoctorCommand, OptionsReachTheChecks) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string, std::less<>> env;
    std::string hub, dataDir, type;
  };
  const Case cases[] = {
      {"defaults", {}, {}, std::string(hub::DefaultBaseURL), "", ""},
      {"from the environment, trimmed",
       {},
       {{"TLM_HUB_URL", " http://h.example "}, {"TLM_DATA_DIR", " /var/talmyr "}},
       "http://h.example",
       "/var/talmyr",
       ""},
      {"flags win; words after them are ignored",
       {"--hub", "ftp://x", "-data-dir=/d", "-type", "GPU", "extra", "-hub=y"},
       {{"TLM_HUB_URL", "http://h"}},
       "ftp://x",
       "/d",
       "GPU"},
  };
  for (const auto& c : cases) {
    DoctorRun r = runWith(c.args, c.env);
    EXPECT_EQ(r.code, 0) << c.name << r.err;
    EXPECT_EQ(r.calls, 1) << c.name;
    EXPECT_EQ(r.seen.hubURL, c.hub) << c.name;
    EXPECT_EQ(r.seen.dataDir, c.dataDir) << c.name;
    EXPECT_EQ(r.seen.deviceType, c.type) << c.name;
    EXPECT_EQ(r.seen.agentVersion, agentVersion) << c.name;
    EXPECT_EQ(r.seen.os, platform::osName()) << c.name;
    EXPECT_EQ(r.seen.arch, platform::archName()) << c.name;
    // The command prints the report text with one newline added.
    EXPECT_EQ(r.out, "Talmyr node onboarding report\nResult: ...\n") << c.name;
  }
}

TEST(DoctorCommand, ExitCodes) {
  // Any positive count of hard errors gives exit 1; here 1 and 3 both do.
  EXPECT_EQ(runWith({}, {}, 1).code, 1);  // a hard error
  EXPECT_EQ(runWith({}, {}, 3).code, 1);

  // An unknown flag exits 2 before the checks run and prints the full flag list, sorted by name,
  // after the error line.
  DoctorRun bad = runWith({"--nope"}, {});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.calls, 0);
  EXPECT_EQ(bad.out, "");
  const std::string flagList =
      "Usage of doctor:\n"
      "  -data-dir string\n"
      "    \tNode data directory to check\n"
      "  -hub string\n"
      "    \tHub orchestrator base URL (default \"" +
      std::string(hub::DefaultBaseURL) +
      "\")\n"
      "  -type string\n"
      "    \tNode device type (gpu|cpu|mobile|iot)\n";
  EXPECT_EQ(bad.err, "flag provided but not defined: -nope\n" + flagList);

  // -help exits 0 without running the checks and prints the flag list alone.
  DoctorRun help = runWith({"-help"}, {});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.calls, 0);
  EXPECT_EQ(help.err, flagList);

  std::ostringstream out, err;
  // An empty checks function exits 1 with the not-available message.
  EXPECT_EQ(runDoctor({}, core::mapGetenv({}), out, err, {}), 1);
  EXPECT_EQ(err.str(), "talmyr-node doctor: not available yet\n");
}
