// Runtime inventory: detection over a temporary folder tree with the real file-system probes
// and an injected path look-up, environment, home folder and version query; normalisation
// and the JSON form.
#include "v7/runtimeinventory/inventory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "core/fs.h"
#include "v7/runtimeinventory/internal.h"

using namespace talmyr;
using namespace talmyr::runtimeinventory;

namespace {

// Creates or truncates the file with the given content, one byte by default.
void touch(const std::string& path, std::string_view content = "x") {
  std::ofstream(path) << content;
}

// mkdirAll returns an error value that is falsy on success, so the assertion stops the test on
// failure.
void mkdirs(const std::string& path) { ASSERT_FALSE(core::fs::mkdirAll(path, 0755)); }

// A folder tree and a detector over it: nothing on the search path, no home folder, the
// environment of the test, and version queries recorded instead of run.
class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = core::fs::TempDir::make("talmyr-inventory-");
    ASSERT_TRUE(t) << t.error().text();
    tmp = std::move(*t);
  }

  std::string path(std::string_view rel) const { return core::fs::joinPath(tmp.path(), rel); }

  // A detector in which the search path never finds anything and each lookup name is recorded. The
  // environment comes from env, and the home folder fails while home is empty. Version queries
  // record the path and timeout and return a fixed string instead of running anything.
  CandidateBackendDetector detector() {
    CandidateBackendDetector d;
    d.OS = "linux";
    d.LookPath = [this](std::string_view name) -> core::Result<std::string> {
      // The recorded vectors are pushed under mu, so calls made from more than one thread would
      // not race on them.
      std::lock_guard l(mu);
      lookups.emplace_back(name);
      return core::fail(core::Error("not found"));
    };
    d.Getenv = [this](std::string_view key) -> std::optional<std::string> {
      auto it = env.find(std::string(key));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    d.UserHomeDir = [this]() -> core::Result<std::string> {
      if (home.empty()) return core::fail(core::Error("no home"));
      return home;
    };
    d.VersionCommand = [this](const std::string& p, core::Duration timeout) -> core::Result<std::string> {
      std::lock_guard l(mu);
      versionQueries.push_back(p);
      lastTimeout = timeout;
      return "version: 4748 (c392e5094)";
    };
    return d;
  }

  core::fs::TempDir tmp;
  std::map<std::string, std::string> env;
  std::string home;
  std::mutex mu;
  std::vector<std::string> lookups;
  std::vector<std::string> versionQueries;
  core::Duration lastTimeout{0};
};

}  // namespace

