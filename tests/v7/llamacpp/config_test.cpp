// Sidecar and keeper settings: parsing tables, the extra-argument allow-list, the path cleaner
// and the order of discovery, all through an injected source.
#include "v7/llamacpp/config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/fs.h"
#include "v7/llamacpp/internal.h"

using namespace talmyr;
using namespace talmyr::llamacpp;
using namespace std::chrono_literals;

namespace {

// A source with the given environment and no discovery at all: nothing on the search path, no
// home folder, no folder that exists.
ConfigSource sourceWith(std::map<std::string, std::string, std::less<>> env) {
  // Each hook fails, so discovery finds nothing, and each test sees only what its environment sets
  // or what it overrides.
  ConfigSource s;
  s.Getenv = core::mapGetenv(std::move(env));
  s.LookPath = [](std::string_view) -> core::Result<std::string> { return core::fail(core::Error("not found")); };
  s.Stat = [](const std::string&) -> core::Result<runtimeinventory::FileInfo> {
    return core::fail(core::Error("no such file"));
  };
  s.ReadDirNames = [](const std::string&, int) -> core::Result<std::vector<std::string>> {
    return core::fail(core::Error("no such folder"));
  };
  s.UserHomeDir = []() -> core::Result<std::string> { return core::fail(core::Error("no home")); };
  // The OS is fixed to linux, so the program names tried do not depend on the host.
  s.OS = "linux";
  return s;
}

}  // namespace

TEST(Config, Switches) {
  struct Case {
    const char* value;
    bool on;
  };
  // The accepted words are 1, yes, enabled, on and true, after trimming and in any case.
  // Near-misses such as y, 2 and enable are off, as are empty and off.
  const Case cases[] = {{"1", true},  {" Yes ", true}, {"ENABLED", true}, {"on", true},     {"True", true},
                        {"y", false}, {"2", false},    {"enable", false}, {"", false},      {"off", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(envBool(c.value), c.on) << c.value;
    EXPECT_EQ(ConfigFromEnvWith(sourceWith({{"TLM_LLAMA_CPP_ENABLED", c.value}})).Enabled, c.on) << c.value;
    EXPECT_EQ(KeepWarmEnabledFromEnv(core::mapGetenv({{"TLM_LLAMA_CPP_KEEP_WARM", c.value}})), c.on) << c.value;
  }
  // An empty getenv means the variable is unset, and keep-warm stays off.
  EXPECT_FALSE(KeepWarmEnabledFromEnv({}));
}

TEST(Config, Integers) {
  struct Case {
    const char* value;
    int64_t want;
  };
  // Only a plain decimal with an optional sign, trimmed of spaces, is parsed. Anything else falls
  // back to 7, including hex, fractions, underscores and 2^63, which is one past INT64_MAX.
  // INT64_MIN itself parses.
  const Case cases[] = {{"", 7},     {" 42 ", 42},  {"+5", 5},          {"-3", -3},
                        {"abc", 7},  {"1.5", 7},    {"0x10", 7},        {"9223372036854775808", 7},
                        {"1_000", 7}, {"-9223372036854775808", INT64_MIN}};
  for (const auto& c : cases) EXPECT_EQ(envInt(c.value, 7), c.want) << c.value;
}

TEST(Config, SidecarSettings) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    std::string host;
    int64_t port, ctx, threads, gpu;
  };
  // The host must be a loopback address. Any refused host falls back to 127.0.0.1. Ports of 70000,
  // 0 or below, and non-numbers fall back to 45910. A context size of 0 becomes 4096, negative
  // threads become 0, GPU layers of 99 are kept, and "+512" parses as 512.
  const Case cases[] = {
      {"defaults", {}, "127.0.0.1", 45910, 4096, 0, 0},
      // Launched and reached at one address: localhost names two.
      {"localhost is the v4 loopback", {{"TLM_LLAMA_CPP_HOST", " LocalHost "}}, "127.0.0.1", 45910, 4096, 0, 0},
      {"v6 loopback", {{"TLM_LLAMA_CPP_HOST", "::1"}}, "::1", 45910, 4096, 0, 0},
      {"any address refused", {{"TLM_LLAMA_CPP_HOST", "0.0.0.0"}}, "127.0.0.1", 45910, 4096, 0, 0},
      {"LAN refused", {{"TLM_LLAMA_CPP_HOST", "192.168.1.5"}}, "127.0.0.1", 45910, 4096, 0, 0},
      {"v6 any refused", {{"TLM_LLAMA_CPP_HOST", "::"}}, "127.0.0.1", 45910, 4096, 0, 0},
      {"port trimmed", {{"TLM_LLAMA_CPP_PORT", " 8080 "}}, "127.0.0.1", 8080, 4096, 0, 0},
      {"port too high", {{"TLM_LLAMA_CPP_PORT", "70000"}}, "127.0.0.1", 45910, 4096, 0, 0},
      {"port zero", {{"TLM_LLAMA_CPP_PORT", "0"}}, "127.0.0.1", 45910, 4096, 0, 0},
      {"port negative", {{"TLM_LLAMA_CPP_PORT", "-1"}}, "127.0.0.1", 45910, 4096, 0, 0},
      {"port text", {{"TLM_LLAMA_CPP_PORT", "abc"}}, "127.0.0.1", 45910, 4096, 0, 0},
      {"numbers",
       {{"TLM_LLAMA_CPP_CTX_SIZE", "0"}, {"TLM_LLAMA_CPP_THREADS", "-2"}, {"TLM_LLAMA_CPP_GPU_LAYERS", "99"}},
       "127.0.0.1",
       45910,
       4096,
       0,
       99},
      {"threads", {{"TLM_LLAMA_CPP_THREADS", "4"}, {"TLM_LLAMA_CPP_CTX_SIZE", "+512"}}, "127.0.0.1", 45910, 512, 4, 0},
  };
  for (const auto& c : cases) {
    const auto cfg = ConfigFromEnvWith(sourceWith(c.env));
    EXPECT_EQ(cfg.Host, c.host) << c.name;
    EXPECT_EQ(cfg.Port, c.port) << c.name;
    EXPECT_EQ(cfg.ContextSize, c.ctx) << c.name;
    EXPECT_EQ(cfg.Threads, c.threads) << c.name;
    EXPECT_EQ(cfg.GPULayers, c.gpu) << c.name;
  }
  // Normalizing an empty record fills in the default host, port and context size, and leaves the
  // rest empty or zero.
  EXPECT_EQ(normalizeConfig({}), (LlamaCppSidecarConfig{false, "", "", "127.0.0.1", 45910, 4096, 0, 0, {}}));
}

