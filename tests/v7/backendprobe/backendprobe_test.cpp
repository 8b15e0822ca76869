// The llama.cpp backend probe: the version-line parser, the probe over a folder tree with a
// counting metadata probe, the normaliser, the heartbeat preset, stub programs for version
// texts the real llama.cpp does not print, and the real llama-server and llama-cli.
#include "v7/backendprobe/backendprobe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/fs.h"
#include "core/json.h"
#include "support/llama_env.h"
#include "v7/backendprobe/internal.h"

using namespace talmyr;
using namespace talmyr::backendprobe;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kReasonDetected = "llama.cpp detected; real KV/tensor hooks require adapter implementation";
constexpr std::string_view kReasonNotDetected = "llama.cpp binary not detected";
constexpr std::string_view kReasonBadModel = "configured TLM_LLAMA_CPP_PROBE_MODEL is not a readable GGUF file";

void writeFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A shell program that runs body.
void writeStub(const std::string& path, std::string_view body) { writeFile(path, "#!/bin/sh\n" + std::string(body) + "\n", 0755); }

std::string slurp(const std::string& path) { return core::fs::readWhole(path).value_or(""); }

struct MetadataRun {
  std::string program;
  std::string model;
  core::Duration timeout;
};

// A folder tree and a detector over it: nothing on the search path, no home folder, the
// test's environment, the real file-system probes, and metadata runs counted, not made.
class ProbeTree : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = core::fs::TempDir::make("talmyr-backendprobe-");
    ASSERT_TRUE(t) << t.error().text();
    tmp = std::move(*t);
    ASSERT_FALSE(core::fs::mkdirAll(path("bin"), 0755));
    ASSERT_FALSE(core::fs::mkdirAll(path("models"), 0755));
  }

  std::string path(std::string_view rel) const { return core::fs::joinPath(tmp.path(), rel); }

  Detector detector() {
    Detector d;
    d.OS = "linux";
    d.LookPath = [](std::string_view) -> core::Result<std::string> { return core::fail(core::Error("not found")); };
    d.Getenv = [this](std::string_view key) -> std::optional<std::string> {
      auto it = env.find(std::string(key));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    d.UserHomeDir = []() -> core::Result<std::string> { return core::fail(core::Error("no home")); };
    d.VersionCommand = [](const std::string&, core::Duration) -> core::Result<std::string> {
      return std::string("version: 4748 (c392e5094)");
    };
    d.MetadataProbe = [this](const std::string& program, const std::string& model,
                             core::Duration timeout) -> std::optional<core::Error> {
      runs.push_back({program, model, timeout});
      return core::Error("exit status 1");  // a failed run changes nothing
    };
    return d;
  }

  core::fs::TempDir tmp;
  std::map<std::string, std::string> env;
  std::vector<MetadataRun> runs;
};

}  // namespace

TEST(VersionLine, AnchorsTable) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"llama.cpp's own text", "version: 4748 (c392e5094)\nbuilt with cc (Debian 12.2.0-14+deb12u1) 12.2.0",
       "version: 4748 (c392e5094)"},
      {"the word version in capitals", "  Version 1.2.3  ", "Version 1.2.3"},
      {"text before the generic anchor is dropped", "main: build = 4748 (c392)", "build = 4748 (c392)"},
      {"ggml before build skips the line", "ggml_init: build info\r\nllama.cpp b4748\r\n", "llama.cpp b4748"},
      {"metal before version skips the line", "ggml_metal_init: version 2\nLLAMA-CPP 3", "LLAMA-CPP 3"},
      {"the program's name wins over an earlier generic word", "version 3 of llama.cpp", "llama.cpp"},
      {"the earlier of the two names", "llama-cpp then llama.cpp", "llama-cpp then llama.cpp"},
      {"only lines after ggml", "ggml build 5\nggml version 6", "unknown"},
      {"no anchor", "usage: llama-bench [options]\nerror: invalid parameter", "unknown"},
      {"lines that only hold it together", "lla\nma.cpp 1", "llama.cpp 1"},
      {"empty", "", "unknown"},
      {"control characters dropped", "version\t4748\x7f", "version4748"},
      {"cut to 128 characters", "version " + std::string(200, '9'), nullptr},
  };
  for (const auto& c : cases) {
    const std::string got = normalizeProbeVersion(c.text);
    if (c.want == nullptr) {
      EXPECT_EQ(got, "version " + std::string(120, '9')) << c.name;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }

  auto a = versionAnchorIndex("xx BUILD yy");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->pos, 3u);
  EXPECT_TRUE(a->generic);
  a = versionAnchorIndex("build llama.cpp");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->pos, 6u);
  EXPECT_FALSE(a->generic);
  EXPECT_FALSE(versionAnchorIndex("llama cpp"));
}