// TLM_LLAMA_CPP_DIR names "bench", and its "bin" subfolder is searched. With only the benchmark
// program found, it also fills BinaryPath, and the version is asked of it with a 2-second timeout.
TEST_F(Tree, LlamaCppCandidateFromConfiguredFolders) {
  // Only the benchmark program: detected, but no text runtime.
  mkdirs(path("bench/bin"));
  touch(path("bench/bin/llama-bench"));
  env["TLM_LLAMA_CPP_DIR"] = path("bench");
  auto onlyBench = detectBackendCandidateInventory(detector());
  const auto& bench = onlyBench.BackendCandidates.at(0);
  EXPECT_EQ(bench.Backend, "llama.cpp");
  EXPECT_TRUE(bench.Detected);
  EXPECT_EQ(bench.BinaryPath, path("bench/bin/llama-bench"));
  EXPECT_EQ(bench.BenchBinaryPath, path("bench/bin/llama-bench"));
  EXPECT_EQ(bench.ServerBinaryPath, "");
  EXPECT_FALSE(bench.SupportsTextGeneration);
  EXPECT_FALSE(bench.SupportsStreaming);
  EXPECT_FALSE(bench.CandidateForFastTextRuntime);
  EXPECT_EQ(bench.Reason, "llama.cpp benchmark binary detected; text runtime binary not detected");
  EXPECT_TRUE(onlyBench.CandidateBackends.LlamaCPPDetected);
  EXPECT_EQ(versionQueries, std::vector<std::string>{path("bench/bin/llama-bench")});
  EXPECT_EQ(lastTimeout, std::chrono::seconds(2));

  // Client and server: the main program is the client, the version comes from the server.
  versionQueries.clear();
  // The env entry still points at "bench", so the benchmark path comes from there, while client
  // and server come from the extra folder.
  mkdirs(path("full"));
  touch(path("full/llama-cli"));
  touch(path("full/llama-server"));
  mkdirs(path("full/llama-bench"));  // a folder is never a program
  auto d = detector();
  d.ExtraExecutableDirs = {path("full")};
  auto full = DetectLlamaCPPBackendCandidate(d);
  EXPECT_EQ(full.BinaryPath, path("full/llama-cli"));
  EXPECT_EQ(full.ServerBinaryPath, path("full/llama-server"));
  EXPECT_EQ(full.BenchBinaryPath, path("bench/bin/llama-bench"));
  EXPECT_EQ(full.Version, "version: 4748 (c392e5094)");
  EXPECT_TRUE(full.SupportsTextGeneration && full.SupportsStreaming && full.SupportsOpenAICompatibleServer);
  EXPECT_TRUE(full.CandidateForRealTensorAccess && full.CandidateForFastTextRuntime);
  EXPECT_FALSE(full.SupportsKVAccess || full.SupportsTensorHooks || full.SupportsSpeculativeDecode);
  EXPECT_EQ(full.Reason, "llama.cpp binary detected; KV/tensor hook support not confirmed");
  // With a server present, the version is asked of the server and not of the client.
  EXPECT_EQ(versionQueries, std::vector<std::string>{path("full/llama-server")});

  // Nothing anywhere: no version query at all.
  versionQueries.clear();
  // With no env entries and an empty search path, nothing is found, Version stays "unknown", and
  // no query is made.
  env.clear();
  auto none = DetectLlamaCPPBackendCandidate(detector());
  EXPECT_FALSE(none.Detected);
  EXPECT_EQ(none.Version, "unknown");
  EXPECT_EQ(none.Reason, "llama.cpp binary not detected");
  EXPECT_TRUE(versionQueries.empty());
}

TEST_F(Tree, SearchPathComesFirstAndTheHeartbeatPresetStartsNothing) {
  mkdirs(path("dir"));
  touch(path("dir/llama-server"));
  touch(path("dir/llama-bench.exe"));
  // The heartbeat preset is used as given apart from the fields set here. Version stays "unknown"
  // below although a server is found.
  auto d = HeartbeatDetector();
  d.OS = "windows";
  d.ExtraExecutableDirs = {path("dir")};
  d.Getenv = core::mapGetenv({});
  d.UserHomeDir = []() -> core::Result<std::string> { return core::fail(core::Error("no home")); };
  std::vector<std::string> asked;
  d.LookPath = [&](std::string_view name) -> core::Result<std::string> {
    asked.emplace_back(name);
    // The padded result is trimmed before use. A search-path hit wins for the client, while server
    // and bench still come from the extra folder.
    if (name == "llama-cli.exe") return std::string(" C:\\llama\\llama-cli.exe ");
    return core::fail(core::Error("not found"));
  };
  auto c = DetectLlamaCPPBackendCandidate(d);
  EXPECT_EQ(c.BinaryPath, "C:\\llama\\llama-cli.exe");
  EXPECT_EQ(c.ServerBinaryPath, path("dir/llama-server"));
  EXPECT_EQ(c.BenchBinaryPath, path("dir/llama-bench.exe"));
  EXPECT_EQ(c.Version, "unknown");
  // On Windows each name is asked bare and then with ".exe", in the order client, server, bench.
  const std::vector<std::string> wantAsked = {"llama-cli",   "llama-cli.exe",   "llama-server",
                                              "llama-server.exe", "llama-bench", "llama-bench.exe"};
  EXPECT_EQ(asked, wantAsked);

  d.OS = "linux";
  d.LookPath = [](std::string_view) -> core::Result<std::string> { return core::fail(core::Error("not found")); };
  // With no client found, the server takes BinaryPath.
  auto linux = DetectLlamaCPPBackendCandidate(d);
  EXPECT_EQ(linux.BinaryPath, path("dir/llama-server"));
  EXPECT_EQ(linux.BenchBinaryPath, "");  // ".exe" is tried on Windows only
  EXPECT_EQ(linux.Version, "unknown");
  EXPECT_EQ(linux.Reason, "llama.cpp binary detected; KV/tensor hook support not confirmed");
}