TEST(Config, KeeperSettings) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    core::Duration interval, backoff;
    int64_t max;
  };
  // Zero or negative settings from the environment fall back to the defaults: 30 s interval, 10 s
  // backoff, 10 restarts per hour.
  const Case cases[] = {
      {"defaults", {}, 30s, 10s, 10},
      {"zero interval", {{"TLM_LLAMA_CPP_HEALTH_INTERVAL_SECONDS", "0"}}, 30s, 10s, 10},
      {"negative interval", {{"TLM_LLAMA_CPP_HEALTH_INTERVAL_SECONDS", "-5"}}, 30s, 10s, 10},
      {"five seconds", {{"TLM_LLAMA_CPP_HEALTH_INTERVAL_SECONDS", "5"}}, 5s, 10s, 10},
      {"zero backoff is the default", {{"TLM_LLAMA_CPP_RESTART_BACKOFF_SECONDS", "0"}}, 30s, 10s, 10},
      {"backoff", {{"TLM_LLAMA_CPP_RESTART_BACKOFF_SECONDS", "3"}}, 30s, 3s, 10},
      {"zero restarts", {{"TLM_LLAMA_CPP_MAX_RESTARTS_PER_HOUR", "0"}}, 30s, 10s, 10},
      {"restarts", {{"TLM_LLAMA_CPP_MAX_RESTARTS_PER_HOUR", "2"}}, 30s, 10s, 2},
      // Counts of seconds past 2^63 ns are no setting: the default takes their place, also
      // where the product would wrap round to a small positive interval (2^64 ns + 0.29 s).
      {"overflow", {{"TLM_LLAMA_CPP_HEALTH_INTERVAL_SECONDS", "9223372037"}}, 30s, 10s, 10},
      {"overflow past 2^64 ns",
       {{"TLM_LLAMA_CPP_HEALTH_INTERVAL_SECONDS", "18446744074"}, {"TLM_LLAMA_CPP_RESTART_BACKOFF_SECONDS", "18446744074"}},
       30s, 10s, 10},
      {"largest count that fits", {{"TLM_LLAMA_CPP_HEALTH_INTERVAL_SECONDS", "9223372036"}}, 9223372036s, 10s, 10},
  };
  for (const auto& c : cases) {
    const auto cfg = ResidencyKeeperConfigFromEnvWith(sourceWith(c.env));
    EXPECT_EQ(cfg.HealthInterval, c.interval) << c.name;
    EXPECT_EQ(cfg.RestartBackoff, c.backoff) << c.name;
    EXPECT_EQ(cfg.MaxRestartsPerHour, c.max) << c.name;
  }
  EXPECT_TRUE(ResidencyKeeperConfigFromEnvWith(sourceWith({{"TLM_LLAMA_CPP_KEEP_WARM", "on"}})).Enabled);
  // Zero only comes from a caller that builds the record; a negative backoff becomes 10 s.
  EXPECT_EQ(normalizeResidencyKeeperConfig({true, 0s, 0s, 0}).RestartBackoff, 0s);
  // A negative interval, backoff or restart count each take their default, so the whole record
  // matches the defaults.
  EXPECT_EQ(normalizeResidencyKeeperConfig({true, -1s, -1s, -1}),
            (ResidencyKeeperConfig{true, 30s, 10s, 10}));
}