TEST_F(ProbeTree, ConfiguredModelAndMetadataRuns) {
  writeFile(path("models/probe.GGUF"), "GGUF");
  writeFile(path("models/probe.bin"), "GGUF");
  ASSERT_FALSE(core::fs::mkdirAll(path("models/folder.gguf"), 0755));
  const std::string cli = path("bin/llama-cli");
  const std::string server = path("bin/llama-server");

  struct Case {
    const char* name;
    std::vector<std::string> programs;  // in bin/
    std::string probeModel;
    std::size_t wantRuns;
    bool available;
    bool ggufDetected;
    std::string_view reason;
  };
  const Case cases[] = {
      {"a .bin model is not a GGUF file", {"llama-cli", "llama-server"}, path("models/probe.bin"), 0, true, false,
       kReasonBadModel},
      {"a folder is not a model", {"llama-cli"}, path("models/folder.gguf"), 0, true, false, kReasonBadModel},
      {"a missing model", {"llama-cli"}, path("models/missing.gguf"), 0, true, false, kReasonBadModel},
      {"only the server: nothing to run", {"llama-server"}, path("models/probe.GGUF"), 0, true, true, kReasonDetected},
      {"the client runs once", {"llama-cli", "llama-server"}, "  " + path("models/probe.GGUF") + " ", 1, true, true,
       kReasonDetected},
      {"no program: nothing runs, the model still counts", {}, path("models/probe.GGUF"), 0, false, true,
       kReasonNotDetected},
      {"no probe model", {"llama-cli"}, "", 0, true, false, kReasonDetected},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(cli);
    std::filesystem::remove(server);
    for (const auto& p : c.programs) writeFile(path("bin/" + p), "x", 0755);
    env = {{"TLM_LLAMA_CPP_DIR", path("bin")}, {"TLM_LLAMA_CPP_PROBE_MODEL", c.probeModel}};
    runs.clear();
    const LlamaCPPProbe p = ProbeLlamaCPP(detector());
    EXPECT_EQ(runs.size(), c.wantRuns) << c.name;
    EXPECT_EQ(p.Available, c.available) << c.name;
    EXPECT_EQ(p.GGUFModelsDetected, c.ggufDetected) << c.name;
    EXPECT_EQ(p.ProbeModelConfigured, !c.probeModel.empty()) << c.name;
    EXPECT_EQ(p.Reason, c.reason) << c.name;
    if (c.wantRuns == 1) {
      EXPECT_EQ(runs[0].program, cli);
      EXPECT_EQ(runs[0].model, path("models/probe.GGUF"));
      EXPECT_EQ(runs[0].timeout, 5s);
    }
  }

  // The metadata time-out is the detector's when set.
  env = {{"TLM_LLAMA_CPP_DIR", path("bin")}, {"TLM_LLAMA_CPP_PROBE_MODEL", path("models/probe.GGUF")}};
  auto d = detector();
  d.MetadataTimeout = 250ms;
  runs.clear();
  ProbeLlamaCPP(d);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].timeout, 250ms);
}