TEST_F(Tree, ConfiguredFolders) {
  home = "/home/ada";
  env["TLM_LLAMA_CPP_DIR"] = path("llama");
  env["TALMYR_LLAMA_CPP_DIR"] = " ";
  env["TLM_RUNTIME_DIR"] = "/opt/rt/";
  env["TLM_DATA_DIR"] = "  /data  ";
  auto d = detector();
  // The first path loses its trailing slash, the empty entry is dropped and "extra//x/.." cleans
  // to "extra". The env entry for "llama" repeats the first, so it adds only its "bin". The blank
  // TALMYR entry is ignored. "/opt/rt/" gives itself and "bin", and the trimmed "/data" gives bin,
  // runtime and runtime/bin but not itself.
  d.ExtraExecutableDirs = {path("llama") + "/", "", "extra//x/.."};
  const std::vector<std::string> bins = {path("llama"),  "extra",      path("llama/bin"), "/opt/rt", "/opt/rt/bin",
                                         "/data/bin",    "/data/runtime", "/data/runtime/bin"};
  EXPECT_EQ(configuredBinaryDirs(d), bins);

  // Without a data folder the home folder's ".talmyr" is used; without a home, nothing.
  env = {{"TLM_MODEL_DIR", "/m"}, {"TALMYR_MODEL_DIR", "/m/"}};
  d = detector();
  d.ExtraModelDirs = {"/extra/models"};
  EXPECT_EQ(configuredModelDirs(d), (std::vector<std::string>{"/extra/models", "/m", "/home/ada/.talmyr/models"}));
  EXPECT_EQ(configuredBinaryDirs(d), (std::vector<std::string>{"/home/ada/.talmyr/bin", "/home/ada/.talmyr/runtime",
                                                                "/home/ada/.talmyr/runtime/bin"}));
  home.clear();
  EXPECT_TRUE(configuredBinaryDirs(detector()).empty());
  env["TLM_DATA_DIR"] = "/data";
  // Without a home folder, a data folder alone still gives "/data/models".
  EXPECT_EQ(configuredModelDirs(detector()), (std::vector<std::string>{"/m", "/data/models"}));
}

TEST(Inventory, JoinAndNameVariants) {
  struct Join {
    const char* os;
    const char* base;
    std::initializer_list<std::string_view> parts;
    const char* want;
  };
  // The OS name matches in any case. A base containing a backslash is joined with backslashes
  // after trimming spaces and separators from each part. Empty parts are skipped, "." and ".." are
  // resolved, and a blank base gives "".
  const Join joins[] = {
      {"windows", "C:\\tlm\\/", {" runtime ", "\\bin/"}, "C:\\tlm\\runtime\\bin"},
      {"Windows", "C:\\tlm", {"", "models"}, "C:\\tlm\\models"},
      {"windows", "/data", {"bin"}, "/data/bin"},  // no "\" in the base: the platform's join
      {"linux", " /data/ ", {"runtime", "bin"}, "/data/runtime/bin"},
      {"linux", "rel/./x", {"..", "bin"}, "rel/bin"},
      {"linux", "  ", {"bin"}, ""},
  };
  for (const auto& j : joins) EXPECT_EQ(joinConfiguredPath(j.os, j.base, j.parts), j.want) << j.base;

  // A bare Windows name is trimmed and gets an ".exe" variant. A name already ending in ".exe", in
  // any case, stays alone, and a blank name yields no variants.
  EXPECT_EQ(executableNameVariants("WINDOWS", " llama-server "),
            (std::vector<std::string>{"llama-server", "llama-server.exe"}));
  EXPECT_EQ(executableNameVariants("windows", "LLAMA-SERVER.EXE"), std::vector<std::string>{"LLAMA-SERVER.EXE"});
  EXPECT_EQ(executableNameVariants("linux", "llama-server"), std::vector<std::string>{"llama-server"});
  EXPECT_TRUE(executableNameVariants("windows", " ").empty());
}

