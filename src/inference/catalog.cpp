/*
 * Holds a fixed table of native model configurations, built once, with look-ups over it: a filter
 * for the chat models that fit a given amount of GPU memory and authentication, plus small helpers
 * for environment values and download addresses. buildCatalog fills the table, and NativeCatalog
 * keeps it in a function-local static initialised on the first call. findModel and
 * SupportedNativeChatModels both read that one shared table. The URL helpers classify addresses by
 * origin or path and cut off query strings.
 */
#include "inference/catalog.h"

#include <algorithm>

#include "core/http.h"
#include "core/text.h"

namespace talmyr::inference {

namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
// 256 MiB of slack, so a card reporting slightly less than a model's minimum still qualifies, for
// example 8 GiB minus 200 MiB for phi-4.
constexpr std::uint64_t kVRAMAllowance = std::uint64_t{256} << 20;

// emplace never overwrites, so if a key appeared twice the first entry would stay.
Catalog buildCatalog() {
  const std::string hub(ModelHubAddress);
  Catalog c;
  c.emplace(DefaultModelKey, ModelConfig{
                                 .FileName = "Llama-3.2-3B-Instruct-Q4_K_M.gguf",
                                 .URL = hub + "/bartowski/Llama-3.2-3B-Instruct-GGUF/resolve/main/"
                                              "Llama-3.2-3B-Instruct-Q4_K_M.gguf",
                             });
  // Models that set no MinVRAMBytes keep 0, which the filter treats as fitting any memory.
  c.emplace("phi-4", ModelConfig{
                         .FileName = "phi-4-Q4_K_M.gguf",
                         .URL = hub + "/bartowski/phi-4-GGUF/resolve/main/phi-4-Q4_K_M.gguf",
                         .MinVRAMBytes = 8 * kGiB,
                     });
  c.emplace("gemma-3-27b-it", ModelConfig{
                                  .FileName = "gemma-3-27b-it-q4_0.gguf",
                                  .URL = hub + "/google/gemma-3-27b-it-qat-q4_0-gguf/resolve/main/"
                                               "gemma-3-27b-it-q4_0.gguf",
                                  .PlatformPath = "/api/v1/node/models/gemma-3-27b-it/download",
                                  .MinVRAMBytes = 16 * kGiB,
                                  .RequiresHuggingFaceAuth = true,
                              });
  c.emplace(SmokeTestModelKey, ModelConfig{
                                   .FileName = "tinyllama-1.1b-chat-v1.0.Q4_K_M.gguf",
                                   .URL = hub + "/TheBloke/TinyLlama-1.1B-Chat-v1.0-GGUF/resolve/main/"
                                                "tinyllama-1.1b-chat-v1.0.Q4_K_M.gguf",
                               });
  c.emplace(DefaultEmbeddingModelKey, ModelConfig{
                                          .FileName = "nomic-embed-text-v1.5.Q4_K_M.gguf",
                                          .URL = hub + "/nomic-ai/nomic-embed-text-v1.5-GGUF/resolve/main/"
                                                       "nomic-embed-text-v1.5.Q4_K_M.gguf",
                                          .Mode = std::string(ModeEmbedding),
                                      });
  return c;
}

}  // namespace

const Catalog& NativeCatalog() {
  // Built on the first call. The returned reference stays valid for the rest of the program.
  static const Catalog catalog = buildCatalog();
  return catalog;
}

const ModelConfig* findModel(std::string_view key) {
  const auto& c = NativeCatalog();
  auto it = c.find(key);
  // The pointer refers into the static table; unknown keys give null.
  return it == c.end() ? nullptr : &it->second;
}

std::vector<std::string> SupportedNativeChatModels(std::uint64_t vramBytes, const core::Getenv& getenv) {
  std::vector<std::string> keys;
  for (const auto& [key, m] : NativeCatalog()) {
    if (m.Mode == ModeEmbedding) continue;
    // memory + allowance >= need, written so that nothing can wrap.
    const bool fits = m.MinVRAMBytes == 0 || vramBytes >= m.MinVRAMBytes ||
                      (m.MinVRAMBytes > kVRAMAllowance && vramBytes >= m.MinVRAMBytes - kVRAMAllowance);
    if (!fits) continue;
    // A gated model needs a Hugging Face token, or platform downloads left enabled.
    if (m.RequiresHuggingFaceAuth && huggingFaceToken(getenv).empty() && !platformManagedGatedModelsEnabled(getenv)) {
      continue;
    }
    keys.push_back(key);
  }
  // Sorted, so callers get keys in order whatever the container's iteration order.
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string envOr(const core::Getenv& getenv, std::string_view name, std::string_view fallback) {
  std::string v = core::envTrimmed(core::orProcessEnv(getenv), name);
  // A blank value counts as unset and gives the fallback.
  return v.empty() ? std::string(fallback) : v;
}

std::string huggingFaceToken(const core::Getenv& getenv) {
  const core::Getenv env = core::orProcessEnv(getenv);
  std::string token = core::envTrimmed(env, "HF_TOKEN");
  // HF_TOKEN wins when both are set.
  if (token.empty()) token = core::envTrimmed(env, "HUGGINGFACE_TOKEN");
  return token;
}

bool platformManagedGatedModelsEnabled(const core::Getenv& getenv) {
  // Only the exact value "1" disables platform downloads; "true" or "yes" leave them on.
  return core::envTrimmed(core::orProcessEnv(getenv), "TLM_DISABLE_PLATFORM_MODEL_DOWNLOADS") != "1";
}

bool isHuggingFaceURL(std::string_view url) {
  static const std::string hubOrigin = core::http::originOf(ModelHubAddress);
  const std::string origin = core::http::originOf(core::text::trimSpace(url));
  // An address with no origin never matches. Whole origins are compared, so a path that merely
  // contains the hub's name does not count.
  return !origin.empty() && origin == hubOrigin;
}

bool isTalmyrModelArtifactURL(std::string_view url) {
  const std::string lower = core::text::toLower(core::text::trimSpace(url));
  // A case-insensitive substring test: both parts may appear anywhere in the address.
  return lower.find("/api/v1/node/models/") != std::string::npos && lower.find("/download") != std::string::npos;
}

std::string redactDownloadURL(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  // Everything after the first '?' is dropped, so "…/x.gguf?token=abc" becomes "…/x.gguf?...".
  return std::string(url.substr(0, q)) + "?...";
}

}  // namespace talmyr::inference
