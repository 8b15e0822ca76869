// `backend-probe`: its usage errors in process, and the real talmyr-node program probing the
// real llama.cpp programs (version query and llama-cli run included) and a machine without them.
#include "node/cmd/backend_probe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/fs.h"
#include "core/process.h"
#include "support/llama_env.h"

using namespace talmyr;
using namespace std::chrono_literals;

namespace {

// The path is derived from this test's own executable: /proc/self/exe is
// <build>/tests/node/test_node, and three parent_path calls strip test_node, node and tests to
// leave <build>, so the result is <build>/src/node/talmyr-node.
std::string program() {
  // The program sits in the same build tree as this test (<build>/tests/node/test_node).
  const auto build = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
  return (build / "src" / "node" / "talmyr-node").string();
}

// code stays -1 when the program could not be run at all; err then holds the run error's text
// instead of the program's stderr.
struct ProbeRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the built talmyr-node with the given arguments and environment list, capturing stdout and
// stderr separately, and stops it after 60 seconds.
ProbeRun runProgram(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  core::process::Spec spec;
  spec.program = program();
  spec.args = args;
  spec.env = env;
  spec.out = core::process::Sink::capture();
  spec.err = core::process::Sink::capture();
  spec.timeLimit = 60s;
  auto outcome = core::process::run(core::Context::background(), spec);
  // A failed run is folded into a ProbeRun with code -1, so the callers' assertions print the run
  // error through err.
  if (!outcome) return {-1, "", outcome.error().text()};
  return {outcome->exitCode, outcome->output, outcome->errorOutput};
}

}  // namespace

// The command is called in process with an empty environment; every case must exit 2, write
// exactly the expected text to err and nothing to out.
TEST(BackendProbeCommand, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string usage = "usage: talmyr-node backend-probe llamacpp --json\n";
  // The probe name must match exactly, so case and blanks matter; a bad name is quoted with
  // escapes, a newline showing as \n. A word after --json gives the usage line, and flag errors
  // use single-dash names.
  const Case cases[] = {
      {{}, usage},
      {{"LLAMACPP"}, "unknown backend probe \"LLAMACPP\"\n"},
      {{" llamacpp"}, "unknown backend probe \" llamacpp\"\n"},
      {{"llama\ncpp"}, "unknown backend probe \"llama\\ncpp\"\n"},
      {{"llamacpp", "--json", "extra"}, usage},
      {{"llamacpp", "--nope"}, "flag provided but not defined: -nope\n"},
      {{"llamacpp", "-json=maybe"}, "invalid boolean value \"maybe\" for -json: parse error\n"},
      {{"llamacpp", "-h"}, "flag: help requested\n"},
      {{"llamacpp", "--help"}, "flag: help requested\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    std::string label;
    // Each argument is wrapped in brackets, so a leading blank or an embedded newline is visible
    // in the failure message.
    for (const auto& a : c.args) label += "[" + a + "]";
    EXPECT_EQ(node::runBackendProbe(c.args, core::mapGetenv({}), out, err), 2) << label;
    EXPECT_EQ(err.str(), c.err) << label;
    EXPECT_EQ(out.str(), "") << label;
  }
}

TEST(BackendProbeCommand, RealProgramProbesRealLlamaCpp) {
  // tools supplies the llama-server and llama-cli paths used below.
  TALMYR_REQUIRE_LLAMA(tools);
  ASSERT_TRUE(std::filesystem::exists(program())) << program() << " is built with the whole tree";
  auto tmp = core::fs::TempDir::make("talmyr-backend-probe-");
  ASSERT_TRUE(tmp);
  const std::filesystem::path dir = tmp->path();
  // The llama folder gets symlinks to the real programs and is the installed case. The none folder
  // stays empty and is the not-installed case.
  std::filesystem::create_directories(dir / "llama");
  std::filesystem::create_directories(dir / "none");
  std::filesystem::create_symlink(tools.server, dir / "llama" / "llama-server");
  std::filesystem::create_symlink(tools.cli, dir / "llama" / "llama-cli");
  // Readable as far as the probe looks (the name and the file), so llama-cli runs against it
  // once and fails; the record does not change for that.
  std::ofstream(dir / "probe.gguf") << "not a model";

  // Every run below gets this base: a PATH of only /usr/bin and /bin, HOME inside the temporary
  // folder, and one llama.cpp thread.
  const std::vector<std::string> base = {"PATH=/usr/bin:/bin", "HOME=" + dir.string(), "LLAMA_ARG_THREADS=1"};
  // with() puts the base entries ahead of the extra ones it is given.
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.begin(), base.begin(), base.end());
    return extra;
  };
  const auto installed = with({"TLM_LLAMA_CPP_DIR=" + (dir / "llama").string(),
                               "TLM_LLAMA_CPP_PROBE_MODEL=" + (dir / "probe.gguf").string()});

  const ProbeRun json = runProgram({"backend-probe", "llamacpp", "--json"}, installed);
  ASSERT_EQ(json.code, 0) << json.err;
  ASSERT_FALSE(json.out.empty());
  EXPECT_EQ(json.out.back(), '\n');
  // The first newline is the last character, so the JSON is a single line ended by one newline.
  EXPECT_EQ(json.out.find('\n'), json.out.size() - 1) << "one line";
  const auto j = nlohmann::json::parse(json.out);
  EXPECT_EQ(j["available"], true);
  // binary_path names llama-cli and server_binary_path names llama-server. bench_binary_path is
  // empty because no llama-bench was linked into the folder.
  EXPECT_EQ(j["binary_path"], (dir / "llama" / "llama-cli").string());
  EXPECT_EQ(j["server_binary_path"], (dir / "llama" / "llama-server").string());
  EXPECT_EQ(j["bench_binary_path"], "");
  // rfind with position 0 succeeds only at the start, so this checks that the version begins with
  // the given text.
  EXPECT_EQ(j["version"].get<std::string>().rfind("version: 4748 (c392e5094) built with cc", 0), 0u) << j["version"];
  EXPECT_EQ(j["gguf_models_detected"], true);
  EXPECT_EQ(j["probe_model_configured"], true);
  EXPECT_EQ(j["supports_streaming"], true);
  EXPECT_EQ(j["supports_kv_access"], false);
  EXPECT_EQ(j["reason"], "llama.cpp detected; real KV/tensor hooks require adapter implementation");
  // The record has exactly 15 keys, so the keys not checked above must still be present.
  EXPECT_EQ(j.size(), 15u);

  // Without --json the same probe prints one text line with only the availability and the reason.
  const ProbeRun text = runProgram({"backend-probe", "llamacpp"}, installed);
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out, "llama.cpp available=true reason=llama.cpp detected; real KV/tensor hooks require adapter implementation\n");

  // Nothing installed: still exit 0.
  const ProbeRun none = runProgram({"backend-probe", "llamacpp", "-json=false"},
                              with({"TLM_LLAMA_CPP_DIR=" + (dir / "none").string()}));
  // -json=false selects the text form. A missing llama.cpp is reported in the output, not as a
  // failing exit code.
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "llama.cpp available=false reason=llama.cpp binary not detected\n");

  // Through the program's entry point, a usage error exits 2.
  const ProbeRun upper = runProgram({"backend-probe", "LLAMACPP"}, base);
  // An unknown probe name exits 2 through the program as it does in process. Only the base
  // environment is given here.
  EXPECT_EQ(upper.code, 2);
  EXPECT_EQ(upper.err, "unknown backend probe \"LLAMACPP\"\n");
}