TEST_F(Tree, GGUFModelScan) {
  // First folder: 300 entries, of which only the first 256 the folder yields are read.
  mkdirs(path("big"));
  // 300 ".bin" files, two model files and one folder make 303 entries. The listing stops at 256,
  // and a limit of 0 gives the same 256.
  for (int i = 0; i < 300; ++i) touch(path("big/entry" + std::to_string(1000 + i) + ".bin"));
  touch(path("big/MODEL.GGUF"), "12345");
  touch(path("big/model.gguf"));
  mkdirs(path("big/x.gguf"));
  auto listed = readDirNames(path("big"), 256);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 256u);
  EXPECT_EQ(readDirNames(path("big"), 0)->size(), 256u);
  EXPECT_FALSE(readDirNames(path("missing"), 10));

  // With a listing we control, the order is byte order of the names and the scan stops at 20.
  mkdirs(path("a"));
  mkdirs(path("b"));
  // Each folder gets 15 files named 10 to 24. The wrapper reverses every listing, so the ordering
  // asserted below comes from the scan's own sort.
  for (int i = 0; i < 15; ++i) touch(path("a/a" + std::to_string(10 + i) + "-Q4_K_M.gguf"));
  for (int i = 0; i < 15; ++i) touch(path("b/b" + std::to_string(10 + i) + ".gguf"));
  touch(path("a/notes.gguf.txt"));
  auto d = detector();
  d.ExtraModelDirs = {path("b"), path("a"), path("b/")};  // "b" named twice is listed once
  env["TLM_MODEL_DIR"] = path("missing");
  std::vector<std::pair<std::string, int>> listings;
  d.ReadDirNames = [&](const std::string& dir, int limit) {
    listings.emplace_back(dir, limit);
    auto names = readDirNames(dir, limit);
    if (names) std::reverse(names->begin(), names->end());
    return names;
  };
  // Folder "b" is listed first and gives its 15 files in byte order b10 to b24. Folder "a" then
  // adds a10 to a14, and the total reaches the cap of 20. The quantization hint "Q4_K_M" comes
  // from the file name.
  auto models = DetectGGUFModels(d);
  ASSERT_EQ(models.size(), 20u);
  EXPECT_EQ(models.front().Filename, "b10.gguf");
  EXPECT_EQ(models[14].Filename, "b24.gguf");
  EXPECT_EQ(models[15].Filename, "a10-Q4_K_M.gguf");
  EXPECT_EQ(models.back().Filename, "a14-Q4_K_M.gguf");
  EXPECT_EQ(models[15].QuantizationHint, "Q4_K_M");
  EXPECT_EQ(models[15].ModelFamilyHint, "unknown");
  EXPECT_EQ(models[15].Path, path("a/a10-Q4_K_M.gguf"));
  // The scan ended with the 20th model: the third folder was never listed.
  const std::vector<std::pair<std::string, int>> wantListings = {{path("b"), 256}, {path("a"), 256}};
  EXPECT_EQ(listings, wantListings);

  // Both spellings of the extension count; a folder named like a model does not.
  d = detector();
  d.ExtraModelDirs = {path("big")};
  auto inv = detectBackendCandidateInventory(d);
  std::vector<std::string> names;
  for (const auto& m : inv.GGUFModels) names.push_back(m.Filename);
  // Byte order puts "MODEL.GGUF" (upper-case M) before "model.gguf", and the upper-case file's 5
  // bytes are reported. The ".bin" entries and the folder named "x.gguf" are skipped.
  EXPECT_EQ(names, (std::vector<std::string>{"MODEL.GGUF", "model.gguf"}));
  EXPECT_EQ(inv.GGUFModels[0].SizeBytes, 5);
  EXPECT_TRUE(inv.CandidateBackends.GGUFModelsDetected);
}

