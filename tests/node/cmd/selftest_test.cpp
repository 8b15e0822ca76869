// The built self-tests as subcommands: options, reports and exit codes.
#include "node/cmd/selftest.h"

#include <gtest/gtest.h>

#include <sstream>

#include "node/cmd/program_run.h"
#include "v7/tensoraccess/tensoraccess.h"
#include "v7/tensorplane/probe.h"

using namespace talmyr;
using namespace talmyr::node;

// Calls runMemoryBenchSelfTest in process with string streams. Each case checks the exit code and
// a substring of each stream, and any nonzero code must leave standard output empty.
TEST(MemoryBenchSelfTestCommand, OptionsOutputAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string outContains, errContains;
  };
  // Flags take one or two dashes and either "=value" or the next argument, and integers accept
  // hex: 0x10 gives 16. The request id joins seed, tokens and dim, so seed -7, 8 tokens and dim 3
  // give "memorybench-selftest--7-8-3", and the defaults read 42-256-64. Exit 1 is a parsed but
  // refused spec, exit 2 a parse error. After "--", -bogus is not parsed.
  const Case cases[] = {
      {{}, 0, "request_id: memorybench-selftest-42-256-64\n", ""},
      {{"-json"}, 0, "\"summary_hash\": \"22818e4685ae0bec623252ccac4df46754e0207fe211ae96395c4333507e79c1\"\n}\n", ""},
      {{"--tokens=8", "-dim", "3", "--seed", "-7"}, 0, "request_id: memorybench-selftest--7-8-3\n", ""},
      {{"-json=false", "-tokens", "0x10"}, 0, "token_count: 16\n", ""},
      {{"-tokens", "0"}, 1, "", "memorybench: invalid benchmark spec: token_count must be greater than zero\n"},
      {{"-bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage of memorybench-selftest:\n"},
      {{"-tokens"}, 2, "", "flag needs an argument: -tokens\n"},
      {{"-dim", "abc"}, 2, "", "invalid value \"abc\" for flag -dim: parse error\n"},
      {{"-seed", "99999999999999999999"}, 2, "", "value out of range\n"},
      {{"-json=maybe"}, 2, "", "invalid boolean value \"maybe\" for -json: parse error\n"},
      {{"-h"}, 0, "", "  -tokens int\n    \tSynthetic token count (default 256)\n"},
      {{"--", "-bogus"}, 0, "token_count: 256\n", ""},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    const int code = runMemoryBenchSelfTest(c.args, out, err);
    std::string label;
    // The label joins the arguments with trailing spaces and is empty for the no-argument case.
    for (const auto& a : c.args) label += a + " ";
    EXPECT_EQ(code, c.code) << label << err.str();
    // An empty expected substring is found at position 0, so empty outContains or errContains
    // accept any output.
    EXPECT_NE(out.str().find(c.outContains), std::string::npos) << label << out.str();
    EXPECT_NE(err.str().find(c.errContains), std::string::npos) << label << err.str();
    if (c.code != 0) {
      EXPECT_EQ(out.str(), "") << label;
    }
  }
}

// ---- The subcommands ---------------------------------------------------------------------------

namespace {
struct CommandRun {
  int code;
  std::string out;
  std::string err;
};
CommandRun runLocal(std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = runTensorPlaneSelfTest(args, out, err);
  return {code, out.str(), err.str()};
}
}  // namespace