TEST(Config, ExtraArguments) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  // Exactly 80 characters: "--x" plus 77 letters.
  const std::string token80 = "--x" + std::string(77, 'a');
  // A flag whose value is missing or out of range is dropped together with that value. --threads,
  // --port, and --parallel with 0 are removed. --batch-size allows up to 1000000, and "+8" is
  // accepted. The cache type Q8_0 or F16 passes, but lowercase q5_0 does not. Upper-case flags,
  // the "=" form, and tokens carrying shell characters are dropped, and any whitespace separates
  // tokens.
  const Case cases[] = {
      {"--flash-attn --batch-size 512 --threads 4 --parallel 0 --cache-type-k Q8_0 --mlock;",
       {"--flash-attn", "--batch-size", "512", "--cache-type-k", "Q8_0"}},
      {"--batch-size --mlock", {"--mlock"}},
      {"--batch-size", {}},
      {"--batch-size 1000001", {}},
      {"--batch-size 1000000 --ubatch-size +8", {"--batch-size", "1000000", "--ubatch-size", "+8"}},
      {"--cache-type-v F16", {"--cache-type-v", "F16"}},
      {"--cache-type-v q5_0 --no-mmap", {"--no-mmap"}},
      {"--parallel=2 --NO-MMAP --no-webui", {"--no-webui"}},
      {"\t--cont-batching\n--override-kv-cache  --no-context-shift ",
       {"--cont-batching", "--override-kv-cache", "--no-context-shift"}},
      {"--mlock$(rm) `x` --mlock --flash-attn|cat --flash-attn", {"--mlock", "--flash-attn"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeExtraArgs(c.in), c.want) << c.in;

  ASSERT_EQ(token80.size(), 80u);
  // 80 characters is the longest token kept. One more empties the token.
  EXPECT_EQ(cleanArgToken(token80), token80);
  EXPECT_EQ(cleanArgToken(token80 + "a"), "");
  EXPECT_EQ(cleanArgToken(" --mlock "), "--mlock");
  // Non-ASCII characters and backslashes each empty the token.
  EXPECT_EQ(cleanArgToken("--m\xc3\xa9"), "");
  EXPECT_EQ(cleanArgToken("a\\b"), "");
  // positiveIntToken does not trim its input, but cacheTypeToken trims before checking.
  EXPECT_FALSE(positiveIntToken(" 5"));
  EXPECT_TRUE(cacheTypeToken(" Q4_0 "));

  // A list set by a caller is filtered too.
  LlamaCppSidecarConfig cfg;
  cfg.ExtraArgs = {"--mlock", "--threads", "8", "--parallel", "2"};
  // --threads 8 is removed along with its value, while --parallel with a positive count is kept.
  EXPECT_EQ(normalizeConfig(cfg).ExtraArgs, (std::vector<std::string>{"--mlock", "--parallel", "2"}));
  EXPECT_EQ(ConfigFromEnvWith(sourceWith({{"TLM_LLAMA_CPP_EXTRA_ARGS", "--mlock --port 1"}})).ExtraArgs,
            std::vector<std::string>{"--mlock"});
}

TEST(Config, CleanConfigText) {
  struct Case {
    std::string in;
    int limit;
    std::string want;
  };
  // The input is trimmed, tabs are removed, and invalid bytes become U+FFFD. Inputs that resolve
  // to the current folder become empty, except "." itself. The limit counts characters, not bytes:
  // "ab  cd" cut to three characters then trims to "ab", and three two-byte é characters cut to
  // two keep four bytes.
  const Case cases[] = {
      {"  /opt/llama/llama-server  ", 1024, "/opt/llama/llama-server"},
      {"./", 1024, ""},
      {".\\", 1024, ""},
      {"a\\..", 1024, ""},
      {"a/b/../..", 1024, ""},
      {".", 1024, "."},
      {"C:\\models\\m.gguf", 1024, "C:\\models\\m.gguf"},
      {"/models/with\ttab.gguf", 1024, "/models/withtab.gguf"},
      {"bad\xff", 1024, "bad\xef\xbf\xbd"},
      {"abc", 0, ""},
      {"ab  cd", 3, "ab"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},
      {std::string(1500, 'p'), 1024, std::string(1024, 'p')},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanConfigText(c.in, c.limit), c.want) << c.in;

  // A path that names nothing counts as unset, and discovery runs for it.
  auto s = sourceWith({{"TLM_LLAMA_CPP_SERVER_PATH", "./"}, {"TLM_LLAMA_CPP_MODEL_PATH", "a\\.."}});
  std::vector<std::string> looked;
  s.LookPath = [&](std::string_view name) -> core::Result<std::string> {
    looked.emplace_back(name);
    return core::fail(core::Error("not found"));
  };
  const auto cfg = ConfigFromEnvWith(s);
  EXPECT_EQ(cfg.ServerPath, "");
  EXPECT_EQ(cfg.ModelPath, "");
  // Discovery ran because both cleaned paths were empty.
  EXPECT_FALSE(looked.empty());
  // An over-long server path is kept, cut to the 1024-character limit, and is not treated as
  // unset.
  EXPECT_EQ(ConfigFromEnvWith(sourceWith({{"TLM_LLAMA_CPP_SERVER_PATH", std::string(1500, 's')}})).ServerPath.size(),
            1024u);
}

TEST(Config, DiscoveryOrder) {
  auto tmp = core::fs::TempDir::make("talmyr-llamacfg-");
  ASSERT_TRUE(tmp);
  const std::string known = tmp->path() + "/known";
  const std::string models = tmp->path() + "/models";
  ASSERT_FALSE(core::fs::mkdirAll(known, 0755));
  ASSERT_FALSE(core::fs::mkdirAll(models, 0755));
  std::ofstream(known + "/llama-server") << "x";
  std::ofstream(models + "/tiny-Q8_0.gguf") << "x";

  // 1. An inventory's llama.cpp candidate with a server path wins; its first model too.
  auto inv = std::make_shared<runtimeinventory::Inventory>();
  runtimeinventory::BackendCandidate python;
  python.Backend = "python_transformers";
  python.ServerBinaryPath = "/not/llama";
  runtimeinventory::BackendCandidate llama;
  llama.Backend = "llama.cpp";
  llama.ServerBinaryPath = " /inv/llama-server ";
  inv->BackendCandidates = {python, llama};
  inv->GGUFModels = {{"/inv/a.gguf", "a.gguf", 1, "llama", "F16"}, {"/inv/b.gguf", "b.gguf", 1, "llama", "F16"}};
  auto s = sourceWith({});
  s.Inventory = inv;
  int lookups = 0;
  s.LookPath = [&](std::string_view) -> core::Result<std::string> {
    ++lookups;
    return core::fail(core::Error("not found"));
  };
  auto cfg = ConfigFromEnvWith(s);
  EXPECT_EQ(cfg.ServerPath, "/inv/llama-server");
  EXPECT_EQ(cfg.ModelPath, "/inv/a.gguf");
  // An inventory that supplies both paths never consults the search path.
  EXPECT_EQ(lookups, 0);

  // 2. A blank server path in the inventory falls through to the known folders (the search
  // path is not asked there), and an inventory without models to a full detection.
  inv->BackendCandidates[1].ServerBinaryPath = " ";
  inv->GGUFModels.clear();
  // normalizeConfigSource is run again after Stat and ReadDirNames are cleared. Discovery then
  // still reads the real temporary folders named by TLM_LLAMA_CPP_DIR and TLM_MODEL_DIR.
  s = normalizeConfigSource(sourceWith({{"TLM_LLAMA_CPP_DIR", known}, {"TLM_MODEL_DIR", models}}));
  s.Inventory = inv;
  std::vector<std::string> asked;
  s.LookPath = [&](std::string_view name) -> core::Result<std::string> {
    asked.emplace_back(name);
    return core::fail(core::Error("not found"));
  };
  s.Stat = nullptr;
  s.ReadDirNames = nullptr;
  s = normalizeConfigSource(s);
  // The server is found in the known folder without a single search-path lookup.
  EXPECT_EQ(discoverServerPath(s), known + "/llama-server");
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(discoverModelPath(s), models + "/tiny-Q8_0.gguf");
  EXPECT_FALSE(asked.empty());  // the full detection looks programs up along the path

  // 3. Nothing known: the search path, under each name the OS gives.
  s = sourceWith({});
  // On windows, both llama-server and llama-server.exe are tried, in that order.
  s.OS = "windows";
  asked.clear();
  s.LookPath = [&](std::string_view name) -> core::Result<std::string> {
    asked.emplace_back(name);
    if (name == "llama-server.exe") return std::string("C:\\llama\\llama-server.exe");
    return core::fail(core::Error("not found"));
  };
  // The .exe name is the one the search path resolves here.
  cfg = ConfigFromEnvWith(s);
  EXPECT_EQ(cfg.ServerPath, "C:\\llama\\llama-server.exe");
  // The known-folder detection never asks the search path; the model detection asks after.
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0], "llama-server");
  EXPECT_EQ(asked[1], "llama-server.exe");
}