TEST_F(ProbeTree, ProbeRecordAndNormalisation) {
  // Nothing installed, but a model in the model folder.
  writeFile(path("models/tiny-Q4_K_M.gguf"), "GGUF");
  env = {{"TLM_MODEL_DIR", path("models")}};
  LlamaCPPProbe none = ProbeLlamaCPP(detector());
  EXPECT_FALSE(none.Available);
  EXPECT_EQ(none.Version, "unknown");
  EXPECT_EQ(none.Reason, kReasonNotDetected);
  EXPECT_TRUE(none.GGUFModelsDetected);
  EXPECT_FALSE(none.ProbeModelConfigured);

  // Only the benchmark program: found, but no text runtime.
  writeFile(path("bin/llama-bench"), "x", 0755);
  env["TLM_LLAMA_CPP_DIR"] = path("bin");
  LlamaCPPProbe bench = ProbeLlamaCPP(detector());
  EXPECT_TRUE(bench.Available);
  EXPECT_EQ(bench.BinaryPath, path("bin/llama-bench"));
  EXPECT_EQ(bench.BenchBinaryPath, path("bin/llama-bench"));
  EXPECT_FALSE(bench.SupportsTextGeneration || bench.SupportsStreaming);
  EXPECT_EQ(bench.Reason, "llama.cpp benchmark binary detected; text runtime binary not detected");

  // Everything installed: the record and its JSON form (every key, in order).
  writeFile(path("bin/llama-cli"), "x", 0755);
  writeFile(path("bin/llama-server"), "x", 0755);
  Probes all = ProbeAll(detector());
  const LlamaCPPProbe& full = all.LlamaCPP;
  EXPECT_TRUE(full.SupportsTextGeneration && full.SupportsStreaming && full.SupportsOpenAICompatibleServer);
  EXPECT_TRUE(full.CandidateForFastTextRuntime && full.CandidateForRealTensorAccess);
  EXPECT_EQ(*core::json::marshal(all),
            R"({"llama_cpp":{"available":true,"binary_path":")" + path("bin/llama-cli") +
                R"(","server_binary_path":")" + path("bin/llama-server") + R"(","bench_binary_path":")" +
                path("bin/llama-bench") +
                R"j(","version":"version: 4748 (c392e5094)","gguf_models_detected":true,"probe_model_configured":false,)j"
                R"("supports_text_generation":true,"supports_streaming":true,"supports_openai_compatible_server":true,)"
                R"("supports_kv_access":false,"supports_tensor_hooks":false,"candidate_for_fast_text_runtime":true,)"
                R"("candidate_for_real_tensor_access":true,"reason":"llama.cpp detected; real KV/tensor hooks require adapter implementation"}})");

  // The normaliser.
  struct Case {
    const char* name;
    LlamaCPPProbe in;
    LlamaCPPProbe want;
  };
  LlamaCPPProbe raw = full;
  raw.SupportsKVAccess = raw.SupportsTensorHooks = true;
  raw.Reason = "";
  raw.Version = "ggml build 1\nllama.cpp 7";
  raw.BinaryPath = " " + std::string(600, 'p') + "\t";
  LlamaCPPProbe rawWant = full;
  rawWant.Version = "llama.cpp 7";
  rawWant.BinaryPath = std::string(512, 'p');

  LlamaCPPProbe gone = full;
  gone.Available = false;
  gone.Reason = "";
  gone.Version = "";
  LlamaCPPProbe goneWant = gone;
  goneWant.Reason = kReasonNotDetected;
  goneWant.Version = "unknown";
  goneWant.SupportsTextGeneration = goneWant.SupportsStreaming = goneWant.SupportsOpenAICompatibleServer = false;
  goneWant.CandidateForFastTextRuntime = goneWant.CandidateForRealTensorAccess = false;

  LlamaCPPProbe longReason = full;
  longReason.Reason = "why\t" + std::string(300, 'r');
  LlamaCPPProbe longReasonWant = full;
  longReasonWant.Reason = "why" + std::string(253, 'r');

  const Case cases[] = {
      {"an empty reason of a found program, hook flags cleared", raw, rawWant},
      {"nothing found: capability flags cleared, GGUF and configured kept", gone, goneWant},
      {"a tab dropped and the reason cut to 256", longReason, longReasonWant},
      {"a normalised probe stays", full, full},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeProbes(Probes{c.in}).LlamaCPP, c.want) << c.name;
    EXPECT_EQ(NormalizeProbes(NormalizeProbes(Probes{c.in})).LlamaCPP, c.want) << c.name << " (twice)";
  }
  // An absent probe is normalised from its zero value.
  LlamaCPPProbe zero;
  zero.Version = "unknown";
  zero.Reason = kReasonNotDetected;
  EXPECT_EQ(NormalizeProbes(Probes{}).LlamaCPP, zero);
}

TEST_F(ProbeTree, HeartbeatPresetStartsNothing) {
  // Programs that would leave a mark if they ran.
  const std::string marks = path("ran");
  for (const char* name : {"llama-cli", "llama-server", "llama-bench"}) {
    writeStub(path(std::string("bin/") + name), "echo \"$0 $*\" >> '" + marks + "'\necho version: 1");
  }
  writeFile(path("models/probe.gguf"), "GGUF");
  env = {{"TLM_LLAMA_CPP_DIR", path("bin")}, {"TLM_LLAMA_CPP_PROBE_MODEL", path("models/probe.gguf")}};

  Detector d = HeartbeatDetector();
  const Detector test = detector();
  d.LookPath = test.LookPath;
  d.Getenv = test.Getenv;
  d.UserHomeDir = test.UserHomeDir;
  const Probes p = ProbeAll(d);
  EXPECT_TRUE(p.LlamaCPP.Available);
  EXPECT_EQ(p.LlamaCPP.Version, "unknown");
  EXPECT_TRUE(p.LlamaCPP.GGUFModelsDetected);
  EXPECT_EQ(p.LlamaCPP.Reason, kReasonDetected);
  EXPECT_FALSE(core::fs::pathExists(marks)) << slurp(marks);
}

