// The model catalog, which chat models fit a node, and the URL rules behind model-download
// credentials and log redaction.
#include "inference/catalog.h"

#include <gtest/gtest.h>

#include "core/http.h"
#include "inference/manager.h"

namespace talmyr::inference {
namespace {

using Keys = std::vector<std::string>;
// Byte multipliers for the memory thresholds below.
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

TEST(Catalog, FiveEntriesWithTheirFilesModesAndNeeds) {
  const auto& c = NativeCatalog();
  // Exactly five entries are expected.
  ASSERT_EQ(c.size(), 5u);
  const ModelConfig* d = findModel(DefaultModelKey);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->FileName, "Llama-3.2-3B-Instruct-Q4_K_M.gguf");
  const ModelConfig* g = findModel("gemma-3-27b-it");
  ASSERT_NE(g, nullptr);
  // 17179869184 is 16 * 2^30, and phi-4's 8589934592 is 8 * 2^30.
  EXPECT_EQ(g->MinVRAMBytes, 17179869184u);
  EXPECT_TRUE(g->RequiresHuggingFaceAuth);
  EXPECT_EQ(g->PlatformPath, "/api/v1/node/models/gemma-3-27b-it/download");
  EXPECT_EQ(findModel("nomic-embed-text-v1.5")->Mode, "embedding");
  EXPECT_EQ(findModel("phi-4")->MinVRAMBytes, 8589934592u);
  EXPECT_EQ(findModel("tinyllama")->FileName, "tinyllama-1.1b-chat-v1.0.Q4_K_M.gguf");
  // Look-up is by exact key; a prefix such as "llama" finds nothing.
  EXPECT_EQ(findModel("llama"), nullptr);
  // Every catalog URL must pass the model-hub origin check.
  for (const auto& [key, m] : c) EXPECT_TRUE(isHuggingFaceURL(m.URL)) << key;
}

TEST(SupportedNativeChatModels, MemoryTokensAndTheGatedSwitch) {
  struct Case {
    const char* name;
    std::uint64_t vram;
    std::map<std::string, std::string, std::less<>> env;
    Keys want;
  };
  // The embedding model never appears; lists are compared in this sorted key order.
  const Keys all = {"gemma-3-27b-it", "phi-4", "talmyr-llama-3.2-3b", "tinyllama"};
  // A model fits up to 256 MiB below its minimum: 200 and 256 MiB short pass, 300 MiB short fails.
  // The switch only disables when its trimmed value is "1", and even then a non-blank token in
  // HF_TOKEN or HUGGINGFACE_TOKEN brings the gated model back. UINT64_MAX still returns the full
  // list.
  const Case cases[] = {
      {"no graphics memory", 0, {}, {"talmyr-llama-3.2-3b", "tinyllama"}},
      {"16 GiB, defaults", 16 * kGiB, {}, all},
      {"8 GiB less 200 MiB is within the allowance", 8 * kGiB - 200 * kMiB, {}, {"phi-4", "talmyr-llama-3.2-3b", "tinyllama"}},
      {"8 GiB less 300 MiB is not", 8 * kGiB - 300 * kMiB, {}, {"talmyr-llama-3.2-3b", "tinyllama"}},
      {"exactly 16 GiB less 256 MiB", 16 * kGiB - 256 * kMiB, {}, all},
      {"gated models off, no token",
       16 * kGiB,
       {{"TLM_DISABLE_PLATFORM_MODEL_DOWNLOADS", " 1 "}},
       {"phi-4", "talmyr-llama-3.2-3b", "tinyllama"}},
      {"gated models off, a token", 16 * kGiB, {{"TLM_DISABLE_PLATFORM_MODEL_DOWNLOADS", "1"}, {"HF_TOKEN", "hf_x"}}, all},
      {"gated models off, the second token variable",
       16 * kGiB,
       {{"TLM_DISABLE_PLATFORM_MODEL_DOWNLOADS", "1"}, {"HF_TOKEN", " "}, {"HUGGINGFACE_TOKEN", "hf_y"}},
       all},
      {"any other switch value keeps them on", 16 * kGiB, {{"TLM_DISABLE_PLATFORM_MODEL_DOWNLOADS", "true"}}, all},
      {"the largest memory", UINT64_MAX, {}, all},
  };
  for (const auto& c : cases) {
    // mapGetenv turns the case's map into a Getenv.
    EXPECT_EQ(SupportedNativeChatModels(c.vram, core::mapGetenv(c.env)), c.want) << c.name;
  }
}

TEST(DownloadURLs, ModelHubRecognisedByOriginOnly) {
  struct Case {
    const char* url;
    bool hub;
  };
  // Only an exact https scheme and exact host count; the host compares case-insensitively after
  // trimming. Prefix, path, user-info and subdomain tricks all fail.
  const Case cases[] = {
      {"https://huggingface.co/org/m/resolve/main/x.gguf", true},
      {"  https://HUGGINGFACE.CO/x ", true},
      {"http://huggingface.co/x", false},            // another scheme
      {"https://huggingface.co.evil.test/x", false},  // the host only as a prefix
      {"https://evil.test/huggingface.co/x", false},  // mentioned in the path
      {"https://huggingface.co@evil.test/x", false},  // user info, not the host
      {"https://cdn-lfs.huggingface.co/x", false},
      {"huggingface.co/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isHuggingFaceURL(c.url), c.hub) << c.url;

  // The artifact check trims, ignores case, and needs the path to start with api/v1/node/models/
  // and end with /download.
  EXPECT_TRUE(isTalmyrModelArtifactURL(" HTTPS://hub.test/API/V1/node/models/x/DOWNLOAD "));
  EXPECT_FALSE(isTalmyrModelArtifactURL("https://hub.test/api/v1/node/models/x"));
  EXPECT_FALSE(isTalmyrModelArtifactURL("https://hub.test/download/api/v1/node/other/"));

  // Everything from the first '?' on is replaced, so a second '?' inside the query is dropped too.
  EXPECT_EQ(redactDownloadURL("https://s.test/m.gguf?sig=abc?x=1"), "https://s.test/m.gguf?...");
  EXPECT_EQ(redactDownloadURL("https://s.test/m.gguf"), "https://s.test/m.gguf");
}

TEST(DownloadURLs, ErrorsLoseEveryQueryButKeepTheirCause) {
  const core::Error cause("GET https://cdn.test/blob?X-Amz-Signature=secret: connection refused");
  // The redacted error still matches its cause through core::is.
  core::Error e = redactURLs(cause);
  EXPECT_EQ(e.text(), "GET https://cdn.test/blob?...: connection refused");
  EXPECT_TRUE(core::is(e, cause));
  const core::Error plain("GET https://cdn.test/blob: connection refused");
  // An error with no query comes back as the same error.
  EXPECT_TRUE(redactURLs(plain).sameAs(plain));
}

// The manager's own hook and the gated model's address depend on the hub credentials.
TEST(ManagerDownloads, GatedModelComesFromTheHubOnlyWithCredentialsAndTheSwitchOn) {
  const ModelConfig& gemma = *findModel("gemma-3-27b-it");
  // The stub echoes its argument, so "tok-0" below shows the value the manager passed.
  auto token = [](std::int64_t ms) -> core::Result<std::string> { return "tok-" + std::to_string(ms); };

  Manager bare("/tmp/unused", {.ambient = core::Ambient().withEnv(core::mapGetenv({}))});
  // Without hub auth the gated model keeps its catalog URL.
  EXPECT_EQ(bare.modelDownloadURL(gemma), gemma.URL);

  Manager withHub("/tmp/unused", {.ambient = core::Ambient().withEnv(core::mapGetenv({}))});
  // The base URL is trimmed and its trailing slashes dropped before the model's platform path is
  // appended. Non-gated models such as phi-4 keep their catalog URL.
  withHub.SetHubAuth(" https://hub.test/// ", token);
  EXPECT_EQ(withHub.modelDownloadURL(gemma), "https://hub.test/api/v1/node/models/gemma-3-27b-it/download");
  EXPECT_EQ(withHub.modelDownloadURL(*findModel("phi-4")), findModel("phi-4")->URL);

  Manager switchedOff("/tmp/unused", {.ambient = core::Ambient().withEnv(core::mapGetenv(
                                          {{"TLM_DISABLE_PLATFORM_MODEL_DOWNLOADS", "1"}}))});
  // With the switch set to "1" the hub is bypassed even though auth is present.
  switchedOff.SetHubAuth("https://hub.test", token);
  EXPECT_EQ(switchedOff.modelDownloadURL(gemma), gemma.URL);
}

TEST(ManagerDownloads, EachCredentialGoesOnlyToItsOwnOrigin) {
  auto token = [](std::int64_t ms) -> core::Result<std::string> { return "tok-" + std::to_string(ms); };
  // The token is trimmed, giving "Bearer hf_secret".
  Manager m("/tmp/unused", {.ambient = core::Ambient().withEnv(core::mapGetenv({{"HF_TOKEN", " hf_secret "}}))});
  m.SetHubAuth("https://hub.test/", token);
  struct Case {
    const char* url;
    const char* authorization;  // empty: none
    const char* nodeToken;
  };
  // The node token goes only to the hub's exact scheme, host and port, and only for a
  // model-artifact path. The bearer token goes only to the model-hub origin.
  const Case cases[] = {
      {"https://huggingface.co/org/m/resolve/main/x.gguf", "Bearer hf_secret", ""},
      {"https://hub.test/api/v1/node/models/gemma-3-27b-it/download", "", "tok-0"},
      {"https://hub.test:8443/api/v1/node/models/x/download", "", ""},       // another port
      {"http://hub.test/api/v1/node/models/x/download", "", ""},             // another scheme
      {"https://mirror.test/api/v1/node/models/x/download", "", ""},         // another host
      {"https://hub.test/api/v1/node/other", "", ""},                        // not a model artifact
      {"https://huggingface.co.evil.test/x.gguf", "", ""},
  };
  for (const auto& c : cases) {
    core::http::Request req;
    m.attachModelDownloadAuth(req, c.url);
    EXPECT_EQ(core::http::findHeader(req.headers, "Authorization").value_or(""), c.authorization) << c.url;
    EXPECT_EQ(core::http::findHeader(req.headers, "X-Node-Token").value_or(""), c.nodeToken) << c.url;
  }

  // Without hub credentials only the model-hub token is ever set.
  Manager noHub("/tmp/unused", {.ambient = core::Ambient().withEnv(core::mapGetenv({{"HF_TOKEN", "hf"}}))});
  core::http::Request req;
  noHub.attachModelDownloadAuth(req, "https://hub.test/api/v1/node/models/x/download");
  // The model-hub token is not attached to a non-model-hub URL, so no headers are set.
  EXPECT_TRUE(req.headers.empty());
}

TEST(ManagerSettings, DefaultsTrimmedValuesAndTheDataFolder) {
  // An empty data folder falls back to .talmyr under HOME.
  Manager d("", {.ambient = core::Ambient().withEnv(core::mapGetenv({{"HOME", "/home/op"}}))});
  EXPECT_EQ(d.dataDir(), "/home/op/.talmyr");
  EXPECT_EQ(d.settings().port, "8081");
  EXPECT_EQ(d.settings().threads, "4");
  EXPECT_EQ(d.settings().gpuLayers, "99");
  EXPECT_EQ(d.settings().ctxSize, "16384");
  EXPECT_EQ(d.settings().serverURL, DefaultServerArchiveURL);
  EXPECT_EQ(d.settings().serverSHA256, "");
  EXPECT_EQ(d.ServerURL(), "http://127.0.0.1:8081");
  EXPECT_EQ(d.serverPath(), "/home/op/.talmyr/bin/llama-server");
  EXPECT_EQ(d.ModelName(), "talmyr-llama-3.2-3b");
  EXPECT_FALSE(d.Healthy());

  // Values are trimmed, and a blank value falls back to its default as ctxSize shows. The SHA-256
  // text is taken as given.
  Manager s("/data", {.ambient = core::Ambient().withEnv(core::mapGetenv({{"TLM_INFERENCE_PORT", " 9191 "},
                                                                          {"TLM_INFERENCE_THREADS", "many"},
                                                                          {"TLM_GPU_LAYERS", "0"},
                                                                          {"TLM_CTX_SIZE", " "},
                                                                          {"TLM_SERVER_URL", "https://x.test/s.zip"},
                                                                          {"TLM_SERVER_SHA256", "AB"}}))});
  EXPECT_EQ(s.settings().port, "9191");
  EXPECT_EQ(s.settings().threads, "many");  // not parsed: it reaches the command line as it is
  EXPECT_EQ(s.settings().gpuLayers, "0");
  EXPECT_EQ(s.settings().ctxSize, "16384");
  EXPECT_EQ(s.settings().serverURL, "https://x.test/s.zip");
  EXPECT_EQ(s.settings().serverSHA256, "AB");
  EXPECT_EQ(s.ServerURL(), "http://127.0.0.1:9191");
  // The native runtime is expected on the platform the tests run on.
  EXPECT_TRUE(NativeRuntimeAvailable());
}

}  // namespace
}  // namespace talmyr::inference
