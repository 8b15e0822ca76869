// The doctor subcommand: the built program's report and exit code for the machine it runs on,
// with the hub address, data folder and container engine varied.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "node/cmd/program_run.h"
#include "platform/platform.h"

using namespace talmyr;
using talmyr::node::testutil::ProgramHome;
using talmyr::node::testutil::ProgramRun;

namespace {

// A PATH with no container engine on it: a folder of the test's own.
std::string emptyPath(const ProgramHome& home) {
  // The empty bin folder is made on each call, and create_directories accepts a folder that
  // already exists.
  const std::string bin = home.path() + "/bin";
  std::filesystem::create_directories(bin);
  return "PATH=" + bin;
}

// Substring test used for the report checks, which match parts of the report rather than all of
// it.
bool containsText(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

}  // namespace

// The doctor exits 0 when the report has only warnings and 1 when it has any hard error. Stderr
// must stay empty in every case.
TEST(DoctorProgram, ReportsAndExitCodes) {
  ProgramHome home;
  // a-file is a plain file, so using it as the data folder fails the not-a-directory check.
  // not-yet is missing, but its parent writable exists.
  const std::string file = home.path() + "/a-file";
  std::ofstream(file) << "x";
  const std::string missing = home.path() + "/writable/not-yet";
  std::filesystem::create_directories(home.path() + "/writable");
  // The expected platform line is built from the same platform functions, so it holds on any OS or
  // architecture.
  const std::string platformLine = "Platform: " + platform::osName() + "/" + platform::archName() + "\n";

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::vector<std::string> outHas;
    std::vector<std::string> outLacks;
  };
  // With no engine on PATH every case carries the one OCI warning. An ftp hub is a hard error even
  // with extra words after it, and the hub is echoed with its query, fragment and trailing slashes
  // dropped but its host case kept.
  const Case cases[] = {
      {"no engine: one warning",
       {},
       {emptyPath(home)},
       0,
       {"Talmyr node onboarding report\n" + platformLine + "Result: warnings (0 hard errors, 1 warnings)\n",
        "- [ok] Hub URL: hub URL parsed: https://", "- [ok] Data directory: default data directory will be used\n",
        "- [warning] Optional OCI runtime: Docker/Podman runtime was not detected; native onboarding can continue\n",
        "- [ok] Sandbox policy: default sandbox policy is present"},
       {}},
      {"hub without http(s)",
       {"--hub", "ftp://x", "extra", "words"},
       {emptyPath(home)},
       1,
       {"Result: hard_error (1 hard errors, 1 warnings)\n",
        "- [hard_error] Hub URL: invalid hub URL; set TLM_HUB_URL to an http(s) URL\n"},
       {}},
      {"a token in the hub address never shows",
       {"-hub=https://Hub.Example:8443/api//?token=abc&x=1#frag"},
       {emptyPath(home)},
       0,
       {"- [ok] Hub URL: hub URL parsed: https://Hub.Example:8443/api\n"},
       {"abc", "frag"}},
      {"data folder is a file",
       {"--data-dir", file},
       {emptyPath(home)},
       1,
       {"- [hard_error] Data directory: configured data directory is not writable: path is not a directory\n"},
       {}},
      {"missing folder under a writable parent",
       {"-data-dir", missing},
       {emptyPath(home)},
       0,
       {"- [ok] Data directory: configured data directory is writable\n"},
       {}},
      {"the data folder from the environment",
       {},
       {emptyPath(home), "TLM_DATA_DIR=" + file},
       1,
       {"path is not a directory"},
       {}},
  };
  // Each case's arguments follow the doctor subcommand word.
  for (const auto& c : cases) {
    std::vector<std::string> args{"doctor"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramRun r = home.run(args, c.env);
    EXPECT_EQ(r.code, c.code) << c.name << ":\n" << r.out << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    // The report ends in exactly one newline, never a blank line.
    EXPECT_TRUE(r.out.ends_with("\n") && !r.out.ends_with("\n\n")) << c.name;
    for (const auto& part : c.outHas) EXPECT_TRUE(containsText(r.out, part)) << c.name << ": no " << part << " in\n" << r.out;
    for (const auto& part : c.outLacks) EXPECT_FALSE(containsText(r.out, part)) << c.name << ": " << part << " in\n" << r.out;
  }
  // The writability check on a missing folder must not create it. It must not leave a probe file
  // in the parent either.
  EXPECT_FALSE(std::filesystem::exists(missing)) << "the check created the folder";
  EXPECT_TRUE(std::filesystem::is_empty(home.path() + "/writable")) << "the probe file was left behind";
}

// A flag error writes the flag list to stderr and exits 2. -h writes the same list but exits 0,
// with nothing on stdout in either case.
TEST(DoctorProgram, FlagErrorsPrintTheFlagList) {
  ProgramHome home;
  const std::string flagList =
      "Usage of doctor:\n"
      "  -data-dir string\n"
      "    \tNode data directory to check\n";
  auto bad = home.run({"doctor", "--nope"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.out, "");
  // Only the start is compared exactly. The -hub entry that follows carries the default hub
  // address, so -type is matched on its own.
  EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -nope\n" + flagList)) << bad.err;
  EXPECT_TRUE(containsText(bad.err, "  -type string\n    \tNode device type (gpu|cpu|mobile|iot)\n")) << bad.err;

  auto help = home.run({"doctor", "-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_TRUE(help.err.starts_with(flagList)) << help.err;
}