TEST_F(Tree, PythonAndOtherBackends) {
  struct Case {
    const char* name;
    bool python;
    int probe;  // 0 none, 1 importable, 2 not importable, 3 probe fails
    const char* reason;
  };
  // "no python" still sets a probe, yet the probe attempt stays false, so the probe is called only
  // once python is found.
  const Case cases[] = {
      {"no python", false, 1, "python not detected"},
      {"no probe", true, 0, "python detected; transformers package availability not fully probed"},
      {"importable", true, 1, "python detected; transformers package import is available"},
      {"not importable", true, 2, "python detected; transformers package import not available"},
      {"probe fails", true, 3, "python detected; transformers package availability probe failed"},
  };
  for (const auto& c : cases) {
    auto d = detector();
    d.LookPath = [&](std::string_view name) -> core::Result<std::string> {
      // python3 is preferred when both names resolve, which is why the probe and BinaryPath use
      // it.
      if (c.python && name == "python3") return std::string("/usr/bin/python3");
      if (c.python && name == "python") return std::string("/usr/bin/python");
      if (name == "ollama") return std::string("/usr/local/bin/ollama");
      return core::fail(core::Error("not found"));
    };
    if (c.probe != 0) {
      d.PythonImportProbe = [&](const std::string& py, const std::string& module, core::Duration) -> core::Result<bool> {
        EXPECT_EQ(py, "/usr/bin/python3");
        EXPECT_EQ(module, "transformers");
        if (c.probe == 3) return core::fail(core::Error("probe broke"));
        return c.probe == 1;
      };
    }
    auto inv = detectBackendCandidateInventory(d);
    // llama.cpp is always the first candidate here and python transformers the second. Ollama
    // counts as detected from its search-path hit alone.
    ASSERT_EQ(inv.BackendCandidates.size(), 2u) << c.name;
    const auto& py = inv.BackendCandidates[1];
    EXPECT_EQ(py.Backend, "python_transformers") << c.name;
    EXPECT_EQ(py.Reason, c.reason) << c.name;
    EXPECT_EQ(py.Detected, c.python) << c.name;
    EXPECT_EQ(py.BinaryPath, c.python ? "/usr/bin/python3" : "") << c.name;
    EXPECT_EQ(py.PythonTransformersImportAvailable, c.python && c.probe == 1) << c.name;
    EXPECT_EQ(py.CandidateForRealTensorAccess, c.python && c.probe == 1) << c.name;
    EXPECT_EQ(py.PythonTransformersImportProbeAttempt, c.python && c.probe != 0) << c.name;
    EXPECT_EQ(inv.CandidateBackends.PythonTransformersDetected, c.python) << c.name;
    EXPECT_TRUE(inv.CandidateBackends.OllamaDetected);
    EXPECT_FALSE(inv.CandidateBackends.VLLMDetected);
  }
}