TEST_F(ProbeTree, StubProgramsVersionTextsAndTheMetadataRun) {
  // The real version query and the real metadata run against stub programs: version texts the
  // real llama.cpp does not print, and a llama-cli that records its arguments.
  const std::string args = path("cli.args");
  writeStub(path("bin/llama-cli"), "for a in \"$@\"; do printf '[%s]' \"$a\" >> '" + args + "'; done\nexit 3");
  writeFile(path("models/probe.gguf"), "GGUF");

  struct Case {
    const char* name;
    const char* output;  // what llama-server --version prints on standard error
    const char* want;
  };
  const Case cases[] = {
      {"several lines", "llama.cpp b4748\\nbuilt with cc 12.2.0\\n", "llama.cpp b4748 built with cc 12.2.0"},
      {"ggml before build, then the name",
       "ggml_init: build = 1 (x)\\nllama.cpp server version 9\\n", "llama.cpp server version 9"},
      {"ggml before build only", "ggml_metal: build 3\\n", "unknown"},
      {"no anchor", "usage: llama-server [options]\\n", "unknown"},
  };
  for (const auto& c : cases) {
    writeStub(path("bin/llama-server"), std::string("printf '") + c.output + "' >&2");
    env = {{"TLM_LLAMA_CPP_DIR", path("bin")}, {"TLM_LLAMA_CPP_PROBE_MODEL", path("models/probe.gguf")}};
    Detector d = detector();
    d.VersionCommand = nullptr;  // the real one
    d.MetadataProbe = nullptr;   // the real one
    std::filesystem::remove(args);
    const LlamaCPPProbe p = ProbeLlamaCPP(d);
    EXPECT_EQ(p.Version, c.want) << c.name;
    // Run once, with the model and an empty prompt; its failure changes nothing.
    EXPECT_EQ(slurp(args), "[--model][" + path("models/probe.gguf") + "][--n-predict][0][--prompt][][--no-display-prompt]")
        << c.name;
    EXPECT_EQ(p.Reason, kReasonDetected) << c.name;
  }
}

TEST(MetadataProbe, BlankArgumentsAndMissingProgram) {
  auto blank = llamaCPPMetadataProbe("  ", "/m.gguf", 1s);
  ASSERT_TRUE(blank);
  EXPECT_TRUE(core::is(*blank, core::process::errNotFound)) << blank->text();
  EXPECT_TRUE(llamaCPPMetadataProbe("/bin/true", " ", 1s));
  auto missing = llamaCPPMetadataProbe("/nonexistent/llama-cli", "/m.gguf", 1s);
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->text().find("/nonexistent/llama-cli"), std::string::npos) << missing->text();
  EXPECT_FALSE(llamaCPPMetadataProbe("/bin/true", "/m.gguf", 0s));
}

TEST(RealLlama, VersionQueryAndMetadataRun) {
  TALMYR_REQUIRE_LLAMA(tools);
  ::setenv("LLAMA_ARG_THREADS", "1", 1);  // inherited by llama-cli

  // The real programs found through TLM_LLAMA_CPP_DIR; the version from llama-server.
  Detector d;
  d.OS = "linux";
  d.LookPath = [](std::string_view) -> core::Result<std::string> { return core::fail(core::Error("not found")); };
  d.UserHomeDir = []() -> core::Result<std::string> { return core::fail(core::Error("no home")); };
  d.Getenv = core::mapGetenv({{"TLM_LLAMA_CPP_DIR", tools.dir}, {"TLM_MODEL_DIR", tools.dir + "/models"}});
  const Probes p = ProbeAll(d);
  EXPECT_TRUE(p.LlamaCPP.Available);
  EXPECT_EQ(p.LlamaCPP.BinaryPath, tools.cli);
  EXPECT_EQ(p.LlamaCPP.ServerBinaryPath, tools.server);
  EXPECT_EQ(p.LlamaCPP.BenchBinaryPath, tools.bench);
  EXPECT_EQ(p.LlamaCPP.Version.rfind("version: 4748 (c392e5094) built with cc", 0), 0u) << p.LlamaCPP.Version;
  EXPECT_TRUE(p.LlamaCPP.GGUFModelsDetected);

  // llama-cli takes the metadata run's arguments: on a model with a chat template it goes on
  // talking until the time-out ends it (an argument it refused would end it at once).
  auto slow = llamaCPPMetadataProbe(tools.cli, tools.model(), 400ms);
  ASSERT_TRUE(slow);
  EXPECT_TRUE(core::is(*slow, core::errDeadlineExceeded)) << slow->text();

  // A file that is not a model makes it fail by itself.
  auto tmp = core::fs::TempDir::make("talmyr-backendprobe-");
  ASSERT_TRUE(tmp);
  const std::string bad = tmp->path() + "/bad.gguf";
  writeFile(bad, "not a model");
  auto failed = llamaCPPMetadataProbe(tools.cli, bad, 5s);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(core::is(*failed, core::errDeadlineExceeded)) << failed->text();
}