TEST(SelfTestCommand, OptionsAndExitCodes) {
  // Mixes the flag forms: "0x8" becomes head_dim 8, the seed "-1_000" with an underscore parses,
  // and "--" stops flag parsing so -bogus is left alone.
  auto ok = runLocal({"--tokens=4", "-head-dim", "0x8", "--value-dim", "2", "-json", "-seed=-1_000", "--", "-bogus"});
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.err, "");
  EXPECT_TRUE(ok.out.starts_with("{\n  \"ok\": true,\n  \"dtype\": \"float32\",\n  \"tokens\": 4,\n  \"head_dim\": 8,\n"));
  EXPECT_TRUE(ok.out.ends_with("\n}\n"));

  // After the positional argument, "-ignored" is not taken as a flag, so the run still succeeds
  // and prints text, because -json=false is given.
  auto text = runLocal({"-tokens", "4", "-json=false", "positional", "-ignored"});
  ASSERT_EQ(text.code, 0);
  EXPECT_TRUE(text.out.starts_with("ok: true\ndtype: float32\ntokens: 4\n"));

  // Help is success, silent; a bad option is its message alone.
  for (const char* h : {"-h", "--help"}) {
    auto help = runLocal({h});
    EXPECT_EQ(help.code, 0) << h;
    EXPECT_EQ(help.out + help.err, "") << h;
  }

  // Each parse failure exits 2 with only its message and a newline. Unlike memorybench, the -seed
  // overflow message names both the value and the flag, and a triple dash is reported as bad
  // syntax.
  struct Bad {
    std::vector<std::string> args;
    std::string msg;
  } bad[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-tokens"}, "flag needs an argument: -tokens"},
      {{"-tokens=x"}, "invalid value \"x\" for flag -tokens: parse error"},
      {{"-seed", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -seed: value out of range"},
      {{"-json=maybe"}, "invalid boolean value \"maybe\" for -json: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& b : bad) {
    auto r = runLocal(b.args);
    EXPECT_EQ(r.code, 2) << b.msg;
    EXPECT_EQ(r.err, b.msg + "\n");
    EXPECT_EQ(r.out, "");
  }

  // Any dtype other than float32 or float16 passes the parser but fails the probe with exit 1. "
  // FLOAT16 " is accepted and reported as float16, so the value is trimmed and matched without
  // regard to case.
  for (const char* dtype : {"bfloat16", "int8"}) {
    auto failed = runLocal({"-dtype", dtype});
    EXPECT_EQ(failed.code, 1) << dtype;
    EXPECT_EQ(failed.err, "tensorplane: invalid dtype: dtype must be float32 or float16\n") << dtype;
  }
  auto spaced = runLocal({"-tokens=4", "-dtype", " FLOAT16 "});
  EXPECT_EQ(spaced.code, 0) << spaced.err;
  EXPECT_TRUE(spaced.out.starts_with("ok: true\ndtype: float16\n")) << spaced.out;
}

// The probe resolver is process-wide state, and the next test registers one, so it is cleared
// first. Help then exits 0 silently, and a probe run without a resolver exits 1 with the
// unsupported message.
TEST(SelfTestCommand, ProviderCommandUsageAndMissingResolver) {
  tensorplane::detail::clearProviderBackedProbeResolver();
  std::ostringstream out, err;
  EXPECT_EQ(runTensorPlaneProviderSelfTest({"-help"}, out, err), 0);
  EXPECT_EQ(out.str() + err.str(), "");
  std::ostringstream out2, err2;
  EXPECT_EQ(runTensorPlaneProviderSelfTest({"-tokens=4"}, out2, err2), 1);
  EXPECT_EQ(err2.str(),
            "tensorplane: provider-backed probe unsupported: tensor access provider resolver not registered\n");
}

TEST(SelfTestCommand, ProviderCommandWithTheDemonstrationProvider) {
  // With the resolver registered, the demo provider is reachable by name. Its report lists
  // provider, backend, model and the requested sizes in order, a page_hash starting with
  // "sha256:", and it ends with a matched correctness status and no real KV cache.
  tensoraccess::registerProbeResolver();
  std::ostringstream out, err;
  int code = runTensorPlaneProviderSelfTest(
      {"-provider", "tensorplane_demo", "-tokens=16", "-head-dim=8", "-value-dim=4", "-dtype=float16"}, out, err);
  ASSERT_EQ(code, 0) << err.str();
  EXPECT_TRUE(out.str().starts_with("provider: tensorplane_demo\nbackend: demo\nmodel_id: tensorplane/demo-model\n"
                                    "dtype: float16\ntokens: 16\nhead_dim: 8\nvalue_dim: 4\npage_hash: sha256:"));
  EXPECT_TRUE(out.str().ends_with("correctness_status: matched\nreal_kv_cache: false\n"));
}

// Runs the built program rather than the functions, so each case passes through its subcommand's
// dispatch. err is matched exactly unless errPrefix is set, and out is a prefix.
TEST(SelfTestProgram, ExitCodesAndMessages) {
  // The built program: each flavour of option handling and the probes' own failures.
  node::testutil::ProgramHome home;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // a prefix
    std::string err;  // exact unless errPrefix
    bool errPrefix = false;
  };
  // 5000 tokens times dim 4096 gives 20480000, over the 16000000 maximum, so the run exits 1.
  // "--layer -1" takes -1 as its value and fails validation, and head-dim 8192 exceeds 4096.
  const Case cases[] = {
      {{"memorybench-selftest", "--tokens", "0"}, 1, "",
       "memorybench: invalid benchmark spec: token_count must be greater than zero\n"},
      {{"memorybench-selftest", "--tokens", "5000", "--dim", "4096"}, 1, "",
       "memorybench: invalid benchmark spec: token_count * value_dim exceeds maximum 16000000\n"},
      {{"memorybench-selftest", "--nope"}, 2, "",
       "flag provided but not defined: -nope\nUsage of memorybench-selftest:\n  -dim int\n", true},
      {{"memorybench-selftest", "-h"}, 0, "", "Usage of memorybench-selftest:\n", true},
      {{"tensorplane-selftest", "--help"}, 0, "", ""},
      {{"tensorplane-selftest", "--nope"}, 2, "", "flag provided but not defined: -nope\n"},
      {{"tensorplane-selftest", "--dtype", "int8"}, 1, "", "tensorplane: invalid dtype: dtype must be float32 or float16\n"},
      {{"tensorplane-selftest", "--tokens=4", "--dtype", " FLOAT16 ", "extra"}, 0, "ok: true\ndtype: float16\n", ""},
      {{"tensorplane-provider-selftest", "-h"}, 0, "", ""},
      {{"tensorplane-provider-selftest", "--layer", "-1"}, 1, "",
       "tensorplane: invalid provider-backed probe: layer_index must be non-negative\n"},
      {{"tensorplane-provider-selftest", "--head-dim", "8192"}, 1, "",
       "tensorplane: invalid provider-backed probe: head_dim exceeds maximum 4096\n"},
  };
  for (const auto& c : cases) {
    // Every case has at least two arguments, so args[1] is in range.
    const std::string label = c.args[0] + " " + c.args[1];
    auto r = home.run(c.args);
    EXPECT_EQ(r.code, c.code) << label << ": " << r.err;
    EXPECT_TRUE(r.out.starts_with(c.out)) << label << ": " << r.out;
    // starts_with("") always holds, so an empty expected prefix is tightened to an empty output.
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "") << label;
    }
    if (c.errPrefix) {
      EXPECT_TRUE(r.err.starts_with(c.err)) << label << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << label;
    }
  }
}