TEST(Inventory, NameHints) {
  struct Case {
    const char* name;
    const char* family;
    const char* quant;
  };
  // "llama" wins over "qwen" even when qwen comes first in the name, and "mistral" maps to
  // unknown. A quantization tag must stand after a separator or alone, and is upper-cased, so
  // "q8_0" becomes Q8_0 and "modelQ4_0" has none.
  const Case cases[] = {
      {"tinyllama-1.1b-chat.Q4_K_M.gguf", "llama", "Q4_K_M"},
      {"qwen2-llama-mix.gguf", "llama", "unknown"},
      {"gemma-2b-it-q8_0.gguf", "gemma", "Q8_0"},
      {"Qwen2.5-0.5B-Instruct-IQ3_XS.gguf", "qwen", "IQ3_XS"},
      {"model.bf16.gguf", "unknown", "BF16"},
      {"F16", "unknown", "F16"},
      {"phi f32 model", "unknown", "F32"},
      {"modelQ4_0.gguf", "unknown", "unknown"},
      {"model-Q4x.gguf", "unknown", "unknown"},
      {"model-Q4_0x.gguf", "unknown", "Q4_0X"},
      {"mistral-7b.gguf", "unknown", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inferGGUFModelFamily(c.name), c.family) << c.name;
    EXPECT_EQ(inferGGUFQuantization(c.name), c.quant) << c.name;
  }
}

TEST(Inventory, TextCleaning) {
  // The literal is split so that "\x01" does not absorb the "c". The tab, the control byte and the
  // two-byte next-line character are removed outright, and the outer spaces are trimmed.
  EXPECT_EQ(cleanInventoryText("  a\tb\x01" "c\xc2\x85 d  ", 10), "abc d");
  // An invalid byte becomes the three-byte replacement character.
  EXPECT_EQ(cleanInventoryText("bad\xff", 10), "bad\xef\xbf\xbd");
  // The limit counts characters, not bytes: two characters keep "h" and the two-byte "é".
  EXPECT_EQ(cleanInventoryText("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(cleanInventoryText("abc", 0), "");
  // The cut at three characters ends in the spaces, and the trailing space is then trimmed.
  EXPECT_EQ(cleanInventoryText("ab   c", 3), "ab");
  // Line breaks become single spaces and the final one is dropped. 100 + 1 + 100 = 201 characters
  // are cut to 128.
  EXPECT_EQ(sanitizeProbeOutput("version: 4748 (c392e5094)\nbuilt with cc\n", 128),
            "version: 4748 (c392e5094) built with cc");
  EXPECT_EQ(sanitizeProbeOutput(std::string(100, 'a') + "\n" + std::string(100, 'b'), 128).size(), 128u);
}

TEST(Inventory, NormaliseAndJson) {
  Inventory in;
  // Values are trimmed and lower-cased, and any value outside the accepted set, such as
  // "llama.cpp" as a backend or "daemon", becomes "unknown".
  in.RuntimeKind = " NATIVE ";
  in.Backend = "llama.cpp";
  in.Provider = "Llama_CPP ";
  in.ProcessMode = "daemon";
  in.NativeModel = "";
  BackendCandidate blank;
  blank.Backend = "llama.cpp";
  BackendCandidate nameless;
  in.BackendCandidates = {blank, nameless};
  // Models are given as path, file name, size, family hint and quantization hint. The one with no
  // path is dropped, a size of -5 becomes 0, "Mistral" becomes unknown and " q4_k " becomes
  // "Q4_K".
  in.GGUFModels = {{"/m/a.gguf", "a.gguf", -5, "Mistral", " q4_k "}, {"", "b.gguf", 1, "llama", "F16"}};
  ModelResidencySnapshot idless;
  in.LoadedModels = {idless};

  const Inventory n = NormalizeInventory(in);
  EXPECT_EQ(n.RuntimeKind, "native");
  EXPECT_EQ(n.Backend, "unknown");
  EXPECT_EQ(n.Provider, "llama_cpp");
  EXPECT_EQ(n.ProcessMode, "unknown");
  // Normalising a normalised inventory changes nothing.
  EXPECT_EQ(NormalizeInventory(n), n);
  ASSERT_EQ(n.BackendCandidates.size(), 1u);
  // The nameless candidate is dropped, and the blank llama.cpp one gets a default reason and
  // version.
  EXPECT_EQ(n.BackendCandidates[0].Reason, "llama.cpp detection unavailable");
  EXPECT_EQ(n.BackendCandidates[0].Version, "unknown");
  ASSERT_EQ(n.GGUFModels.size(), 1u);
  EXPECT_EQ(n.GGUFModels[0].SizeBytes, 0);
  EXPECT_EQ(n.GGUFModels[0].ModelFamilyHint, "unknown");
  EXPECT_EQ(n.GGUFModels[0].QuantizationHint, "Q4_K");
  EXPECT_TRUE(n.LoadedModels.empty());
  EXPECT_EQ(NormalizeInventory(Inventory{}).Provider, "noop");

  // Written with every list as an array and the omit rules.
  Inventory empty = NormalizeInventory(Inventory{});
  // Every list is written as an array even when empty, and an empty native model is omitted.
  EXPECT_EQ(*core::json::marshal(empty),
            R"({"runtime_kind":"unknown","backend":"unknown","provider":"noop","process_mode":"unknown",)"
            R"("native_inference_ready":false,"loaded_models":[],"candidate_backends":{"llama_cpp_detected":false,)"
            R"("ollama_detected":false,"vllm_detected":false,"python_transformers_detected":false,)"
            R"("gguf_models_detected":false},"backend_candidates":[],"gguf_models":[]})");
  EXPECT_EQ(*core::json::marshal(n.BackendCandidates[0]),
            R"({"backend":"llama.cpp","detected":false,"version":"unknown","supports_text_generation":false,)"
            R"("supports_streaming":false,"supports_openai_compatible_server":false,"supports_kv_access":false,)"
            R"("supports_tensor_hooks":false,"supports_speculative_decode":false,)"
            R"("candidate_for_real_tensor_access":false,"candidate_for_fast_text_runtime":false,)"
            R"("reason":"llama.cpp detection unavailable"})");
}

TEST_F(Tree, BuildInventoryWithTheNativeModel) {
  InventoryInput input;
  input.RuntimeKind = "native";
  input.Backend = "native";
  input.Provider = "tensorplane_demo";
  input.ProcessMode = "sidecar";
  // The model id is trimmed and produces one residency entry. That entry is loaded but not warm,
  // because native inference is not ready, and it gets the default reason.
  input.NativeModel = " qwen2.5-0.5b ";
  input.ModelLoaded = true;
  input.NativeInferenceReady = false;
  input.SupportsTensorPlaneDemo = true;
  input.Detector = detector();
  const Inventory inv = BuildInventory(input);
  EXPECT_EQ(inv.NativeModel, "qwen2.5-0.5b");
  ASSERT_EQ(inv.LoadedModels.size(), 1u);
  const auto& m = inv.LoadedModels[0];
  EXPECT_TRUE(m.Loaded);
  EXPECT_FALSE(m.Warm);
  EXPECT_FALSE(m.SupportsTextGeneration);
  EXPECT_TRUE(m.SupportsTensorPlaneDemo);
  EXPECT_EQ(m.Reason, "native runtime currently exposes text generation only");
  EXPECT_EQ(*core::json::marshal(m),
            R"({"model_id":"qwen2.5-0.5b","runtime_kind":"native","backend":"native","loaded":true,"warm":false,)"
            R"("supports_text_generation":false,"supports_streaming":false,"supports_kv_access":false,)"
            R"("supports_tensorplane":false,"supports_tensorplane_demo":true,)"
            R"("reason":"native runtime currently exposes text generation only"})");
  ASSERT_EQ(inv.BackendCandidates.size(), 2u);
  EXPECT_EQ(inv.BackendCandidates[0].Backend, "llama.cpp");

  // Once ready, the entry is warm, streams and takes the given reason; a model id of only a tab
  // yields no entry.
  input.NativeInferenceReady = true;
  input.Reason = "serving";
  auto warm = BuildModelResidencySnapshot(input);
  ASSERT_EQ(warm.size(), 1u);
  EXPECT_TRUE(warm[0].Warm);
  EXPECT_TRUE(warm[0].SupportsStreaming);
  EXPECT_EQ(warm[0].Reason, "serving");
  input.NativeModel = "\t";
  EXPECT_TRUE(BuildModelResidencySnapshot(input).empty());
}
